// SPDX-License-Identifier: Apache-2.0
#include "moving_parts.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/imgproc.hpp>

namespace edof_stack {

namespace {

// A block's mean along the stack bends where the block comes into focus:
// once per layer of the scene in it, at a frame or split between two. The
// block's measure of jumps is its kKinks-th largest second difference, so
// that a background and a foreground coming into focus pass for still.
constexpr int kKinks = 3;
// Stacks of fewer frames are left alone: their focus steps far between
// frames, and with as few differences as kinks a block's measure is mostly
// focus. On the 6-frame synthetic stacks of the quality benchmark the
// measure passed the threshold on a still subject (and cost 0.14 dB there).
constexpr int kFewestFrames = 8;
// A block jumps when that difference reaches kJumpThreshold of its level,
// or kNoiseMultiple times the median over the stack's blocks and frames,
// whichever is larger. On rendered stacks of subjects that stand still (800
// x 600 pixels, 10 and 50 frames, tilted planes, relief, layers, flicker;
// the camera still or moved by a few pixels) the largest is 0.25, 0.62 of
// the threshold, with medians below 0.011; on dark 16-bit stacks, whose
// noise makes the median 0.16, 0.61 of theirs. A part that sways by 4
// pixels reaches 2.8 times the threshold.
constexpr float kJumpThreshold = 0.4f;
constexpr float kNoiseMultiple = 8;
// Levels below this share of the stack's brightest block mean count as
// this: in the dark, noise and quantisation dominate a ratio.
constexpr float kDarkestShare = 0.02f;
// Jumping blocks are grown by this many blocks on every side.
constexpr int kGrowth = 1;
// The measure of blocks inside the covered area that could not be compared.
constexpr float kUnmeasured = -2;
// Within a region, the pixels that the filtered index gives to a frame at
// most this many from the region's take the region's frame: the part and
// the frames near its focus, whose poses differ. The others keep their
// choice: ground that is sharp in frames focused elsewhere, behind the
// part, where the region's frame shows it blurred. On the benchmark's
// swaying stack (a part sharp in frames 7-9 of 10): the whole region from
// one frame left a seam of blurred ground along the blocks' edge, 27.7 dB
// over the interior; this, 29.1 dB, and no doubled edge.
constexpr int kNearFrames = 2;

}  // namespace

cv::Mat BlockJumps(const ExposureMatcher& matcher, const cv::Rect& covered,
                   int frames) {
  const ExposureMatcher::Grid grid = matcher.grid();
  cv::Mat jumps(grid.rows, grid.columns, CV_32FC1, cv::Scalar(-1));
  if (frames < kFewestFrames) return jumps;
  std::vector<std::vector<float>> means(frames);
  std::vector<std::vector<uint8_t>> usable(frames);
  float brightest = 0;
  for (int i = 0; i < frames; ++i) {
    matcher.Sampled(i, FrameTransform(), ChannelGains(), &means[i], &usable[i]);
    for (size_t b = 0; b < usable[i].size(); ++b)
      if (usable[i][b])
        for (int c = 0; c < grid.colours; ++c)
          brightest = std::max(brightest, means[i][b * grid.colours + c]);
  }
  const float floor = kDarkestShare * brightest;
  // Blocks wholly inside what every frame covers, a block away from its
  // edge (resampling blurs it).
  const cv::Rect within(covered.x + grid.block, covered.y + grid.block,
                        covered.width - 2 * grid.block,
                        covered.height - 2 * grid.block);
  const auto inside = [&](int bx, int by) {
    const cv::Rect r(bx * grid.block, by * grid.block, grid.block, grid.block);
    return (r & within) == r;
  };
  // Per block and frame, the second difference as a share of the level,
  // the largest of the colours.
  std::vector<float> all, block_jumps(frames - 2);
  for (int by = 0; by < grid.rows; ++by)
    for (int bx = 0; bx < grid.columns; ++bx) {
      const size_t b = static_cast<size_t>(by) * grid.columns + bx;
      if (!inside(bx, by)) continue;
      bool ok = true;
      for (int i = 0; i < frames && ok; ++i) ok = usable[i][b] != 0;
      if (!ok) {
        jumps.at<float>(by, bx) = kUnmeasured;
        continue;
      }
      for (int i = 1; i + 1 < frames; ++i) {
        float largest = 0;
        for (int c = 0; c < grid.colours; ++c) {
          const size_t k = b * grid.colours + c;
          const float before = means[i - 1][k], at = means[i][k],
                      after = means[i + 1][k];
          const float level =
              std::max(floor, std::max(before, std::max(at, after)));
          largest =
              std::max(largest, std::fabs(before - 2 * at + after) / level);
        }
        block_jumps[i - 1] = largest;
        all.push_back(largest);
      }
      std::nth_element(block_jumps.begin(), block_jumps.begin() + (kKinks - 1),
                       block_jumps.end(), std::greater<float>());
      jumps.at<float>(by, bx) = block_jumps[kKinks - 1];
    }
  if (all.empty()) return jumps;
  // As a share of the threshold, which noise raises: in dark, noisy frames
  // only what moves far more than noise counts.
  std::nth_element(all.begin(), all.begin() + all.size() / 2, all.end());
  const float threshold =
      std::max(kJumpThreshold, kNoiseMultiple * all[all.size() / 2]);
  for (int by = 0; by < grid.rows; ++by)
    for (int bx = 0; bx < grid.columns; ++bx) {
      float& jump = jumps.at<float>(by, bx);
      if (jump >= 0) jump /= threshold;
    }
  return jumps;
}

int MovingRegions(const cv::Mat& jumps, cv::Mat* labels) {
  const cv::Mat jumping = jumps.empty() ? cv::Mat() : jumps >= 1;
  if (jumping.empty() || cv::countNonZero(jumping) == 0) {
    *labels = cv::Mat::zeros(jumps.size(), CV_32SC1);
    return 0;
  }
  cv::Mat grown;
  const cv::Mat square = cv::getStructuringElement(
      cv::MORPH_RECT, cv::Size(2 * kGrowth + 1, 2 * kGrowth + 1));
  cv::dilate(jumping, grown, square);
  // On through the blocks next to it that could not be compared (clipped,
  // without data): nothing shows that they stand still.
  const cv::Mat unmeasured = jumps == kUnmeasured;
  for (;;) {
    cv::Mat further;
    cv::dilate(grown, further, square);
    further = grown | (further & unmeasured);
    if (cv::countNonZero(further != grown) == 0) break;
    grown = further;
  }
  // Holes: what the outside of the grid cannot reach without crossing the
  // regions (a part's inside, flat enough not to jump, goes with it).
  cv::Mat outside(grown.rows + 2, grown.cols + 2, CV_8UC1, cv::Scalar(0));
  grown.copyTo(outside(cv::Rect(1, 1, grown.cols, grown.rows)));
  cv::floodFill(outside, cv::Point(0, 0), cv::Scalar(128), nullptr,
                cv::Scalar(0), cv::Scalar(0), 4);
  const cv::Mat reached = outside(cv::Rect(1, 1, grown.cols, grown.rows));
  const cv::Mat regions = reached != 128;
  return cv::connectedComponents(regions, *labels, 8, CV_32S) - 1;
}

int TakeMovingPartsWhole(const ExposureMatcher& matcher,
                         const cv::Rect& covered, int frames,
                         cv::Mat* filtered) {
  const cv::Mat jumps = BlockJumps(matcher, covered, frames);
  cv::Mat labels;
  const int regions = MovingRegions(jumps, &labels);
  if (regions == 0) return 0;
  const ExposureMatcher::Grid grid = matcher.grid();
  const auto block_of = [&](int x, int y) {
    return cv::Point(std::min(x / grid.block, grid.columns - 1),
                     std::min(y / grid.block, grid.rows - 1));
  };
  // Per region, how often the filtered index chooses each frame over its
  // jumping blocks.
  std::vector<std::vector<long>> counts(regions + 1,
                                        std::vector<long>(frames, 0));
  for (int y = 0; y < filtered->rows; ++y) {
    const uint16_t* row = filtered->ptr<uint16_t>(y);
    for (int x = 0; x < filtered->cols; ++x) {
      const cv::Point b = block_of(x, y);
      const int label = labels.at<int>(b);
      if (label > 0 && jumps.at<float>(b) >= 1) ++counts[label][row[x]];
    }
  }
  std::vector<uint16_t> taken(regions + 1, 0);
  for (int r = 1; r <= regions; ++r) {
    taken[r] = static_cast<uint16_t>(
        std::max_element(counts[r].begin(), counts[r].end()) -
        counts[r].begin());
  }
  for (int y = 0; y < filtered->rows; ++y) {
    uint16_t* row = filtered->ptr<uint16_t>(y);
    for (int x = 0; x < filtered->cols; ++x) {
      const int label = labels.at<int>(block_of(x, y));
      if (label > 0 && std::abs(row[x] - taken[label]) <= kNearFrames)
        row[x] = taken[label];
    }
  }
  return regions;
}

}  // namespace edof_stack
