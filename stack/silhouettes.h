// SPDX-License-Identifier: Apache-2.0
// The choice of frame again at silhouettes. Where the chosen frame changes
// by more than one frame within a score window, the window reaches across a
// silhouette: beside a plain foreground object, the frame focused on the
// textured background behind it scores best inside the object too, and
// brings its blurred, spread edge of the object there; the reverse happens
// on plain background beside a sharp object. Such pixels are scored again
// over a small box, which stays on the centre's side of the edge; everywhere
// else the first choice stands. Measured on rendered stacks with occlusion,
// this gains about 1 dB within 15 px of silhouettes (0.5 dB with sensor
// noise), and 0.1 to 1 dB over the whole image; a score window weighted by
// likeness of colour in the first composite, larger boxes, or deciding every
// pixel with the small box do worse.
//
// The jumps are looked for in the index after the consistency filter, so
// that isolated wrong picks, which the filter removes anyway, do not count
// as silhouettes: the small box decides worse than the large one in plain
// areas, where such picks occur.
#ifndef EDOF_STACK_SILHOUETTES_H_
#define EDOF_STACK_SILHOUETTES_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

#include "frame_input.h"

namespace edof_stack {

// The side of the box over which pixels near silhouettes are scored again
// (the sum of |map|^power over it, the border reflected).
constexpr int kSilhouetteWindow = 3;
// A pixel is near a silhouette where the filtered index within the score
// window around it spans at least this many frames.
constexpr int kSilhouetteJump = 2;

class SilhouetteChoice {
 public:
  // For an index of `rows` x `cols` scored over `window` x `window` boxes.
  SilhouetteChoice(int window, int rows, int cols);

  // Marks the pixels of rows [begin, end) near silhouettes of `filtered`
  // (CV_16UC1). Bands may be marked at once, from several threads.
  void MarkRows(const cv::Mat& filtered, int begin, int end);
  // Once every row is marked: lists the marked pixels. Returns whether
  // there are any.
  bool Gather();

  bool AnyInRows(int begin, int end) const {
    return row_start_[begin] != row_start_[end];
  }

  // Scores frame `frame` (frames come in rising order) at the marked pixels
  // of rows [begin, end): `map` holds |map|^power of the frame's rows from
  // image row `first_row` on, exact over [begin - 1, end + 1] clipped to the
  // image. Where it beats the frames before, `index` and `composite` take
  // it, the pixel from `view`; a frame without data at a pixel never does.
  void TakeRows(int frame, const FrameView& view, const float* map,
                int first_row, int begin, int end, cv::Mat* index,
                cv::Mat* composite);

 private:
  int half_;                    // of the score window
  cv::Mat marks_;               // CV_8UC1, until Gather
  std::vector<int> row_start_;  // per row, its first entry in columns_
  std::vector<int> columns_;    // the marked pixels' columns, row by row
  std::vector<float> best_;     // per marked pixel, the best score so far
};

}  // namespace edof_stack

#endif  // EDOF_STACK_SILHOUETTES_H_
