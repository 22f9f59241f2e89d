// SPDX-License-Identifier: Apache-2.0
// The sums of a registration step against a plain scalar reference written
// out here, pixel by pixel as the estimator defines them: random levels of
// 8 and 16 bits, with and without masks, maps near the identity and far
// from it and points off the input, both motions, weighted and not. And
// the same bits on every SIMD target and any thread count, for the sums
// and for a whole link of two frames.
#include "alignment/registration_sums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "alignment.h"
#include "alignment/pair_fit.h"
#include "alignment/pyramid.h"
#include "targets.h"
#include "worker_pool.h"

namespace {

using edof_stack::RunOnCallersPool;
using edof_stack::WorkerPool;
using edof_stack::alignment::IterationSums;
using edof_stack::alignment::NormalSums;
using edof_stack::alignment::ResidualWeights;
using edof_stack::alignment::SumIteration;
using edof_stack::alignment::SumNormal;

// A sum and the sum of its terms' magnitudes, against which its rounding
// is measured.
struct Sum {
  // Bounding the error by magnitude rather than by value matters for sums whose terms cancel:
  // adding 3 and then -3 leaves value 0 but magnitude 6, and the rounding depends on the 6.
  double value = 0, magnitude = 0;
  void Add(double term) {
    value += term;
    magnitude += std::abs(term);
  }
};

// Accumulators for a motion of K parameters, 4 or 6 here. Reference() fills the two matrices only
// for j >= i, as they are symmetric, and leaves normal at zero when the step is unweighted. The
// member any tells whether the template had a usable pixel, wherever the map sends it.
template <int K>
struct ReferenceSums {
  Sum n, st, sw, stt, sww, stw;
  Sum sd_w[K], sd_t[K], sd_sum[K];
  Sum normal[K][K];
  Sum upper[K][K];  // unweighted, over the template alone
  bool any = false;
};

// The derivatives of the template's value by each of the K motion parameters, from its gradient
// (gx, gy) at the scaled position (u, v). With gx = 2, gy = 3, u = 1, v = 0 the 4 parameters give
// {2, 3, 2, 3} and the 6 give {2, 0, 3, 0, 2, 3}. The order of the entries fixes the index i or j
// of every sum built on them.
template <int K>
void SteepestDescent(double gx, double gy, double u, double v, double* sd) {
  if (K == 4) {
    const double s[4] = {gx * u + gy * v, gy * u - gx * v, gx, gy};
    std::memcpy(sd, s, sizeof(s));
  } else {
    const double s[6] = {gx * u, gx * v, gy * u, gy * v, gx, gy};
    std::memcpy(sd, s, sizeof(s));
  }
}

// Any depth but CV_8U is read as 16 bits, so a level of another type must not be passed in.
double At(const cv::Mat& level, int y, int x) {
  return level.depth() == CV_8U ? level.at<uchar>(y, x)
                                : level.at<uint16_t>(y, x);
}

// Every template pixel with data, at least max(1, round(0.05 * long side))
// from its border; those whose point lies within the input with data at
// its four neighbours make the step's sums.
template <int K>
ReferenceSums<K> Reference(const cv::Mat& t, const cv::Mat& t_valid,
                           const cv::Mat& in, const cv::Mat& in_valid,
                           const cv::Matx23d& m, const ResidualWeights& rw) {
  ReferenceSums<K> r;
  // At 203x157 the border is round(10.15) = 10, at 37x29 it is round(1.85) = 2. The lower limit of
  // 1 keeps the reads at x - 1, x + 1, y - 1 and y + 1 below inside the level.
  const int border = std::max(
      1, static_cast<int>(std::lround(0.05 * std::max(t.cols, t.rows))));
  // Positions are taken from the centre and divided by half the long side, so u and v stay within
  // -1 and 1: at 203x157, cx = 101, cy = 78 and l = 101. The floor of 1 keeps l from being zero on
  // a level of one pixel.
  const double cx = (t.cols - 1) / 2.0, cy = (t.rows - 1) / 2.0;
  const double l = std::max(1.0, std::max(cx, cy));
  // An empty mask means that every pixel has data.
  const auto valid = [](const cv::Mat& mask, int y, int x) {
    return mask.empty() || mask.at<uchar>(y, x) != 0;
  };
  for (int y = border; y < t.rows - border; ++y)
    for (int x = border; x < t.cols - border; ++x) {
      if (!valid(t_valid, y, x)) continue;
      // Set before the map is applied, and upper is filled before it too: both depend on the
      // template alone, so a map that sends every point off the input still leaves them filled.
      r.any = true;
      const double tv = At(t, y, x);
      const double gx = 0.5 * (At(t, y, x + 1) - At(t, y, x - 1));
      const double gy = 0.5 * (At(t, y + 1, x) - At(t, y - 1, x));
      double sd[K];
      SteepestDescent<K>(gx, gy, (x - cx) / l, (y - cy) / l, sd);
      for (int i = 0; i < K; ++i)
        for (int j = i; j < K; ++j) r.upper[i][j].Add(sd[i] * sd[j]);
      // The row's part first, as the estimator has it: on maps of short
      // decimals many points fall within a rounding of a pixel's edge.
      const double px = m(0, 0) * x + (m(0, 1) * y + m(0, 2));
      const double py = m(1, 0) * x + (m(1, 1) * y + m(1, 2));
      // Written as a negated conjunction so that a NaN position is skipped as well. The bounds are
      // inclusive: a point exactly on the last column or row counts.
      if (!(px >= 0 && py >= 0 && px <= in.cols - 1 && py <= in.rows - 1))
        continue;
      const int ix = static_cast<int>(std::floor(px));
      const int iy = static_cast<int>(std::floor(py));
      // On the last column ix + 1 would lie outside, so the neighbour is clamped to ix itself; ax
      // is 0 there and the value is unaffected. Rows work the same way.
      const int jx = std::min(ix + 1, in.cols - 1);
      const int jy = std::min(iy + 1, in.rows - 1);
      // All four neighbours need data, even those whose share is zero: under the identity, a point
      // directly left of a hole is dropped although ax is 0.
      if (!(valid(in_valid, iy, ix) && valid(in_valid, iy, jx) &&
            valid(in_valid, jy, ix) && valid(in_valid, jy, jx)))
        continue;
      // Bilinear interpolation. With ax = 0.25, ay = 0.5, upper neighbours 10 and 20 and lower
      // ones 30 and 40, top is 12.5, bottom 32.5 and wv 22.5.
      const double ax = px - ix, ay = py - iy;
      const double top = (1 - ax) * At(in, iy, ix) + ax * At(in, iy, jx);
      const double bottom = (1 - ax) * At(in, jy, ix) + ax * At(in, jy, jx);
      const double wv = (1 - ay) * top + ay * bottom;
      double weight = 1;
      if (rw.weighted) {
        // The residual compares the warped value, brought to the template's scale by the gain
        // about the two means, with the template's. The weight is 1 at no residual and 0.5 where e
        // * e equals 1 / inverse_spread.
        const double e = rw.gain * (wv - rw.mean_w) - (tv - rw.mean_t);
        weight = 1 / (1 + e * e * rw.inverse_spread);
      }
      r.n.Add(weight);
      r.st.Add(weight * tv);
      r.sw.Add(weight * wv);
      r.stt.Add(weight * tv * tv);
      r.sww.Add(weight * wv * wv);
      r.stw.Add(weight * tv * wv);
      for (int i = 0; i < K; ++i) {
        r.sd_w[i].Add(weight * sd[i] * wv);
        r.sd_t[i].Add(weight * sd[i] * tv);
        r.sd_sum[i].Add(weight * sd[i]);
        // Unlike upper, this matrix covers just the pixels that landed on the input, each with its
        // weight.
        if (rw.weighted)
          for (int j = i; j < K; ++j)
            r.normal[i][j].Add(weight * sd[i] * sd[j]);
      }
    }
  return r;
}

// Sums of up to 10^5 terms of a few rounded operations each, added in
// another order: the difference is at most (terms + a few) * 2^-53 of the
// terms' magnitudes, 1e-11 at worst; rows and lanes keep the partial sums
// short, so both stay far below this.
constexpr double kRelative = 1e-12;

// A NaN in got fails too, as its comparison is false. Where no term was added the magnitude is 0,
// and got has to be zero to within 1e-300.
void ExpectNear(double got, const Sum& want, const std::string& what) {
  EXPECT_LE(std::abs(got - want.value), kRelative * want.magnitude + 1e-300)
      << what << ": " << got << " against " << want.value;
}

template <int K>
void ExpectMatchesReference(const IterationSums<K>& s, const NormalSums<K>& ns,
                            const ReferenceSums<K>& r, bool weighted) {
  // A failed assertion leaves this function alone; the caller goes on to the next case.
  ASSERT_EQ(ns.any, r.any);
  if (!weighted) {
    // Each weight is 1, and doubles count whole numbers of this size exactly, so one pixel more or
    // less at an edge or a hole shows up here.
    EXPECT_EQ(s.n, r.n.value) << "pixels counted";
  }
  ExpectNear(s.n, r.n, "n");
  ExpectNear(s.st, r.st, "st");
  ExpectNear(s.sw, r.sw, "sw");
  ExpectNear(s.stt, r.stt, "stt");
  ExpectNear(s.sww, r.sww, "sww");
  ExpectNear(s.stw, r.stw, "stw");
  for (int i = 0; i < K; ++i) {
    const std::string at = "[" + std::to_string(i) + "]";
    ExpectNear(s.sd_w[i], r.sd_w[i], "sd_w" + at);
    ExpectNear(s.sd_t[i], r.sd_t[i], "sd_t" + at);
    ExpectNear(s.sd_sum[i], r.sd_sum[i], "sd_sum" + at);
    for (int j = i; j < K; ++j) {
      const std::string ij = at + "[" + std::to_string(j) + "]";
      ExpectNear(ns.upper[i][j], r.upper[i][j], "normal" + ij);
      if (weighted) ExpectNear(s.normal[i][j], r.normal[i][j], "weighted" + ij);
    }
  }
}

// The blur makes neighbouring pixels alike, so gradients are moderate, but also draws the values
// together; normalising stretches them back over the full range of the depth. Each call advances
// the generator, so two calls give different textures.
cv::Mat Smooth(cv::Size size, int depth, cv::RNG& random) {
  cv::Mat noise(size, CV_32F);
  random.fill(noise, cv::RNG::UNIFORM, 0, 1);
  cv::GaussianBlur(noise, noise, cv::Size(), 2.0);
  cv::normalize(noise, noise, 0, 1, cv::NORM_MINMAX);
  cv::Mat level;
  noise.convertTo(level, depth, depth == CV_8U ? 255 : 65535);
  return level;
}

// A mask with a hole and scattered pixels without data.
cv::Mat Mask(cv::Size size, cv::RNG& random) {
  // At 203x157 the hole is 40x26 pixels at (67, 39), and 796 single pixels are drawn, some of
  // which may coincide or fall in the hole.
  cv::Mat mask(size, CV_8U, cv::Scalar(255));
  cv::rectangle(mask,
                cv::Rect(size.width / 3, size.height / 4, size.width / 5,
                         size.height / 6),
                cv::Scalar(0), cv::FILLED);
  for (int k = 0; k < static_cast<int>(size.area() / 40); ++k)
    mask.at<uchar>(random.uniform(0, size.height),
                   random.uniform(0, size.width)) = 0;
  return mask;
}

// A mask left empty stands for a level with data everywhere.
struct Level {
  cv::Mat t, t_valid, in, in_valid;
};

// The two textures are unrelated, so no map registers them; that does not matter for comparing
// sums. The masks are drawn last, so one seed gives the same textures with and without them.
Level RandomLevel(cv::Size size, int depth, bool t_masked, bool in_masked,
                  uint64_t seed) {
  cv::RNG random(seed);
  Level level;
  level.t = Smooth(size, depth, random);
  level.in = Smooth(size, depth, random);
  if (t_masked) level.t_valid = Mask(size, random);
  if (in_masked) level.in_valid = Mask(size, random);
  return level;
}

// Each map takes template positions to input positions. On a 37x29 level, the shift by (12, 9)
// puts x = 24 on the last column, 36, and y = 19 on the last row, 28. The mirrored map sends every
// point of that small level off the input, which covers sums with no terms.
std::vector<std::pair<const char*, cv::Matx23d>> Maps() {
  const double r = 0.035, s = 1.03;
  return {
      {"identity", cv::Matx23d(1, 0, 0, 0, 1, 0)},
      {"small motion", cv::Matx23d(1.002, -0.003, 0.37, 0.003, 1.002, -0.61)},
      {"rotation and scale",
       cv::Matx23d(s * std::cos(r), -s * std::sin(r), 1.3, s * std::sin(r),
                   s * std::cos(r), -2.71)},
      {"affine", cv::Matx23d(0.96, 0.02, 4.2, -0.03, 1.05, 1.5)},
      {"partly off the input", cv::Matx23d(1, 0, 31.6, 0, 1, -17.2)},
      {"mirrored", cv::Matx23d(-1, 0, 150.5, 0, 1, 0.25)},
      {"onto the last row and column", cv::Matx23d(1, 0, 12, 0, 1, 9)},
  };
}

// Weights that vary over the pixels: a residual model near the level's own.
ResidualWeights Weights(const Level& level) {
  ResidualWeights w;
  w.weighted = true;
  const double top = level.t.depth() == CV_8U ? 255 : 65535;
  w.gain = 0.93;
  w.mean_t = 0.48 * top;
  w.mean_w = 0.51 * top;
  // Half weight falls at a residual of 0.2 * top, which is 51 levels at 8 bits, so the weights
  // differ visibly between pixels.
  w.inverse_spread = 1 / (0.04 * top * top);
  return w;
}

template <int K>
void CheckAgainstReference(const Level& level, const cv::Matx23d& m,
                           const ResidualWeights& weights) {
  const IterationSums<K> s = SumIteration<K>(level.t, level.t_valid, level.in,
                                             level.in_valid, m, weights);
  const NormalSums<K> ns = SumNormal<K>(level.t, level.t_valid);
  ExpectMatchesReference<K>(s, ns,
                            Reference<K>(level.t, level.t_valid, level.in,
                                         level.in_valid, m, weights),
                            weights.weighted);
}

// Every combination of size, depth and masks gets its own seed, 1 to 16, in a fixed order, so a
// failure repeats from run to run.
TEST(RegistrationSums, MatchTheScalarReference) {
  int seed = 1;
  for (const cv::Size size : {cv::Size(203, 157), cv::Size(37, 29)})
    for (const int depth : {CV_8U, CV_16U})
      for (const bool t_masked : {false, true})
        for (const bool in_masked : {false, true}) {
          const Level level =
              RandomLevel(size, depth, t_masked, in_masked, seed++);
          for (const auto& [name, m] : Maps())
            for (const bool weighted : {false, true}) {
              SCOPED_TRACE(testing::Message()
                           << size << (depth == CV_8U ? " 8" : " 16")
                           << "-bit, template "
                           << (t_masked ? "masked" : "whole") << ", input "
                           << (in_masked ? "masked" : "whole") << ", " << name
                           << (weighted ? ", weighted" : ""));
              const ResidualWeights weights =
                  weighted ? Weights(level) : ResidualWeights();
              CheckAgainstReference<4>(level, m, weights);
              CheckAgainstReference<6>(level, m, weights);
            }
        }
}

TEST(RegistrationSums, TemplateWithoutDataHasNoNormalMatrix) {
  Level level = RandomLevel(cv::Size(64, 48), CV_16U, true, false, 9);
  // The level must have been made with a template mask: setting an empty matrix would leave it
  // empty, which means data everywhere.
  level.t_valid.setTo(0);
  const NormalSums<4> ns = SumNormal<4>(level.t, level.t_valid);
  EXPECT_FALSE(ns.any);
  const IterationSums<4> s =
      SumIteration<4>(level.t, level.t_valid, level.in, level.in_valid,
                      cv::Matx23d(1, 0, 0, 0, 1, 0), ResidualWeights());
  EXPECT_EQ(s.n, 0);
}

// Stricter than ==, as 0.0 and -0.0 differ here. It also compares any padding bytes, so it suits
// types without them.
template <typename T>
bool SameBits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <int K>
struct AllSums {
  IterationSums<K> unweighted, weighted;
  NormalSums<K> normal;
};

template <int K>
AllSums<K> SumsOf(const Level& level, const cv::Matx23d& m) {
  return {SumIteration<K>(level.t, level.t_valid, level.in, level.in_valid, m,
                          ResidualWeights()),
          SumIteration<K>(level.t, level.t_valid, level.in, level.in_valid, m,
                          Weights(level)),
          SumNormal<K>(level.t, level.t_valid)};
}

// Chosen over the general template for AllSums, being more specialised. The normal sums are
// compared member by member, so that padding around the bool cannot cause a mismatch.
template <int K>
bool SameBits(const AllSums<K>& a, const AllSums<K>& b) {
  return SameBits(a.unweighted, b.unweighted) &&
         SameBits(a.weighted, b.weighted) &&
         SameBits(a.normal.upper, b.normal.upper) &&
         a.normal.any == b.normal.any;
}

// The sums on the caller alone, and spread over pools of 1 and 7 workers.
template <int K>
void ExpectSameOnAnyThreads(const Level& level, const cv::Matx23d& m,
                            const AllSums<K>& want) {
  EXPECT_TRUE(SameBits(SumsOf<K>(level, m), want)) << "alone";
  for (const int workers : {1, 7}) {
    WorkerPool pool(workers);
    AllSums<K> got;
    // One task makes the call from inside the pool, leaving any split into threads to the sums
    // themselves. Reading got afterwards relies on Run returning only once the task is done.
    pool.Run(1, [&](int, int) { got = SumsOf<K>(level, m); });
    EXPECT_TRUE(SameBits(got, want)) << workers << " workers";
  }
}

TEST(RegistrationSums, SameBitsOnEveryTargetAndThreadCount) {
  for (const int depth : {CV_8U, CV_16U})
    for (const bool masked : {false, true}) {
      const Level level =
          RandomLevel(cv::Size(301, 203), depth, masked, masked, 40 + depth);
      for (const auto& [name, m] : Maps()) {
        SCOPED_TRACE(testing::Message()
                     << (depth == CV_8U ? "8" : "16") << "-bit"
                     << (masked ? ", masked" : "") << ", " << name);
        // Computed before ForEachTarget, so every target and thread count is held to the same
        // bits.
        const AllSums<4> similarity = SumsOf<4>(level, m);
        const AllSums<6> affine = SumsOf<6>(level, m);
        ForEachTarget([&] {
          ExpectSameOnAnyThreads<4>(level, m, similarity);
          ExpectSameOnAnyThreads<6>(level, m, affine);
        });
      }
    }
}

// What estimation keeps of a frame of colour `rgb` with its valid mask.
edof_stack::alignment::FramePyramid Kept(const cv::Mat& rgb,
                                         const cv::Mat& valid) {
  return edof_stack::alignment::KeepFrameOfColour(rgb, valid,
                                                  edof_stack::Encoding::kSrgb);
}

// Two frames of a textured scene, the second moved as a hand-held stack
// moves; a band without data in the second.
struct FramePair {
  edof_stack::alignment::FramePyramid a, b;
};

FramePair MovedFrames(bool masked) {
  cv::RNG random(17);
  const cv::Size size(640, 427);
  cv::Mat scene(size, CV_8UC3);
  random.fill(scene, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(scene, scene, cv::Size(), 2.5);
  const double r = 0.004, s = 1.006;
  cv::Mat moved;
  // Without WARP_INVERSE_MAP the matrix takes scene positions to moved ones, the same direction as
  // the link from a to b. Its shift of 3.4 is therefore what the test expects in to_input(0, 2).
  cv::warpAffine(scene, moved,
                 cv::Mat(cv::Matx23d(s * std::cos(r), -s * std::sin(r), 3.4,
                                     s * std::sin(r), s * std::cos(r), -2.2)),
                 size, cv::INTER_LINEAR, cv::BORDER_REFLECT);
  cv::Mat valid;
  if (masked) {
    valid = cv::Mat(size, CV_8U, cv::Scalar(255));
    // The pixels keep their colours; only the mask marks the band as lacking data.
    valid.colRange(0, 40).setTo(0);
  }
  return {Kept(scene, cv::Mat()), Kept(moved, valid)};
}

TEST(RegistrationSums, LinksAreTheSameOnEveryTargetAndThreadCount) {
  using edof_stack::Motion;
  using edof_stack::alignment::Link;
  using edof_stack::alignment::PairFit;
  for (const bool masked : {false, true}) {
    const FramePair frames = MovedFrames(masked);
    const int top = static_cast<int>(frames.a.pyramid.size()) - 1;
    for (const Motion motion : {Motion::kSimilarity, Motion::kAffine}) {
      SCOPED_TRACE(testing::Message()
                   << (motion == Motion::kSimilarity ? "similarity" : "affine")
                   << (masked ? ", masked" : ""));
      const PairFit want = Link(frames.a, frames.b, top, motion);
      // Stops the test here, since matching a failed fit would prove nothing.
      ASSERT_TRUE(want.ok);
      // Near the motion that made the second frame.
      EXPECT_NEAR(want.to_input(0, 2), 3.4, 0.5);
      ForEachTarget([&] {
        // Zero stands for a direct call on this thread with no pool; the others run the link as
        // one task inside a pool.
        for (const int workers : {0, 1, 7}) {
          PairFit got;
          if (workers == 0) {
            got = Link(frames.a, frames.b, top, motion);
          } else {
            WorkerPool pool(workers);
            pool.Run(1, [&](int, int) {
              got = Link(frames.a, frames.b, top, motion);
            });
          }
          EXPECT_TRUE(got.ok);
          EXPECT_TRUE(SameBits(got.to_input, want.to_input))
              << workers << " workers: " << got.to_input << " against "
              << want.to_input;
          EXPECT_TRUE(SameBits(got.correlation, want.correlation));
        }
      });
    }
  }
}

}  // namespace
