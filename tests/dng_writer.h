// SPDX-License-Identifier: Apache-2.0
// Camera RAW files for the tests, made from a known picture: a minimal DNG
// written with libtiff, its sensor data the picture's linear RGB sampled
// through an RGGB colour filter array and scaled by the camera's white
// balance, with the DNG tags that a raw decoder needs (the pattern, the
// levels, the colour matrix of sRGB primaries, the neutral as shot, the
// active area). Decoding it with the camera's white balance gives the
// picture back, up to the demosaic and the sensor's 14 bits.
#ifndef EDOF_TESTS_DNG_WRITER_H_
#define EDOF_TESTS_DNG_WRITER_H_

#include <tiffio.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace dng_test {

struct Camera {
  double neutral[3] = {0.55, 1.0, 0.7};  // AsShotNeutral: R, G, B
  uint16_t black = 512;
  uint16_t white = 15000;
  int margin = 6;     // rows and columns outside the active area, each side
  int rows_lost = 0;  // rows at the end whose data the file lacks: damage
  bool record_neutral = true;  // false: no white balance as shot in the file
};

// The largest sample of a picture that the decoder reproduces as it is:
// a decoder may take a frame whose data come near the white level as
// clipping there, and rescale.
constexpr double kPictureMax = 0.6;

// Writes `picture` (CV_16UC3 in RGB order, linear, samples at most
// kPictureMax of 65535) as a DNG of `camera`.
inline bool WriteDng(const std::string& path, const cv::Mat& picture,
                     const Camera& camera = Camera()) {
  const int m = camera.margin;
  const int width = picture.cols + 2 * m, height = picture.rows + 2 * m;
  std::vector<uint16_t> sensor(static_cast<size_t>(width) * height,
                               camera.black);
  const double range = camera.white - camera.black;
  for (int y = 0; y < picture.rows; ++y)
    for (int x = 0; x < picture.cols; ++x) {
      const int sy = y + m, sx = x + m;
      // RGGB: red at even rows and columns, blue at odd ones.
      const int c = (sy % 2 == 0 && sx % 2 == 0)   ? 0
                    : (sy % 2 == 1 && sx % 2 == 1) ? 2
                                                   : 1;
      const double v = picture.at<cv::Vec3w>(y, x)[c] / 65535.0;
      sensor[static_cast<size_t>(sy) * width + sx] = static_cast<uint16_t>(
          camera.black + std::lround(v * camera.neutral[c] * range));
    }
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  const uint8_t version[4] = {1, 4, 0, 0};
  const uint16_t repeat[2] = {2, 2};
  const uint8_t pattern[4] = {0, 1, 1, 2};
  // XYZ to the camera's RGB: the inverse of sRGB's RGB to XYZ (D65), so
  // that the camera's colour is sRGB's.
  const cv::Matx33d to_xyz(0.412453, 0.357580, 0.180423, 0.212671, 0.715160,
                           0.072169, 0.019334, 0.119193, 0.950227);
  const cv::Matx33d from_xyz = to_xyz.inv();
  float matrix[9], neutral[3], black[1] = {static_cast<float>(camera.black)};
  for (int i = 0; i < 9; ++i) matrix[i] = static_cast<float>(from_xyz.val[i]);
  for (int i = 0; i < 3; ++i)
    neutral[i] = static_cast<float>(camera.neutral[i]);
  uint32_t white[1] = {camera.white};
  const uint32_t active[4] = {static_cast<uint32_t>(m),
                              static_cast<uint32_t>(m),
                              static_cast<uint32_t>(m + picture.rows),
                              static_cast<uint32_t>(m + picture.cols)};
  TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tiff, TIFFTAG_MAKE, "Edof");
  TIFFSetField(tiff, TIFFTAG_MODEL, "Test Camera");
  TIFFSetField(tiff, TIFFTAG_CFAREPEATPATTERNDIM, repeat);
  TIFFSetField(tiff, TIFFTAG_CFAPATTERN, 4, pattern);
  TIFFSetField(tiff, TIFFTAG_DNGVERSION, version);
  TIFFSetField(tiff, TIFFTAG_DNGBACKWARDVERSION, version);
  TIFFSetField(tiff, TIFFTAG_UNIQUECAMERAMODEL, "Edof Test Camera");
  TIFFSetField(tiff, TIFFTAG_COLORMATRIX1, 9, matrix);
  TIFFSetField(tiff, TIFFTAG_CALIBRATIONILLUMINANT1, 21);  // D65
  if (camera.record_neutral)
    TIFFSetField(tiff, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
  TIFFSetField(tiff, TIFFTAG_BLACKLEVEL, 1, black);
  TIFFSetField(tiff, TIFFTAG_WHITELEVEL, 1, white);
  TIFFSetField(tiff, TIFFTAG_ACTIVEAREA, active);
  bool ok = true;
  for (int y = 0; y < height - camera.rows_lost && ok; ++y)
    ok = TIFFWriteScanline(tiff, &sensor[static_cast<size_t>(y) * width],
                           static_cast<uint32_t>(y), 0) == 1;
  TIFFClose(tiff);
  return ok;
}

// A smooth picture that tells the channels, the crop and the orientation
// apart: red rises left to right, green top to bottom, blue along the
// diagonal; samples from 5% to kPictureMax of full scale.
inline cv::Mat TestPicture(int width, int height) {
  cv::Mat picture(height, width, CV_16UC3);
  const double low = 0.05, high = kPictureMax;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double fx = x / (width - 1.0), fy = y / (height - 1.0);
      const double v[3] = {low + (high - low) * fx, low + (high - low) * fy,
                           low + (high - low) * (1 - (fx + fy) / 2)};
      for (int c = 0; c < 3; ++c)
        picture.at<cv::Vec3w>(y, x)[c] =
            static_cast<uint16_t>(std::lround(v[c] * 65535));
    }
  return picture;
}

}  // namespace dng_test

#endif  // EDOF_TESTS_DNG_WRITER_H_
