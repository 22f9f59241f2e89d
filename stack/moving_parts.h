// SPDX-License-Identifier: Apache-2.0
// Parts of the subject that move between frames (a leaf, antennae that
// sway): the choice of the sharpest frame per pixel would take neighbouring
// pixels from frames where the part stands in different poses, and leave a
// sharp copy beside a faint one. Each region where that can happen is taken
// from one frame as a whole.
//
// The regions are found on the exposure matcher's thumbnails (block means
// in linear light, sampled in the reference's geometry, with each frame's
// gains): defocus spreads a block's light over its neighbours smoothly as
// the focus steps through the stack, so a block's mean follows the frame's
// index along a smooth curve, while a part that moves in or out of the
// block changes it abruptly. Per block, the largest second difference of
// its mean along the stack, relative to its level, measures the jumps;
// blocks that jump more than focus, noise and registration leave on still
// subjects are grown by a margin (so that the region's edge lies on what
// stands still, where the frames agree), their holes filled, and each
// connected region takes the frame that the filtered index chooses most
// often over its blocks that jump, wherever the index chooses a frame near
// that one (the part's poses); elsewhere in the region, ground sharp in
// frames focused far from the part keeps its choice.
//
// A stack whose blocks all stay below the threshold is left exactly as it
// was, and so is a stack of fewer than eight frames (too few differences,
// and too far apart in focus, to tell a jump from a block coming into
// focus).
#ifndef EDOF_STACK_MOVING_PARTS_H_
#define EDOF_STACK_MOVING_PARTS_H_

#include <opencv2/core.hpp>
#include <vector>

#include "alignment.h"
#include "exposure.h"

namespace edof_stack {

// Per block of `matcher`'s grid (whose thumbnails are in the reference's
// geometry and exposure), how far its mean jumps along the stack of `frames`
// frames, as a share of the stack's threshold: the block jumps at 1 or more.
// -1 for blocks next to or beyond the edge of `covered`, -2 for blocks
// inside it without data or clipped. CV_32FC1, rows x columns.
cv::Mat BlockJumps(const ExposureMatcher& matcher, const cv::Rect& covered,
                   int frames);

// The moving regions of `jumps` (jumping blocks grown by a block, and on
// over blocks inside that could not be compared, their holes filled),
// labelled 1, 2, ... (0 elsewhere) on the
// block grid (CV_32SC1); returns their count.
int MovingRegions(const cv::Mat& jumps, cv::Mat* labels);

// Each moving region of the stack takes one frame in `filtered` (CV_16UC1,
// the image's size): the frame `filtered` chooses most often over the
// region's jumping blocks, in the region's pixels whose choice is near it.
// `covered` is what every frame covers in the reference's geometry. Returns the
// number of regions.
int TakeMovingPartsWhole(const ExposureMatcher& matcher,
                         const cv::Rect& covered, int frames,
                         cv::Mat* filtered);

}  // namespace edof_stack

#endif  // EDOF_STACK_MOVING_PARTS_H_
