// SPDX-License-Identifier: Apache-2.0
// The command line's PNG and JPEG encoders, which compress on every core:
// their files, read back by zlib, libpng and libjpeg, hold the image (PNG)
// or the pixels of OpenCV's one-thread encode (JPEG), in every depth and
// channel count, from one pixel to many chunks and bands, and are the same
// bytes whatever the number of threads.
// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on
#include <gtest/gtest.h>
#include <zlib.h>

#include <csetjmp>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "jpeg_writer.h"
#include "png_writer.h"

namespace {

using Bytes = std::vector<unsigned char>;

// One pixel; a chunk and a band; many of each, with sides that are not
// multiples of an MCU's.
const cv::Size kSizes[] = {{1, 1}, {17, 9}, {2001, 2503}};

// Smooth above (where PNG's predicting filters win), noise below.
cv::Mat TestImage(cv::Size size, int depth, int channels) {
  cv::Mat image(size, CV_MAKETYPE(depth, channels));
  const double top = depth == CV_8U ? 255 : 65535;
  cv::randu(image, 0, top + 1);
  const int smooth = size.height / 2;
  for (int y = 0; y < smooth; ++y)
    for (int x = 0; x < size.width * channels; ++x) {
      const double v = top * (x + 3.0 * y) / (size.width * channels + 3.0 * y);
      if (depth == CV_8U)
        image.ptr<uint8_t>(y)[x] = cv::saturate_cast<uint8_t>(v);
      else
        image.ptr<uint16_t>(y)[x] = cv::saturate_cast<uint16_t>(v);
    }
  return image;
}

uint32_t BigEndian(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
         p[3];
}

// Checks `png` chunk by chunk (every CRC; the header's fields; the image
// data, inflated by zlib, which checks its Adler-32, to exactly the
// filtered rows' size; IEND last).
void ExpectSoundPng(const Bytes& png, const cv::Mat& image) {
  const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 26, 10};
  ASSERT_GE(png.size(), 8u);
  ASSERT_TRUE(std::equal(signature, signature + 8, png.begin()));
  Bytes data;
  std::vector<std::string> types;
  for (size_t at = 8; at < png.size();) {
    ASSERT_LE(at + 12, png.size());
    const uint32_t length = BigEndian(&png[at]);
    ASSERT_LE(at + 12 + length, png.size());
    const std::string type(png.begin() + at + 4, png.begin() + at + 8);
    const uLong crc = crc32(0, &png[at + 4], 4 + length);
    EXPECT_EQ(crc, BigEndian(&png[at + 8 + length])) << type;
    if (type == "IHDR") {
      ASSERT_EQ(length, 13u);
      EXPECT_EQ(BigEndian(&png[at + 8]), uint32_t(image.cols));
      EXPECT_EQ(BigEndian(&png[at + 12]), uint32_t(image.rows));
      EXPECT_EQ(png[at + 16], 8 * image.elemSize1());
      const int colour = image.channels() == 1   ? 0
                         : image.channels() == 3 ? 2
                                                 : 6;
      EXPECT_EQ(png[at + 17], colour);
    }
    if (type == "IDAT")
      data.insert(data.end(), png.begin() + at + 8,
                  png.begin() + at + 8 + length);
    if (types.empty() || types.back() != type) types.push_back(type);
    at += 12 + length;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  const size_t filtered = image.rows * (1 + image.cols * image.elemSize());
  Bytes rows(filtered + 1);
  z_stream z = {};
  ASSERT_EQ(inflateInit(&z), Z_OK);
  z.next_in = data.data();
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = rows.data();
  z.avail_out = static_cast<uInt>(rows.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << (z.msg ? z.msg : "");
  EXPECT_EQ(z.total_out, filtered);
  EXPECT_EQ(z.avail_in, 0u);
  inflateEnd(&z);
}

struct JpegRead {
  cv::Mat pixels;             // BGR, or grey
  long warnings;              // libjpeg's complaints of damaged data
  std::vector<int> restarts;  // the restart markers' numbers, in order
};

struct ErrorManager {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// `jpeg` decoded by libjpeg with its defaults.
JpegRead ReadJpeg(const Bytes& jpeg) {
  JpegRead read{cv::Mat(), -1, {}};
  jpeg_decompress_struct d;
  ErrorManager error;
  d.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = [](j_common_ptr info) {
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
  };
  error.manager.output_message = [](j_common_ptr) {};
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&d);
    read.pixels.release();
    return read;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d, TRUE);
  if (d.num_components == 3) d.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&d);
  read.pixels.create(d.output_height, d.output_width,
                     CV_8UC(d.output_components));
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = read.pixels.ptr(d.output_scanline);
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  read.warnings = error.manager.num_warnings;
  jpeg_destroy_decompress(&d);
  for (size_t i = 0; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7)
      read.restarts.push_back(jpeg[i + 1] - 0xD0);
  return read;
}

bool Same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         cv::norm(a, b, cv::NORM_INF) == 0;
}

std::string Name(cv::Size size, int depth, int channels) {
  return std::to_string(size.width) + "x" + std::to_string(size.height) + ", " +
         (depth == CV_8U ? "8" : "16") + " bits, " + std::to_string(channels) +
         " channels";
}

class Encoders : public testing::Test {
 protected:
  void TearDown() override { cv::setNumThreads(-1); }
};

TEST_F(Encoders, PngHoldsTheImageInEveryKind) {
  for (const cv::Size size : kSizes)
    for (int depth : {CV_8U, CV_16U})
      for (int channels : {1, 3, 4}) {
        SCOPED_TRACE(Name(size, depth, channels));
        const cv::Mat image = TestImage(size, depth, channels);
        Bytes png, serial;
        std::string reason;
        ASSERT_TRUE(edof_cli::EncodePng(image, &png, &reason)) << reason;
        ExpectSoundPng(png, image);
        EXPECT_TRUE(Same(cv::imdecode(png, cv::IMREAD_UNCHANGED), image));
        // About OpenCV's size, or smaller (its rows are all Sub-filtered).
        Bytes opencv;
        ASSERT_TRUE(cv::imencode(".png", image, opencv));
        EXPECT_LE(png.size(), opencv.size() + opencv.size() / 50 + 64);
        cv::setNumThreads(1);
        ASSERT_TRUE(edof_cli::EncodePng(image, &serial, &reason)) << reason;
        cv::setNumThreads(-1);
        EXPECT_TRUE(png == serial) << "not the same bytes on one thread";
      }
}

// A band's chroma is downsampled from its own rows only: decoded, the file
// gives exactly the pixels of OpenCV's one-thread encode of the same
// quality, and libjpeg finds nothing amiss in it, its restart markers in
// order.
TEST_F(Encoders, JpegDecodesToTheOneThreadEncode) {
  for (const cv::Size size : kSizes)
    for (int channels : {1, 3, 4})
      for (int quality : {95, 40}) {
        SCOPED_TRACE(Name(size, CV_8U, channels) + ", quality " +
                     std::to_string(quality));
        const cv::Mat image = TestImage(size, CV_8U, channels);
        Bytes jpeg, serial, opencv;
        std::string reason;
        ASSERT_TRUE(edof_cli::EncodeJpeg(image, quality, &jpeg, &reason))
            << reason;
        ASSERT_TRUE(cv::imencode(".jpg", image, opencv,
                                 {cv::IMWRITE_JPEG_QUALITY, quality}));
        const JpegRead got = ReadJpeg(jpeg), want = ReadJpeg(opencv);
        ASSERT_FALSE(want.pixels.empty());
        ASSERT_FALSE(got.pixels.empty());
        EXPECT_EQ(got.warnings, 0);
        EXPECT_TRUE(Same(got.pixels, want.pixels));
        EXPECT_TRUE(Same(cv::imdecode(jpeg, cv::IMREAD_UNCHANGED),
                         cv::imdecode(opencv, cv::IMREAD_UNCHANGED)));
        for (size_t i = 0; i < got.restarts.size(); ++i)
          EXPECT_EQ(got.restarts[i], int(i % 8)) << "marker " << i;
        if (size.area() > 1000000) {  // bands enough to number past 7
          EXPECT_GT(got.restarts.size(), 8u);
        }
        EXPECT_LE(jpeg.size(), opencv.size() + opencv.size() / 100 + 64);
        cv::setNumThreads(1);
        ASSERT_TRUE(edof_cli::EncodeJpeg(image, quality, &serial, &reason));
        cv::setNumThreads(-1);
        EXPECT_TRUE(jpeg == serial) << "not the same bytes on one thread";
      }
}

// A cropped composite's rows lie apart in memory: the files are those of
// the same pixels stored together.
TEST_F(Encoders, RowsNeedNotLieTogether) {
  for (int channels : {1, 3, 4}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    const cv::Mat whole = TestImage(cv::Size(1500, 1400), CV_8U, channels);
    const cv::Mat crop = whole(cv::Rect(7, 5, 1201, 1301));
    ASSERT_FALSE(crop.isContinuous());
    Bytes a, b;
    std::string reason;
    ASSERT_TRUE(edof_cli::EncodePng(crop, &a, &reason)) << reason;
    ASSERT_TRUE(edof_cli::EncodePng(crop.clone(), &b, &reason)) << reason;
    EXPECT_TRUE(a == b) << "PNG";
    ASSERT_TRUE(edof_cli::EncodeJpeg(crop, 90, &a, &reason)) << reason;
    ASSERT_TRUE(edof_cli::EncodeJpeg(crop.clone(), 90, &b, &reason)) << reason;
    EXPECT_TRUE(a == b) << "JPEG";
  }
}

}  // namespace
