// SPDX-License-Identifier: Apache-2.0
#include "frame_checksum.h"

#include <cstring>

namespace edof_stack {

namespace {

// One word into a running value: a multiplication by an odd constant and
// a shift-xor, each one-to-one, so that a row differing from another in a
// single word never gives the same checksum.
uint64_t Mix(uint64_t h, uint64_t word) {
  h = (h ^ word) * 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 31);
}

}  // namespace

void RowChecksums(const cv::Mat& pixels, int begin, int end,
                  std::vector<uint64_t>* rows) {
  // Four running values over alternate words, so that the multiplications
  // overlap (a single chain runs at a third of the speed).
  constexpr size_t kLanes = 4, kWord = sizeof(uint64_t);
  const size_t bytes = pixels.cols * pixels.elemSize();
  for (int r = begin; r < end; ++r) {
    const uint8_t* row = pixels.ptr<uint8_t>(r);
    uint64_t h[kLanes] = {1, 2, 3, 4};
    size_t at = 0;
    for (; at + kLanes * kWord <= bytes; at += kLanes * kWord)
      for (size_t lane = 0; lane < kLanes; ++lane) {
        uint64_t word;
        std::memcpy(&word, row + at + lane * kWord, kWord);
        h[lane] = Mix(h[lane], word);
      }
    uint64_t tail = bytes;
    for (; at + kWord <= bytes; at += kWord) {
      uint64_t word;
      std::memcpy(&word, row + at, kWord);
      tail = Mix(tail, word);
    }
    uint64_t last = 0;
    std::memcpy(&last, row + at, bytes - at);
    tail = Mix(tail, last);
    uint64_t all = tail;
    for (uint64_t lane : h) all = Mix(all, lane);
    (*rows)[r] = all;
  }
}

uint64_t FrameChecksum(const std::vector<uint64_t>& rows) {
  uint64_t h = rows.size();
  for (uint64_t row : rows) h = Mix(h, row);
  return h;
}

}  // namespace edof_stack
