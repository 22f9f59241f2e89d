// SPDX-License-Identifier: Apache-2.0
// The scans that fusion finds its pixels by, against a plain loop over the
// row, on every SIMD target: rows of every length around a vector's,
// changes sparse and dense, at the first and last pixel, from every start.
#include "fusion_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "targets.h"

namespace {

using edof_stack::NextBroughtIn;
using edof_stack::NextChanged;

int PlainNextChanged(const std::vector<uint16_t>& first,
                     const std::vector<uint16_t>& now, int from) {
  const int cols = static_cast<int>(first.size());
  for (int x = from; x < cols; ++x)
    if (first[x] != now[x]) return x;
  return cols;
}

int PlainNextBroughtIn(const std::vector<uint16_t>& first,
                       const std::vector<uint16_t>& now, uint16_t frame,
                       int from) {
  const int cols = static_cast<int>(first.size());
  for (int x = from; x < cols; ++x)
    if (now[x] == frame && first[x] != frame) return x;
  return cols;
}

TEST(FusionScan, FindsWhatAPlainLoopFinds) {
  ForEachTarget([] {
    std::mt19937 rng(5);
    for (int cols : {0, 1, 7, 31, 32, 33, 63, 64, 65, 200, 1001}) {
      for (double share : {0.0, 0.01, 0.3, 1.0}) {
        std::vector<uint16_t> first(cols), now(cols);
        std::uniform_int_distribution<int> frame_of(0, 4);
        std::bernoulli_distribution changed(share);
        for (int x = 0; x < cols; ++x) {
          first[x] = static_cast<uint16_t>(frame_of(rng));
          now[x] =
              changed(rng) ? static_cast<uint16_t>(frame_of(rng)) : first[x];
        }
        if (cols > 1) {  // the ends of the row
          now[0] = static_cast<uint16_t>(first[0] + 1);
          now[cols - 1] = static_cast<uint16_t>(first[cols - 1] + 1);
        }
        for (int from = 0; from <= cols; ++from) {
          SCOPED_TRACE(testing::Message() << cols << " columns, share " << share
                                          << ", from " << from);
          ASSERT_EQ(NextChanged(first.data(), now.data(), from, cols),
                    PlainNextChanged(first, now, from));
          for (uint16_t frame = 0; frame <= 5; ++frame)
            ASSERT_EQ(
                NextBroughtIn(first.data(), now.data(), frame, from, cols),
                PlainNextBroughtIn(first, now, frame, from));
        }
      }
    }
  });
}

TEST(FusionScan, TellsFramesApartAcrossTheWholeRange) {
  // Frame numbers that differ only in their high byte.
  const std::vector<uint16_t> first(100, 0x0102), now = [] {
    std::vector<uint16_t> n(100, 0x0102);
    n[70] = 0x0202;
    n[90] = 0xffff;
    return n;
  }();
  EXPECT_EQ(NextBroughtIn(first.data(), now.data(), 0x0202, 0, 100), 70);
  EXPECT_EQ(NextBroughtIn(first.data(), now.data(), 0x0102, 0, 100), 100);
  EXPECT_EQ(NextBroughtIn(first.data(), now.data(), 0xffff, 0, 100), 90);
  EXPECT_EQ(NextChanged(first.data(), now.data(), 71, 100), 90);
}

}  // namespace
