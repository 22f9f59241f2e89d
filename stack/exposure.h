// SPDX-License-Identifier: Apache-2.0
// Exposure and colour matching: per frame, a gain per channel that brings
// its light to the reference frame's, so that flicker (exposure that varies
// between frames, white balance that drifts) neither wins the choice of
// frame (a brighter frame has a stronger focus measure) nor leaves blotches
// where the choice changes.
//
// The gains are estimated in linear light from what two frames agree on
// whatever their focus: defocus spreads light but keeps it, so means over
// blocks much wider than the blur are the same in a blurred frame and a
// sharp one. Each frame leaves a thumbnail of block means as it is added;
// at the finish each block of the reference is compared with the frame's
// thumbnail sampled where the frame's transform takes it, over a box of
// blocks around it, and a channel's gain is the median of the ratios.
// Blocks next to the image's edge (blur brings in light from outside), with
// clipped samples in either frame or around them, with too few pixels of
// data, or too dark for a ratio are left out.
//
// 8-bit samples are taken as sRGB-encoded: decoded, multiplied, encoded
// again (a table of 256 entries per channel). 16-bit samples are taken as
// linear: multiplied directly, rounded, saturated at 65535. Alpha is never
// changed.
//
// A frame is matched only when some channel's gain is further from 1 than
// noise, JPEG and defocus leave on evenly exposed stacks; otherwise its
// gains are exactly 1 and it is used as it is.
#ifndef EDOF_STACK_EXPOSURE_H_
#define EDOF_STACK_EXPOSURE_H_

#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

#include "alignment.h"
#include "frame_input.h"
#include "worker_pool.h"

namespace edof_stack {

// A frame's gains, per channel in the frame's order (1 for alpha).
struct ChannelGains {
  double gain[4] = {1, 1, 1, 1};
  bool Identity() const;
};

class ExposureMatcher {
 public:
  // For frames of `size` with `channels` (1, 3 or 4) samples of `bits`.
  ExposureMatcher(cv::Size size, int channels, int bits);

  // Bytes that the thumbnail of one frame of `size` keeps until the finish.
  static size_t KeptBytes(cv::Size size, int channels);

  // Keeps frame `index`'s thumbnail, computed on `pool`'s workers.
  // Thread-safe; frames may come in any order.
  void AddFrame(int index, const FrameView& frame, WorkerPool* pool);

  // Every frame's gains against `reference`, compared in its geometry:
  // transforms[i] maps a pixel of the reference to frame i's. The reference,
  // and every frame of a stack that needs no matching, get exactly 1.
  std::vector<ChannelGains> Estimate(
      int reference, const std::vector<FrameTransform>& transforms) const;

  // Frame `index`'s gains against `reference` as measured, before the
  // decision whether they are worth applying (1 where too few blocks could
  // be compared).
  ChannelGains Measure(int reference, int index,
                       const FrameTransform& transform) const;

  // The thumbnails' grid: blocks of `block` pixels, `columns` x `rows` of
  // them from the image's top left corner, `colours` means per block.
  struct Grid {
    int block, columns, rows, colours;
  };
  Grid grid() const { return {block_, columns_, rows_, colours_}; }

  // Frame `index`'s block means in linear light with `gains` applied, in
  // the reference's geometry as Compare sees them (`transform` maps the
  // reference's pixels to the frame's): per block `grid().colours` values,
  // and `usable` 1 where they hold data and are not clipped, away from the
  // edge.
  void Sampled(int index, const FrameTransform& transform,
               const ChannelGains& gains, std::vector<float>* mean,
               std::vector<uint8_t>* usable) const;

 private:
  struct Thumbnail {
    std::vector<float> mean;    // per block and colour, linear light
    std::vector<uint16_t> top;  // per block, the largest colour sample
    std::vector<uint8_t> data;  // per block, 1 if enough pixels hold data
  };
  // The frame's block means, in linear light, sampled at the centres of the
  // reference's blocks; `usable` says where they can be compared.
  void Sample(const Thumbnail& frame, const cv::Matx23d& to_frame, int clipped,
              std::vector<float>* mean, std::vector<uint8_t>* usable) const;
  // Where blocks are taken as clipped (a sample at or above `clipped`) and
  // too dark (a channel's mean below `dark`), from the stack's frames.
  struct Levels {
    int clipped;
    double dark;
  };
  Levels LevelsOf() const;  // under mutex_
  ChannelGains Compare(const Thumbnail& reference, const Thumbnail& frame,
                       const cv::Matx23d& to_frame, const Levels& levels) const;

  const int channels_, colours_, bits_;
  const int block_;             // side of a block, pixels
  const int columns_, rows_;    // blocks
  std::vector<double> linear_;  // 8-bit: each sample's linear light
  mutable std::mutex mutex_;
  std::vector<Thumbnail> thumbnails_;  // by index, under mutex_
};

// Rows [begin, end) of `frame` with `gains` applied, into `out` (the
// frame's size and type).
void ApplyGains(const FrameView& frame, const ChannelGains& gains, int begin,
                int end, cv::Mat* out);

}  // namespace edof_stack

#endif  // EDOF_STACK_EXPOSURE_H_
