// SPDX-License-Identifier: Apache-2.0
#include "exposure.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "srgb.h"

namespace edof_stack {

namespace {

// The thumbnail has at most this many blocks along the longer side, and
// blocks of at least kSmallestBlock pixels: wide enough that a block's mean
// hardly feels the blur of a defocused frame, and a few thousand blocks to
// take the median over in a large image.
constexpr int kThumbnailSide = 64;
constexpr int kSmallestBlock = 8;
// Ratios are taken between sums over a box of (2 kBoxReach + 1)^2 blocks,
// a low-pass three blocks wide, all of whose blocks must be usable.
constexpr int kBoxReach = 1;
// Boxes whose ratio strays from the median by more than this many median
// absolute deviations (of its logarithm, at least kSmallestDeviation) are
// left out: occlusion at silhouettes, light that moved in or out of view.
constexpr double kOutlierSpread = 3;
constexpr double kSmallestDeviation = 1e-4;
// Fewer comparisons than this give no estimate: the frame keeps gains of 1.
constexpr int kFewestComparisons = 8;
// A block holds enough data when at least half its pixels hold data.
constexpr int kDataShareDivisor = 2;
// A block whose largest sample reaches this share of the top of the scale
// (255 for 8 bits, the stack's largest sample for 16) may be clipped.
constexpr double kClippedShare = 0.98;
// A box darker than this share of the top of the scale, in linear light,
// gives no ratio for that channel: its noise and quantisation dominate.
constexpr double kDarkestShare = 0.01;
// A stack is matched only when some frame's gain in some channel differs
// from 1 by more than this. On evenly exposed stacks the measured gains stray
// from 1 by at most 1.4% on rendered stacks (disc defocus in linear light,
// occlusion at silhouettes, sensor noise; 400 and 800 pixels wide, still or
// moved), and by up to 3.1% on the synthetic stacks of the tests and 4.3% on
// data/sample, whose blur was applied to the encoded values (which darkens
// fine texture in linear light). 6% clears the worst of these by half as
// much again and still catches flicker of a tenth of a stop.
constexpr double kMatchThreshold = 0.06;

// The median of `values` (reordered); the mean of the middle two for an even
// count.
double Median(std::vector<double>* values) {
  const size_t half = values->size() / 2;
  std::nth_element(values->begin(), values->begin() + half, values->end());
  const double upper = (*values)[half];
  if (values->size() % 2 == 1) return upper;
  return 0.5 *
         (*std::max_element(values->begin(), values->begin() + half) + upper);
}

// A box of blocks compared: the sums of the reference's light and the
// frame's over it.
struct Box {
  double ours, theirs;
};

// The gain of one channel: the ratio of the sums over the boxes whose own
// ratio lies near the median (within kOutlierSpread median absolute
// deviations of the logarithm). The median alone would not do: the frame's
// thumbnail, interpolated where it moved, is smoother than the reference's,
// and over skewed light (small bright details) the median ratio of a
// smoother image to a sharper one is not 1, while the ratio of sums is.
double Gain(const std::vector<Box>& boxes) {
  std::vector<double> logs(boxes.size());
  for (size_t k = 0; k < boxes.size(); ++k)
    logs[k] = std::log(boxes[k].ours / boxes[k].theirs);
  std::vector<double> spread = logs;
  const double median = Median(&spread);
  for (double& v : spread) v = std::fabs(v - median);
  std::vector<double> deviations(boxes.size());
  for (size_t k = 0; k < boxes.size(); ++k)
    deviations[k] = std::fabs(logs[k] - median);
  const double reach =
      kOutlierSpread * std::max(Median(&spread), kSmallestDeviation);
  double ours = 0, theirs = 0;
  for (size_t k = 0; k < boxes.size(); ++k)
    if (deviations[k] <= reach) {
      ours += boxes[k].ours;
      theirs += boxes[k].theirs;
    }
  return ours / theirs;
}

template <typename Sample>
void ApplyRows(const FrameView& frame, const ChannelGains& gains, int begin,
               int end, cv::Mat* out) {
  const int channels = frame.pixels.channels();
  const int colours = channels == 4 ? 3 : channels;
  const int cols = frame.pixels.cols;
  std::vector<uint8_t> table;
  if constexpr (sizeof(Sample) == 1) {
    // Per colour, each encoded sample decoded, multiplied and encoded again.
    table.resize(256 * colours);
    for (int c = 0; c < colours; ++c)
      for (int v = 0; v < 256; ++v) {
        const double g = gains.gain[c];
        const double l = std::min(1.0, g * SrgbToLinear(v / 255.0));
        table[256 * c + v] =
            g == 1 ? static_cast<uint8_t>(v)
                   : static_cast<uint8_t>(std::lround(255 * LinearToSrgb(l)));
      }
  }
  for (int r = begin; r < end; ++r) {
    const Sample* in = frame.pixels.ptr<Sample>(r);
    Sample* to = out->ptr<Sample>(r);
    for (int x = 0; x < cols; ++x, in += channels, to += channels) {
      for (int c = 0; c < colours; ++c) {
        if constexpr (sizeof(Sample) == 1)
          to[c] = table[256 * c + in[c]];
        else
          to[c] = static_cast<Sample>(std::min<long>(
              65535, std::lround(gains.gain[c] * static_cast<double>(in[c]))));
      }
      if (channels == 4) to[3] = in[3];
    }
  }
}

// One block row's sums with the channel count known to the compiler: each
// colour's sum still adds its block's samples in raster order, so the sums
// are the same bits as a loop over any channel count would give.
template <typename Sample, int kChannels>
void AddBlockRowOf(const cv::Mat& pixels, int block, int columns, int row,
                   const double* linear, double* sums, int* counts,
                   uint16_t* top) {
  constexpr int kColours = kChannels == 4 ? 3 : kChannels;
  for (int y = row * block; y < (row + 1) * block; ++y) {
    const Sample* in = pixels.ptr<Sample>(y);
    for (int bx = 0; bx < columns; ++bx) {
      double sum[kColours];
      for (int c = 0; c < kColours; ++c) sum[c] = sums[bx * kColours + c];
      int count = 0;
      uint16_t highest = top[bx];
      const Sample* p = in + static_cast<size_t>(bx) * block * kChannels;
      for (int x = 0; x < block; ++x, p += kChannels) {
        if (kChannels == 4 && p[3] == 0) continue;
        ++count;
        for (int c = 0; c < kColours; ++c) {
          if constexpr (sizeof(Sample) == 1)
            sum[c] += linear[p[c]];
          else
            sum[c] += p[c];
          highest = std::max<uint16_t>(highest, p[c]);
        }
      }
      for (int c = 0; c < kColours; ++c) sums[bx * kColours + c] = sum[c];
      counts[bx] += count;
      top[bx] = highest;
    }
  }
}

template <typename Sample>
void AddBlockRow(const cv::Mat& pixels, int block, int columns, int row,
                 const std::vector<double>& linear, std::vector<double>* sums,
                 std::vector<int>* counts, std::vector<uint16_t>* top) {
  const auto add = [&](auto channels) {
    AddBlockRowOf<Sample, decltype(channels)::value>(
        pixels, block, columns, row, linear.data(), sums->data(),
        counts->data(), top->data());
  };
  switch (pixels.channels()) {
    case 1:
      return add(std::integral_constant<int, 1>());
    case 3:
      return add(std::integral_constant<int, 3>());
    default:
      return add(std::integral_constant<int, 4>());
  }
}

}  // namespace

bool ChannelGains::Identity() const {
  return std::all_of(gain, gain + 4, [](double g) { return g == 1; });
}

ExposureMatcher::ExposureMatcher(cv::Size size, int channels, int bits)
    : channels_(channels),
      colours_(channels == 4 ? 3 : channels),
      bits_(bits),
      block_(std::max(kSmallestBlock,
                      (std::max(size.width, size.height) + kThumbnailSide - 1) /
                          kThumbnailSide)),
      columns_(size.width / block_),
      rows_(size.height / block_) {
  if (bits == 8) {
    linear_.resize(256);
    for (int v = 0; v < 256; ++v) linear_[v] = SrgbToLinear(v / 255.0);
  }
}

size_t ExposureMatcher::KeptBytes(cv::Size size, int channels) {
  const int block = std::max(
      kSmallestBlock, (std::max(size.width, size.height) + kThumbnailSide - 1) /
                          kThumbnailSide);
  const size_t blocks =
      static_cast<size_t>(size.width / block) * (size.height / block);
  const int colours = channels == 4 ? 3 : channels;
  return sizeof(Thumbnail) +
         blocks * (colours * sizeof(float) + sizeof(uint16_t) + 1);
}

void ExposureMatcher::AddFrame(int index, const FrameView& frame,
                               WorkerPool* pool) {
  Thumbnail thumbnail;
  const size_t blocks = static_cast<size_t>(columns_) * rows_;
  thumbnail.mean.resize(blocks * colours_);
  thumbnail.top.resize(blocks);
  thumbnail.data.resize(blocks);
  const int enough = block_ * block_ / kDataShareDivisor;
  pool->Run(rows_, [&](int, int row) {
    std::vector<double> sums(static_cast<size_t>(columns_) * colours_, 0.0);
    std::vector<int> counts(columns_, 0);
    std::vector<uint16_t> top(columns_, 0);
    if (bits_ == 8)
      AddBlockRow<uint8_t>(frame.pixels, block_, columns_, row, linear_, &sums,
                           &counts, &top);
    else
      AddBlockRow<uint16_t>(frame.pixels, block_, columns_, row, linear_, &sums,
                            &counts, &top);
    for (int bx = 0; bx < columns_; ++bx) {
      const size_t b = static_cast<size_t>(row) * columns_ + bx;
      thumbnail.top[b] = top[bx];
      thumbnail.data[b] = counts[bx] >= enough ? 1 : 0;
      for (int c = 0; c < colours_; ++c)
        thumbnail.mean[b * colours_ + c] =
            counts[bx]
                ? static_cast<float>(sums[bx * colours_ + c] / counts[bx])
                : 0.0f;
    }
  });
  std::lock_guard<std::mutex> lock(mutex_);
  if (static_cast<size_t>(index) >= thumbnails_.size())
    thumbnails_.resize(index + 1);
  thumbnails_[index] = std::move(thumbnail);
}

void ExposureMatcher::Sample(const Thumbnail& frame,
                             const cv::Matx23d& to_frame, int clipped,
                             std::vector<float>* mean,
                             std::vector<uint8_t>* usable) const {
  const size_t blocks = static_cast<size_t>(columns_) * rows_;
  mean->assign(blocks * colours_, 0.0f);
  usable->assign(blocks, 0);
  // Blocks next to the edge are never used: blur brings light from outside.
  const auto inner = [&](int bx, int by) {
    return bx >= 1 && by >= 1 && bx < columns_ - 1 && by < rows_ - 1;
  };
  const auto good = [&](int bx, int by) {
    const size_t b = static_cast<size_t>(by) * columns_ + bx;
    return inner(bx, by) && frame.data[b] && frame.top[b] < clipped;
  };
  const double centre = (block_ - 1) / 2.0;
  for (int by = 0; by < rows_; ++by)
    for (int bx = 0; bx < columns_; ++bx) {
      const double cx = bx * block_ + centre, cy = by * block_ + centre;
      const double u = (to_frame(0, 0) * cx + to_frame(0, 1) * cy +
                        to_frame(0, 2) - centre) /
                       block_;
      const double v = (to_frame(1, 0) * cx + to_frame(1, 1) * cy +
                        to_frame(1, 2) - centre) /
                       block_;
      const int x0 = static_cast<int>(std::floor(u));
      const int y0 = static_cast<int>(std::floor(v));
      const double fx = u - x0, fy = v - y0;
      const double w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy,
                           fx * fy};
      bool ok = true;
      double sum[3] = {0, 0, 0};
      for (int k = 0; k < 4 && ok; ++k) {
        if (w[k] == 0) continue;
        const int sx = x0 + (k & 1), sy = y0 + (k >> 1);
        ok = good(sx, sy);
        if (!ok) break;
        const float* m = frame.mean.data() +
                         (static_cast<size_t>(sy) * columns_ + sx) * colours_;
        for (int c = 0; c < colours_; ++c) sum[c] += w[k] * m[c];
      }
      if (!ok) continue;
      const size_t b = static_cast<size_t>(by) * columns_ + bx;
      (*usable)[b] = 1;
      for (int c = 0; c < colours_; ++c)
        (*mean)[b * colours_ + c] = static_cast<float>(sum[c]);
    }
}

ChannelGains ExposureMatcher::Compare(const Thumbnail& reference,
                                      const Thumbnail& frame,
                                      const cv::Matx23d& to_frame,
                                      const Levels& levels) const {
  const int clipped = levels.clipped;
  const double dark = levels.dark;
  std::vector<float> mean;
  std::vector<uint8_t> usable;
  Sample(frame, to_frame, clipped, &mean, &usable);
  std::vector<Box> boxes[3];
  const int side = 2 * kBoxReach + 1;
  for (int by = 1 + kBoxReach; by < rows_ - 1 - kBoxReach; ++by)
    for (int bx = 1 + kBoxReach; bx < columns_ - 1 - kBoxReach; ++bx) {
      double ours[3] = {0, 0, 0}, theirs[3] = {0, 0, 0};
      bool ok = true;
      for (int y = by - kBoxReach; y <= by + kBoxReach && ok; ++y)
        for (int x = bx - kBoxReach; x <= bx + kBoxReach && ok; ++x) {
          const size_t b = static_cast<size_t>(y) * columns_ + x;
          ok = usable[b] && reference.data[b] && reference.top[b] < clipped;
          for (int c = 0; c < colours_ && ok; ++c) {
            ours[c] += reference.mean[b * colours_ + c];
            theirs[c] += mean[b * colours_ + c];
          }
        }
      if (!ok) continue;
      for (int c = 0; c < colours_; ++c)
        if (ours[c] >= dark * side * side && theirs[c] >= dark * side * side)
          boxes[c].push_back({ours[c], theirs[c]});
    }
  ChannelGains gains;
  for (int c = 0; c < colours_; ++c)
    if (static_cast<int>(boxes[c].size()) >= kFewestComparisons)
      gains.gain[c] = Gain(boxes[c]);
  return gains;
}

// The top of the scale: 8-bit samples are encoded, 16-bit ones linear, up
// to the stack's largest sample.
ExposureMatcher::Levels ExposureMatcher::LevelsOf() const {
  double full = 1;
  int top = 255;
  if (bits_ == 16) {
    top = 0;
    for (const Thumbnail& t : thumbnails_)
      for (uint16_t v : t.top) top = std::max<int>(top, v);
    full = top;
  }
  return {static_cast<int>(std::ceil(kClippedShare * top)),
          kDarkestShare * full};
}

std::vector<ChannelGains> ExposureMatcher::Estimate(
    int reference, const std::vector<FrameTransform>& transforms) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Levels levels = LevelsOf();
  std::vector<ChannelGains> gains(transforms.size());
  bool flickers = false;
  for (size_t i = 0; i < transforms.size(); ++i) {
    if (static_cast<int>(i) == reference) continue;
    gains[i] = Compare(thumbnails_[reference], thumbnails_[i],
                       transforms[i].to_frame, levels);
    for (int c = 0; c < colours_; ++c)
      flickers = flickers || std::fabs(gains[i].gain[c] - 1) > kMatchThreshold;
  }
  // The decision is the stack's: once some frame is clearly off, every frame
  // takes its gains, even those within the threshold (a drifting white
  // balance passes through small casts too); an evenly exposed stack keeps
  // its pixels.
  if (!flickers) gains.assign(transforms.size(), ChannelGains());
  return gains;
}

ChannelGains ExposureMatcher::Measure(int reference, int index,
                                      const FrameTransform& transform) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Compare(thumbnails_[reference], thumbnails_[index], transform.to_frame,
                 LevelsOf());
}

void ExposureMatcher::Sampled(int index, const FrameTransform& transform,
                              const ChannelGains& gains,
                              std::vector<float>* mean,
                              std::vector<uint8_t>* usable) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Sample(thumbnails_[index], transform.to_frame, LevelsOf().clipped, mean,
         usable);
  for (size_t b = 0; b < usable->size(); ++b)
    for (int c = 0; c < colours_; ++c)
      (*mean)[b * colours_ + c] *= static_cast<float>(gains.gain[c]);
}

void ApplyGains(const FrameView& frame, const ChannelGains& gains, int begin,
                int end, cv::Mat* out) {
  if (frame.pixels.depth() == CV_8U)
    ApplyRows<uint8_t>(frame, gains, begin, end, out);
  else
    ApplyRows<uint16_t>(frame, gains, begin, end, out);
}

}  // namespace edof_stack
