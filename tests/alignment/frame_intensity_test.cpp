// SPDX-License-Identifier: Apache-2.0
// Registration's intensity of a frame: made in any split of its rows with
// the same values; its full-size buffers serve later frames only once the
// background has reduced them, and the estimates come out the same whether
// buffers are reused or not.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <opencv2/imgproc.hpp>
#include <set>
#include <string>
#include <vector>

#include "alignment.h"
#include "realistic_scene.h"
#include "spare_buffers.h"
#include "worker_pool.h"

namespace {

using edof_stack::Aligner;
using edof_stack::Encoding;
using edof_stack::FrameIntensity;
using edof_stack::FrameTransform;
using edof_stack::Motion;
using edof_stack::SpareBuffers;
using edof_stack::WorkerPool;

cv::Mat RandomRgb(cv::Size size, unsigned seed) {
  cv::Mat rgb(size, CV_8UC3);
  cv::theRNG().state = seed;
  cv::randu(rgb, 0, 256);
  return rgb;
}

// The frame's intensity made in bands of `rows` rows, last band first; with
// `masked`, a mask with data everywhere.
FrameIntensity InBands(Aligner& aligner, const cv::Mat& rgb, int rows,
                       bool masked = false) {
  FrameIntensity intensity = aligner.NewIntensity(rgb.size(), masked);
  for (int top = (rgb.rows - 1) / rows * rows; top >= 0; top -= rows) {
    const int bottom = std::min(rgb.rows, top + rows);
    aligner.IntensityRows(rgb.rowRange(top, bottom), top, &intensity);
  }
  if (masked) intensity.valid.setTo(255);
  return intensity;
}

bool Same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         cv::countNonZero(a != b) == 0;
}

TEST(FrameIntensity, AnySplitOfTheRowsGivesTheSameValues) {
  // Wider than a pass of rows is tall, and of rows that no split divides.
  const cv::Mat rgb = RandomRgb(cv::Size(71, 53), 5);
  WorkerPool pool(1);
  for (Encoding encoding : {Encoding::kSrgb, Encoding::kLinear}) {
    Aligner aligner(Motion::kSimilarity, encoding, &pool);
    const FrameIntensity whole = InBands(aligner, rgb, rgb.rows);
    for (int rows : {1, 7, 16, 17, 40}) {
      const FrameIntensity split = InBands(aligner, rgb, rows);
      EXPECT_TRUE(Same(whole.linear, split.linear)) << rows << " rows";
      EXPECT_TRUE(Same(whole.encoded, split.encoded)) << rows << " rows";
    }
  }
}

TEST(SpareBuffers, OnlyBuffersNothingElseHoldsAreKeptAndUpToTheBound) {
  SpareBuffers spare(2);
  const cv::Size size(64, 48);
  // Still held elsewhere, or a part of a larger buffer: not kept.
  cv::Mat held(size, CV_16UC1);
  cv::Mat other = held;
  spare.Give(held);
  const cv::Mat larger(size.height * 2, size.width, CV_16UC1);
  spare.Give(larger.rowRange(0, size.height));
  EXPECT_EQ(spare.spare(), 0u);

  // Taken back only for its own size and type.
  cv::Mat a(size, CV_16UC1);
  const uchar* a_data = a.data;
  spare.Give(std::move(a));
  EXPECT_EQ(spare.spare(), 1u);
  EXPECT_NE(spare.Take(size, CV_8UC1).data, a_data);
  EXPECT_NE(spare.Take(cv::Size(48, 64), CV_16UC1).data, a_data);
  const cv::Mat again = spare.Take(size, CV_16UC1);
  EXPECT_EQ(again.data, a_data);
  EXPECT_EQ(again.size(), size);
  EXPECT_EQ(spare.spare(), 0u);

  // At most two: the oldest goes.
  std::vector<const uchar*> given;
  for (int i = 0; i < 3; ++i) {
    cv::Mat b(size, CV_8UC1);
    given.push_back(b.data);
    spare.Give(std::move(b));
  }
  EXPECT_EQ(spare.spare(), 2u);
  const std::set<const uchar*> taken = {spare.Take(size, CV_8UC1).data,
                                        spare.Take(size, CV_8UC1).data};
  EXPECT_EQ(taken, std::set<const uchar*>(given.begin() + 1, given.end()));
  spare.Give(cv::Mat(size, CV_8UC1));
  spare.Clear();
  EXPECT_EQ(spare.spare(), 0u);
}

// The data of each of the intensity's buffers.
std::set<const uchar*> Buffers(const FrameIntensity& intensity) {
  std::set<const uchar*> data = {intensity.linear.data, intensity.encoded.data};
  if (!intensity.valid.empty()) data.insert(intensity.valid.data);
  return data;
}

bool Shares(const std::set<const uchar*>& a, const std::set<const uchar*>& b) {
  for (const uchar* p : a)
    if (b.count(p)) return true;
  return false;
}

TEST(FrameIntensity, BuffersServeAnotherFrameOnlyOnceTheirFrameIsReduced) {
  // One worker, held busy: the frames added wait to be reduced.
  WorkerPool pool(1);
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  pool.Post([started] { started.wait(); });
  Aligner aligner(Motion::kSimilarity, Encoding::kSrgb, &pool);
  const cv::Size size(300, 200);
  std::string error;
  std::vector<std::set<const uchar*>> used;
  for (int i = 0; i < 2; ++i) {
    FrameIntensity intensity = InBands(aligner, RandomRgb(size, i), 64, true);
    used.push_back(Buffers(intensity));
    ASSERT_TRUE(aligner.AddIntensity(i, std::move(intensity), &error)) << error;
  }
  EXPECT_FALSE(Shares(used[0], used[1]));
  // Neither frame is reduced yet: their buffers are theirs still.
  const FrameIntensity waiting = aligner.NewIntensity(size, true);
  EXPECT_FALSE(Shares(Buffers(waiting), used[0]));
  EXPECT_FALSE(Shares(Buffers(waiting), used[1]));
  EXPECT_EQ(aligner.SpareBufferCount(), 0u);

  // Once both are reduced (the one worker runs what was posted in order),
  // a new frame takes their buffers.
  std::promise<void> reduced;
  pool.Post([&] { reduced.set_value(); });
  go.set_value();
  reduced.get_future().wait();
  EXPECT_EQ(aligner.SpareBufferCount(), 6u);
  const FrameIntensity next = aligner.NewIntensity(size, true);
  EXPECT_EQ(aligner.SpareBufferCount(), 3u);
  EXPECT_TRUE(Shares(Buffers(next), used[0]) || Shares(Buffers(next), used[1]));

  // Frames of another size take none of them, and are refused by name.
  FrameIntensity other = aligner.NewIntensity(cv::Size(200, 300), false);
  EXPECT_FALSE(Shares(Buffers(other), used[0]));
  EXPECT_FALSE(Shares(Buffers(other), used[1]));
  other.linear.setTo(0);
  other.encoded.setTo(0);
  EXPECT_FALSE(aligner.AddIntensity(2, std::move(other), &error));
  EXPECT_EQ(error, "frame 2: size differs from the other frames");

  // The finish lets every spare buffer go.
  std::vector<FrameTransform> transforms;
  int reference;
  ASSERT_TRUE(aligner.Estimate(2, 0, &transforms, &reference, &error)) << error;
  EXPECT_EQ(aligner.SpareBufferCount(), 0u);
}

struct Added {
  std::vector<FrameTransform> transforms;
  std::set<const uchar*> buffers;  // every frame's
  int reusing = 0;                 // frames that found spare buffers
};

// Transforms from frames added as the engine adds them: each frame's
// intensity made in bands into buffers NewIntensity gives, with a mask on
// every third frame; with `hold`, the caller holds on to every frame's
// buffers, so that none is reused.
Added AddAndEstimate(const edof_tools::Stack& stack, int threads, bool hold) {
  WorkerPool pool(threads);
  Aligner aligner(Motion::kSimilarity, Encoding::kSrgb, &pool);
  Added added;
  std::vector<FrameIntensity> held;
  std::string error;
  const int frames = static_cast<int>(stack.frames.size());
  for (int i = 0; i < frames; ++i) {
    cv::Mat rgb;
    cv::cvtColor(stack.frames[i], rgb, cv::COLOR_BGR2RGB);
    const bool masked = i % 3 == 1;
    added.reusing += aligner.SpareBufferCount() > 0;
    FrameIntensity intensity = aligner.NewIntensity(rgb.size(), masked);
    const int band = 24;
    pool.Run((rgb.rows + band - 1) / band, [&](int, int k) {
      const int top = k * band, bottom = std::min(rgb.rows, top + band);
      aligner.IntensityRows(rgb.rowRange(top, bottom), top, &intensity);
      if (masked) {
        intensity.valid.rowRange(top, bottom).setTo(255);
        intensity.valid(cv::Rect(10 + 9 * i, top, 30, bottom - top)).setTo(0);
      }
    });
    for (const uchar* p : Buffers(intensity)) added.buffers.insert(p);
    if (hold) held.push_back(intensity);
    EXPECT_TRUE(aligner.AddIntensity(i, std::move(intensity), &error)) << error;
  }
  int reference;
  EXPECT_TRUE(
      aligner.Estimate(frames, 0, &added.transforms, &reference, &error))
      << error;
  return added;
}

TEST(FrameIntensity, EstimatesAreTheSameWithBuffersReusedOrNot) {
  edof_tools::StackOptions o;
  o.size = cv::Size(360, 240);
  o.frames = 12;
  o.breathing = 0.004;
  o.jitter = 4;
  o.seed = 3;
  const edof_tools::Stack stack =
      edof_tools::RenderStack(edof_tools::ProceduralScene(o.size, 1, 6), o);
  const Added fresh = AddAndEstimate(stack, 3, true);
  // Every frame had buffers of its own, a mask for every third frame.
  EXPECT_EQ(fresh.reusing, 0);
  EXPECT_EQ(fresh.buffers.size(), 2u * o.frames + o.frames / 3);
  for (int threads : {1, 3}) {
    const Added reused = AddAndEstimate(stack, threads, false);
    // One worker reduces each frame before the next frame's bands.
    if (threads == 1) {
      EXPECT_GE(reused.reusing, o.frames - 2);
    }
    ASSERT_EQ(reused.transforms.size(), fresh.transforms.size());
    for (size_t i = 0; i < fresh.transforms.size(); ++i)
      EXPECT_EQ(reused.transforms[i].to_frame, fresh.transforms[i].to_frame)
          << "frame " << i << ", " << threads << " threads";
  }
}

}  // namespace
