// SPDX-License-Identifier: Apache-2.0
// The focus score by which frames compete: the mean of |map|^0.65 over a
// window x window box, the border reflected at the image's edges (as
// OpenCV's BORDER_REFLECT). A power below 1 keeps a strong edge in a blurred
// frame from outweighing the finer detail of the sharp frame around it (the
// source of halos); at 0.5 the sum over a blurred thin line no longer falls
// with the blur, so isolated lines in flat areas go to the wrong frame.
// Measured on synthetic stacks of both kinds, 0.65 with a 13-pixel window
// does best.
//
// Scores are computed a band of rows at a time and must not depend on where
// bands start: the boxes sum |map|^0.65 quantised to integers
// (scoring_power.h), whose sums are exact in any order, so that a sum may
// slide from row to row and from column to column (scoring_sums.h). A
// score is its box's integer sum as a float times the fixed-point unit,
// divided by window * window (one float factor).
#ifndef EDOF_STACK_SCORING_H_
#define EDOF_STACK_SCORING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "edof.h"

namespace edof_stack {

// The exponent applied to |map| before the box mean.
constexpr float kFocusPower = 0.65f;

// The side of the small box whose score decides pixels near silhouettes
// (silhouettes.h): the sum of |map|^0.65 over it, in the same fixed point,
// as a float, the border reflected.
constexpr int kSmallWindow = 3;

// Rows [begin, end) of an image.
struct RowRange {
  int begin, end;
};

// One worker's storage for scoring a band.
struct ScoreBuffers {
  std::vector<uint8_t> input;  // the band's measure input, as InputRows
  std::vector<float> map;  // the band's focus map, then |map|^0.65 quantised
  std::vector<const float*> box_rows;  // the map rows a box starts from
  std::vector<uint32_t> column;        // the window's column sums
  std::vector<uint32_t> prefix;        // one row's prefix sums of them
  std::vector<uint32_t> small_column;  // the small box's column sums
  std::vector<float> score;            // one row of scores
  std::vector<float> small;            // one row of small-box scores
};

class FocusScorer {
 public:
  // `focus_map` computes the map (libedof's ExtendDeepOfField or a stand-in
  // of the same contract) of images of `rows` x `cols`; `window` is odd.
  FocusScorer(ExtendDeepOfFieldFunction focus_map, int window, int rows,
              int cols);

  // The measure's input rows that score rows [begin, end) depend on: the
  // map needs two rows on each side of a row, the larger box (window - 1) / 2
  // or 1 more; clipped to the image, whose edges have borders of their own.
  RowRange InputRows(int begin, int end) const;

  // Bytes of ScoreBuffers for bands of up to `band_rows` rows.
  size_t BufferBytes(int band_rows) const;

  // Scores rows [begin, end) from buffers->input: the measure's input rows
  // InputRows(begin, end), three bytes a pixel, without padding. Calls
  // emit(row, scores, small) for each row in order, with the scores of the
  // window and of the small box (either may be changed).
  // Throws std::bad_alloc if the focus map could not get its storage.
  void ScoreRows(int begin, int end, ScoreBuffers* buffers,
                 const std::function<void(int row, float* score, float* small)>&
                     emit) const;

 private:
  ExtendDeepOfFieldFunction focus_map_;
  int window_, half_, rows_, cols_;
  int reach_;          // of the larger box, rows on each side
  int fraction_bits_;  // of the quantised power
  float score_scale_;  // a window's sum to its score
  float small_scale_;  // a small box's sum to its score
};

// Position p of a border reflected at both ends of [0, len), edge pixels
// repeated (BORDER_REFLECT: ...cba|abc...xyz|zyx...).
int Reflect(int p, int len);

}  // namespace edof_stack

#endif  // EDOF_STACK_SCORING_H_
