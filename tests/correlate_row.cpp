// SPDX-License-Identifier: Apache-2.0
// Dispatch to the library's correlation of rows, compiled once for each
// target in row_functions.cpp. This file declares it for the same targets
// (the same Highway headers and flags choose them) and links against the
// library's static archive: a target missing on either side fails the link.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "correlate_row.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "plane_functions.h"

HWY_BEFORE_NAMESPACE();
namespace edof {
namespace HWY_NAMESPACE {

void CorrelateRowImpl(const float* const* src, const float* weight, int terms,
                      float* dst, ptrdiff_t width);

}  // namespace HWY_NAMESPACE
}  // namespace edof
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace edof {
HWY_EXPORT(CorrelateRowImpl);
}  // namespace edof

namespace edof_test {

void CorrelateRow(const float* const* src, const float* weight, int terms,
                  float* dst, ptrdiff_t width) {
  // The dispatch table is edof's, beside the functions it points to.
  using namespace edof;  // NOLINT(build/namespaces)
  HWY_DYNAMIC_DISPATCH(CorrelateRowImpl)(src, weight, terms, dst, width);
}

}  // namespace edof_test
#endif  // HWY_ONCE
