// SPDX-License-Identifier: Apache-2.0
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each SIMD target being built, so the
// name has to lead back to this very file. What stands above HWY_ONCE is compiled once per target,
// each time in that target's own namespace.
#define HWY_TARGET_INCLUDE "fusion_scan.cpp"
#include "fusion_scan.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace edof_stack {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The first x in [from, cols) where `found(first, now)` holds for the
// vectors at x, or cols; the last pixels one at a time through `pixel`.
template <class Found, class Pixel>
int NextWhere(const uint16_t* first, const uint16_t* now, int from, int cols,
              const Found& found, const Pixel& pixel) {
  const hn::ScalableTag<uint16_t> d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  int x = from;
  // A vector is loaded only if it fits whole, so no read passes the row's end: with 8 lanes, from
  // 0 and cols 20, vectors start at 0 and 8, and the loop below takes 16 to 19. A `from` at or
  // past cols returns cols.
  for (; x + lanes <= cols; x += lanes) {
    const auto mask = found(d, hn::LoadU(d, first + x), hn::LoadU(d, now + x));
    if (!hn::AllFalse(d, mask))
      return x + static_cast<int>(hn::FindFirstTrue(d, mask));
  }
  for (; x < cols; ++x)
    if (pixel(first[x], now[x])) return x;
  return cols;
}

int NextChangedImpl(const uint16_t* first, const uint16_t* now, int from,
                    int cols) {
  return NextWhere(
      first, now, from, cols,
      [](auto, auto f, auto n) { return hn::Not(hn::Eq(f, n)); },
      [](uint16_t f, uint16_t n) { return f != n; });
}

int NextBroughtInImpl(const uint16_t* first, const uint16_t* now,
                      uint16_t frame, int from, int cols) {
  return NextWhere(
      first, now, from, cols,
      [frame](auto d, auto f, auto n) {
        const auto v = hn::Set(d, frame);
        // AndNot negates its first argument: swapped, this would find the pixels that `frame`
        // lost.
        return hn::AndNot(hn::Eq(f, v), hn::Eq(n, v));
      },
      [frame](uint16_t f, uint16_t n) { return n == frame && f != frame; });
}

}  // namespace HWY_NAMESPACE
}  // namespace edof_stack
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace edof_stack {

// The tables of per-target versions may be defined only once, hence under HWY_ONCE; the dispatch
// below picks from them at run time.
HWY_EXPORT(NextChangedImpl);
HWY_EXPORT(NextBroughtInImpl);

int NextChanged(const uint16_t* first, const uint16_t* now, int from,
                int cols) {
  return HWY_DYNAMIC_DISPATCH(NextChangedImpl)(first, now, from, cols);
}

int NextBroughtIn(const uint16_t* first, const uint16_t* now, uint16_t frame,
                  int from, int cols) {
  return HWY_DYNAMIC_DISPATCH(NextBroughtInImpl)(first, now, frame, from, cols);
}

}  // namespace edof_stack
#endif  // HWY_ONCE
