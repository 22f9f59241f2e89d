// SPDX-License-Identifier: Apache-2.0
// What a registration on one pyramid level sums over the template's pixels:
// the normal matrix of its steepest-descent images, once, and at each
// Gauss-Newton step the sums that the step and the correlation need, with
// the input sampled bilinearly at each pixel's exact point. Rows are summed
// on the pool that runs the registration and added in row order: the sums
// do not depend on the threads.
#ifndef EDOF_STACK_ALIGNMENT_REGISTRATION_SUMS_H_
#define EDOF_STACK_ALIGNMENT_REGISTRATION_SUMS_H_

#include <opencv2/core.hpp>

#include "alignment/registration_rows.h"

namespace edof_stack {
namespace alignment {

// The template's coordinates (u, v) in which the increment's parameters
// are taken: centred on (cx, cy) and scaled by inverse_l to [-1, 1], so
// that the normal matrix is well conditioned.
struct TemplateFrame {
  double cx, cy, inverse_l;
};
TemplateFrame TemplateFrameOf(cv::Size size);

// Template pixels this far from its border are left out (at least 1: the
// gradient is one-sided on the edge).
int TemplateBorder(cv::Size size);

// The increment x -> x + A (x - c) / L + d has K parameters: A a similarity
// (a, -b; b, a), K = 4, or a general matrix, K = 6. A pixel's
// steepest-descent vector, from its template gradient (gx, gy), is
// (gx u + gy v, gy u - gx v, gx, gy) for the first and
// (gx u, gx v, gy u, gy v, gx, gy) for the second.

// The sums of one step over the template's pixels that count: with data,
// off its border, and whose point in the input is inside it and has data.
// Each pixel weighted by what ResidualWeights gives it.
template <int K>
struct IterationSums {
  double n = 0, st = 0, sw = 0, stt = 0, sww = 0, stw = 0;
  double sd_w[K] = {}, sd_t[K] = {}, sd_sum[K] = {};
  double normal[K][K] = {};  // upper triangle; only when weighted

  IterationSums& operator+=(const IterationSums& o);
};

// The unweighted normal matrix's upper triangle over the template's pixels
// with data, off its border; `any` whether there is one.
template <int K>
struct NormalSums {
  double upper[K][K] = {};
  bool any = false;

  NormalSums& operator+=(const NormalSums& o);
};

// The template `t` (CV_16UC1 or CV_8UC1) with its valid mask (empty if
// every pixel has data).
template <int K>
NormalSums<K> SumNormal(const cv::Mat& t, const cv::Mat& t_valid);

// One step's sums at the map `m` (template pixel -> input pixel), the
// input `in` of the template's type.
template <int K>
IterationSums<K> SumIteration(const cv::Mat& t, const cv::Mat& t_valid,
                              const cv::Mat& in, const cv::Mat& in_valid,
                              const cv::Matx23d& m,
                              const ResidualWeights& weights);

}  // namespace alignment
}  // namespace edof_stack

#endif  // EDOF_STACK_ALIGNMENT_REGISTRATION_SUMS_H_
