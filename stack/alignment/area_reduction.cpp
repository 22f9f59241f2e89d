// SPDX-License-Identifier: Apache-2.0
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "alignment/area_reduction.cpp"
#include "alignment/area_reduction.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cmath>
#include <limits>

HWY_BEFORE_NAMESPACE();
namespace edof_stack {
namespace alignment {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// out[x] = sum over k of row[first[x] + k] * weight[k][x], from k = 0 up, a
// product and a sum rounded each; weights are planes of `width` entries.
// Two taps' pixels come at once, a 64-bit pair a lane: gathers cost by the
// element on some CPUs. `row` holds taps - 1 floats past its last pixel.
void ReduceAlongRowImpl(const float* row, const int32_t* first,
                        const float* weight, int taps, int width, float* out) {
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  for (int x = 0; x < width; x += lanes) {
    const auto start = hn::LoadU(di, first + x);
    auto sum = hn::Zero(d);
    const auto add = [&](int k, hn::Vec<decltype(d)> pixels) {
      const auto part = hn::Mul(
          pixels, hn::LoadU(d, weight + static_cast<size_t>(k) * width + x));
      sum = k == 0 ? part : hn::Add(sum, part);
    };
    int k = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::Half<decltype(di)> dh;
    const hn::Repartition<uint64_t, decltype(d)> dp;
    const hn::RebindToSigned<decltype(dp)> dpi;
    const auto bytes = hn::ShiftLeft<2>(start);  // of the first tap
    const auto lower = hn::PromoteTo(dpi, hn::LowerHalf(dh, bytes));
    const auto upper = hn::PromoteTo(dpi, hn::UpperHalf(dh, bytes));
    const uint64_t* pairs = reinterpret_cast<const uint64_t*>(row);
    for (; k + 1 < taps; k += 2) {
      const auto step = hn::Set(dpi, 4 * k);
      const auto low =
          hn::BitCast(d, hn::GatherOffset(dp, pairs, hn::Add(lower, step)));
      const auto high =
          hn::BitCast(d, hn::GatherOffset(dp, pairs, hn::Add(upper, step)));
      add(k, hn::ConcatEven(d, high, low));
      add(k + 1, hn::ConcatOdd(d, high, low));
    }
#endif
    for (; k < taps; ++k)
      add(k, hn::GatherIndex(d, row, hn::Add(start, hn::Set(di, k))));
    hn::StoreU(sum, d, out + x);
  }
}

// out[x] = first ? beta * along[x] : out[x] + beta * along[x].
void AddRowImpl(const float* along, float beta, bool first, int width,
                float* out) {
  const hn::ScalableTag<float> d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const auto b = hn::Set(d, beta);
  for (int x = 0; x < width; x += lanes) {
    const auto part = hn::Mul(b, hn::LoadU(d, along + x));
    hn::StoreU(first ? part : hn::Add(hn::LoadU(d, out + x), part), d, out + x);
  }
}

// The samples of a row as floats (exact), `count` rounded up to whole
// vectors of floats; the row is read only as far as `count`.
template <typename T>
void FloatsOfImpl(const T* in, int count, float* out) {
  const hn::ScalableTag<float> d;
  const hn::Rebind<T, decltype(d)> dt;
  const hn::RebindToSigned<decltype(d)> di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  int x = 0;
  for (; x + lanes <= count; x += lanes)
    hn::StoreU(hn::ConvertTo(
                   d, hn::BitCast(di, hn::PromoteTo(
                                          hn::RebindToUnsigned<decltype(di)>(),
                                          hn::LoadU(dt, in + x)))),
               d, out + x);
  for (; x < count; ++x) out[x] = in[x];
}

void FloatsOf8Impl(const uint8_t* in, int count, float* out) {
  FloatsOfImpl(in, count, out);
}
void FloatsOf16Impl(const uint16_t* in, int count, float* out) {
  FloatsOfImpl(in, count, out);
}

// cv::saturate_cast<T>(sum[x]): rounded to nearest, ties to even (as
// cvRound rounds), then clamped; `width` rounded up to whole vectors.
template <typename T>
void StoreRowImpl(const float* sum, int width, T* out) {
  const hn::ScalableTag<float> d;
  const hn::RebindToSigned<decltype(d)> di;
  const hn::Rebind<T, decltype(d)> dt;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const auto low = hn::Zero(di);
  const auto high =
      hn::Set(di, static_cast<int32_t>(std::numeric_limits<T>::max()));
  int x = 0;
  for (; x + lanes <= width; x += lanes) {
    const auto v =
        hn::Min(hn::Max(hn::NearestInt(hn::LoadU(d, sum + x)), low), high);
    hn::StoreU(hn::DemoteTo(dt, v), dt, out + x);
  }
  for (; x < width; ++x) {
    const long r = std::lrint(sum[x]);
    out[x] = static_cast<T>(r < 0 ? 0
                            : r > std::numeric_limits<T>::max()
                                ? std::numeric_limits<T>::max()
                                : r);
  }
}

void StoreRow8Impl(const float* sum, int width, uint8_t* out) {
  StoreRowImpl(sum, width, out);
}
void StoreRow16Impl(const float* sum, int width, uint16_t* out) {
  StoreRowImpl(sum, width, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace alignment
}  // namespace edof_stack
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace edof_stack {
namespace alignment {

HWY_EXPORT(ReduceAlongRowImpl);
HWY_EXPORT(AddRowImpl);
HWY_EXPORT(FloatsOf8Impl);
HWY_EXPORT(FloatsOf16Impl);
HWY_EXPORT(StoreRow8Impl);
HWY_EXPORT(StoreRow16Impl);

namespace {

// Pixels of the result's rows are made in vectors of up to this many lanes
// (AVX-512's floats); the tables are padded to it.
constexpr int kMostLanes = 16;

// One entry of OpenCV's table: source pixel `from` counts with `weight` in
// result pixel `to`.
struct AreaEntry {
  int to, from;
  float weight;
};

// The entries of one axis, in OpenCV's order and with its arithmetic
// (double, then the weight rounded to float): for each result pixel, the
// part of the source pixel before its cell, the whole ones, the part after.
std::vector<AreaEntry> AreaEntries(int source, int result, double scale) {
  std::vector<AreaEntry> entries;
  for (int to = 0; to < result; ++to) {
    const double start = to * scale, end = start + scale;
    const double cell = std::min(scale, source - start);
    int first = static_cast<int>(std::ceil(start));
    int last = static_cast<int>(std::floor(end));
    last = std::min(last, source - 1);
    first = std::min(first, last);
    if (first - start > 1e-3)
      entries.push_back(
          {to, first - 1, static_cast<float>((first - start) / cell)});
    for (int from = first; from < last; ++from)
      entries.push_back({to, from, static_cast<float>(1.0 / cell)});
    if (end - last > 1e-3)
      entries.push_back(
          {to, last,
           static_cast<float>(std::min(std::min(end - last, 1.0), cell) /
                              cell)});
  }
  return entries;
}

// The columns' entries as planes: result pixel x takes source pixels
// first[x], first[x] + 1, ... (a pixel's entries are consecutive), tap k
// with the weight at k * width + x; taps beyond a pixel's own weigh 0
// (adding a zero product changes no sum of non-negative values).
struct ColumnTaps {
  int taps = 1, width = 0;
  std::vector<int32_t> first;
  std::vector<float> weight;
};

ColumnTaps ColumnTapsOf(const std::vector<AreaEntry>& entries, int result) {
  std::vector<int> count(result, 0);
  for (const AreaEntry& e : entries) ++count[e.to];
  ColumnTaps t;
  t.taps = std::max(1, *std::max_element(count.begin(), count.end()));
  t.width = (result + kMostLanes - 1) / kMostLanes * kMostLanes;
  t.first.assign(t.width, entries.front().from);
  t.weight.assign(static_cast<size_t>(t.taps) * t.width, 0.0f);
  std::fill(count.begin(), count.end(), 0);
  for (const AreaEntry& e : entries) {
    if (count[e.to] == 0) t.first[e.to] = e.from;
    t.weight[static_cast<size_t>(count[e.to]++) * t.width + e.to] = e.weight;
  }
  return t;
}

void FloatsOf(const uint8_t* in, int count, float* out) {
  HWY_DYNAMIC_DISPATCH(FloatsOf8Impl)(in, count, out);
}
void FloatsOf(const uint16_t* in, int count, float* out) {
  HWY_DYNAMIC_DISPATCH(FloatsOf16Impl)(in, count, out);
}
void StoreRow(const float* sum, int width, uint8_t* out) {
  HWY_DYNAMIC_DISPATCH(StoreRow8Impl)(sum, width, out);
}
void StoreRow(const float* sum, int width, uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(StoreRow16Impl)(sum, width, out);
}

template <typename T>
void Reduce(const cv::Mat& src, cv::Size size, double scale_x, double scale_y,
            cv::Mat* dst) {
  const ColumnTaps columns =
      ColumnTapsOf(AreaEntries(src.cols, size.width, scale_x), size.width);
  const std::vector<AreaEntry> rows =
      AreaEntries(src.rows, size.height, scale_y);
  // Into *dst as it is where it fits, as cv::resize writes; never into the
  // source.
  cv::Mat out = *dst;
  if (out.size() != size || out.type() != src.type() ||
      out.datastart == src.datastart)
    out = cv::Mat(size, src.type());
  // Room for the taps that reach past the last pixel, with weight 0.
  std::vector<float> source(src.cols + columns.taps, 0.0f),
      along(columns.width), sum(columns.width);
  int along_row = -1;
  size_t e = 0;
  for (int y = 0; y < size.height; ++y) {
    for (bool first = true; e < rows.size() && rows[e].to == y; ++e) {
      // Consecutive result rows share at most the source row between them.
      if (rows[e].from != along_row) {
        FloatsOf(src.ptr<T>(rows[e].from), src.cols, source.data());
        HWY_DYNAMIC_DISPATCH(ReduceAlongRowImpl)
        (source.data(), columns.first.data(), columns.weight.data(),
         columns.taps, columns.width, along.data());
        along_row = rows[e].from;
      }
      HWY_DYNAMIC_DISPATCH(AddRowImpl)
      (along.data(), rows[e].weight, first, columns.width, sum.data());
      first = false;
    }
    StoreRow(sum.data(), size.width, out.ptr<T>(y));
  }
  *dst = out;
}

}  // namespace

void ReduceByArea(const cv::Mat& src, cv::Size size, cv::Mat* dst) {
  // The factors as cv::resize computes them, and its choice of method.
  const double scale_x = 1.0 / (static_cast<double>(size.width) / src.cols);
  const double scale_y = 1.0 / (static_cast<double>(size.height) / src.rows);
  const int whole_x = cv::saturate_cast<int>(scale_x);
  const int whole_y = cv::saturate_cast<int>(scale_y);
  const bool whole = std::abs(scale_x - whole_x) < DBL_EPSILON &&
                     std::abs(scale_y - whole_y) < DBL_EPSILON;
  const bool grey = src.type() == CV_8UC1 || src.type() == CV_16UC1;
  if (!grey || whole || !(scale_x >= 1 && scale_y >= 1) || size.area() == 0) {
    cv::resize(src, *dst, size, 0, 0, cv::INTER_AREA);
    return;
  }
  if (src.depth() == CV_8U)
    Reduce<uint8_t>(src, size, scale_x, scale_y, dst);
  else
    Reduce<uint16_t>(src, size, scale_x, scale_y, dst);
}

}  // namespace alignment
}  // namespace edof_stack
#endif  // HWY_ONCE
