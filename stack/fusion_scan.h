// SPDX-License-Identifier: Apache-2.0
// Where in a row of the chosen-frame index the consistency filter changed
// the choice, found a vector of pixels at a time: fusion visits every row
// once for each frame the filter brings in, and on most rows finds nothing
// for that frame.
#ifndef EDOF_STACK_FUSION_SCAN_H_
#define EDOF_STACK_FUSION_SCAN_H_

#include <cstdint>

namespace edof_stack {

// The first x in [from, cols) with now[x] != first[x], or cols.
int NextChanged(const uint16_t* first, const uint16_t* now, int from, int cols);

// The first x in [from, cols) with now[x] == frame and first[x] != frame:
// a pixel that the filter gave to `frame`; or cols.
int NextBroughtIn(const uint16_t* first, const uint16_t* now, uint16_t frame,
                  int from, int cols);

}  // namespace edof_stack

#endif  // EDOF_STACK_FUSION_SCAN_H_
