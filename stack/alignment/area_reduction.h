// SPDX-License-Identifier: Apache-2.0
// Reduction of a grey image by the mean over each result pixel's area, as
// cv::resize with cv::INTER_AREA gives it, to the same bits, in SIMD.
//
// By a factor that is not whole, OpenCV visits a table of (source, result,
// weight) entries one at a time: about 30 ms for 24 MP to 2048 pixels on one
// core, twice for every frame that alignment keeps. Here each result lane
// takes its few source pixels by a gather, in the table's order, with the
// table's weights, a product and a sum rounded each as OpenCV rounds them.
#ifndef EDOF_STACK_ALIGNMENT_AREA_REDUCTION_H_
#define EDOF_STACK_ALIGNMENT_AREA_REDUCTION_H_

#include <opencv2/core.hpp>

namespace edof_stack {
namespace alignment {

// cv::resize(src, *dst, size, 0, 0, cv::INTER_AREA), for 8- and 16-bit grey
// images reduced by a factor that is not whole on either axis; any other
// case goes to cv::resize itself. Like cv::resize, writes into *dst where it
// already is of the result's size and type.
void ReduceByArea(const cv::Mat& src, cv::Size size, cv::Mat* dst);

}  // namespace alignment
}  // namespace edof_stack

#endif  // EDOF_STACK_ALIGNMENT_AREA_REDUCTION_H_
