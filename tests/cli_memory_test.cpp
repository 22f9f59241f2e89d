// SPDX-License-Identifier: Apache-2.0
// The command line short of memory: a frame whose header claims more pixels
// than the memory holds is refused from the header, before it is decoded,
// and --memory-limit sets what the memory holds.
#include <zlib.h>

#include <cstdint>

#include "cli_fixture.h"

namespace {

using namespace cli_test;

void PutBig(std::string* out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(char(v >> (8 * i)));
}

void PutLittle(std::string* out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(char(v >> (8 * i)));
}

std::string PngChunk(const char* type, const std::string& data) {
  std::string chunk;
  PutBig(&chunk, static_cast<uint32_t>(data.size()), 4);
  const std::string body = type + data;
  chunk += body;
  PutBig(&chunk,
         static_cast<uint32_t>(
             crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                   static_cast<uInt>(body.size()))),
         4);
  return chunk;
}

// A valid grey PNG of side x side black pixels, about 1 MB for 32000: each
// band of rows is deflated after a full flush, so one band's bytes serve
// for all, and the checksum of n zero bytes is (n mod 65521) << 16 | 1.
std::string BlackPng(uint32_t side) {
  const uint32_t band_rows = 64;
  const std::string band(size_t(band_rows) * (side + 1), '\0');
  z_stream z = {};
  deflateInit(&z, 9);
  std::string first, repeated;
  for (std::string* out : {&first, &repeated}) {
    std::string buffer(band.size() + 1024, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(band.data()));
    z.avail_in = static_cast<uInt>(band.size());
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    deflate(&z, Z_FULL_FLUSH);
    out->assign(buffer.data(), buffer.size() - z.avail_out);
  }
  deflateEnd(&z);
  std::string stream = first;
  const uint32_t bands = side / band_rows;  // side is a multiple of 64
  for (uint32_t i = 1; i < bands; ++i) stream += repeated;
  stream += std::string("\x03\x00", 2);  // a last, empty, fixed block
  const uint64_t bytes = uint64_t(side) * (side + 1);
  PutBig(&stream, static_cast<uint32_t>((bytes % 65521) << 16 | 1), 4);

  std::string header;
  PutBig(&header, side, 4);
  PutBig(&header, side, 4);
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", header) +
         PngChunk("IDAT", stream) + PngChunk("IEND", "");
}

// Headers alone, claiming width x height: the frame is refused before any
// pixel data would be looked for.
std::string PngHeader(uint32_t width, uint32_t height, char depth,
                      char colour) {
  std::string header;
  PutBig(&header, width, 4);
  PutBig(&header, height, 4);
  header += std::string{depth, colour, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", header);
}

std::string JpegHeader(uint32_t width, uint32_t height) {
  std::string jpeg("\xff\xd8", 2);
  jpeg += std::string(
      "\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01"
      "\x00\x00",
      18);
  jpeg += std::string("\xff\xc0\x00\x11\x08", 5);  // baseline, 8 bits
  PutBig(&jpeg, height, 2);
  PutBig(&jpeg, width, 2);
  jpeg += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  return jpeg;
}

std::string TiffHeader(uint32_t width, uint32_t height) {
  std::string tiff("II*\0\x08\0\0\0", 8);
  const uint16_t entries[][3] = {{256, 4, 0}, {257, 4, 0}, {258, 3, 8},
                                 {259, 3, 1}, {262, 3, 1}, {273, 4, 8},
                                 {277, 3, 1}, {278, 4, 1}, {279, 4, 1}};
  const int n = sizeof entries / sizeof entries[0];
  PutLittle(&tiff, n, 2);
  for (const auto& e : entries) {
    PutLittle(&tiff, e[0], 2);
    PutLittle(&tiff, e[1], 2);
    PutLittle(&tiff, 1, 4);
    const uint32_t value = e[0] == 256                  ? width
                           : e[0] == 257 || e[0] == 278 ? height
                                                        : e[2];
    PutLittle(&tiff, value, 4);
  }
  PutLittle(&tiff, 0, 4);
  return tiff;
}

std::string WebpHeader(uint32_t width, uint32_t height) {
  std::string webp("RIFF\x16\0\0\0WEBPVP8X\x0a\0\0\0\x10\0\0\0", 24);
  PutLittle(&webp, width - 1, 3);
  PutLittle(&webp, height - 1, 3);
  return webp;
}

class CliMemory : public Cli {};

// Runs `edof stack ARGS`, which must fail with one line, and returns it
// without "edof: ".
std::string FailingStack(const std::string& args,
                         const std::string& prefix = "") {
  const Result r = RunEdof("stack " + args, prefix);
  EXPECT_EQ(r.status, 1) << r.output;
  const std::vector<std::string> lines = MessageLines(r.output);
  if (lines.size() != 1 || lines[0].rfind("edof: ", 0) != 0) {
    ADD_FAILURE() << "not one line of edof's: " << r.output;
    return "";
  }
  return lines[0].substr(6);
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Each claim, under a limit of 1 GiB: as the first frame, the stack it
// would make is refused from the header; after a frame that fits, the
// claim itself is, before it is decoded. One line names the file, the size
// and what it would take; nothing is written, the previous output is kept.
TEST_F(CliMemory, FramesTooLargeAreRefusedFromTheHeader) {
  const struct {
    const char* name;
    std::string bytes;
    const char* size;     // as the stack's message gives it
    std::string decoded;  // the frame's message
  } cases[] = {
      {"black.png", BlackPng(32000), "32000x32000",
       "32000 x 32000 pixels decode to about 976.6 MiB, 2 frames decoded at "
       "once to 1953.1 MiB"},
      {"colour16.png", PngHeader(20000, 20000, 16, 6), "20000x20000",
       "20000 x 20000 pixels decode to about 3051.8 MiB"},
      {"photo.jpg", JpegHeader(32000, 32000), "32000x32000",
       "32000 x 32000 pixels decode to about 2929.7 MiB"},
      {"scan.tif", TiffHeader(30000, 30000), "30000x30000",
       "30000 x 30000 pixels decode to about 858.3 MiB"},
      {"canvas.webp", WebpHeader(16383, 16383), "16383x16383",
       "16383 x 16383 pixels decode to about 1023.9 MiB"},
  };
  const std::string out = Path("out.png");
  const std::string previous = ReadBytes(Frame(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = Path(c.name);
    ASSERT_TRUE(WriteBytes(input, c.bytes));
    ASSERT_TRUE(WriteBytes(out, previous));
    const std::string stack =
        FailingStack("--memory-limit 1G -o " + out + " " + input + " " + input);
    EXPECT_TRUE(StartsWith(stack, input + ": the stack needs about ")) << stack;
    EXPECT_TRUE(EndsWith(stack, std::string(" MiB for frames of ") + c.size +
                                    ", more than its memory limit of 1024.0 "
                                    "MiB"))
        << stack;
    const std::string frame = FailingStack("--memory-limit 1G -o " + out + " " +
                                           Frame(0) + " " + input);
    EXPECT_TRUE(StartsWith(
        frame, input + ": image too large for the memory: " + c.decoded))
        << frame;
    EXPECT_TRUE(EndsWith(frame, ", more than the memory limit of 1024.0 MiB"))
        << frame;
    EXPECT_TRUE(ReadBytes(out) == previous) << "the previous output changed";
    EXPECT_EQ(Files(), (std::set<std::string>{"out.png", c.name}));
    unlink(input.c_str());
  }
}

// Without a limit given, the budget is what the process can still take: in
// a shell whose address space is capped at 1.5 GB, a stack of the 1 MB PNG
// of 1 GB of pixels, and two such frames decoded at once, are refused from
// the header, where decoding them would fail or be killed.
TEST_F(CliMemory, TheDefaultBudgetIsWhatTheProcessCanTake) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space";
#endif
  const std::string input = Path("black.png");
  const std::string png = BlackPng(32000);
  EXPECT_LT(png.size(), size_t(2) << 20);
  ASSERT_TRUE(WriteBytes(input, png));
  const std::string cap = "ulimit -v 1500000;";
  const std::string out = " -o " + Path("out.png") + " ";
  const std::string stack = FailingStack(out + input, cap);
  EXPECT_TRUE(StartsWith(stack, input + ": the stack needs about ")) << stack;
  EXPECT_NE(stack.find(" MiB for frames of 32000x32000, "), std::string::npos)
      << stack;
  EXPECT_TRUE(EndsWith(stack, " MiB available")) << stack;
  const std::string frame = FailingStack(out + Frame(0) + " " + input, cap);
  EXPECT_TRUE(StartsWith(frame, input +
                                    ": image too large for the memory: 32000 x "
                                    "32000 pixels decode to about 976.6 MiB, 2 "
                                    "frames decoded at once to 1953.1 MiB, "))
      << frame;
  EXPECT_TRUE(EndsWith(frame, " MiB available")) << frame;
  EXPECT_EQ(Files(), std::set<std::string>{"black.png"});
}

// --memory-limit in its forms: a number of MiB, or with a unit of 1024.
TEST_F(CliMemory, MemoryLimitTakesMebibytesOrAUnit) {
  const std::string input = Path("black.png");
  ASSERT_TRUE(WriteBytes(input, BlackPng(32000)));
  const struct {
    const char* given;
    const char* says;
  } taken[] = {
      {"900", "900.0 MiB"},    {"512M", "512.0 MiB"},    {"1.5g", "1536.0 MiB"},
      {"0.5GiB", "512.0 MiB"}, {"102400K", "100.0 MiB"}, {"1MB", "1.0 MiB"},
  };
  for (const auto& c : taken) {
    SCOPED_TRACE(c.given);
    const Result r =
        RunEdof(std::string("stack --memory-limit=") + c.given + " -o " +
                Path("out.png") + " " + input + " " + input);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(std::string("more than its memory limit of ") +
                            c.says + "\n"),
              std::string::npos)
        << r.output;
  }
  for (const char* refused : {"-1", "2X", "", "M", "1e30T", "12 M"}) {
    SCOPED_TRACE(refused);
    const Result r = RunEdof(std::string("stack '--memory-limit=") + refused +
                             "' -o " + Path("out.png") + " " + Frame(0));
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_EQ(MessageLines(r.output),
              std::vector<std::string>{
                  "edof: --memory-limit needs an amount: MiB, or with a unit "
                  "(512M, 2G), 0 for none"});
  }
  // 0 is no limit; a stack that fits is made as ever.
  const Result none = RunEdof("stack -q --memory-limit 0 -o " +
                              Path("out.png") + " " + SampleFrames());
  EXPECT_EQ(none.status, 0) << none.output;
  EXPECT_EQ(Files(), (std::set<std::string>{"black.png", "out.png"}));
}

// Under an address-space cap that holds the stack, it is made, on as many
// threads as the machine has cores: their allocator's arenas, reserved
// address space each, do not take the room the frames need.
TEST_F(CliMemory, ThreadsFitUnderAnAddressSpaceCap) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space";
#endif
  const Result r =
      RunEdof("stack -q -o " + Path("out.png") + " " + SampleFrames(),
              "ulimit -v 1500000;");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Files(), std::set<std::string>{"out.png"});
}

}  // namespace
