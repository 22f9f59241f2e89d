// SPDX-License-Identifier: Apache-2.0
// Hostile inputs on the command line: damaged images, inputs that are not
// files, headers that claim more than can be decoded, frames that cannot be
// registered under --strict-align, outputs that cannot be encoded. Each
// fails with one line naming the file and the cause, leaves nothing behind
// and an earlier output as it was; --allow-damaged uses a damaged image
// with a warning.
#include <sys/stat.h>
#include <zlib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cli_fixture.h"

namespace {

using namespace cli_test;

std::string Encoded(const std::string& ext, const cv::Mat& image,
                    const std::vector<int>& parameters = {}) {
  std::vector<uchar> bytes;
  EXPECT_TRUE(cv::imencode(ext, image, bytes, parameters));
  return std::string(bytes.begin(), bytes.end());
}

std::string BigEndian(uint32_t v) {
  const char bytes[] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                        static_cast<char>(v >> 8), static_cast<char>(v)};
  return std::string(bytes, 4);
}

std::string Chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                          static_cast<uInt>(body.size()));
  return BigEndian(static_cast<uint32_t>(data.size())) + body +
         BigEndian(static_cast<uint32_t>(crc));
}

// A PNG whose header claims `side` x `side` RGB pixels, with a few bytes of
// image data: a file of a hundred bytes that would decode to gigabytes.
std::string ClaimingPng(uint32_t side) {
  const std::string header = BigEndian(side) + BigEndian(side) +
                             std::string("\x08\x02\x00\x00\x00", 5);
  const std::string pixels(64, '\0');
  std::string deflated(compressBound(pixels.size()), '\0');
  uLongf size = deflated.size();
  compress(reinterpret_cast<Bytef*>(&deflated[0]), &size,
           reinterpret_cast<const Bytef*>(pixels.data()), pixels.size());
  deflated.resize(size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + Chunk("IHDR", header) +
         Chunk("IDAT", deflated) + Chunk("IEND", "");
}

// `png` with the CRC of its first IDAT chunk changed.
std::string WithBadCrc(std::string png) {
  const size_t type = png.find("IDAT");
  const uint32_t length =
      static_cast<uint32_t>(static_cast<uchar>(png[type - 4])) << 24 |
      static_cast<uint32_t>(static_cast<uchar>(png[type - 3])) << 16 |
      static_cast<uint32_t>(static_cast<uchar>(png[type - 2])) << 8 |
      static_cast<uint32_t>(static_cast<uchar>(png[type - 1]));
  png[type + 4 + length] ^= 0x5a;
  return png;
}

class CliDamaged : public Cli {};

TEST_F(CliDamaged, HostileInputsFailNamingTheFileAndTheCause) {
  const cv::Mat frame = cv::imread(Frame(1), cv::IMREAD_COLOR);
  const std::string jpeg = Encoded(".jpg", frame);
  ASSERT_TRUE(WriteBytes(Path("cut.jpg"), jpeg.substr(0, jpeg.size() * 2 / 3)));
  std::string corrupt = jpeg;  // bytes where a marker should be
  for (size_t i = jpeg.size() / 2; i < jpeg.size() / 2 + 64; ++i)
    corrupt[i] = static_cast<char>(corrupt[i] ^ 0x37);
  ASSERT_TRUE(WriteBytes(Path("corrupt.jpg"), corrupt));
  ASSERT_TRUE(WriteBytes(Path("crc.png"), WithBadCrc(Encoded(".png", frame))));
  ASSERT_TRUE(WriteBytes(Path("claims.png"), ClaimingPng(100000)));
  // OpenCV writes the directory after the pixels: cut short, the file has
  // none; deflated strips with bytes changed do not inflate.
  const std::string tiff = Encoded(".tif", frame);
  ASSERT_TRUE(WriteBytes(Path("cut.tif"), tiff.substr(0, tiff.size() / 2)));
  std::string garbled =
      Encoded(".tif", frame, {cv::IMWRITE_TIFF_COMPRESSION, 8});
  for (size_t i = 200; i < 264; ++i)
    garbled[i] = static_cast<char>(garbled[i] ^ 0x5a);
  ASSERT_TRUE(WriteBytes(Path("garbled.tif"), garbled));
  ASSERT_EQ(mkfifo(Path("fifo.png").c_str(), 0600), 0);
  ASSERT_TRUE(cv::imwrite(Path("black.png"),
                          cv::Mat::zeros(frame.size(), frame.type())));
  ASSERT_TRUE(cv::imwrite(Path("dot.png"),
                          cv::Mat(1, 1, CV_8UC3, cv::Scalar(9, 99, 199))));

  const std::string out = Path("out.png"), earlier = "the earlier output";
  const std::string first = Frame(0) + " ";
  struct Case {
    const char* name;
    std::string args;
    std::vector<std::string> says;
  } cases[] = {
      {"truncated JPEG",
       "stack -o " + out + " " + first + Path("cut.jpg"),
       {"edof: " + Path("cut.jpg") +
        ": damaged image (premature end of JPEG file)"}},
      {"corrupt JPEG without alignment",
       "stack --no-align -o " + out + " " + first + Path("corrupt.jpg"),
       {"edof: " + Path("corrupt.jpg") + ": damaged image (corrupt JPEG data"}},
      {"PNG with a bad CRC",
       "stack -o " + out + " " + first + Path("crc.png"),
       {"edof: " + Path("crc.png") + ": damaged image (IDAT: CRC error)"}},
      {"PNG map with a bad CRC",
       "map -o " + out + " " + Path("crc.png"),
       {"edof: " + Path("crc.png") + ": damaged image (IDAT: CRC error)"}},
      {"truncated TIFF",
       "stack -o " + out + " " + first + Path("cut.tif"),
       {"edof: " + Path("cut.tif") + ": damaged image (", "TIFF directory"}},
      {"TIFF whose data does not inflate",
       "stack -o " + out + " " + first + Path("garbled.tif"),
       {"edof: " + Path("garbled.tif") + ": damaged image ("}},
      {"FIFO without a writer",
       "stack -o " + out + " " + first + Path("fifo.png"),
       {"edof: " + Path("fifo.png") +
        ": cannot read image (not a regular file)"}},
      {"character device",
       "stack -o " + out + " " + first + "/dev/zero",
       {"edof: /dev/zero: cannot read image (not a regular file)"}},
      {"header claiming 100000 x 100000 pixels",
       "stack -o " + out + " " + first + Path("claims.png"),
       {"edof: " + Path("claims.png") +
        ": image too large: 100000 x 100000 pixels, at most 1073741824"}},
      {"black frame under --strict-align",
       "stack --strict-align -o " + out + " " + first + Path("black.png") +
           " " + Frame(2),
       {"edof: " + Path("black.png") + ": no detail to register on"}},
      {"frames too small to register under --strict-align",
       "stack --strict-align -o " + out + " " + Path("dot.png") + " " +
           Path("dot.png"),
       {"edof: " + Path("dot.png") + ": too small to register (1x1"}},
      {"output format without 8-bit images",
       "stack -o " + Path("out.exr") + " " + first + Frame(2),
       {"edof: " + Path("out.exr") + ": cannot write .exr files"}},
  };
  ASSERT_TRUE(WriteBytes(out, earlier));
  const std::set<std::string> before = Files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A FIFO that blocked would hang the test: it fails instead.
    const Result r = RunEdof(c.args, "timeout 60");
    EXPECT_EQ(r.status, 1) << r.output;
    const std::vector<std::string> lines = MessageLines(r.output);
    ASSERT_EQ(lines.size(), 1u) << r.output;
    for (const std::string& s : c.says)
      EXPECT_NE(lines[0].find(s), std::string::npos) << r.output;
    EXPECT_EQ(lines[0].find("OpenCV"), std::string::npos) << r.output;
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(ReadBytes(out), earlier);
  }

  // Asked for, the damaged images are used as decoded, each said once.
  const struct {
    const char* name;
    std::string args, damaged, cause;
  } allowed[] = {
      {"truncated JPEG", "stack --no-align", Path("cut.jpg"),
       "premature end of JPEG file"},
      {"PNG with a bad CRC", "stack", Path("crc.png"), "IDAT: CRC error"},
      {"PNG map with a bad CRC", "map", Path("crc.png"), "IDAT: CRC error"},
  };
  for (const auto& c : allowed) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteBytes(out, earlier));
    const bool map = c.args == "map";
    const Result r = RunEdof(c.args + " --allow-damaged -o " + out + " " +
                             (map ? "" : first) + c.damaged);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(MessageLines(r.output),
              std::vector<std::string>{"edof: warning: " + c.damaged +
                                       ": damaged image (" + c.cause +
                                       "), used as decoded"})
        << r.output;
    EXPECT_FALSE(cv::imread(out, cv::IMREAD_UNCHANGED).empty());
  }
}

}  // namespace
