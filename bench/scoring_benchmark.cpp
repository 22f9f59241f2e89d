// SPDX-License-Identifier: Apache-2.0
// Times the engine's scoring of frames on one core, stage by stage: the
// focus map, the rest of FocusScorer::ScoreRows (the power, the window's
// box and the small box) and RunningState::Update, in nanoseconds per pixel
// per frame, on synthetic 8-bit RGB frames whose sharpest frame varies
// across the image, scored in bands as the engine scores them; then the
// power and the two boxes alone on one frame's map.
//
//   scoring_benchmark [--width W] [--height H] [--frames N] [--window W]
#include <opencv2/core/core_c.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "edof.h"
#include "scoring.h"
#include "scoring_power.h"
#include "scoring_sums.h"
#include "selection.h"

namespace {

struct Settings {
  int width = 3000, height = 2000, frames = 6, window = 13;
  int band_rows = 64;
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Frame `index`: noise whose contrast is highest where the scene's depth
// is nearest the frame's.
std::vector<uint8_t> MakeFrame(const Settings& s, int index) {
  std::vector<uint8_t> pixels(size_t(s.width) * s.height * 3);
  std::mt19937 rng(index + 1);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const float depth = (s.frames - 1) * (0.5f + 0.5f * std::sin(x * 0.003f) *
                                                       std::cos(y * 0.002f));
      const float contrast = 120.0f / (1.0f + 2.0f * std::fabs(depth - index));
      for (int c = 0; c < 3; ++c)
        pixels[(size_t(y) * s.width + x) * 3 + c] = static_cast<uint8_t>(
            std::clamp(128.0f + contrast * ((rng() & 255) / 255.0f - 0.5f),
                       0.0f, 255.0f));
    }
  return pixels;
}

// The focus map, timed alone.
double g_map_seconds = 0;
void EDOF_CALL TimedMap(const IplImage* image, CvMat* map) {
  const auto start = Clock::now();
  ExtendDeepOfField(image, map);
  g_map_seconds += Seconds(start);
}

// The scores' stages alone on one frame's map, the best of three runs:
// the power, the window's box and the small box.
void StageTimes(const Settings& s, const std::vector<uint8_t>& frame) {
  using namespace edof_stack;
  std::vector<float> map(size_t(s.width) * s.height);
  IplImage image = cvIplImage();
  image.nChannels = 3;
  image.depth = IPL_DEPTH_8U;
  image.width = s.width;
  image.height = s.height;
  image.widthStep = 3 * s.width;
  image.imageSize = image.widthStep * s.height;
  image.imageData = reinterpret_cast<char*>(const_cast<uint8_t*>(frame.data()));
  image.imageDataOrigin = image.imageData;
  CvMat out = cvMat(s.height, s.width, CV_32FC1, map.data());
  ExtendDeepOfField(&image, &out);
  const int bits = ScoreFractionBits(s.window);
  const int half = s.window / 2;
  const auto row = [&](int r) { return map.data() + size_t(r) * s.width; };
  std::vector<uint32_t> column(s.width), prefix(s.width + 2 * half + 1);
  std::vector<float> score(s.width);
  double power = 1e30, box = 1e30, small = 1e30;
  for (int run = 0; run < 3; ++run) {
    std::vector<float> quantised = map;
    auto start = Clock::now();
    for (int r = 0; r < s.height; ++r)
      QuantisedPowerRow(row(r), s.width, bits,
                        quantised.data() + size_t(r) * s.width);
    power = std::min(power, Seconds(start));
    const auto q = [&](int r) {
      return quantised.data() + size_t(Reflect(r, s.height)) * s.width;
    };
    start = Clock::now();
    std::vector<const float*> rows;
    for (int k = -half; k <= half; ++k) rows.push_back(q(k));
    ColumnSums(rows.data(), s.window, s.width, column.data());
    for (int y = 0; y < s.height; ++y) {
      if (y > 0)
        SlideColumnSums(q(y + half), q(y - half - 1), s.width, column.data());
      BoxRow(column.data(), s.width, half, 1.0f, prefix.data(), score.data());
    }
    box = std::min(box, Seconds(start));
    start = Clock::now();
    for (int y = 0; y < s.height; ++y) {
      const float* three[3] = {q(y - 1), q(y), q(y + 1)};
      SmallBoxRow(three, s.width, 1.0f, column.data(), score.data());
    }
    small = std::min(small, Seconds(start));
  }
  const double per = 1e9 / (double(s.width) * s.height);
  std::printf(
      "of the scores, alone: power %.2f, window's box %.2f, small box "
      "%.2f\n",
      power * per, box * per, small * per);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--width")
      s.width = value();
    else if (a == "--height")
      s.height = value();
    else if (a == "--frames")
      s.frames = value();
    else if (a == "--window")
      s.window = value();
    else {
      std::fprintf(stderr,
                   "usage: %s [--width W] [--height H] [--frames N] "
                   "[--window W]\n",
                   argv[0]);
      return 2;
    }
  }
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < s.frames; ++i) frames.push_back(MakeFrame(s, i));

  // The engine's stages as it runs them, the best of three runs each.
  double map = 1e30, scores = 1e30, running = 1e30;
  for (int run = 0; run < 3; ++run) {
    g_map_seconds = 0;
    edof_stack::FocusScorer scorer(TimedMap, s.window, s.height, s.width);
    edof_stack::RunningState state(s.height, s.width, CV_8UC3, s.band_rows);
    edof_stack::ScoreBuffers buffers;
    double scoring = 0, updating = 0;
    for (int f = 0; f < s.frames; ++f) {
      const uint8_t* pixels = frames[f].data();
      for (int begin = 0; begin < s.height; begin += s.band_rows) {
        const int end = std::min(s.height, begin + s.band_rows);
        const edof_stack::RowRange in = scorer.InputRows(begin, end);
        buffers.input.assign(pixels + size_t(in.begin) * s.width * 3,
                             pixels + size_t(in.end) * s.width * 3);
        const auto start = Clock::now();
        double update = 0;
        scorer.ScoreRows(begin, end, &buffers,
                         [&](int row, float* score, float* small) {
                           const auto t = Clock::now();
                           state.Update(f, row, score, small,
                                        pixels + size_t(row) * s.width * 3);
                           update += Seconds(t);
                         });
        scoring += Seconds(start) - update;
        updating += update;
      }
    }
    map = std::min(map, g_map_seconds);
    scores = std::min(scores, scoring - g_map_seconds);
    running = std::min(running, updating);
  }
  const double per = 1e9 / (double(s.width) * s.height * s.frames);
  // The map is timed on the band's input rows, the halo rows included, as
  // the engine computes it.
  std::printf("%d x %d x %d frames, window %d, bands of %d rows, one core\n",
              s.width, s.height, s.frames, s.window, s.band_rows);
  std::printf(
      "ns per pixel per frame: map %.2f, scores %.2f, running %.2f, "
      "total %.2f\n",
      map * per, scores * per, running * per, (map + scores + running) * per);
  StageTimes(s, frames[0]);
  return 0;
}
