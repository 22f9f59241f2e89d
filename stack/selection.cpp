// SPDX-License-Identifier: Apache-2.0
#include "selection.h"

#include <cstring>
#include <limits>

namespace edof_stack {

namespace {

template <size_t kPixelBytes>
void UpdateRow(int frame, int cols, const float* score, const uint8_t* pixels,
               float* best, uint16_t* index, uint8_t* composite) {
  const uint16_t mine = static_cast<uint16_t>(frame);
  for (int x = 0; x < cols; ++x)
    if (score[x] > best[x] || (score[x] == best[x] && mine < index[x])) {
      best[x] = score[x];
      index[x] = mine;
      std::memcpy(composite + kPixelBytes * x, pixels + kPixelBytes * x,
                  kPixelBytes);
    }
}

}  // namespace

RunningState::RunningState(int rows, int cols, int type, int band_rows)
    : composite_(rows, cols, type),
      best_(rows, cols, CV_32FC1),
      index_(rows, cols, CV_16UC1),
      small_best_(rows, cols, CV_32FC1),
      small_index_(rows, cols, CV_16UC1),
      band_rows_(band_rows),
      locks_(new std::mutex[(rows + band_rows - 1) / band_rows]) {
  Reset();
}

size_t RunningState::Bytes(int rows, int cols, size_t pixel_bytes) {
  return static_cast<size_t>(rows) * cols *
         (pixel_bytes + 2 * (sizeof(float) + sizeof(uint16_t)));
}

void RunningState::Reset() {
  composite_.setTo(cv::Scalar::all(0));
  best_.setTo(-std::numeric_limits<float>::infinity());
  index_.setTo(0);
  small_best_.setTo(-std::numeric_limits<float>::infinity());
  small_index_.setTo(0);
}

void RunningState::Update(int frame, int row, const float* score,
                          const float* small, const uint8_t* pixels) {
  std::lock_guard<std::mutex> lock(locks_[row / band_rows_]);
  const int cols = composite_.cols;
  const uint16_t mine = static_cast<uint16_t>(frame);
  float* small_best = small_best_.ptr<float>(row);
  uint16_t* small_index = small_index_.ptr<uint16_t>(row);
  for (int x = 0; x < cols; ++x)
    if (small[x] > small_best[x] ||
        (small[x] == small_best[x] && mine < small_index[x])) {
      small_best[x] = small[x];
      small_index[x] = mine;
    }
  float* best = best_.ptr<float>(row);
  uint16_t* index = index_.ptr<uint16_t>(row);
  uint8_t* composite = composite_.ptr<uint8_t>(row);
  switch (composite_.elemSize()) {
    case 1:
      return UpdateRow<1>(frame, cols, score, pixels, best, index, composite);
    case 2:
      return UpdateRow<2>(frame, cols, score, pixels, best, index, composite);
    case 3:
      return UpdateRow<3>(frame, cols, score, pixels, best, index, composite);
    case 4:
      return UpdateRow<4>(frame, cols, score, pixels, best, index, composite);
    case 6:
      return UpdateRow<6>(frame, cols, score, pixels, best, index, composite);
    default:
      return UpdateRow<8>(frame, cols, score, pixels, best, index, composite);
  }
}

}  // namespace edof_stack
