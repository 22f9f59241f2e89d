// SPDX-License-Identifier: Apache-2.0
// The running choice of frame: per pixel the best score so far, the frame
// that has it, and that frame's pixel; and the best small-box score so far
// with its frame, which decides pixels near silhouettes. Frames come in any
// order, from several threads at once; where two frames score the same the
// lower index wins, so the state after any set of frames does not depend on
// their order.
#ifndef EDOF_STACK_SELECTION_H_
#define EDOF_STACK_SELECTION_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>

namespace edof_stack {

class RunningState {
 public:
  // Storage for `rows` x `cols` pixels of `type` (the frames' own), with one
  // lock per band of `band_rows` rows; then as Reset leaves it.
  RunningState(int rows, int cols, int type, int band_rows);

  // Bytes of the state of `rows` x `cols` pixels of `pixel_bytes`.
  static size_t Bytes(int rows, int cols, size_t pixel_bytes);

  // No frame yet: every best score -infinity, both indices 0, composite
  // zero. A pixel that no frame has data for keeps index 0 and a zero pixel.
  void Reset();

  // Takes frame `frame` at each pixel of `row` where its score beats the
  // best so far (a tie goes to the lower index): its score, its index and
  // its pixel from `pixels` (the row of the frame, of the state's type); the
  // same for its small-box score `small` and the small index. Safe to call
  // from several threads at once.
  void Update(int frame, int row, const float* score, const float* small,
              const uint8_t* pixels);

  // The scores are needed no more: frees them.
  void DropScores() {
    best_.release();
    small_best_.release();
  }
  // The small index is needed no more.
  void DropSmallIndex() { small_index_.release(); }
  // The first choice of frame is needed no more: lets it go (its storage
  // stays while a copy of the header still uses it).
  void DropIndex() { index_.release(); }

  cv::Mat& composite() { return composite_; }
  cv::Mat& index() { return index_; }
  const cv::Mat& best() const { return best_; }
  const cv::Mat& small_best() const { return small_best_; }
  cv::Mat& small_index() { return small_index_; }

 private:
  cv::Mat composite_;    // the frames' type
  cv::Mat best_;         // CV_32FC1
  cv::Mat index_;        // CV_16UC1
  cv::Mat small_best_;   // CV_32FC1
  cv::Mat small_index_;  // CV_16UC1
  int band_rows_;
  std::unique_ptr<std::mutex[]> locks_;
};

}  // namespace edof_stack

#endif  // EDOF_STACK_SELECTION_H_
