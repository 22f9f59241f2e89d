// SPDX-License-Identifier: Apache-2.0
// How often `edof stack` and `edof fuse` decode each frame, counted from
// outside: a shim preloaded into the program logs every stream it opens on
// a frame's file (the PNG and JPEG decoders read a file through one), and
// the result must not depend on the memory or the threads.
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli_fixture.h"
#include "edof_stack.h"

namespace {

using namespace cli_test;

constexpr int kFrames = 6;

class CliDecode : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    frames_dir_ = Path("frames");
    ASSERT_EQ(mkdir(frames_dir_.c_str(), 0700), 0);
  }

  // The sample's frames in the frames' directory, frame i moved right by
  // i * shift pixels (none: the sample as it is).
  std::string WriteFrames(double shift) {
    std::string all;
    for (int i = 0; i < kFrames; ++i) {
      const cv::Mat frame = cv::imread(Frame(i), cv::IMREAD_COLOR);
      cv::Mat moved = frame;
      if (shift != 0)
        cv::warpAffine(frame, moved, cv::Matx23d(1, 0, i * shift, 0, 1, 0),
                       frame.size(), cv::INTER_LANCZOS4, cv::BORDER_REFLECT);
      const std::string path = FramePath(i);
      EXPECT_TRUE(cv::imwrite(path, moved));
      all += path + " ";
    }
    return all;
  }
  std::string FramePath(int i) const {
    return frames_dir_ + "/f" + std::to_string(i) + ".png";
  }

  // Runs `edof ARGS` under the shim; `decodes` gets the times each frame's
  // file was decoded.
  Result RunCounting(const std::string& args, std::vector<int>* decodes) {
    const std::string log = Path("opened.log");
    unlink(log.c_str());
    std::string environment = "EDOF_OPEN_LOG=" + log +
                              " EDOF_OPEN_MATCH=" + frames_dir_ +
                              "/ LD_PRELOAD=" EDOF_OPEN_LOG_SHIM;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's runtime wants to come first among the libraries;
    // the shim before it only passes the calls it logs on.
    const char* options = getenv("ASAN_OPTIONS");
    environment += " ASAN_OPTIONS=" +
                   (options ? std::string(options) + ":" : std::string()) +
                   "verify_asan_link_order=0";
#endif
    const Result r = RunEdof(args, environment);
    decodes->assign(kFrames, 0);
    std::istringstream lines(ReadBytes(log));
    for (std::string call, path; lines >> call >> path;)
      for (int i = 0; i < kFrames; ++i)
        if (call == "fdopen" && path == FramePath(i)) ++(*decodes)[i];
    return r;
  }

  // A --memory-limit under which the stack (of the sample's kind, aligned,
  // on `threads` threads) holds `frames` frames decoded at once: the
  // engine's need, which counts one, and room for the others.
  static std::string LimitHolding(int frames, int threads) {
    EdofStackOptions options;
    EdofStackInitOptions(&options);
    options.threads = threads;
    EdofStack* stack = nullptr;
    EXPECT_EQ(EdofStackCreate(&options, &stack), EDOF_STACK_OK);
    const cv::Mat first = cv::imread(Frame(0), cv::IMREAD_COLOR);
    const EdofFrame kind{nullptr, 0, first.cols,     first.rows,
                         3,       8, EDOF_LAYOUT_BGR};
    const size_t needed = EdofStackMemoryNeeded(stack, &kind, kFrames);
    EdofStackDestroy(stack);
    EXPECT_GT(needed, 0u);
    const size_t frame = first.total() * first.elemSize();
    const size_t bytes = needed + (frames - 1) * frame + frame / 2;
    return std::to_string((bytes + 1023) / 1024) + "K";
  }

  std::string frames_dir_;
};

// With room for every frame, each is decoded once, moved or not; with room
// for fewer, those kept (the first) once, the others once for every pass
// (a still stack's finish takes each frame once, a moved one's twice); with
// room for three, as few as ever, every frame so. The composite and the
// depth are the same bit for bit whatever the memory and the threads.
TEST_F(CliDecode, FramesThatFitAreDecodedOnceAndTheResultIsTheSame) {
  const std::vector<int> once(kFrames, 1);
  const std::vector<int> twice(kFrames, 2);
  const std::vector<int> thrice(kFrames, 3);
  const struct {
    const char* name;
    double shift;
    std::string options;
    std::vector<int> decodes;
  } cases[] = {
      {"still, the machine's memory", 0, "", once},
      {"still, no limit", 0, "--memory-limit 0", once},
      {"still, room for all", 0,
       "--threads 2 --memory-limit " + LimitHolding(kFrames, 2), once},
      {"still, room for five on two threads",
       0,
       "--threads 2 --memory-limit " + LimitHolding(5, 2),
       {1, 1, 2, 2, 2, 2}},
      {"still, room for five on one thread",
       0,
       "--threads 1 --memory-limit " + LimitHolding(5, 1),
       {1, 1, 2, 2, 2, 2}},
      {"still, room for five on four threads: all decoding", 0,
       "--threads 4 --memory-limit " + LimitHolding(5, 4), twice},
      {"still, room for three", 0,
       "--threads 2 --memory-limit " + LimitHolding(3, 2), twice},
      {"moved, the machine's memory", 1.5, "", once},
      {"moved, room for five",
       1.5,
       "--threads 2 --memory-limit " + LimitHolding(5, 2),
       {1, 1, 3, 3, 3, 3}},
      {"moved, room for three", 1.5,
       "--threads 3 --memory-limit " + LimitHolding(3, 3), thrice},
  };
  std::map<double, std::pair<std::string, std::string>> first_results;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string frames = WriteFrames(c.shift);
    std::vector<int> decodes;
    const Result r =
        RunCounting("stack -q " + c.options + " -o " + Path("out.png") +
                        " --depth " + Path("depth.png") + " " + frames,
                    &decodes);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(decodes, c.decodes);
    const auto result = std::make_pair(ReadBytes(Path("out.png")),
                                       ReadBytes(Path("depth.png")));
    ASSERT_FALSE(result.first.empty());
    const auto first = first_results.emplace(c.shift, result).first;
    EXPECT_TRUE(first->second == result) << "differs from the first run";
  }
  EXPECT_FALSE(first_results[0] == first_results[1.5]);  // the motion shows
}

// Frames that are not kept are decoded into the buffers of frames given
// back; a damaged PNG among them, decoded as far as it goes, is zero past
// that point as it is in a fresh buffer, not the pixels of the frame whose
// buffer it took: the result is the same as with every frame kept.
TEST_F(CliDecode, AFrameDecodedIntoAnotherFramesBufferKeepsNothingOfIt) {
  const std::string frames = WriteFrames(0);
  const std::string damaged = FramePath(3);
  std::string bytes = ReadBytes(damaged);
  bytes.resize(bytes.size() * 9 / 10);
  ASSERT_TRUE(WriteBytes(damaged, bytes));
  std::vector<std::pair<std::string, std::string>> results;
  for (const std::string& limit :
       {LimitHolding(kFrames, 2), LimitHolding(3, 2)}) {
    SCOPED_TRACE(limit);
    std::vector<int> decodes;
    const Result r =
        RunCounting("stack -q --allow-damaged --threads 2 --memory-limit " +
                        limit + " -o " + Path("out.png") + " --depth " +
                        Path("depth.png") + " " + frames,
                    &decodes);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<std::string> lines = MessageLines(r.output);
    ASSERT_FALSE(lines.empty()) << r.output;
    EXPECT_NE(lines[0].find(damaged + ": damaged image ("), std::string::npos)
        << r.output;
    results.emplace_back(ReadBytes(Path("out.png")),
                         ReadBytes(Path("depth.png")));
    ASSERT_FALSE(results.back().first.empty());
  }
  EXPECT_TRUE(results[0] == results[1]);
}

// A fusion decodes each frame that the index names once (the first, which
// the command reads first for the frames' kind, too), and no other.
TEST_F(CliDecode, AFusionDecodesTheFramesNamedOnce) {
  const std::string frames = WriteFrames(0);
  const cv::Mat first = cv::imread(Frame(0), cv::IMREAD_COLOR);
  cv::Mat index(first.size(), CV_16UC1, cv::Scalar(4));
  index(cv::Rect(0, 0, first.cols / 2, first.rows / 3)).setTo(3);
  index(cv::Rect(first.cols / 2, first.rows / 2, first.cols / 4, 9)).setTo(0);
  ASSERT_TRUE(cv::imwrite(Path("index.png"), index));
  for (const char* threads : {"1", "2", "8"}) {
    SCOPED_TRACE(threads);
    std::vector<int> decodes;
    const Result r = RunCounting(std::string("fuse --threads ") + threads +
                                     " --index " + Path("index.png") + " -o " +
                                     Path("fused.png") + " " + frames,
                                 &decodes);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(decodes, (std::vector<int>{1, 0, 0, 1, 1, 0}));
    // Each pixel from the frame that the index names.
    const cv::Mat fused = cv::imread(Path("fused.png"), cv::IMREAD_COLOR);
    cv::Mat expected = cv::imread(FramePath(4), cv::IMREAD_COLOR);
    for (const int named : {0, 3})
      cv::imread(FramePath(named), cv::IMREAD_COLOR)
          .copyTo(expected, index == named);
    ASSERT_EQ(fused.size(), expected.size());
    EXPECT_EQ(cv::norm(fused, expected, cv::NORM_INF), 0);
  }
}

}  // namespace
