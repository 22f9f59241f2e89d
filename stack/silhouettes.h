// SPDX-License-Identifier: Apache-2.0
// The choice of frame near silhouettes. Where the chosen frame changes by
// more than one frame within a score window, the window reaches across a
// silhouette: beside a plain foreground object, the frame focused on the
// textured background behind it scores best inside the object too, and
// brings its blurred, spread edge of the object there; the reverse happens
// on plain background beside a sharp object. Such pixels take the frame
// that scores best over a small box (scoring.h: kSmallWindow), which stays
// on the centre's side of the edge; everywhere else the window's choice
// stands. Measured on rendered stacks with occlusion, this gains about 1 dB
// within 15 px of silhouettes (0.5 dB with sensor noise) and 0.1 to 1 dB
// over the whole image; a window weighted by likeness of colour in the
// first composite, larger boxes, or the small box everywhere do worse.
//
// The jumps are looked for in the index after the consistency filter, so
// that isolated wrong picks, which the filter removes anyway, do not count
// as silhouettes: in plain areas, where such picks occur, the small box
// decides worse than the window.
#ifndef EDOF_STACK_SILHOUETTES_H_
#define EDOF_STACK_SILHOUETTES_H_

#include <opencv2/core.hpp>

namespace edof_stack {

// A pixel is near a silhouette where the filtered index within the score
// window around it spans at least this many frames.
constexpr int kSilhouetteJump = 2;

// Rows [begin, end) of `chosen` (CV_16UC1, the window's choice): where the
// `window` x `window` box of `jumps` (the window's choice filtered) around a
// pixel, clamped to the image, spans kSilhouetteJump frames or more, the
// pixel takes the frame of `small_index`. Bands may be done at once, from
// several threads.
void ChooseNearSilhouettes(const cv::Mat& jumps, const cv::Mat& small_index,
                           int window, int begin, int end, cv::Mat* chosen);

}  // namespace edof_stack

#endif  // EDOF_STACK_SILHOUETTES_H_
