// SPDX-License-Identifier: Apache-2.0
// PNG and JPEG composites, which the command line encodes on every core: a
// composite of many chunks and bands holds the stacked pixels (PNG) or those
// of OpenCV's one-thread encode (JPEG), carries the reference frame's
// metadata, and is the same file whatever the number of threads.
#include <exiv2/exiv2.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli_fixture.h"

namespace {

using namespace cli_test;

bool Same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         cv::norm(a, b, cv::NORM_INF) == 0;
}

// The camera's make in `path`'s EXIF, as exiv2 reads it ("" if none).
std::string Make(const std::string& path) {
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
  image->readMetadata();
  const auto m = image->exifData().findKey(Exiv2::ExifKey("Exif.Image.Make"));
  return m == image->exifData().end() ? "" : m->toString();
}

class CliEncode : public Cli {
 protected:
  // A frame of 1201 x 1003 (sides of no whole MCU) in `depth` and
  // `channels`, alpha opaque, with a camera's make in its EXIF; stacked with
  // itself it comes back as it is.
  cv::Mat WriteFrame(const std::string& path, int depth, int channels) {
    cv::Mat frame;
    cv::resize(cv::imread(Frame(2), cv::IMREAD_COLOR), frame,
               cv::Size(1201, 1003));
    if (channels == 1) cv::cvtColor(frame, frame, cv::COLOR_BGR2GRAY);
    if (channels == 4) cv::cvtColor(frame, frame, cv::COLOR_BGR2BGRA);
    if (depth == CV_16U) frame.convertTo(frame, CV_16U, 257);
    EXPECT_TRUE(cv::imwrite(path, frame));
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    Exiv2::ExifData exif;
    exif["Exif.Image.Make"] = std::string("Test Camera");
    image->setExifData(exif);
    image->writeMetadata();
    return frame;
  }

  // `edof stack OPTIONS` of `frame` with itself to `out`, on all cores and
  // on one thread; expects the same bytes both times, and returns them.
  std::string StackTwice(const std::string& options, const std::string& frame,
                         const std::string& out) {
    const std::string args =
        options + " --no-align -o " + out + " " + frame + " " + frame;
    const Result all = RunEdof("stack --quiet " + args);
    EXPECT_EQ(all.status, 0) << all.output;
    const std::string bytes = ReadBytes(out);
    const Result one = RunEdof("stack --quiet --threads 1 " + args);
    EXPECT_EQ(one.status, 0) << one.output;
    EXPECT_TRUE(ReadBytes(out) == bytes) << "not the same file on one thread";
    return bytes;
  }
};

TEST_F(CliEncode, PngHoldsTheCompositeInEveryKind) {
  for (int depth : {CV_8U, CV_16U})
    for (int channels : {1, 3, 4}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " +
                   (depth == CV_8U ? "8" : "16") + " bits");
      const cv::Mat frame = WriteFrame(Path("f.png"), depth, channels);
      StackTwice("", Path("f.png"), Path("c.png"));
      EXPECT_TRUE(Same(cv::imread(Path("c.png"), cv::IMREAD_UNCHANGED), frame));
      EXPECT_EQ(Make(Path("c.png")), "Test Camera");
    }
}

// OpenCV's JPEG of the frame is the one-thread encode of today's settings;
// a 16-bit composite is scaled to 8 bits first, and alpha left out.
TEST_F(CliEncode, JpegDecodesToTheOneThreadEncode) {
  for (int depth : {CV_8U, CV_16U})
    for (int channels : {1, 3, 4})
      for (int quality : {95, 70}) {
        SCOPED_TRACE(std::to_string(channels) + " channels, " +
                     (depth == CV_8U ? "8" : "16") + " bits, quality " +
                     std::to_string(quality));
        cv::Mat frame = WriteFrame(Path("f.png"), depth, channels);
        const std::string out = Path("c.jpg");
        StackTwice("--quality " + std::to_string(quality), Path("f.png"), out);
        if (depth == CV_16U) frame.convertTo(frame, CV_8U, 255.0 / 65535.0);
        std::vector<uchar> opencv;
        ASSERT_TRUE(cv::imencode(".jpg", frame, opencv,
                                 {cv::IMWRITE_JPEG_QUALITY, quality}));
        EXPECT_TRUE(Same(cv::imread(out, cv::IMREAD_UNCHANGED),
                         cv::imdecode(opencv, cv::IMREAD_UNCHANGED)));
        EXPECT_EQ(Make(out), "Test Camera");
      }
}

}  // namespace
