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
// decides worse than the window. For the same reason the small box decides
// only where its own score is a fair share of the window's: on plain ground
// beside an edge at one depth (a plain disc on a slope) the frames that
// spread the edge over it score best over the small box, with little. Nor
// does it decide within half a window of the image border, where the focus
// map sees a cut neighbourhood. Its frames go into the filtered index, which
// the filter then smooths again. Without these three the rule lost up to
// 0.03 dB over whole procedural stacks of smooth depth against the window
// alone.
#ifndef EDOF_STACK_SILHOUETTES_H_
#define EDOF_STACK_SILHOUETTES_H_

#include <cstdint>
#include <opencv2/core.hpp>

namespace edof_stack {

// A pixel is near a silhouette where the filtered index within the score
// window around it spans at least this many frames.
constexpr int kSilhouetteJump = 2;

// The small box decides a pixel only where its best score, as a mean over
// its pixels, is at least this share of the window's best score.
constexpr float kSmallScoreShare = 0.8f;

// The small index where the small box does not decide.
constexpr uint16_t kNoSmallChoice = 65535;  // above any frame's index

// Rows [begin, end) of `small_index` (CV_16UC1): kNoSmallChoice where
// `small_best`, the best small-box score (CV_32FC1, a sum over the box),
// falls below kSmallScoreShare of `best`, the window's best (CV_32FC1, a
// mean). Bands may be done at once, from several threads.
void DropWeakSmallChoices(const cv::Mat& best, const cv::Mat& small_best,
                          int begin, int end, cv::Mat* small_index);

// Rows [begin, end) of `chosen` (CV_16UC1, `jumps` as it was: the window's
// choice filtered): where the `window` x `window` box of `jumps` around a
// pixel, clamped to the image, spans kSilhouetteJump frames or more, the
// pixel, if not within window / 2 of the image border, takes the frame of
// `small_index` unless that is kNoSmallChoice. Bands may be done at once,
// from several threads.
void ChooseNearSilhouettes(const cv::Mat& jumps, const cv::Mat& small_index,
                           int window, int begin, int end, cv::Mat* chosen);

}  // namespace edof_stack

#endif  // EDOF_STACK_SILHOUETTES_H_
