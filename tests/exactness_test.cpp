// SPDX-License-Identifier: Apache-2.0
// Why the fast arithmetic is exact: the enumerations and bounds behind the
// fused multiply-add paths, the guard that covers what they leave open, and a
// long differential run of every target against the plain reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>

#include "bit_exact.h"
#include "edof_internal.h"
#include "kernels.h"
#include "reference.h"
#include "row_functions.h"
#include "targets.h"
#include "test_image.h"

namespace {

// The weights as the fast paths take them: one for the whole smoothing
// kernel, one for the edge kernel's ring and its centre.
const float kSmooth = edof::kSmoothingKernel[0];
const float kEdge = edof::kEdgeKernel[0];
const float kCentre = edof::kEdgeKernel[edof::kKernelCentre];
// Intensities are n / kScale for integers n from 0 to kScale.
const int kScale = edof::kIntensityScalePerMille;
const double kGuard = std::ldexp(1.0, edof::kCancellationGuardExponent);

float FromBits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

uint64_t Significand(float f) { return (FloatBits(f) & 0x7FFFFF) | 0x800000; }

// The definition's step: the sum in double, rounded to float.
float DefinitionStep(float a, float p, float k) {
  return static_cast<float>(static_cast<double>(a) +
                            static_cast<double>(p) * static_cast<double>(k));
}

// For a + p*k with the product's bits below a's last bit (a dominates),
// fmaf(p, k, a) can differ from the definition only if the double rounding
// lands on a midpoint between floats: then the 48-bit product of the
// significands, M, holds 28 equal bits (positions d+1 .. d+28) with set bits
// below them.
bool NeedsThirdRounding(uint64_t m) {
  for (int d = 0; d + 28 <= 47; ++d) {
    const uint64_t window = (m >> (d + 1)) & ((1ull << 28) - 1);
    const bool equal = window == 0 || window == (1ull << 28) - 1;
    if (equal && (m & ((1ull << (d + 1)) - 1)) != 0) return true;
  }
  return false;
}

std::set<uint32_t> RiskySignificands(float k) {
  std::set<uint32_t> risky;
  const uint64_t mk = Significand(k);
  for (uint32_t s = 0x800000; s < 0x1000000; ++s)
    if (NeedsThirdRounding(s * mk)) risky.insert(s);
  return risky;
}

TEST(Exactness, EdgeConstantsNeverLeaveBitsForAThirdRounding) {
  EXPECT_TRUE(RiskySignificands(kEdge).empty());
  EXPECT_TRUE(RiskySignificands(kCentre).empty());
}

TEST(Exactness, SmoothingConstantIsSafeForEveryIntensity) {
  // One significand in all 2^23 is risky with 0.1111f ...
  EXPECT_EQ(RiskySignificands(kSmooth), std::set<uint32_t>{0xDFC1BA});
  // ... and no intensity n / 255000 has it.
  const uint64_t mk = Significand(kSmooth);
  for (int n = 1; n <= kScale; ++n) {
    const float intensity = static_cast<float>(n) / kScale;
    ASSERT_FALSE(NeedsThirdRounding(Significand(intensity) * mk)) << n;
  }
}

// The other way to leave bits below double precision: a != 0 tiny beside the
// product, |a| < 2^-29 |a + p*k|. The partial sums of the smoothing and of
// the edge filter's first five terms are sums of non-negative terms, so they
// are at least their smallest non-zero term; the bounds below keep them far
// from that ratio. Only after the centre term can cancellation make them
// small, and there the edge row checks them.
TEST(Exactness, PartialSumsBeforeTheCentreStayFarFromCancellation) {
  const float least_intensity =  // one byte 1 in b2
      static_cast<float>(edof::kIntensityWeightsPerMille[2]) / kScale;
  for (int b0 = 0; b0 < 256; ++b0)
    for (int b1 = 0; b1 < 256; ++b1)
      for (int b2 = 0; b2 < 256; ++b2) {
        if (b0 + b1 + b2 == 0) continue;
        ASSERT_GE(reference::Intensity(b0, b1, b2), least_intensity);
      }
  float most_smoothed = 0.0f;
  for (int t = 0; t < 9; ++t)
    most_smoothed = DefinitionStep(most_smoothed, 1.0f, kSmooth);
  const float least_smoothed = DefinitionStep(0.0f, least_intensity, kSmooth);
  const float least_edge_term = DefinitionStep(0.0f, least_smoothed, kEdge);

  // Half the ratio (ii) needs.
  const double ratio = 0.5 / kGuard;
  EXPECT_LT(kSmooth * 1.0, ratio * least_smoothed);  // smoothing
  EXPECT_LT(std::fabs(kCentre) * most_smoothed,
            ratio * least_edge_term);  // edge, to centre
  // After the centre the guard flags 0 < |a| < 2^-29, enough for any term:
  // |a + p*k| <= |a| + 0.3333 * most_smoothed < 1.
  EXPECT_LT(std::fabs(kEdge * most_smoothed) + kGuard, 1.0);
  // The guard's bit pattern is that float.
  EXPECT_EQ(FloatBits(static_cast<float>(kGuard)),
            edof::kCancellationGuardBits);
}

TEST(Exactness, IntensityIsTheCorrectlyRoundedIntegerQuotient) {
  size_t quotient_mismatches = 0, reciprocal_mismatches = 0;
  const float reciprocal = 1.0f / kScale;
  for (int b0 = 0; b0 < 256; ++b0)
    for (int b1 = 0; b1 < 256; ++b1)
      for (int b2 = 0; b2 < 256; ++b2) {
        const float want = reference::Intensity(b0, b1, b2);
        const int* w = edof::kIntensityWeightsPerMille;
        const float n = static_cast<float>(w[0] * b0 + w[1] * b1 + w[2] * b2);
        quotient_mismatches += (n / kScale) != want;
        reciprocal_mismatches += (n * reciprocal) != want;
      }
  EXPECT_EQ(quotient_mismatches, 0u);
  EXPECT_GT(reciprocal_mismatches, 0u);  // why the row divides
}

// A constructed edge neighbourhood whose centre term cancels the first four
// to a tiny partial sum a5, chosen so that the next term lands a + p*k just
// beside a float midpoint: fused multiply-adds alone round it the wrong way.
struct Cancellation {
  float v, w, p;  // upper-left neighbour, centre, right neighbour
};

bool FindCancellation(Cancellation* found) {
  const float k = kEdge, centre_k = kCentre;
  for (uint32_t pb = FloatBits(0.5f); pb < FloatBits(1.0f); pb += 97) {
    const float p = FromBits(pb);
    const double q = static_cast<double>(p) * k;
    float below = static_cast<float>(q);
    if (below > q) below = std::nextafter(below, 0.0f);
    const float above = std::nextafter(below, 1.0f);
    const double midpoint = (static_cast<double>(below) + above) / 2;
    const double d = midpoint - q;
    if (std::fabs(d) < std::ldexp(1.0, -44) ||
        std::fabs(d) > std::ldexp(1.0, -38))
      continue;
    // x = q + a5 must round (in double) onto the midpoint from the side on
    // which the tie-to-even choice of the definition is the wrong float.
    const bool even_is_below = (FloatBits(below) & 1) == 0;
    const double half_ulp = std::ldexp(1.0, std::ilogb(midpoint) - 53);
    const double lo = even_is_below ? d : d - half_ulp;
    const double hi = even_is_below ? d + half_ulp : d;
    const double target = (lo + hi) / 2;
    for (uint32_t wb = FloatBits(std::ldexp(1.0f, -14));
         wb < FloatBits(std::ldexp(1.0f, -13)); ++wb) {
      const float w = FromBits(wb);
      const float a4 =
          static_cast<float>(target - static_cast<double>(w) * centre_k);
      const float a5 = DefinitionStep(a4, w, centre_k);
      if (!(a5 > lo && a5 < hi)) continue;
      // A first term that rounds to a4 exactly.
      const float guess = a4 / k;
      for (int step = -4; step <= 4; ++step) {
        const float v = FromBits(FloatBits(guess) + step);
        if (DefinitionStep(0.0f, v, k) == a4) {
          *found = {v, w, p};
          return true;
        }
      }
    }
  }
  return false;
}

TEST(Exactness, EdgeRowGuardsCancellationAfterTheCentre) {
  Cancellation c;
  ASSERT_TRUE(FindCancellation(&c));
  const float k = kEdge, centre_k = kCentre;

  // Unguarded fused multiply-adds in the row's order of terms get it wrong.
  float fused = c.v * k;
  fused = std::fma(c.w, centre_k, fused);
  fused = std::fma(c.p, k, fused);
  float exact = DefinitionStep(0.0f, c.v, k);
  exact = DefinitionStep(exact, c.w, centre_k);
  ASSERT_LT(std::fabs(exact), kGuard);  // the guard's range
  exact = DefinitionStep(exact, c.p, k);
  ASSERT_NE(fused, exact);

  // The neighbourhood of output column j inside a full vector, zeros around.
  const int width = 40, j = 17;
  std::vector<float> rows[3];
  for (auto& r : rows) r.assign(width + 2 + 16, 0.0f);
  rows[0][1 + j - 1] = c.v;
  rows[1][1 + j] = c.w;
  rows[1][1 + j + 1] = c.p;
  ForEachTarget([&] {
    std::vector<float> out(width, -1.0f);
    edof::EdgeRow(rows[0].data() + 1, rows[1].data() + 1, rows[2].data() + 1,
                  out.data(), width);
    EXPECT_EQ(FloatBits(out[j]), FloatBits(exact));
  });
}

// ---------------------------------------------------------------------------
// At least 10^9 accumulation terms (18 a pixel) on every target against the
// plain reference, on images chosen to stress cancellation: dark noise
// around sparse bright pixels, edges, and plain random bytes.

void PaintStress(TestImage& image, int kind, std::mt19937& rng) {
  for (int r = 0; r < image.height; ++r)
    for (int c = 0; c < image.width; ++c) {
      uint8_t* px = image.Pixel(r, c);
      switch (kind % 4) {
        case 0:
          for (int i = 0; i < 3; ++i) px[i] = static_cast<uint8_t>(rng());
          break;
        case 1:  // dark noise: tiny smoothed values that nearly cancel
          for (int i = 0; i < 3; ++i) px[i] = static_cast<uint8_t>(rng() % 3);
          break;
        case 2:  // dark noise with sparse bright pixels
          for (int i = 0; i < 3; ++i)
            px[i] = static_cast<uint8_t>(rng() % 61 == 0 ? 255 : rng() % 4);
          break;
        default:  // soft gradient with hard steps
          px[0] = px[1] = px[2] =
              static_cast<uint8_t>((c * 7 + r * 3) % 97 + ((c / 13) % 2) * 150);
          break;
      }
    }
}

TEST(LongDifferential, BillionTermsOnEveryTargetMatchTheReference) {
  const int width = 1531, height = 1021;  // not a multiple of any vector
  const double terms_per_image = 18.0 * width * height;
  const int images = static_cast<int>(std::ceil(1e9 / terms_per_image));
  ForEachTarget([&] {
    std::mt19937 rng(17);
    TestImage image(width, height, 5);
    std::vector<float> map(static_cast<size_t>(width) * height);
    for (int i = 0; i < images; ++i) {
      PaintStress(image, i, rng);
      edof::ComputeFocusMap(image.bytes.data(), image.stride, width, height,
                            map.data(), edof::kStripWidth);
      const std::vector<float> want =
          reference::FocusMap(image.bytes.data(), height, width, image.stride);
      ASSERT_TRUE(BitExact(want, map.data(), width)) << "image " << i;
    }
  });
}

TEST(Targets, BaselineAndBestAreBothCompiledIn) {
  const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
  ASSERT_FALSE(targets.empty());
  std::string names;
  for (int64_t t : targets) names += std::string(" ") + hwy::TargetName(t);
  std::printf("targets tested:%s\n", names.c_str());
  // Under an emulated CPU, CI names the best target that CPU must get.
  if (const char* best = std::getenv("EDOF_EXPECT_BEST_TARGET")) {
    EXPECT_STREQ(hwy::TargetName(targets.front()), best);
  }
#if HWY_ARCH_X86
  // The last is the portable baseline, which every x86-64 CPU runs.
  EXPECT_TRUE(targets.back() == HWY_EMU128 || targets.back() == HWY_SCALAR);
  EXPECT_GE(targets.size(), 2u);
#endif
}

}  // namespace
