// SPDX-License-Identifier: Apache-2.0
#include "image_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <opencv2/imgcodecs.hpp>
#include <utility>

#include "decode_budget.h"
#include "decoding.h"
#include "jpeg_decoder.h"
#include "messages.h"
#include "metadata.h"
#include "png_decoder.h"
#include "raw_reader.h"
#include "tiff_reader.h"

namespace edof_cli {

namespace {

// Handed to the PNG and JPEG decoders as their size check; an empty string accepts the image. The
// product is taken in 64 bits because two int sides can overflow 32: 65536 x 65536 is 2^32. The
// limit itself is allowed, so 32768 x 32768 passes and 40000 x 30000 is refused.
std::string PixelCheck(cv::Size size, int) {
  if (uint64_t(size.width) * uint64_t(size.height) <= kMostPixels) return "";
  return "image too large: " + std::to_string(size.width) + " x " +
         std::to_string(size.height) + " pixels, at most " +
         std::to_string(kMostPixels);
}

// Opens `path` for reading, or says why not. Only a regular file is read:
// a FIFO without a writer would block (it is opened without waiting for
// one), a device might never end.
int OpenInput(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info;
  const bool stated = fd >= 0 && fstat(fd, &info) == 0;
  // The type is checked on the open descriptor, not on the path, so it is that of the file which
  // will be read. Non-blocking mode served for the opening and is cleared before the descriptor is
  // handed out.
  if (stated && S_ISREG(info.st_mode) &&
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
    return fd;
  // errno is saved before close can change it. Zero means that fstat succeeded, so `info` may be
  // read below.
  const int why = fd < 0 || !stated ? errno : 0;
  if (fd >= 0) close(fd);
  const std::string reason = why != 0                ? Reason(why)
                             : S_ISDIR(info.st_mode) ? Reason(EISDIR)
                                                     : "not a regular file";
  *error = path + ": cannot read image (" + reason + ")";
  return -1;
}

// Chosen by content, not by extension. Some RAW formats are built on TIFF and match kTiff, hence
// the separate IsRawFile tests.
enum class Format { kPng, kJpeg, kTiff, kOther };

// The format that a file's first bytes name.
Format FormatOf(int fd) {
  unsigned char head[8];
  // pread leaves the file offset at 0, so a stream made from the same descriptor starts at the
  // first byte.
  const ssize_t read = pread(fd, head, sizeof head, 0);
  // A failed read counts as no bytes, which matches no signature and ends as kOther.
  const size_t n = read > 0 ? static_cast<size_t>(read) : 0;
  if (n >= 8 && std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) == 0)
    return Format::kPng;
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF)
    return Format::kJpeg;
  // The byte order mark decides which of the next two bytes holds the version: 42 for classic
  // TIFF, 43 for BigTIFF.
  if (n >= 4 && ((std::memcmp(head, "II", 2) == 0 &&
                  (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
                 (std::memcmp(head, "MM", 2) == 0 && head[2] == 0 &&
                  (head[3] == 42 || head[3] == 43))))
    return Format::kTiff;
  return Format::kOther;
}

// Lets a unique_ptr close the stream, and the descriptor with it, also when a decoder throws.
struct CloseFile {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Decodes a single-image file from `fd` (which it closes); PNG and JPEG
// into `spare` where it fits.
Decoding DecodeFile(int fd, const std::string& path, cv::Mat spare) {
  const Format format = FormatOf(fd);
  Decoding out;
  if (format == Format::kPng || format == Format::kJpeg) {
    const std::unique_ptr<FILE, CloseFile> file(fdopen(fd, "rb"));
    if (!file) {
      // A failed fdopen has not taken the descriptor over, so it is still to be closed here.
      close(fd);
      throw std::bad_alloc();
    }
    return format == Format::kPng
               ? DecodePng(file.get(), PixelCheck, std::move(spare))
               : DecodeJpeg(file.get(), PixelCheck, std::move(spare));
  }
  // What follows decodes by path and has no use for the descriptor.
  close(fd);
  if (format == Format::kTiff) {
    // The watch is made before the first attempt and asked after the second, so it covers both
    // libtiff's reader and OpenCV's fallback.
    const TiffDamageWatch watch;
    if (!ReadTiffWithAlpha(path, 0, &out.image))
      out.image = cv::imread(path, cv::IMREAD_UNCHANGED);
    out.damage = watch.damage();
    return out;
  }
  out.image = cv::imread(path, cv::IMREAD_UNCHANGED);
  return out;
}

Decoding DecodePage(const FrameFile& frame) {
  Decoding out;
  const TiffDamageWatch watch;
  // OpenCV is asked for this one page if ReadTiffWithAlpha does not deliver it. If that fails too,
  // the image stays empty and CheckDecoded reports it.
  if (!ReadTiffWithAlpha(frame.path, frame.page, &out.image)) {
    std::vector<cv::Mat> pages;
    if (cv::imreadmulti(frame.path, pages, frame.page, 1,
                        cv::IMREAD_UNCHANGED) &&
        pages.size() == 1)
      out.image = pages[0];
  }
  out.damage = watch.damage();
  return out;
}

bool CheckDecoded(const std::string& name, const cv::Mat& image,
                  std::string* error) {
  if (image.empty()) {
    *error = name +
             ": cannot read image (not a PNG, JPEG, TIFF or WebP image, or "
             "a damaged one)";
    return false;
  }
  if (image.depth() != CV_8U && image.depth() != CV_16U) {
    *error = name + ": unsupported image (only 8- and 16-bit images)";
    return false;
  }
  const int channels = image.channels();
  if (channels != 1 && channels != 3 && channels != 4) {
    *error = name + ": unsupported image (" + std::to_string(channels) +
             " channels)";
    return false;
  }
  return true;
}

// The one policy on damage: a failure, or with `allow_damaged` a warning
// when there are pixels to use.
bool AcceptDamage(const std::string& name, const std::string& damage,
                  bool allow_damaged, bool decoded, std::string* error,
                  std::string* warning) {
  if (damage.empty()) return true;
  const std::string said = name + ": damaged image (" + damage + ")";
  // Damage without any pixels fails even with `allow_damaged`, since there is nothing to use.
  if (!allow_damaged || !decoded) return *error = said, false;
  if (warning != nullptr) *warning = said + ", used as decoded";
  return true;
}

}  // namespace

std::string FrameFile::name() const {
  return page < 0 ? path : path + " page " + std::to_string(page + 1);
}

bool ListFrames(const std::vector<std::string>& inputs, bool allow_damaged,
                std::vector<FrameFile>* frames, std::string* error,
                std::vector<std::string>* warnings) {
  frames->clear();
  for (const std::string& path : inputs) {
    // Opened to get the system's reason early and to look at the first bytes; the descriptor is
    // closed before the pages are counted.
    const int fd = OpenInput(path, error);
    if (fd < 0) return false;
    const Format format = FormatOf(fd);
    close(fd);
    size_t pages = 1;
    // A RAW file may hold several TIFF images, such as previews, yet it is one frame, so its pages
    // are not counted.
    if (format == Format::kTiff && !IsRawFile(path)) {
      std::string damage, warning;
      try {
        const TiffDamageWatch watch;
        pages = cv::imcount(path, cv::IMREAD_UNCHANGED);
        damage = watch.damage();
      } catch (...) {
        *error = path + ": " + CurrentExceptionReason();
        return false;
      }
      // A page count above 0 stands for "decoded" here: with `allow_damaged` the pages found are
      // used.
      if (!AcceptDamage(path, damage, allow_damaged, pages > 0, error,
                        &warning))
        return false;
      if (!warning.empty()) warnings->push_back(warning);
    }
    // A count of 0 is also listed as a plain file, which leaves it to ReadFrame to report what is
    // wrong. Orientation 1 is a placeholder for such files, as ReadFrame reads the real one when
    // it decodes.
    if (pages <= 1) {
      frames->push_back({path, -1, 1});
      continue;
    }
    // Read once per file and copied to its pages: a TIFF of three pages gives frames 0, 1 and 2
    // with the same orientation.
    const int orientation = Metadata::FromFile(path).orientation();
    for (size_t p = 0; p < pages; ++p)
      frames->push_back({path, static_cast<int>(p), orientation});
  }
  return true;
}

bool ReadFrame(const FrameFile& frame, bool allow_damaged, cv::Mat* image,
               std::string* error, std::string* warning) {
  const std::string name = frame.name();
  try {
    // Comes before any decoding, so that a frame refused here has cost no pixel memory.
    if (!FitsDecodeBudget(frame.path, frame.page, name, error)) return false;
    int orientation = frame.orientation;
    Decoding decoded;
    if (frame.page < 0 && IsRawFile(frame.path)) {
      const int fd = OpenInput(frame.path, error);
      if (fd < 0) return false;
      close(fd);
      decoded = DecodeRaw(frame.path);  // upright as LibRaw decodes it
    } else if (frame.page < 0) {
      // Opened first for the system's reason if it cannot be; decoded from
      // the file, so that no copy of its bytes is held beside the pixels.
      const int fd = OpenInput(frame.path, error);
      if (fd < 0) return false;
      // The caller's buffer moves into the decoder as the spare, so `image` no longer holds the
      // earlier frame, even if decoding fails.
      decoded = DecodeFile(fd, frame.path, std::move(*image));
      orientation = Metadata::FromFile(frame.path).orientation();
    } else {
      decoded = DecodePage(frame);
    }
    // A refusal comes before the damage test, because `allow_damaged` must not override it.
    if (!decoded.refused.empty())
      return *error = name + ": " + decoded.refused, false;
    if (!AcceptDamage(name, decoded.damage, allow_damaged,
                      !decoded.image.empty(), error, warning))
      return false;
    *image = decoded.image;
    // Drops the second reference to the pixels. Otherwise the unturned image would stay in memory
    // beside the turned one until the return.
    decoded.image.release();
    if (!CheckDecoded(name, *image, error)) return false;
    ApplyOrientation(orientation, image);
    return true;
  } catch (const cv::Exception& e) {
    // OpenCV's decoders refuse a header beyond their limit by an exception.
    *error = name + ": " +
             (e.func.find("validateInputImageSize") != std::string::npos
                  ? "image too large: more than " +
                        std::to_string(kMostPixels) + " pixels"
                  : CurrentExceptionReason());
    return false;
  } catch (...) {
    *error = name + ": " + CurrentExceptionReason();
    return false;
  }
}

void ApplyOrientation(int orientation, cv::Mat* image) {
  // Turned into a separate matrix, which then replaces the image. Orientations 5 to 8 swap the
  // sides: 6000 x 4000 becomes 4000 x 6000.
  cv::Mat turned;
  switch (orientation) {
    case 2:  // mirrored left to right
      cv::flip(*image, turned, 1);
      break;
    case 3:  // upside down
      cv::rotate(*image, turned, cv::ROTATE_180);
      break;
    case 4:  // mirrored top to bottom
      cv::flip(*image, turned, 0);
      break;
    case 5:  // mirrored along the main diagonal
      cv::transpose(*image, turned);
      break;
    case 6:  // stored a quarter turn anticlockwise
      cv::rotate(*image, turned, cv::ROTATE_90_CLOCKWISE);
      break;
    case 7:  // mirrored along the other diagonal
      cv::transpose(*image, turned);
      // A flip about both axes after the transposition moves the mirror line from the main
      // diagonal to the other one.
      cv::flip(turned, turned, -1);
      break;
    case 8:  // stored a quarter turn clockwise
      cv::rotate(*image, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
      break;
    default:
      // Orientation 1 and values outside 1 to 8 leave the image untouched, without a copy.
      return;
  }
  *image = turned;
}

}  // namespace edof_cli
