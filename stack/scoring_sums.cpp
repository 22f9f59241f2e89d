// SPDX-License-Identifier: Apache-2.0
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this file again under this name for each target, so the code up to
// HWY_AFTER_NAMESPACE is compiled once per instruction set and the part under HWY_ONCE a single
// time.
#define HWY_TARGET_INCLUDE "scoring_sums.cpp"
#include "scoring_sums.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>

#include "scoring.h"

HWY_BEFORE_NAMESPACE();
namespace edof_stack {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Runs body(d, x) over [begin, end): whole vectors, then single lanes.
template <class Body>
void ForLanes(int begin, int end, const Body& body) {
  const hn::ScalableTag<uint32_t> d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  int x = begin;
  for (; x + lanes <= end; x += lanes) body(d, x);
  // Single lanes keep loads and stores inside the range: with 8 lanes and [0, 21), vectors start
  // at 0 and 8 and single lanes take 16 to 20. An empty range runs nothing.
  const hn::CappedTag<uint32_t, 1> d1;
  for (; x < end; ++x) body(d1, x);
}

// The quantised values of row[x ..] (stored in float storage).
template <class D>
hn::Vec<D> LoadQuantised(D d, const float* row, int x) {
  return hn::BitCast(d, hn::LoadU(hn::RebindToFloat<D>(), row + x));
}

// The sums of lanes, as the scores' floats times `scale`.
template <class D>
void StoreScaled(D /* d */, hn::Vec<D> sums, float scale, float* out) {
  const hn::RebindToFloat<D> df;
  // Sums stay below 2^31, so the sign bit is clear and reading them as signed leaves their value
  // unchanged.
  const auto value =
      hn::ConvertTo(df, hn::BitCast(hn::RebindToSigned<D>(), sums));
  hn::StoreU(hn::Mul(value, hn::Set(df, scale)), df, out);
}

void ColumnSumsImpl(const float* const* rows, int count, int cols,
                    uint32_t* column) {
  ForLanes(0, cols, [&](auto d, int x) {
    // A row that reflection puts into `rows` twice is added twice, as the box needs.
    auto sum = hn::Zero(d);
    for (int k = 0; k < count; ++k)
      sum = hn::Add(sum, LoadQuantised(d, rows[k], x));
    hn::StoreU(sum, d, column + x);
  });
}

void SlideColumnSumsImpl(const float* entering, const float* leaving, int cols,
                         uint32_t* column) {
  ForLanes(0, cols, [&](auto d, int x) {
    const auto sum =
        hn::Add(hn::LoadU(d, column + x), LoadQuantised(d, entering, x));
    // `column` must already hold the sums of the box one row up.
    hn::StoreU(hn::Sub(sum, LoadQuantised(d, leaving, x)), d, column + x);
  });
}

void BoxRowImpl(const uint32_t* column, int cols, int half, float scale,
                uint32_t* prefix, float* score) {
  // prefix[j] = the sum of the reflected columns j - half - 1 and before;
  // it wraps modulo 2^32, as unsigned arithmetic does.
  const int extended = cols + 2 * half;
  uint32_t sum = 0;
  prefix[0] = 0;
  // With half = 2 and cols = 5 the columns summed are 1 0 | 0 1 2 3 4 | 4 3, and the box at x = 0
  // is prefix[5] - prefix[0], columns 1 0 0 1 2.
  for (int j = 0; j < half; ++j)
    prefix[j + 1] = sum += column[Reflect(j - half, cols)];
  for (int j = half; j < cols + half; ++j)
    prefix[j + 1] = sum += column[j - half];
  for (int j = cols + half; j < extended; ++j)
    prefix[j + 1] = sum += column[Reflect(j - half, cols)];
  const int width = 2 * half + 1;
  ForLanes(0, cols, [&](auto d, int x) {
    // A wrap between the two entries cancels: from 2^32 - 10 to 20 the difference is still 30.
    const auto box =
        hn::Sub(hn::LoadU(d, prefix + x + width), hn::LoadU(d, prefix + x));
    StoreScaled(d, box, scale, score + x);
  });
}

void SmallBoxRowImpl(const float* const* rows, int cols, float scale,
                     uint32_t* column, float* small) {
  // The column sums are stored for the whole row first, because the second pass reads those of the
  // neighbours x - 1 and x + 1.
  ForLanes(0, cols, [&](auto d, int x) {
    const auto sum = hn::Add(
        hn::Add(LoadQuantised(d, rows[0], x), LoadQuantised(d, rows[1], x)),
        LoadQuantised(d, rows[2], x));
    hn::StoreU(sum, d, column + x);
  });
  const auto border = [&](int x) {
    const hn::CappedTag<uint32_t, 1> d1;
    // In an image one column wide both neighbours reflect to column 0, which then counts three
    // times.
    const uint32_t sum =
        column[Reflect(x - 1, cols)] + column[x] + column[Reflect(x + 1, cols)];
    StoreScaled(d1, hn::Set(d1, sum), scale, small + x);
  };
  border(0);
  // Stopping short of both edges keeps the loads at x - 1 and x + 1 inside `column`; with one or
  // two columns the range is empty.
  ForLanes(1, cols - 1, [&](auto d, int x) {
    const auto sum =
        hn::Add(hn::Add(hn::LoadU(d, column + x - 1), hn::LoadU(d, column + x)),
                hn::LoadU(d, column + x + 1));
    StoreScaled(d, sum, scale, small + x);
  });
  // With a single column, border(0) has already written the only score.
  if (cols > 1) border(cols - 1);
}

}  // namespace HWY_NAMESPACE
}  // namespace edof_stack
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace edof_stack {

HWY_EXPORT(ColumnSumsImpl);
HWY_EXPORT(SlideColumnSumsImpl);
HWY_EXPORT(BoxRowImpl);
HWY_EXPORT(SmallBoxRowImpl);

void ColumnSums(const float* const* rows, int count, int cols,
                uint32_t* column) {
  HWY_DYNAMIC_DISPATCH(ColumnSumsImpl)(rows, count, cols, column);
}

void SlideColumnSums(const float* entering, const float* leaving, int cols,
                     uint32_t* column) {
  HWY_DYNAMIC_DISPATCH(SlideColumnSumsImpl)(entering, leaving, cols, column);
}

void BoxRow(const uint32_t* column, int cols, int half, float scale,
            uint32_t* prefix, float* score) {
  HWY_DYNAMIC_DISPATCH(BoxRowImpl)(column, cols, half, scale, prefix, score);
}

void SmallBoxRow(const float* const* rows, int cols, float scale,
                 uint32_t* column, float* small) {
  HWY_DYNAMIC_DISPATCH(SmallBoxRowImpl)(rows, cols, scale, column, small);
}

}  // namespace edof_stack
#endif  // HWY_ONCE
