// SPDX-License-Identifier: Apache-2.0
// Camera RAW frames on the command line, from DNG files made here of a known
// picture: decoded with the camera's white balance (or daylight's), cropped
// to the active area, fused and written as 16-bit TIFF in linear light or
// sRGB with the profile that says which and the reference frame's EXIF;
// damaged RAW files refused in one line.
#include <lcms2.h>
#include <tiffio.h>

#include <cmath>
#include <exiv2/exiv2.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli_fixture.h"
#include "dng_writer.h"

namespace {

using namespace cli_test;

constexpr int kWidth = 96, kHeight = 64;

// The largest and the mean difference between two 16-bit RGB images away
// from their outermost `border` pixels, where demosaicing has less to go on.
struct Difference {
  double largest, mean;
};
Difference Compare(const cv::Mat& a, const cv::Mat& b, int border = 2) {
  const cv::Rect inner(border, border, a.cols - 2 * border,
                       a.rows - 2 * border);
  cv::Mat diff;
  cv::absdiff(a(inner), b(inner), diff);
  double largest = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &largest);
  const cv::Scalar mean = cv::mean(diff);
  return {largest, (mean[0] + mean[1] + mean[2]) / 3};
}

// The output, decoded as stored, in RGB order.
cv::Mat ReadRgb(const std::string& path) {
  cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
  if (!image.empty()) cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
  return image;
}

double SrgbEncode(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear
                             : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

struct Profile {
  std::string description;
  bool linear = false;
};

// The ICC profile of a TIFF as lcms reads it.
Profile ReadProfile(const std::string& path) {
  Profile p;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return p;
  uint32_t size = 0;
  void* data = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &data) && size > 0) {
    cmsHPROFILE profile = cmsOpenProfileFromMem(data, size);
    if (profile != nullptr) {
      char text[256] = {};
      cmsGetProfileInfoASCII(profile, cmsInfoDescription, "en", "US", text,
                             sizeof text);
      p.description = text;
      const auto* curve = static_cast<const cmsToneCurve*>(
          cmsReadTag(profile, cmsSigRedTRCTag));
      p.linear = curve != nullptr && cmsIsToneCurveLinear(curve);
      cmsCloseProfile(profile);
    }
  }
  TIFFClose(tiff);
  return p;
}

class CliRaw : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    picture_ = dng_test::TestPicture(kWidth, kHeight);
    ASSERT_TRUE(dng_test::WriteDng(Path("shot.dng"), picture_));
  }
  cv::Mat picture_;  // RGB, linear
};

TEST_F(CliRaw, DecodesToThePictureWithTheCamerasWhiteBalance) {
  const Result r = RunEdof("stack -q --raw-output linear -o " +
                           Path("out.tif") + " " + Path("shot.dng"));
  ASSERT_EQ(r.status, 0) << r.output;
  const cv::Mat out = ReadRgb(Path("out.tif"));
  ASSERT_EQ(out.type(), CV_16UC3);
  // The active area only: the margin is cropped away.
  ASSERT_EQ(out.size(), picture_.size());
  const Difference d = Compare(out, picture_);
  // The sensor's step is 4.5 of 65535; a shift of the crop by one pixel
  // would be 370, a channel taken for another thousands.
  EXPECT_LT(d.largest, 200) << d.mean;
  EXPECT_LT(d.mean, 20);

  const Profile profile = ReadProfile(Path("out.tif"));
  EXPECT_TRUE(profile.linear);
  EXPECT_NE(profile.description.find("Linear"), std::string::npos)
      << profile.description;
}

TEST_F(CliRaw, DaylightBalanceLeavesTheSensorsOwnColour) {
  const Result r = RunEdof(
      "stack -q --raw-wb daylight --raw-output linear "
      "-o " +
      Path("out.tif") + " " + Path("shot.dng"));
  ASSERT_EQ(r.status, 0) << r.output;
  const cv::Mat out = ReadRgb(Path("out.tif"));
  ASSERT_EQ(out.size(), picture_.size());
  // The colour matrix is sRGB's, so daylight leaves each channel scaled by
  // the camera's neutral, as the sensor saw it.
  const cv::Scalar seen = cv::mean(out), shot = cv::mean(picture_);
  const dng_test::Camera camera;
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(seen[c] / shot[c], camera.neutral[c], 0.01) << c;
}

TEST_F(CliRaw, WithoutABalanceAsShotCameraIsDaylightAndAutoFindsGrey) {
  // The picture is grey on average (its channels' means are equal): a grey
  // world balance finds the neutral that the file does not record.
  dng_test::Camera unrecorded;
  unrecorded.record_neutral = false;
  ASSERT_TRUE(dng_test::WriteDng(Path("unbalanced.dng"), picture_, unrecorded));
  const cv::Scalar shot = cv::mean(picture_);
  for (const char* balance : {"camera", "auto"}) {
    const Result r = RunEdof(
        std::string("stack -q --raw-output linear --raw-wb ") + balance +
        " -o " + Path("out.tif") + " " + Path("unbalanced.dng"));
    ASSERT_EQ(r.status, 0) << r.output;
    const cv::Scalar seen = cv::mean(ReadRgb(Path("out.tif")));
    const bool grey = std::string(balance) == "auto";
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(seen[c] / shot[c], grey ? 1 : unrecorded.neutral[c], 0.05)
          << balance << " " << c;
  }
}

TEST_F(CliRaw, SrgbOutputIsEncodedAndSaysSo) {
  const Result r =
      RunEdof("stack -q -o " + Path("out.tif") + " " + Path("shot.dng"));
  ASSERT_EQ(r.status, 0) << r.output;
  const cv::Mat out = ReadRgb(Path("out.tif"));
  ASSERT_EQ(out.type(), CV_16UC3);
  cv::Mat expected(picture_.size(), CV_16UC3);
  for (int y = 0; y < picture_.rows; ++y)
    for (int x = 0; x < picture_.cols; ++x)
      for (int c = 0; c < 3; ++c)
        expected.at<cv::Vec3w>(y, x)[c] = static_cast<uint16_t>(std::lround(
            65535 * SrgbEncode(picture_.at<cv::Vec3w>(y, x)[c] / 65535.0)));
  const Difference d = Compare(out, expected);
  EXPECT_LT(d.largest, 300) << d.mean;
  EXPECT_LT(d.mean, 30);
  const Profile profile = ReadProfile(Path("out.tif"));
  EXPECT_FALSE(profile.linear);
  EXPECT_EQ(profile.description.rfind("sRGB", 0), 0u) << profile.description;
}

TEST_F(CliRaw, OutputCarriesTheReferencesExifWithoutTheSensorsTags) {
  ASSERT_EQ(
      RunEdof("stack -q -o " + Path("out.tif") + " " + Path("shot.dng")).status,
      0);
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(Path("out.tif"));
  image->readMetadata();
  const Exiv2::ExifData& exif = image->exifData();
  const auto text = [&](const char* key) {
    const auto i = exif.findKey(Exiv2::ExifKey(key));
    return i == exif.end() ? std::string("(none)") : i->toString();
  };
  EXPECT_EQ(text("Exif.Image.Make"), "Edof");
  EXPECT_EQ(text("Exif.Image.Model"), "Test Camera");
  // A TIFF that kept these would read as a DNG, or as a mosaic.
  for (const char* key : {"Exif.Image.DNGVersion", "Exif.Image.ColorMatrix1",
                          "Exif.Image.AsShotNeutral", "Exif.Image.CFAPattern"})
    EXPECT_EQ(text(key), "(none)") << key;
}

TEST_F(CliRaw, StacksSeveralRawFrames) {
  std::string frames;
  for (int i = 0; i < 3; ++i) {
    const std::string name = Path("f" + std::to_string(i) + ".dng");
    ASSERT_TRUE(dng_test::WriteDng(name, picture_));
    frames += " " + name;
  }
  const Result r =
      RunEdof("stack -q --raw-output linear -o " + Path("out.tif") + frames);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_LT(Compare(ReadRgb(Path("out.tif")), picture_).largest, 200);
}

TEST_F(CliRaw, DamagedOrForeignRawFilesFailInOneLine) {
  dng_test::Camera short_data;
  short_data.rows_lost = 30;
  ASSERT_TRUE(dng_test::WriteDng(Path("short.dng"), picture_, short_data));
  const std::string whole = ReadBytes(Path("shot.dng"));
  ASSERT_TRUE(WriteBytes(Path("cut.dng"), whole.substr(0, whole.size() / 2)));
  ASSERT_TRUE(WriteBytes(Path("text.nef"), "not a picture at all\n"));
  const struct {
    const char* file;
    const char* says;
  } cases[] = {
      {"short.dng", ": damaged image (the raw data ends early)"},
      {"cut.dng", ": damaged image ("},
      {"text.nef", ": cannot read image (not a camera RAW file)"},
  };
  for (const auto& c : cases) {
    const std::string input = Path(c.file);
    // An earlier composite stays as it was.
    ASSERT_TRUE(WriteBytes(Path("out.tif"), "previous"));
    const Result r = RunEdof("stack -q -o " + Path("out.tif") + " " +
                             Path("shot.dng") + " " + input);
    EXPECT_EQ(r.status, 1) << c.file;
    const std::vector<std::string> lines = MessageLines(r.output);
    ASSERT_EQ(lines.size(), 1u) << r.output;
    EXPECT_EQ(lines[0].rfind("edof: " + input + c.says, 0), 0u) << lines[0];
    EXPECT_EQ(ReadBytes(Path("out.tif")), "previous");
    EXPECT_EQ(Files().count("out.tif"), 1u);
    EXPECT_EQ(Files().size(), 5u);  // no temporary left
  }
}

}  // namespace
