// SPDX-License-Identifier: Apache-2.0
// Alignment inside the engine: a registered stack comes out exactly as
// without alignment; a moved stack is resampled into the reference's
// geometry, its uncovered pixels never chosen, and equals the plain
// definition on the resampled frames, whatever the threads or the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "alignment.h"
#include "realistic_scene.h"
#include "stack_fixture.h"
#include "stack_reference.h"
#include "worker_pool.h"

namespace {

edof_tools::Stack Render(double breathing, double jitter, double rotation) {
  edof_tools::StackOptions o;
  o.size = cv::Size(240, 180);
  o.frames = 6;
  o.breathing = breathing;
  o.jitter = jitter;
  o.rotation = rotation;
  o.reference = 0;
  o.seed = 4;
  return edof_tools::RenderStack(edof_tools::ProceduralScene(o.size, 1, 6), o);
}

EdofStackOptions Aligned(int threads = 3) {
  EdofStackOptions options = Options(13, 9, threads);
  options.align = EDOF_ALIGN_SIMILARITY;
  options.reference = 0;
  return options;
}

edof_stack::FrameTransform Transform(const EdofTransform& t) {
  edof_stack::FrameTransform out;
  out.to_frame = cv::Matx23d(t.to_frame);
  std::copy_n(t.corner_motion, 4, out.corner_motion);
  return out;
}

bool Identity(const EdofTransform& t) {
  const double id[6] = {1, 0, 0, 0, 1, 0};
  return std::equal(t.to_frame, t.to_frame + 6, id);
}

TEST(Align, RegisteredStackComesOutAsWithoutAlignment) {
  const edof_tools::Stack stack = Render(0, 0, 0);
  const EngineOutput plain = RunEngine(stack.frames, true, Options(13, 9, 3));
  const EngineOutput aligned = RunEngine(stack.frames, true, Aligned());
  ASSERT_EQ(plain.code, EDOF_STACK_OK) << plain.message;
  ASSERT_EQ(aligned.code, EDOF_STACK_OK) << aligned.message;
  EXPECT_TRUE(SameMat(plain.index, aligned.index));
  EXPECT_TRUE(SameMat(plain.composite, aligned.composite));
  EXPECT_EQ(aligned.result.resampled, 0);
  for (const EdofTransform& t : aligned.transforms) EXPECT_TRUE(Identity(t));
  EXPECT_EQ(aligned.result.covered[2], 240);
  EXPECT_EQ(aligned.result.covered[3], 180);
}

TEST(Align, MovedStackResampledAndUncoveredPixelsNeverChosen) {
  const edof_tools::Stack stack = Render(0.006, 5, 0.3);
  const cv::Size size = stack.frames[0].size();
  SourceData source{};
  const EngineOutput got =
      RunEngine(stack.frames, true, Aligned(), {}, 1, true, &source);
  ASSERT_EQ(got.code, EDOF_STACK_OK) << got.message;
  EXPECT_EQ(got.result.resampled, 1);
  EXPECT_EQ(got.result.reference, 0);
  EXPECT_TRUE(Identity(got.transforms[0]));
  for (size_t i = 0; i < stack.frames.size(); ++i) {
    EXPECT_LE(source.given[i], 2) << "frame " << i;
    EXPECT_EQ(source.given[i], source.released[i]) << "frame " << i;
  }

  // The plain definition on the frames resampled by the reported transforms.
  std::vector<cv::Mat> resampled, valid;
  edof_stack::WorkerPool pool(3);
  int moved = 0;
  for (size_t i = 0; i < stack.frames.size(); ++i) {
    if (Identity(got.transforms[i])) {
      resampled.push_back(stack.frames[i]);
      valid.push_back(cv::Mat());
      continue;
    }
    ++moved;
    cv::Mat warped, covered;
    edof_stack::Aligner::Warp(stack.frames[i], Transform(got.transforms[i]),
                              size, &pool, &warped, &covered);
    resampled.push_back(warped);
    valid.push_back(covered);
  }
  EXPECT_EQ(moved, 5);
  stack_reference::Settings settings;
  settings.bgr = true;
  const auto want = stack_reference::Stack(resampled, settings, valid);
  EXPECT_TRUE(SameMat(want.index, got.index));
  EXPECT_TRUE(SameMat(want.composite, got.composite));

  // No pixel is taken from a frame that does not cover it.
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const int chosen = got.index.at<uint16_t>(y, x);
      if (!valid[chosen].empty()) {
        ASSERT_NE(valid[chosen].at<uint8_t>(y, x), 0)
            << "row " << y << ", column " << x << ", frame " << chosen;
      }
    }

  // Within the rectangle every frame covers.
  const int* c = got.result.covered;
  EXPECT_GT(c[2], size.width / 2);
  EXPECT_GT(c[3], size.height / 2);
  for (const cv::Mat& v : valid)
    if (!v.empty()) {
      EXPECT_EQ(cv::countNonZero(v(cv::Rect(c[0], c[1], c[2], c[3]))),
                c[2] * c[3]);
    }

  // The same whatever the threads or the order of the frames.
  std::vector<int> order(stack.frames.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(2));
  for (int threads : {1, 7}) {
    const EngineOutput again =
        RunEngine(stack.frames, true, Aligned(threads), order);
    ASSERT_EQ(again.code, EDOF_STACK_OK) << again.message;
    EXPECT_TRUE(SameMat(got.index, again.index)) << threads << " threads";
    EXPECT_TRUE(SameMat(got.composite, again.composite))
        << threads << " threads";
  }
}

TEST(Align, MovedStackNeedsTheSource) {
  const edof_tools::Stack stack = Render(0, 5, 0);
  const EngineOutput got =
      RunEngine(stack.frames, true, Aligned(), {}, 1, false);
  EXPECT_EQ(got.code, EDOF_STACK_NO_SOURCE);
  EXPECT_NE(got.message.find("needed again to score it again in the "
                             "reference's geometry"),
            std::string::npos)
      << got.message;
}

// Frames too small to register are stacked as they are, and a frame without
// detail (black) in a moving stack is kept as it is while the chain passes
// across it; each says so in the finish's message, and nothing fails.
TEST(Align, DegenerateFramesAreStackedAsTheyAreWithANote) {
  struct Case {
    cv::Size size;
    const char* note;
  };
  for (const Case& c : {Case{{1, 1}, "frames of 1x1 are too small"},
                        Case{{300, 1}, "frames of 300x1 are too small"},
                        Case{{64, 8}, "frames of 64x8 are too small"},
                        Case{{32, 32}, "frames of 32x32 are too small"}}) {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 3; ++i) {
      cv::Mat f(c.size, CV_8UC3);
      cv::randu(f, cv::Scalar::all(0), cv::Scalar::all(255));
      frames.push_back(f);
    }
    const EngineOutput got = RunEngine(frames, true, Aligned());
    ASSERT_EQ(got.code, EDOF_STACK_OK) << got.message;
    EXPECT_NE(got.message.find(c.note), std::string::npos) << got.message;
    EXPECT_EQ(got.result.resampled, 0);
    const EngineOutput plain = RunEngine(frames, true, Options(13, 9, 3));
    EXPECT_TRUE(SameMat(plain.composite, got.composite));
  }

  std::vector<cv::Mat> frames = Render(0, 5, 0).frames;
  frames[3].setTo(cv::Scalar::all(0));
  const EngineOutput got = RunEngine(frames, true, Aligned());
  ASSERT_EQ(got.code, EDOF_STACK_OK) << got.message;
  EXPECT_EQ(got.message, "frame 3: no detail to register on, kept as it is");
  EXPECT_TRUE(Identity(got.transforms[3]));
  for (int i : {1, 2, 4, 5}) EXPECT_FALSE(Identity(got.transforms[i])) << i;
  // A stack without such frames finishes with no note.
  EXPECT_EQ(RunEngine(Render(0, 5, 0).frames, true, Aligned()).message, "");
}

// Strict alignment: where a frame would be passed by with a note, the
// finish fails naming it; a stack that registers finishes as without it.
TEST(Align, StrictAlignmentFailsWhereAFrameWouldBePassedBy) {
  EdofStackOptions strict = Aligned();
  strict.strict_align = 1;
  std::vector<cv::Mat> frames = Render(0, 5, 0).frames;
  const EngineOutput registered = RunEngine(frames, true, strict);
  ASSERT_EQ(registered.code, EDOF_STACK_OK) << registered.message;
  EXPECT_TRUE(SameMat(registered.composite,
                      RunEngine(frames, true, Aligned()).composite));
  frames[3].setTo(cv::Scalar::all(0));
  const EngineOutput blank = RunEngine(frames, true, strict);
  EXPECT_EQ(blank.code, EDOF_STACK_ALIGNMENT_FAILED);
  EXPECT_EQ(blank.message, "frame 3: no detail to register on");

  const std::vector<cv::Mat> dots(3,
                                  cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(5)));
  const EngineOutput tiny = RunEngine(dots, true, strict);
  EXPECT_EQ(tiny.code, EDOF_STACK_ALIGNMENT_FAILED);
  EXPECT_EQ(tiny.message,
            "frame 0: too small to register (1x1, at least 33 pixels a side)");
  // One frame is not registered at all: nothing to fail on.
  EXPECT_EQ(RunEngine({dots[0]}, true, strict).code, EDOF_STACK_OK);
  strict.strict_align = 2;
  EdofStack* stack = nullptr;
  EXPECT_EQ(EdofStackCreate(&strict, &stack), EDOF_STACK_INVALID_ARGUMENT);
  EXPECT_EQ(stack, nullptr);
}

// A stack longer than the buffers registration keeps spare, of each kind of
// frame: the frames' full-size buffers serve one frame after another, yet
// every frame's registration, scores and pixels are its own, whatever the
// threads of the engine and of the host. A frame of another size late in
// the stack fails naming it, after frames have left buffers behind.
TEST(Align, LongStacksOfEveryKindComeOutTheSameWhateverTheThreads) {
  struct Kind {
    const char* name;
    int bits;
    bool alpha;
  };
  for (const Kind& kind : {Kind{"8-bit", 8, false}, Kind{"with alpha", 8, true},
                           Kind{"16-bit", 16, false}}) {
    edof_tools::StackOptions o;
    o.size = cv::Size(200, 150);
    o.frames = 14;
    o.jitter = 3;
    o.bits = kind.bits;
    o.seed = 9;
    std::vector<cv::Mat> frames =
        edof_tools::RenderStack(edof_tools::ProceduralScene(o.size, 1, 6), o)
            .frames;
    if (kind.alpha)
      for (size_t i = 0; i < frames.size(); ++i) {
        cv::cvtColor(frames[i], frames[i], cv::COLOR_BGR2BGRA);
        std::vector<cv::Mat> planes;
        cv::split(frames[i], planes);
        planes[3](cv::Rect(20 + 8 * static_cast<int>(i), 30, 25, 40)).setTo(0);
        cv::merge(planes, frames[i]);
      }
    const EngineOutput want = RunEngine(frames, true, Aligned(1));
    ASSERT_EQ(want.code, EDOF_STACK_OK) << kind.name << ": " << want.message;
    EXPECT_EQ(want.result.resampled, 1) << kind.name;
    for (int host_threads : {1, 3}) {
      const EngineOutput got =
          RunEngine(frames, true, Aligned(4), {}, host_threads);
      ASSERT_EQ(got.code, EDOF_STACK_OK) << kind.name << ": " << got.message;
      EXPECT_TRUE(SameMat(want.index, got.index))
          << kind.name << ", " << host_threads << " host threads";
      EXPECT_TRUE(SameMat(want.composite, got.composite))
          << kind.name << ", " << host_threads << " host threads";
      for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(std::equal(want.transforms[i].to_frame,
                               want.transforms[i].to_frame + 6,
                               got.transforms[i].to_frame))
            << kind.name << ", frame " << i;
    }
    std::vector<cv::Mat> resized = frames;
    resized[11] = frames[11].colRange(0, 190).clone();
    const EngineOutput refused = RunEngine(resized, true, Aligned(4));
    EXPECT_EQ(refused.code, EDOF_STACK_MISMATCH) << kind.name;
    EXPECT_EQ(refused.message,
              "frame 11: size 190x150 differs from the stack's 200x150")
        << kind.name;
  }
}

// Two frames with detail, but none that they share (another scene).
TEST(Align, FramesWithoutSharedDetailFailNamingTheFrame) {
  std::vector<cv::Mat> frames;
  const edof_tools::Stack stack = Render(0, 0, 0);
  frames.push_back(stack.frames[0]);
  cv::Mat other(stack.frames[0].size(), CV_8UC3);
  cv::randu(other, cv::Scalar::all(0), cv::Scalar::all(255));
  frames.push_back(other);
  const EngineOutput got = RunEngine(frames, true, Aligned());
  EXPECT_EQ(got.code, EDOF_STACK_ALIGNMENT_FAILED) << got.message;
  EXPECT_EQ(got.message.rfind("frame 1: ", 0), 0u) << got.message;
}

}  // namespace
