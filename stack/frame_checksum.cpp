// SPDX-License-Identifier: Apache-2.0
#include "frame_checksum.h"

#include <cstring>

namespace edof_stack {

namespace {

// One word into the running value: a multiplication by an odd constant
// and a shift-xor, each one-to-one, so that a row differing from another
// in a single word never gives the same checksum.
uint64_t Mix(uint64_t h, uint64_t word) {
  h = (h ^ word) * 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 31);
}

}  // namespace

void RowChecksums(const cv::Mat& pixels, int begin, int end,
                  std::vector<uint64_t>* rows) {
  const size_t bytes = pixels.cols * pixels.elemSize();
  for (int r = begin; r < end; ++r) {
    const uint8_t* row = pixels.ptr<uint8_t>(r);
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ bytes;
    size_t at = 0;
    for (; at + sizeof(uint64_t) <= bytes; at += sizeof(uint64_t)) {
      uint64_t word;
      std::memcpy(&word, row + at, sizeof word);
      h = Mix(h, word);
    }
    uint64_t tail = 0;
    std::memcpy(&tail, row + at, bytes - at);
    (*rows)[r] = Mix(h, tail);
  }
}

uint64_t FrameChecksum(const std::vector<uint64_t>& rows) {
  uint64_t h = rows.size();
  for (uint64_t row : rows) h = Mix(h, row);
  return h;
}

}  // namespace edof_stack
