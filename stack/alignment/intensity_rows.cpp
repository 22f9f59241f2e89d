// SPDX-License-Identifier: Apache-2.0
#include "alignment/intensity_rows.h"

#include <array>
#include <cmath>
#include <opencv2/core.hpp>

#include "srgb.h"

namespace edof_stack {
namespace alignment {

namespace {

// Luminance weights of linear R, G and B (Rec. 709).
constexpr float kRedWeight = 0.2126f, kGreenWeight = 0.7152f,
                kBlueWeight = 0.0722f;
// COLOR_RGB2GRAY's weights of encoded R, G and B, fixed point.
constexpr int kGreyShift = 15;
constexpr int kRedGrey = 9798, kGreenGrey = 19235, kBlueGrey = 3735;

// Per encoding, each channel's weighed linear value for every 8-bit
// sample (the products as they would be rounded one pixel at a time), and
// the encoded value of every linear grey.
struct IntensityTables {
  std::array<float, 256> red, green, blue;
  std::array<uint8_t, 256> grey;
};

IntensityTables TablesFor(Encoding encoding) {
  IntensityTables t;
  for (int v = 0; v < 256; ++v) {
    const float linear =
        encoding == Encoding::kSrgb
            ? static_cast<float>(std::lround(SrgbToLinear(v / 255.0) * 65535))
            : static_cast<float>(v * 257);
    t.red[v] = kRedWeight * linear;
    t.green[v] = kGreenWeight * linear;
    t.blue[v] = kBlueWeight * linear;
    t.grey[v] = encoding == Encoding::kSrgb
                    ? static_cast<uint8_t>(v)
                    : cv::saturate_cast<uint8_t>(LinearToSrgb(v / 255.0) * 255);
  }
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
  for (int x = 0; x < count; ++x, rgb += 3) {
    const float sum = (t.red[rgb[0]] + t.green[rgb[1]]) + t.blue[rgb[2]];
    linear[x] = cv::saturate_cast<uint16_t>(sum);
    const int grey = (kRedGrey * rgb[0] + kGreenGrey * rgb[1] +
                      kBlueGrey * rgb[2] + (1 << (kGreyShift - 1))) >>
                     kGreyShift;
    encoded[x] = t.grey[grey];
  }
}

}  // namespace alignment
}  // namespace edof_stack
