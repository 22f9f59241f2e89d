// SPDX-License-Identifier: Apache-2.0
// The sRGB transfer curve between encoded samples and linear light, both in
// [0, 1]: what the engine takes 8-bit frames to be.
#ifndef EDOF_STACK_SRGB_H_
#define EDOF_STACK_SRGB_H_

#include <cmath>

namespace edof_stack {

inline double SrgbToLinear(double e) {
  return e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4);
}

inline double LinearToSrgb(double l) {
  return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
}

}  // namespace edof_stack

#endif  // EDOF_STACK_SRGB_H_
