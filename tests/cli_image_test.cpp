// SPDX-License-Identifier: Apache-2.0
// The images the command line reads and writes: EXIF orientation applied,
// the reference frame's metadata carried to the composite, multi-page TIFF
// stacks, TIFF alpha read as stored, 16-bit results in 8-bit formats, the
// encoders' settings, and no library's messages on stderr.
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <exiv2/exiv2.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli_fixture.h"

namespace {

using namespace cli_test;

// A small ICC profile that libpng accepts: a display profile for RGB with
// one text tag (libpng wants the chunk of a profile longer than a header).
std::string SmallIccProfile(const std::string& name) {
  const std::string text =
      "text" + std::string(4, '\0') + name +
      ", an edof test profile, not for colour management " +
      "0123456789abcdefghijklmnopqrstuvwxyz" +
      "ZYXWVUTSRQPONMLKJIHGFEDCBA9876543210" + '\0';
  std::string p(144, '\0');
  const auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      p[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  p += text;
  p.resize((p.size() + 3) / 4 * 4, '\0');
  put(0, static_cast<uint32_t>(p.size()));
  put(8, 0x02100000);
  p.replace(12, 4, "mntr");
  p.replace(16, 4, "RGB ");
  p.replace(20, 4, "XYZ ");
  p.replace(36, 4, "acsp");
  put(68, 0x0000F6D6);  // D50
  put(72, 0x00010000);
  put(76, 0x0000D32D);
  put(128, 1);  // one tag: its signature, offset and size
  p.replace(132, 4, "cprt");
  put(136, 144);
  put(140, static_cast<uint32_t>(text.size()));
  return p;
}

// The colour profile of a PNG file as libpng reads it, and whether libpng
// had anything to say about the file.
struct PngProfile {
  std::string profile;
  std::vector<std::string> warnings;
};

PngProfile ReadPngProfile(const std::string& path) {
  PngProfile result;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return result;
  png_structp png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, &result.warnings,
      [](png_structp p, png_const_charp message) {
        static_cast<std::vector<std::string>*>(png_get_error_ptr(p))
            ->push_back(message);
        png_longjmp(p, 1);
      },
      [](png_structp p, png_const_charp message) {
        static_cast<std::vector<std::string>*>(png_get_error_ptr(p))
            ->push_back(message);
      });
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_read_info(png, info);
    png_charp name;
    int compression;
    png_bytep data;
    png_uint_32 length;
    if (png_get_iCCP(png, info, &name, &compression, &data, &length))
      result.profile.assign(reinterpret_cast<const char*>(data), length);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return result;
}

struct Tags {
  int orientation = 0;  // 0: none
  std::string make, title, icc;
};

// `encoded` with the given metadata put in by exiv2.
std::string WithTags(const std::vector<uchar>& encoded, const Tags& tags) {
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(
      encoded.data(), static_cast<long>(encoded.size()));
  image->readMetadata();
  Exiv2::ExifData exif;
  if (tags.orientation != 0)
    exif["Exif.Image.Orientation"] = static_cast<uint16_t>(tags.orientation);
  if (!tags.make.empty()) exif["Exif.Image.Make"] = tags.make;
  image->setExifData(exif);
  if (!tags.title.empty()) {
    Exiv2::XmpData xmp;
    xmp["Xmp.dc.title"] = tags.title;
    image->setXmpData(xmp);
  }
  if (!tags.icc.empty()) {
    Exiv2::DataBuf icc(reinterpret_cast<const Exiv2::byte*>(tags.icc.data()),
                       static_cast<long>(tags.icc.size()));
    image->setIccProfile(icc, false);
  }
  image->writeMetadata();
  Exiv2::BasicIo& io = image->io();
  io.open();
  std::string out(static_cast<size_t>(io.size()), '\0');
  io.read(reinterpret_cast<Exiv2::byte*>(out.data()),
          static_cast<long>(out.size()));
  io.close();
  return out;
}

Tags ReadTags(const std::string& path) {
  Tags tags;
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
  image->readMetadata();
  const Exiv2::ExifData& exif = image->exifData();
  const auto o = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
  if (o != exif.end()) tags.orientation = static_cast<int>(o->toLong());
  const auto m = exif.findKey(Exiv2::ExifKey("Exif.Image.Make"));
  if (m != exif.end()) tags.make = m->toString();
  const auto t = image->xmpData().findKey(Exiv2::XmpKey("Xmp.dc.title"));
  if (t != image->xmpData().end()) tags.title = t->toString();
  if (image->iccProfileDefined())
    tags.icc.assign(reinterpret_cast<const char*>(image->iccProfile()->pData_),
                    static_cast<size_t>(image->iccProfile()->size_));
  return tags;
}

cv::Mat Read(const std::string& path) {
  return cv::imread(path, cv::IMREAD_UNCHANGED);
}

std::string Extension(const std::string& path) {
  return path.substr(path.rfind('.'));
}

bool Same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         cv::norm(a, b, cv::NORM_INF) == 0;
}

class CliImages : public Cli {
 protected:
  static void SetUpTestSuite() { Exiv2::XmpParser::initialize(); }

  // Runs `edof stack --quiet ARGS` and expects success with nothing said.
  void Stack(const std::string& args) {
    const Result r = RunEdof("stack --quiet " + args);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
  }
};

// Each of the eight orientations, against OpenCV's own reading of them
// (cv::imread with IMREAD_COLOR turns a JPEG upright).
TEST_F(CliImages, FramesAreTurnedUprightByTheirOrientation) {
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE("orientation " + std::to_string(orientation));
    std::string stored, upright;
    for (int i = 0; i < 3; ++i) {
      std::vector<uchar> jpeg;
      ASSERT_TRUE(cv::imencode(".jpg", Read(Frame(2 * i)), jpeg));
      const std::string name = "o" + std::to_string(i);
      ASSERT_TRUE(WriteBytes(Path(name + ".jpg"),
                             WithTags(jpeg, {orientation, "", "", ""})));
      ASSERT_TRUE(
          cv::imwrite(Path(name + ".png"),
                      cv::imread(Path(name + ".jpg"), cv::IMREAD_COLOR)));
      stored += Path(name + ".jpg") + " ";
      upright += Path(name + ".png") + " ";
    }
    Stack("-o " + Path("from-jpeg.png") + " " + stored);
    Stack("-o " + Path("from-png.png") + " " + upright);
    const cv::Mat got = Read(Path("from-jpeg.png"));
    EXPECT_EQ(got.rows, orientation >= 5 ? 320 : 240);
    EXPECT_TRUE(Same(got, Read(Path("from-png.png"))));
  }
}

TEST_F(CliImages, TheCompositeCarriesTheReferenceFramesMetadata) {
  std::vector<Tags> tags;
  std::string frames;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    tags.push_back(
        {6, "camera " + n, "frame " + n, SmallIccProfile("frame " + n)});
    std::vector<uchar> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", Read(Frame(2 * i)), jpeg));
    ASSERT_TRUE(WriteBytes(Path("f" + n + ".jpg"), WithTags(jpeg, tags[i])));
    frames += Path("f" + n + ".jpg") + " ";
  }
  const auto check = [&](const std::string& out, const Tags& want) {
    const Tags got = ReadTags(out);
    EXPECT_EQ(got.orientation == 0 ? 1 : got.orientation, 1);  // turned
    EXPECT_EQ(got.make, want.make);
    EXPECT_NE(got.title.find(want.title), std::string::npos) << got.title;
    // Exiv2 0.27 cannot write a WebP profile correctly: none is written.
    EXPECT_EQ(got.icc, Extension(out) == ".webp" ? "" : want.icc);
    if (Extension(out) == ".png") {  // readable by libpng, not just exiv2
      const PngProfile png = ReadPngProfile(out);
      EXPECT_EQ(png.profile, want.icc);
      EXPECT_EQ(png.warnings, std::vector<std::string>{});
    }
    const cv::Mat image = Read(out);
    EXPECT_EQ(image.cols, 240);  // portrait
    EXPECT_EQ(image.rows, 320);
  };
  for (const char* ext : {".png", ".jpg", ".tif", ".webp"}) {
    SCOPED_TRACE(ext);
    const std::string out = Path(std::string("fused") + ext);
    Stack("--reference 1 -o " + out + " " + frames);
    check(out, tags[1]);
  }
  // By default, that of the reference the engine chose.
  Stack("-o " + Path("chosen.png") + " --transforms " + Path("t.json") + " " +
        frames);
  const std::string json = ReadBytes(Path("t.json"));
  int reference = -1;
  ASSERT_EQ(std::sscanf(json.c_str() + json.find("\"reference\":"),
                        "\"reference\": %d", &reference),
            1);
  ASSERT_TRUE(reference >= 0 && reference < 3) << json;
  check(Path("chosen.png"), tags[reference]);
}

TEST_F(CliImages, EveryPageOfAMultiPageTiffIsAFrame) {
  std::vector<cv::Mat> pages;
  for (int i = 0; i < 4; ++i) pages.push_back(Read(Frame(i)));
  ASSERT_TRUE(cv::imwritemulti(Path("z.tif"), pages));
  Stack("-o " + Path("pages.png") + " --depth " + Path("pages-depth.png") +
        " " + Path("z.tif") + " " + Frame(4) + " " + Frame(5));
  Stack("-o " + Path("files.png") + " --depth " + Path("files-depth.png") +
        " " + SampleFrames());
  EXPECT_TRUE(Same(Read(Path("pages.png")), Read(Path("files.png"))));
  EXPECT_TRUE(
      Same(Read(Path("pages-depth.png")), Read(Path("files-depth.png"))));

  // A page unlike the others is named by its number.
  pages[2] = cv::Mat(10, 12, CV_8UC3, cv::Scalar::all(7));
  ASSERT_TRUE(cv::imwritemulti(Path("odd.tif"), pages));
  const Result r =
      RunEdof("stack --quiet -o " + Path("x.png") + " " + Path("odd.tif"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find(Path("odd.tif") + " page 3: size 12x10"),
            std::string::npos)
      << r.output;
}

// How a test TIFF of colour with alpha is laid out.
struct AlphaTiff {
  const char* name;
  int depth;           // CV_8U or CV_16U
  uint16_t alpha;      // EXTRASAMPLE_UNASSALPHA or EXTRASAMPLE_ASSOCALPHA
  uint32_t tile_side;  // 0: strips of 5 rows
  int pages;           // `rgba` on each
  bool grey = false;   // grey with alpha, not colour
};

// Writes `rgba` (RGBA order, or grey and alpha) with libtiff, deflated, as
// `layout` says.
bool WriteAlphaTiff(const std::string& path, const cv::Mat& rgba,
                    const AlphaTiff& layout) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  const size_t pixel_bytes = rgba.elemSize();
  const uint32_t side = layout.tile_side;
  bool ok = true;
  for (int page = 0; page < layout.pages && ok; ++page) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(rgba.cols));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(rgba.rows));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE,
                 static_cast<int>(8 * rgba.elemSize1()));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, rgba.channels());
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                 layout.grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &layout.alpha);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (side == 0) {
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 5u);
      for (int r = 0; r < rgba.rows && ok; ++r)
        ok = TIFFWriteScanline(tiff, const_cast<uchar*>(rgba.ptr(r)),
                               static_cast<uint32_t>(r)) == 1;
    } else {
      TIFFSetField(tiff, TIFFTAG_TILEWIDTH, side);
      TIFFSetField(tiff, TIFFTAG_TILELENGTH, side);
      std::vector<uchar> tile(side * side * pixel_bytes);
      for (int top = 0; top < rgba.rows && ok; top += side)
        for (int left = 0; left < rgba.cols && ok; left += side) {
          std::fill(tile.begin(), tile.end(), 0);
          const int rows = std::min<int>(side, rgba.rows - top);
          const int cols = std::min<int>(side, rgba.cols - left);
          for (int r = 0; r < rows; ++r)
            std::memcpy(tile.data() + r * side * pixel_bytes,
                        rgba.ptr(top + r) + left * pixel_bytes,
                        cols * pixel_bytes);
          ok = TIFFWriteTile(tiff, tile.data(), static_cast<uint32_t>(left),
                             static_cast<uint32_t>(top), 0, 0) > 0;
        }
    }
    ok = ok && TIFFWriteDirectory(tiff) == 1;
  }
  TIFFClose(tiff);
  return ok;
}

// libtiff's RGBA interface, which OpenCV decodes 8-bit TIFFs through,
// multiplies unassociated alpha's colour by the alpha (and OpenCV drops a
// grey image's alpha); a frame stacked with itself gives its samples back as
// stored, whatever the alpha, grey with alpha as BGRA (as a grey PNG with
// alpha comes).
TEST_F(CliImages, TiffColourWithAlphaIsReadAsStored) {
  const AlphaTiff layouts[] = {
      {"8-bit", CV_8U, EXTRASAMPLE_UNASSALPHA, 0, 1},
      {"16-bit", CV_16U, EXTRASAMPLE_UNASSALPHA, 0, 1},
      {"8-bit tiled", CV_8U, EXTRASAMPLE_UNASSALPHA, 16, 1},
      {"16-bit tiled", CV_16U, EXTRASAMPLE_UNASSALPHA, 16, 1},
      {"8-bit associated", CV_8U, EXTRASAMPLE_ASSOCALPHA, 0, 1},
      {"8-bit, two pages", CV_8U, EXTRASAMPLE_UNASSALPHA, 0, 2},
      {"8-bit grey", CV_8U, EXTRASAMPLE_UNASSALPHA, 0, 1, true},
      {"16-bit grey, tiled", CV_16U, EXTRASAMPLE_UNASSALPHA, 16, 1, true},
  };
  for (const AlphaTiff& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const double top = layout.depth == CV_8U ? 255 : 65535;
    cv::Mat colour(45, 70, CV_MAKETYPE(layout.depth, layout.grey ? 1 : 3)),
        alpha(45, 70, layout.depth);
    cv::randu(colour, 0, top + 1);
    cv::randu(alpha, 1, top);  // partial everywhere
    cv::Mat rgba, want;
    cv::merge(std::vector<cv::Mat>{colour, alpha}, rgba);
    if (layout.grey) {
      cv::merge(std::vector<cv::Mat>{colour, colour, colour, alpha}, want);
    } else {
      if (layout.depth == CV_8U)  // a pixel that came back as (128, 114, 17)
        rgba.at<cv::Vec4b>(0, 0) = cv::Vec4b(255, 228, 34, 128);
      cv::cvtColor(rgba, want, cv::COLOR_RGBA2BGRA);
    }
    const std::string in = Path("alpha.tif"), out = Path("alpha.png");
    ASSERT_TRUE(WriteAlphaTiff(in, rgba, layout));
    Stack("--no-align -o " + out + " " + in +
          (layout.pages == 1 ? " " + in : ""));
    EXPECT_TRUE(Same(Read(out), want));
  }
}

// 16-bit frames 257 v + d (d <= 128) scale back to v: the composite in an
// 8-bit format is the 8-bit frames' composite, and stderr says so.
TEST_F(CliImages, SixteenBitResultsAreScaledForEightBitFormats) {
  std::string wide, narrow;
  for (int i = 0; i < 3; ++i) {
    const cv::Mat eight = Read(Frame(2 * i));
    cv::Mat sixteen, dither(eight.size(), CV_16UC3);
    eight.convertTo(sixteen, CV_16U, 257);
    cv::randu(dither, 0, 129);
    sixteen += dither;
    const std::string n = std::to_string(i);
    ASSERT_TRUE(cv::imwrite(Path("w" + n + ".png"), sixteen));
    ASSERT_TRUE(cv::imwrite(Path("n" + n + ".png"), eight));
    wide += Path("w" + n + ".png") + " ";
    narrow += Path("n" + n + ".png") + " ";
  }
  // Without alignment, whose estimates the dither would move.
  Stack("--no-align -o " + Path("eight.png") + " " + narrow);
  const cv::Mat want = Read(Path("eight.png"));
  for (const char* ext : {".bmp", ".jpg"}) {
    SCOPED_TRACE(ext);
    const std::string out = Path(std::string("scaled") + ext);
    const Result r = RunEdof("stack --no-align -o " + out + " " + wide);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(MessageLines(r.output),
              std::vector<std::string>{
                  "edof: " + out + ": " +
                  (std::string(ext) == ".bmp" ? "BMP" : "JPEG") +
                  " holds 8 bits a sample; the 16-bit result is scaled to 8 "
                  "bits"});
    const cv::Mat got = Read(out);
    ASSERT_EQ(got.type(), CV_8UC3);
    if (std::string(ext) == ".bmp")
      EXPECT_TRUE(Same(got, want));
    else
      EXPECT_GT(cv::PSNR(got, want), 25.0);  // JPEG's loss; clipped: < 10
  }
}

TEST_F(CliImages, QualityAndCompressionReachTheEncoders) {
  const std::string two = Frame(0) + " " + Frame(3);
  const auto bytes = [&](const std::string& name, const std::string& options) {
    Stack(options + " -o " + Path(name) + " " + two);
    return ReadBytes(Path(name));
  };
  // The defaults are JPEG and WebP quality 95 and TIFF deflate.
  for (const char* ext : {".jpg", ".webp"}) {
    SCOPED_TRACE(ext);
    const std::string standard = bytes(std::string("a") + ext, "");
    EXPECT_EQ(standard, bytes(std::string("b") + ext, "--quality=95"));
    EXPECT_GT(standard.size(),
              bytes(std::string("c") + ext, "--quality 50").size());
  }
  const std::string deflate = bytes("d.tif", "");
  EXPECT_EQ(deflate, bytes("e.tif", "--compression deflate"));
  const std::string none = bytes("n.tif", "--compression=none");
  const std::string lzw = bytes("l.tif", "--compression lzw");
  EXPECT_GT(none.size(), lzw.size());
  EXPECT_GT(none.size(), deflate.size());
  for (const char* name : {"d.tif", "n.tif", "l.tif"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Same(Read(Path(name)), Read(Path("d.tif"))));
    Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(Path(name));
    image->readMetadata();
    const long compression =
        image->exifData()["Exif.Image.Compression"].toLong();
    EXPECT_EQ(compression, name[0] == 'd' ? 8 : name[0] == 'n' ? 1 : 5);
  }
}

// Deflate TIFF is compressed in strips on all cores: in every kind of
// result, over several strips, it holds the pixels the PNG holds, and the
// same bytes whatever the number of threads.
TEST_F(CliImages, DeflateTiffHoldsTheCompositeOnAnyThreads) {
  const cv::Mat sample = Read(Frame(2));
  for (int depth : {CV_8U, CV_16U})
    for (int channels : {1, 3, 4}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " +
                   (depth == CV_8U ? "8" : "16") + " bits");
      // 480 x 600: several strips in every kind; alpha opaque throughout.
      cv::Mat frame;
      cv::resize(sample, frame, cv::Size(480, 600));
      if (channels == 1) cv::cvtColor(frame, frame, cv::COLOR_BGR2GRAY);
      if (channels == 4) cv::cvtColor(frame, frame, cv::COLOR_BGR2BGRA);
      if (depth == CV_16U) frame.convertTo(frame, CV_16U, 257);
      ASSERT_TRUE(cv::imwrite(Path("f.png"), frame));
      const std::string frames = Path("f.png") + " " + Path("f.png");
      Stack("--no-align -o " + Path("c.png") + " " + frames);
      Stack("--no-align -o " + Path("c.tif") + " " + frames);
      Stack("--no-align --threads 1 -o " + Path("one.tif") + " " + frames);
      const cv::Mat png = cv::imread(Path("c.png"), cv::IMREAD_UNCHANGED);
      const cv::Mat tif = cv::imread(Path("c.tif"), cv::IMREAD_UNCHANGED);
      EXPECT_TRUE(Same(tif, png));
      EXPECT_TRUE(Same(tif, frame));
      EXPECT_EQ(ReadBytes(Path("c.tif")), ReadBytes(Path("one.tif")));
    }
}

// libpng warns about a damaged colour profile on stderr; the program's
// stderr has its own lines only.
TEST_F(CliImages, NoLibraryMessagesReachStderr) {
  std::string frames;
  for (int i = 0; i < 2; ++i) {
    std::vector<uchar> png;
    ASSERT_TRUE(cv::imencode(".png", Read(Frame(3 * i)), png));
    const std::string path = Path("p" + std::to_string(i) + ".png");
    ASSERT_TRUE(
        WriteBytes(path, WithTags(png, {0, "", "", std::string(200, 'x')})));
    frames += path + " ";
  }
  const Result r = RunEdof("stack -o " + Path("out.png") + " " + frames);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(MessageLines(r.output).empty()) << r.output;
}

}  // namespace
