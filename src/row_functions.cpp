// Row functions: the arithmetic of the focus map, one row at a time.
#include "edof_internal.h"

namespace edof {

void IntensityRow(const uint8_t* src, float* dst, int width) {
  for (int c = 0; c < width; ++c) {
    double t = src[3 * c] * 0.299 + src[3 * c + 1] * 0.587;
    t = t + src[3 * c + 2] * 0.114;
    t = t / 255.0;
    dst[c] = static_cast<float>(t);
  }
}

void CorrelateRow(const float* const* src, const float* weight, int terms,
                  float* dst, int width) {
  for (int j = 0; j < width; ++j) {
    float sum = 0.0f;
    for (int t = 0; t < terms; ++t)
      sum = AccumulateTerm(sum, src[t][j], weight[t]);
    dst[j] = sum;
  }
}

namespace {

void Correlate3x3Row(const float* above, const float* centre,
                     const float* below, const float* kernel, float* dst,
                     int width) {
  const float* terms[9] = {above - 1,  above,     above + 1, centre - 1, centre,
                           centre + 1, below - 1, below,     below + 1};
  CorrelateRow(terms, kernel, 9, dst, width);
}

}  // namespace

void SmoothIntensityRow(const float* above, const float* centre,
                        const float* below, float* dst, int width) {
  Correlate3x3Row(above, centre, below, kSmoothingKernel, dst, width);
}

void EdgeRow(const float* above, const float* centre, const float* below,
             float* dst, int width) {
  Correlate3x3Row(above, centre, below, kEdgeKernel, dst, width);
}

}  // namespace edof
