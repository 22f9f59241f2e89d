// SPDX-License-Identifier: Apache-2.0
// The chain of links between neighbours, composed at the finish into every
// frame's estimate against the reference: whether the stack moves at all,
// which frame is the reference, and the estimates at full size.
#ifndef EDOF_STACK_ALIGNMENT_CHAIN_H_
#define EDOF_STACK_ALIGNMENT_CHAIN_H_

#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "alignment.h"
#include "alignment/pyramid.h"

namespace edof_stack {
namespace alignment {

// Links below this may be still: they are measured in both encodings, and
// for what their motion explains.
constexpr double kNearlyStillLinkMotion = 1.0;

// How far `link` moves the corners of the working geometry `size`, measured
// on its similarity: an affine link's shear and uneven scale carry more of
// the estimates' error than of any motion.
double LinkMotion(const cv::Matx23d& link, cv::Size size);

// Whether the link between frames `a` and `b` (`link` maps a's working
// pixels, of size `working`, to b's) shows them registered already (a
// microscope's z-stack, a tethered rig), measured again on their pyramids
// (`top` their coarsest level) where the link alone cannot tell. A stack is
// still, and every frame keeps its pixels, when all its links are: each is
// judged as soon as it is registered, so that the frames of a still stack
// are let go as early as those of a moving one.
bool LinkIsStill(const FramePyramid& a, const FramePyramid& b,
                 const cv::Matx23d& link, cv::Size working, int top);

// Per frame, the map from frame 0's working pixels to its own: the links
// composed one after another.
std::vector<cv::Matx23d> ChainFromFirst(const std::vector<cv::Matx23d>& links);

// The chain's estimates against frame r, from each frame's chain from frame
// 0 and the inverse of frame r's.
std::vector<cv::Matx23d> Relative(const std::vector<cv::Matx23d>& from_first,
                                  int r);

// The reference: `asked` if it is a frame, else frame 0 for a still stack,
// else, of the frames whose geometry the others cover nearly as much as the
// best (with focus breathing, those of the narrowest field of view), the
// one nearest the middle of the stack: its chains to the others are the
// shortest, so the links' errors add up least.
int ChooseReference(int asked, bool still,
                    const std::vector<cv::Matx23d>& from_first,
                    cv::Size working);

// A transform at the working size `working` as a full-size one for frames
// of `size`, with its corners' motion.
FrameTransform FullSize(cv::Matx23d m, Motion motion, cv::Size working,
                        cv::Size size);

}  // namespace alignment
}  // namespace edof_stack

#endif  // EDOF_STACK_ALIGNMENT_CHAIN_H_
