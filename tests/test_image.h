// SPDX-License-Identifier: Apache-2.0
// Test images: owned pixel buffers with an IplImage header over them, and a
// map buffer with a CvMat header.
#ifndef EDOF_TESTS_TEST_IMAGE_H_
#define EDOF_TESTS_TEST_IMAGE_H_

#include <opencv2/core/core_c.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

// A header over `height` rows of `width` pixels, row r at pixels + r * stride,
// with the fields the library must ignore set as an ordinary image has them.
inline IplImage ImageHeader(uint8_t* pixels, int width, int height,
                            int stride) {
  IplImage header;
  std::memset(&header, 0, sizeof header);
  header.nSize = sizeof(IplImage);
  header.nChannels = 3;
  header.depth = IPL_DEPTH_8U;
  std::memcpy(header.channelSeq, "BGR", 4);
  header.width = width;
  header.height = height;
  header.widthStep = stride;
  header.imageSize = stride * height;
  header.imageData = reinterpret_cast<char*>(pixels);
  header.imageDataOrigin = header.imageData;
  return header;
}

// An 8-bit three-channel image; `padding` bytes follow each row's pixels.
struct TestImage {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> bytes;
  IplImage header;

  TestImage(int w, int h, int padding = 0)
      : width(w),
        height(h),
        stride(3 * w + padding),
        bytes(static_cast<size_t>(stride) * h, 0),
        header(ImageHeader(bytes.data(), w, h, stride)) {}
  TestImage(const TestImage&) = delete;
  TestImage& operator=(const TestImage&) = delete;

  uint8_t* Pixel(int r, int c) {
    return bytes.data() + static_cast<size_t>(r) * stride + 3 * c;
  }
  void Fill(uint8_t value) {
    for (int r = 0; r < height; ++r) std::memset(Pixel(r, 0), value, 3 * width);
  }
  // Random pixels; the padding gets random bytes too, which must not matter.
  void Randomize(std::mt19937& rng) {
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  }
};

// A map of height x width floats with a CvMat header over it.
struct TestMap {
  int width;
  std::vector<float> values;
  CvMat header;
  TestMap(int w, int h, float fill = -7.0f)
      : width(w), values(static_cast<size_t>(w) * h, fill) {
    header = cvMat(h, w, CV_32FC1, values.data());
  }
  float At(int r, int c) const {
    return values[static_cast<size_t>(r) * width + c];
  }
};

#endif  // EDOF_TESTS_TEST_IMAGE_H_
