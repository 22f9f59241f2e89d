// SPDX-License-Identifier: Apache-2.0
#include "decode_budget.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace edof_cli {

namespace {

// Judges from a file's first bytes how much memory its picture takes once decoded, and compares
// that with one budget shared by the whole process. SetDecodeBudget stores the budget, or
// CurrentBudget fills it in on first use. FitsDecodeBudget gets the picture's size from
// ReadDecodedSize, which picks a parser by the file's signature. FrameKindFromHeader turns the
// same size into a frame description for the engine. A header that no parser understands passes
// the memory checks.
struct Budget {
  bool set = false;
  size_t bytes = SIZE_MAX;  // SIZE_MAX: no bound
  bool machine = true;      // what the machine can give, not a given limit
  int frames = 1;
};

// Guards `budget`, which is read and written only while this is held.
std::mutex budget_mutex;
Budget budget;

// Returns a copy, so the caller can go on without the lock. The machine's figure is taken once
// here and then kept, not measured again for each frame.
Budget CurrentBudget() {
  std::lock_guard<std::mutex> lock(budget_mutex);
  if (!budget.set) {
    budget.bytes = EdofStackMemoryAvailable();
    budget.set = true;
  }
  return budget;
}

std::string Mebibytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576.0);
  return text;
}

// The first byte is the highest: 0x01 0x02 gives 258. At most 4 bytes fit the result.
uint32_t BigEndian(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

uint32_t LittleEndian(const unsigned char* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The header chunk: width, height, bit depth and colour type. Grey with
// alpha decodes to four channels.
bool PngSize(const unsigned char* h, size_t n, DecodedSize* size) {
  static const unsigned char kSignature[] = {0x89, 'P',  'N',  'G',
                                             '\r', '\n', 0x1a, '\n'};
  // The last byte read below is h[25], hence 26 bytes at least.
  if (n < 26 || std::memcmp(h, kSignature, 8) != 0 ||
      std::memcmp(h + 12, "IHDR", 4) != 0)
    return false;
  size->width = BigEndian(h + 16, 4);
  size->height = BigEndian(h + 20, 4);
  // Depths below 8 bits still take a whole byte per sample once decoded.
  size->bytes_per_sample = h[24] > 8 ? 2 : 1;
  const int colour = h[25];
  // A palette image (type 3) counts as the three colours its entries expand to.
  size->channels = colour == 0 ? 1 : colour == 2 || colour == 3 ? 3 : 4;
  return true;
}

// A short read counts as failure, so running past the end of the file stops the caller's walk.
bool ReadAt(int fd, off_t at, unsigned char* to, size_t n) {
  return pread(fd, to, n, at) == static_cast<ssize_t>(n);
}

// The first start-of-frame segment, found by walking the segments from the
// start of the file.
bool JpegSize(int fd, DecodedSize* size) {
  unsigned char m[2];
  // Starts after the two-byte start-of-image marker, which the caller has checked.
  off_t at = 2;
  // The bound also counts fill bytes, so a long run of them cannot keep the loop going through a
  // whole file.
  for (int segments = 0; segments < 4096 && ReadAt(fd, at, m, 2); ++segments) {
    if (m[0] != 0xff) return false;
    const int marker = m[1];
    if (marker == 0xff) {  // fill byte
      // Moves one byte only, since the second 0xff may itself begin the real marker.
      at += 1;
      continue;
    }
    at += 2;
    // These markers stand alone, with no length after them.
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;
    if (marker == 0xd9 || marker == 0xda) return false;  // no frame header
    unsigned char length[2];
    if (!ReadAt(fd, at, length, 2)) return false;
    const uint32_t bytes = BigEndian(length, 2);
    // The range C0 to CF holds the frame headers, except for C4 (Huffman tables), C8 (reserved)
    // and CC (arithmetic coding conditions).
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 &&
                       marker != 0xc8 && marker != 0xcc;
    if (frame) {
      unsigned char f[6];
      // The length includes its own 2 bytes; the 6 after it are precision, height, width and the
      // component count.
      if (bytes < 8 || !ReadAt(fd, at + 2, f, 6)) return false;
      size->bytes_per_sample = f[0] > 8 ? 2 : 1;
      size->height = BigEndian(f + 1, 2);
      size->width = BigEndian(f + 3, 2);
      size->channels = f[5] == 1 ? 1 : 3;
      return true;
    }
    // `at` still points to the length field, which counts itself, so adding it lands on the next
    // marker. A length under 2 would not even pass the field.
    if (bytes < 2) return false;
    at += bytes;
  }
  return false;
}

// The canvas of an extended file, or the frame of a lossless or lossy one.
bool WebpSize(const unsigned char* h, size_t n, DecodedSize* size) {
  if (n < 30 || std::memcmp(h, "RIFF", 4) != 0 ||
      std::memcmp(h + 8, "WEBP", 4) != 0)
    return false;
  // Four channels are assumed even without alpha, so the estimate may be high but not low.
  size->channels = 4;
  if (std::memcmp(h + 12, "VP8X", 4) == 0) {
    // Stored as one less than the size, in 3 bytes: 4095 means 4096 pixels.
    size->width = LittleEndian(h + 24, 3) + 1;
    size->height = LittleEndian(h + 27, 3) + 1;
  } else if (std::memcmp(h + 12, "VP8L", 4) == 0) {
    // Two 14-bit fields, each one less than its size: 0x3ffff gives a width of 16384 and a height
    // of 16.
    const uint32_t bits = LittleEndian(h + 21, 4);
    size->width = (bits & 0x3fff) + 1;
    size->height = (bits >> 14 & 0x3fff) + 1;
  } else if (std::memcmp(h + 12, "VP8 ", 4) == 0) {
    // The upper two bits are a scaling hint, not part of the size.
    size->width = LittleEndian(h + 26, 2) & 0x3fff;
    size->height = LittleEndian(h + 28, 2) & 0x3fff;
  } else {
    return false;
  }
  return true;
}

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

bool TiffSize(const std::string& path, int page, DecodedSize* size) {
  // Read, not mapped, as the decoders read it.
  const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "rm"));
  if (!tiff ||
      !TIFFSetDirectory(tiff.get(), static_cast<tdir_t>(page < 0 ? 0 : page)))
    return false;
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, bits = 8;
  if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height))
    return false;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  size->width = width;
  size->height = height;
  // Two samples (grey with alpha) count as four channels, as for PNG.
  size->channels = samples <= 1 ? 1 : samples == 3 ? 3 : 4;
  // Rounds up to whole bytes: 12 bits take 2, 32 bits take 4.
  size->bytes_per_sample = bits <= 8 ? 1 : (bits + 7) / 8;
  return true;
}

// Whether the decoders will take a picture of `size` at all: one beyond
// their limit is refused for that, whatever the memory.
bool Decodable(const DecodedSize& size) {
  // Multiplied in 64 bits, where the product of two 32-bit sizes cannot overflow.
  return size.width >= 1 && size.height >= 1 &&
         static_cast<uint64_t>(size.width) * size.height <= kMostPixels;
}

}  // namespace

void SetDecodeBudget(size_t memory_limit, int frames_at_once) {
  Budget b;
  b.set = true;
  b.machine = memory_limit == EDOF_STACK_MEMORY_AVAILABLE;
  // A limit of 0 means no bound and becomes SIZE_MAX, which FitsDecodeBudget takes as nothing to
  // check.
  b.bytes = b.machine           ? EdofStackMemoryAvailable()
            : memory_limit == 0 ? SIZE_MAX
                                : memory_limit;
  b.frames = frames_at_once < 1 ? 1 : frames_at_once;
  std::lock_guard<std::mutex> lock(budget_mutex);
  budget = b;
}

bool ReadDecodedSize(const std::string& path, int page, DecodedSize* size) {
  // Regular files only: opening a FIFO must not wait for a writer, nor
  // reading take what the decoder is to read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  unsigned char head[32] = {};
  // Anything but a regular file gives -1 and so stays unknown. pread leaves the file offset alone.
  const ssize_t n = fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
                        ? pread(fd, head, sizeof head, 0)
                        : -1;
  bool known = false;
  if (n >= 4) {
    const size_t got = static_cast<size_t>(n);
    const bool tiff =
        std::memcmp(head, "II", 2) == 0 || std::memcmp(head, "MM", 2) == 0;
    // Each parser checks its own signature and length. JPEG goes on reading through `fd`, as its
    // frame header may lie far into the file; TIFF is opened again by path.
    known = PngSize(head, got, size) || WebpSize(head, got, size) ||
            (head[0] == 0xff && head[1] == 0xd8 && JpegSize(fd, size)) ||
            (tiff && TiffSize(path, page, size));
  }
  close(fd);
  return known;
}

// The description has no pixels (null data, stride 0), so it serves only for questions of size.
// Sizes must fit an int and samples be 8 or 16 bits.
bool FrameKindFromHeader(const FrameFile& frame, EdofFrame* kind) {
  DecodedSize size;
  if (!ReadDecodedSize(frame.path, frame.page, &size) || !Decodable(size) ||
      size.width > INT_MAX || size.height > INT_MAX ||
      size.bytes_per_sample > 2)
    return false;
  *kind = EdofFrame{nullptr,
                    0,
                    static_cast<int>(size.width),
                    static_cast<int>(size.height),
                    size.channels,
                    8 * size.bytes_per_sample,
                    EDOF_LAYOUT_BGR};
  return true;
}

bool StackFitsFromHeader(EdofStack* stack, const FrameFile& first) {
  EdofFrame kind;
  // A header this cannot read: the decoder will say what is wrong with it.
  return !FrameKindFromHeader(first, &kind) ||
         EdofStackCheckMemory(stack, &kind) == EDOF_STACK_OK;
}

bool FitsDecodeBudget(const std::string& path, int page,
                      const std::string& name, std::string* error) {
  const Budget b = CurrentBudget();
  DecodedSize size;
  // Without a bound the file is not even opened. A picture beyond the decoders' own limit passes
  // here, so that they refuse it for that reason.
  if (b.bytes == SIZE_MAX || !ReadDecodedSize(path, page, &size) ||
      !Decodable(size))
    return true;
  // For example, 6000 x 4000 pixels of three 16-bit channels take 144000000 bytes (137.3 MiB), and
  // three frames at once 412.0 MiB.
  const double one = size.Bytes(), all = one * b.frames;
  if (all <= static_cast<double>(b.bytes)) return true;
  *error =
      name + ": image too large for the memory: " + std::to_string(size.width) +
      " x " + std::to_string(size.height) + " pixels decode to about " +
      Mebibytes(one) +
      (b.frames > 1 ? ", " + std::to_string(b.frames) +
                          " frames decoded at once to " + Mebibytes(all)
                    : std::string()) +
      (b.machine ? ", " + Mebibytes(static_cast<double>(b.bytes)) + " available"
                 : ", more than the memory limit of " +
                       Mebibytes(static_cast<double>(b.bytes)));
  return false;
}

}  // namespace edof_cli
