// SPDX-License-Identifier: Apache-2.0
// Frame-sized buffers that a pass is done with, kept for the next frame in
// place of fresh ones. The command line lets large blocks go back to the
// system as soon as they are freed (so that memory stays flat however long
// the stack), which makes every fresh frame-sized buffer a new mapping whose
// pages fault in one by one: at 24 MP a frame's buffers cost more in page
// faults than the work that fills them.
#ifndef EDOF_STACK_SPARE_BUFFERS_H_
#define EDOF_STACK_SPARE_BUFFERS_H_

#include <cstddef>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

namespace edof_stack {

class SpareBuffers {
 public:
  // Keeps at most `most` buffers spare: memory stays bounded by the work in
  // flight, not by the number of frames.
  explicit SpareBuffers(size_t most) : most_(most) {}
  SpareBuffers(const SpareBuffers&) = delete;
  SpareBuffers& operator=(const SpareBuffers&) = delete;

  // A whole, continuous buffer of `size` and `type` (its samples are what
  // they were): a spare one if one fits, else a new one. Thread-safe.
  cv::Mat Take(cv::Size size, int type);

  // Keeps `buffer` for a later Take, if it is a whole buffer and nothing else
  // holds it (no other header, no view of part of it); when `most` are
  // spare already, the oldest goes. Otherwise `buffer` is only let go.
  // Thread-safe.
  void Give(cv::Mat buffer);

  // Lets every spare buffer go.
  void Clear();

  size_t spare() const;

 private:
  const size_t most_;
  mutable std::mutex mutex_;
  std::vector<cv::Mat> spare_;  // oldest first
};

}  // namespace edof_stack

#endif  // EDOF_STACK_SPARE_BUFFERS_H_
