// SPDX-License-Identifier: Apache-2.0
// Times the stacking engine on a large stack and measures its peak memory:
// synthetic 8-bit RGB frames, made one at a time as a host would decode
// them, so that the host itself holds one frame. Each measurement runs in a
// fresh process (peak RSS from getrusage), on 1, 2 and 15 threads, and is
// compared with the goals: peak RSS at most the running state (composite,
// best score, index, the small box's best score and index) plus three
// frames, and on 15 threads a wall time of at most 8.4 s.
//
//   stack_benchmark [--width W] [--height H] [--frames N] [--align]
//   stack_benchmark --run THREADS ...   (one measurement, in this process)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "edof_stack.h"

namespace {

constexpr double kGoalSeconds = 8.4;  // today's best on 15 threads
constexpr int kGoalFrames = 3;        // frames of memory beyond the state

struct Settings {
  int width = 6000, height = 4000, frames = 20;
  bool align = false;
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

// Frame `index` of a scene whose depth varies smoothly: fine texture whose
// contrast is highest in the frame focused at each pixel's depth, over
// coarse shading that every frame shares (what registration locks onto);
// the rows made on all cores (the host's decoding).
class FrameMaker {
 public:
  explicit FrameMaker(const Settings& s)
      : s_(s),
        pixels_(size_t(s.width) * s.height * 3),
        wave_(s.width),
        shade_(s.width) {
    for (int x = 0; x < s.width; ++x) {
      wave_[x] = std::sin(x * 0.0021f);
      shade_[x] = 40 * std::sin(x * 0.013f) + 20 * std::sin(x * 0.047f);
    }
  }

  const EdofFrame& Make(int index) {
    const auto rows = [&](int begin, int end) {
      for (int y = begin; y < end; ++y) {
        uint8_t* out = pixels_.data() + size_t(y) * s_.width * 3;
        const float across = std::cos(y * 0.0017f);
        const float shade =
            40 * std::cos(y * 0.011f) + 20 * std::sin(y * 0.039f);
        for (int x = 0; x < s_.width; ++x) {
          const float depth =
              (s_.frames - 1) * (0.5f + 0.5f * wave_[x] * across);
          const float contrast =
              150.0f / (1.0f + 2.0f * std::fabs(depth - index));
          const uint32_t h = Hash(uint32_t(y) * 7919u + uint32_t(x) * 104729u);
          for (int c = 0; c < 3; ++c) {
            const float noise = ((h >> (8 * c)) & 255) * (1.0f / 255) - 0.5f;
            out[3 * x + c] = static_cast<uint8_t>(std::clamp(
                128.5f + shade + shade_[x] + contrast * noise, 0.0f, 255.0f));
          }
        }
      }
    };
    const int workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w)
      pool.emplace_back(rows, s_.height * w / workers,
                        s_.height * (w + 1) / workers);
    for (std::thread& t : pool) t.join();
    frame_ = EdofFrame{
        pixels_.data(), ptrdiff_t(s_.width) * 3, s_.width, s_.height, 3, 8,
        EDOF_LAYOUT_RGB};
    return frame_;
  }

 private:
  Settings s_;
  std::vector<uint8_t> pixels_;
  std::vector<float> wave_;   // the depth's variation across the columns
  std::vector<float> shade_;  // the shading's across the columns
  EdofFrame frame_;
};

struct Host {
  FrameMaker* maker;
  double making = 0;  // seconds spent making frames
  int given = 0;
};

int EDOF_CALL Give(void* user, int index, EdofFrame* frame, char*, size_t) {
  Host* host = static_cast<Host*>(user);
  const auto start = Clock::now();
  *frame = host->maker->Make(index);
  host->making += Seconds(start);
  ++host->given;
  return 0;
}

// One measurement: prints "threads wall engine adding peak_bytes given",
// with the engine's share of the wall time (the time spent making frames
// taken off) and of it the part spent adding frames.
int Run(const Settings& s, int threads) {
  FrameMaker maker(s);
  Host host{&maker};
  EdofStackOptions options;
  EdofStackInitOptions(&options);
  options.threads = threads;
  options.align = s.align ? EDOF_ALIGN_SIMILARITY : EDOF_ALIGN_NONE;
  EdofStack* stack = nullptr;
  if (EdofStackCreate(&options, &stack) != EDOF_STACK_OK) {
    std::fprintf(stderr, "create: %s\n", EdofStackMessage(nullptr));
    return 1;
  }
  // The outputs, as a host would allocate them (numpy.empty, cv::Mat):
  // untouched until the engine writes them at the end.
  std::unique_ptr<uint8_t[]> composite(
      new uint8_t[size_t(s.width) * s.height * 3]);
  std::unique_ptr<uint16_t[]> index(new uint16_t[size_t(s.width) * s.height]);
  const auto start = Clock::now();
  for (int i = 0; i < s.frames; ++i) {
    const auto making = Clock::now();
    const EdofFrame& frame = maker.Make(i);
    host.making += Seconds(making);
    if (EdofStackAddFrame(stack, i, &frame) != EDOF_STACK_OK) {
      std::fprintf(stderr, "%s\n", EdofStackMessage(stack));
      return 1;
    }
  }
  const double adding = Seconds(start) - host.making;
  EdofStackResult result{};
  result.composite = composite.get();
  result.composite_stride = ptrdiff_t(s.width) * 3;
  result.index = index.get();
  result.index_stride = ptrdiff_t(s.width) * 2;
  if (EdofStackFinish(stack, Give, nullptr, &host, &result) != EDOF_STACK_OK) {
    std::fprintf(stderr, "%s\n", EdofStackMessage(stack));
    return 1;
  }
  const double wall = Seconds(start);
  EdofStackDestroy(stack);
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%d %.3f %.3f %.3f %lld %d\n", threads, wall, wall - host.making,
              adding, static_cast<long long>(usage.ru_maxrss) * 1024,
              host.given);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  int run_threads = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--width")
      s.width = value();
    else if (a == "--height")
      s.height = value();
    else if (a == "--frames")
      s.frames = value();
    else if (a == "--align")
      s.align = true;
    else if (a == "--run")
      run_threads = value();
    else {
      std::fprintf(
          stderr, "usage: %s [--width W] [--height H] [--frames N] [--align]\n",
          argv[0]);
      return 2;
    }
  }
  if (run_threads >= 0) return Run(s, run_threads);

  const double pixels = double(s.width) * s.height;
  // The running state as edof_stack.h gives it: composite, best score and
  // index, and the small box's best score and index.
  const double state = pixels * (3 + 4 + 2 + 4 + 2), frame = pixels * 3;
  const double goal_bytes = state + kGoalFrames * frame;
  std::printf("%d x %d (%.1f MP) x %d frames, 8-bit RGB, alignment %s\n",
              s.width, s.height, pixels / 1e6, s.frames,
              s.align ? "on" : "off");
  std::printf(
      "running state %.0f MiB, a frame %.0f MiB; goal: peak RSS <= %.0f MiB\n",
      state / 1048576, frame / 1048576, goal_bytes / 1048576);
  std::printf(
      "threads  wall s  engine s (adding, finishing)  peak MiB  frames given "
      "again  goals\n");
  bool met = true;
  for (int threads : {1, 2, 15}) {
    int out[2];
    if (pipe(out) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<std::string> args = {argv[0],
                                       "--run",
                                       std::to_string(threads),
                                       "--width",
                                       std::to_string(s.width),
                                       "--height",
                                       std::to_string(s.height),
                                       "--frames",
                                       std::to_string(s.frames)};
      if (s.align) args.push_back("--align");
      std::vector<char*> cargs;
      for (std::string& a : args) cargs.push_back(&a[0]);
      cargs.push_back(nullptr);
      execv("/proc/self/exe", cargs.data());
      _exit(127);
    }
    close(out[1]);
    char line[256] = "";
    const ssize_t got = read(out[0], line, sizeof line - 1);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    int t = 0, given = 0;
    double wall = 0, engine = 0, adding = 0;
    long long peak = 0;
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(line, "%d %lf %lf %lf %lld %d", &t, &wall, &engine, &adding,
                    &peak, &given) != 6) {
      std::printf("%7d  failed\n", threads);
      met = false;
      continue;
    }
    const bool memory_ok = peak <= goal_bytes;
    const bool time_ok = threads != 15 || wall <= kGoalSeconds;
    met = met && memory_ok && time_ok;
    std::printf(
        "%7d  %6.2f  %8.2f (%6.2f, %9.2f)  %8.0f  %18d  memory %s%s\n", threads,
        wall, engine, adding, engine - adding, peak / 1048576.0, given,
        memory_ok ? "met" : "MISSED",
        threads == 15 ? (time_ok ? ", time met" : ", time MISSED") : "");
  }
  return met ? 0 : 1;
}
