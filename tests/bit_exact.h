// SPDX-License-Identifier: Apache-2.0
// Bit-for-bit comparison of float arrays, for the tests that hold the library
// to the reference: on a mismatch the failure says where the first one is,
// what both sides hold there (value and bits) and how many differ in all.
#ifndef EDOF_TESTS_BIT_EXACT_H_
#define EDOF_TESTS_BIT_EXACT_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <vector>

inline uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// Whether actual[0..count) has the bits of expected[0..count). With `width`
// (elements per row) the first mismatch is also named by row and column.
inline testing::AssertionResult BitExact(const float* expected,
                                         const float* actual, size_t count,
                                         size_t width = 0) {
  size_t mismatches = 0;
  size_t first = 0;
  for (size_t i = 0; i < count; ++i) {
    if (FloatBits(expected[i]) == FloatBits(actual[i])) continue;
    if (mismatches++ == 0) first = i;
  }
  if (mismatches == 0) return testing::AssertionSuccess();
  std::ostringstream what;
  what << mismatches << " of " << count << " floats differ; the first at "
       << first;
  if (width != 0)
    what << " (row " << first / width << ", column " << first % width << ")";
  what << std::setprecision(9) << ": expected " << expected[first] << " (0x"
       << std::hex << FloatBits(expected[first]) << std::dec << "), got "
       << actual[first] << " (0x" << std::hex << FloatBits(actual[first])
       << ")";
  return testing::AssertionFailure() << what.str();
}

inline testing::AssertionResult BitExact(const std::vector<float>& expected,
                                         const float* actual,
                                         size_t width = 0) {
  return BitExact(expected.data(), actual, expected.size(), width);
}

#endif  // EDOF_TESTS_BIT_EXACT_H_
