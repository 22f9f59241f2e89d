// SPDX-License-Identifier: Apache-2.0
// Lanes are pixels side by side: the weighed linear values come from their
// tables by gathers (red's and green's added in one, blue's in another),
// the grey in 32-bit integers.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "alignment/intensity_rows.cpp"
#include "alignment/intensity_rows.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cmath>

HWY_BEFORE_NAMESPACE();
namespace edof_stack {
namespace alignment {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// `red_green`: red's and green's weighed linear values added, for every
// pair of 8-bit samples (red * 256 + green); `blue`: blue's for every
// sample; `grey`: the encoded value of every grey (as int32), or null where
// it is the grey itself. Gathers cost by the element on some CPUs: two
// tables, not three, and none for the grey of encoded data.
void IntensityRowImpl(const uint8_t* rgb, int count, const float* red_green,
                      const float* blue, const int32_t* grey, uint16_t* linear,
                      uint8_t* encoded) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(df)> d8;
  const hn::Rebind<uint16_t, decltype(df)> d16;
  const int lanes = static_cast<int>(hn::Lanes(df));
  const auto top = hn::Set(di, 65535);
  const auto zero = hn::Zero(di);
  int x = 0;
  for (; x + lanes <= count; x += lanes) {
    hn::Vec<decltype(d8)> r8, g8, b8;
    hn::LoadInterleaved3(d8, rgb + 3 * x, r8, g8, b8);
    const auto r = hn::PromoteTo(di, r8), g = hn::PromoteTo(di, g8),
               b = hn::PromoteTo(di, b8);
    const auto pair = hn::Add(hn::ShiftLeft<8>(r), g);
    const auto sum = hn::Add(hn::GatherIndex(df, red_green, pair),
                             hn::GatherIndex(df, blue, b));
    const auto level = hn::Min(hn::Max(hn::NearestInt(sum), zero), top);
    hn::StoreU(hn::DemoteTo(d16, level), d16, linear + x);
    const auto weighed = hn::Add(hn::Add(hn::Mul(r, hn::Set(di, kRedGrey)),
                                         hn::Mul(g, hn::Set(di, kGreenGrey))),
                                 hn::Add(hn::Mul(b, hn::Set(di, kBlueGrey)),
                                         hn::Set(di, 1 << (kGreyShift - 1))));
    const auto value = hn::ShiftRight<kGreyShift>(weighed);
    hn::StoreU(
        hn::DemoteTo(d8, grey ? hn::GatherIndex(di, grey, value) : value), d8,
        encoded + x);
  }
  for (; x < count; ++x) {
    const uint8_t* p = rgb + 3 * x;
    const float sum = red_green[p[0] * 256 + p[1]] + blue[p[2]];
    const long l = std::lrint(sum);
    linear[x] = static_cast<uint16_t>(l < 0 ? 0 : l > 65535 ? 65535 : l);
    const int value = (kRedGrey * p[0] + kGreenGrey * p[1] + kBlueGrey * p[2] +
                       (1 << (kGreyShift - 1))) >>
                      kGreyShift;
    encoded[x] = static_cast<uint8_t>(grey ? grey[value] : value);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace alignment
}  // namespace edof_stack
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <array>
#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "srgb.h"

namespace edof_stack {
namespace alignment {

HWY_EXPORT(IntensityRowImpl);

namespace {

// Luminance weights of linear R, G and B (Rec. 709).
constexpr float kRedWeight = 0.2126f, kGreenWeight = 0.7152f,
                kBlueWeight = 0.0722f;

// Per encoding, each channel's weighed linear value for every 8-bit
// sample (the products as they would be rounded one pixel at a time), and
// the encoded value of every linear grey.
struct IntensityTables {
  std::vector<float> red_green = std::vector<float>(256 * 256);
  std::array<float, 256> blue;
  std::array<int32_t, 256> grey;
};

IntensityTables TablesFor(Encoding encoding) {
  IntensityTables t;
  std::array<float, 256> red, green;
  for (int v = 0; v < 256; ++v) {
    const float linear =
        encoding == Encoding::kSrgb
            ? static_cast<float>(std::lround(SrgbToLinear(v / 255.0) * 65535))
            : static_cast<float>(v * 257);
    red[v] = kRedWeight * linear;
    green[v] = kGreenWeight * linear;
    t.blue[v] = kBlueWeight * linear;
    t.grey[v] = cv::saturate_cast<uint8_t>(LinearToSrgb(v / 255.0) * 255);
  }
  for (int r = 0; r < 256; ++r)
    for (int g = 0; g < 256; ++g) t.red_green[r * 256 + g] = red[r] + green[g];
  return t;
}

const IntensityTables& Tables(Encoding encoding) {
  static const IntensityTables srgb = TablesFor(Encoding::kSrgb);
  static const IntensityTables linear = TablesFor(Encoding::kLinear);
  return encoding == Encoding::kSrgb ? srgb : linear;
}

}  // namespace

void IntensityRow(const uint8_t* rgb, int count, Encoding encoding,
                  uint16_t* linear, uint8_t* encoded) {
  const IntensityTables& t = Tables(encoding);
  HWY_DYNAMIC_DISPATCH(IntensityRowImpl)
  (rgb, count, t.red_green.data(), t.blue.data(),
   encoding == Encoding::kSrgb ? nullptr : t.grey.data(), linear, encoded);
}

}  // namespace alignment
}  // namespace edof_stack
#endif  // HWY_ONCE
