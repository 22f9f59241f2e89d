// SPDX-License-Identifier: Apache-2.0
#include "tiff_reader.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "decoding.h"

namespace edof_cli {

namespace {

// The report of the watch on this thread; libtiff calls its handlers on the
// thread that called it.
thread_local bool watching = false;
// An empty string means that nothing was reported since the watch began.
thread_local char reported[512];

// Keeps the first report only, since later ones tend to follow from it; text beyond the buffer is
// cut off. Outside a watch it does nothing, as the handlers stay installed for the whole process.
void Keep(const char* module, const char* format, va_list arguments) {
  if (!watching || reported[0] != '\0') return;
  std::vsnprintf(reported, sizeof reported, format, arguments);
  (void)module;
}

void OnError(thandle_t, const char* module, const char* format,
             va_list arguments) {
  Keep(module, format, arguments);
}

// The module may be null, which strcmp must not be given.
void OnWarning(thandle_t, const char* module, const char* format,
               va_list arguments) {
  if (module != nullptr && std::strcmp(module, "JPEGLib") == 0)
    Keep(module, format, arguments);
}

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffFile = std::unique_ptr<TIFF, TiffCloser>;

// The OpenCV type of the current page's samples (grey with alpha, or RGBA)
// if this reader handles its layout, else -1.
int HandledType(TIFF* tiff) {
  uint16_t photometric = 0;
  // Asked without a default: a page that doesn't state its photometric is refused, as are palette
  // and CMYK pages.
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) ||
      (photometric != PHOTOMETRIC_RGB && photometric != PHOTOMETRIC_MINISBLACK))
    return -1;
  const int channels = photometric == PHOTOMETRIC_RGB ? 4 : 2;
  uint16_t bits = 0, samples = 0, planar = 0, format = 0, extra = 0;
  uint16_t* extra_kinds = nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra, &extra_kinds);
  // The sample count includes the extra one, so RGB needs 4 and grey 2, with exactly one of them
  // extra.
  if (samples != channels || extra != 1 || planar != PLANARCONFIG_CONTIG ||
      format != SAMPLEFORMAT_UINT)
    return -1;
  return bits == 8 ? CV_8UC(channels) : bits == 16 ? CV_16UC(channels) : -1;
}

// Decodes each strip straight into its rows of the matrix, with no buffer between. That needs the
// matrix to be continuous, as ReadTiffWithAlpha allocates it, and its rows to be as long as
// libtiff's.
bool ReadStrips(TIFF* tiff, cv::Mat* samples) {
  uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  if (rows_per_strip == 0) return false;
  const size_t row_bytes = samples->cols * samples->elemSize();
  const uint64_t rows = static_cast<uint64_t>(samples->rows);
  // Counted in 64 bits because a file without the tag gets the largest 32-bit value as its strip
  // height, and adding that to a 32-bit row could wrap. With 1000 rows in strips of 300, the last
  // strip has 100.
  for (uint64_t top = 0; top < rows; top += rows_per_strip) {
    const uint64_t count = std::min<uint64_t>(rows_per_strip, rows - top);
    const tmsize_t want = static_cast<tmsize_t>(count * row_bytes);
    const uint32_t strip =
        TIFFComputeStrip(tiff, static_cast<uint32_t>(top), 0);
    if (TIFFReadEncodedStrip(tiff, strip, samples->ptr(static_cast<int>(top)),
                             want) != want)
      return false;
  }
  return true;
}

bool ReadTiles(TIFF* tiff, cv::Mat* samples) {
  uint32_t tile_width = 0, tile_height = 0;
  TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
  TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height);
  const size_t pixel_bytes = samples->elemSize();
  const tmsize_t tile_bytes = TIFFTileSize(tiff);
  // The copies below step through the tile by width and pixel size, so libtiff's own tile size has
  // to agree with them, or they would read past the buffer.
  if (tile_width == 0 || tile_height == 0 ||
      static_cast<uint64_t>(tile_bytes) !=
          uint64_t{tile_width} * tile_height * pixel_bytes)
    return false;
  std::vector<unsigned char> tile(static_cast<size_t>(tile_bytes));
  const uint32_t rows = static_cast<uint32_t>(samples->rows);
  const uint32_t cols = static_cast<uint32_t>(samples->cols);
  for (uint32_t top = 0; top < rows; top += tile_height) {
    for (uint32_t left = 0; left < cols; left += tile_width) {
      if (TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, left, top, 0, 0),
                              tile.data(), tile_bytes) != tile_bytes)
        return false;
      // Tiles at the right and bottom edges are stored whole, with padding that must not be
      // copied. For 1000 columns and tiles of 256, the tile at 768 gives 232 pixels of each row.
      const uint32_t count = std::min(tile_height, rows - top);
      const size_t bytes = std::min(tile_width, cols - left) * pixel_bytes;
      for (uint32_t r = 0; r < count; ++r)
        std::memcpy(
            samples->ptr(static_cast<int>(top + r)) + left * pixel_bytes,
            tile.data() + r * tile_width * pixel_bytes, bytes);
    }
  }
  return true;
}

}  // namespace

// Checks the layout first, then decodes into a matrix of its own and assigns `image` only once all
// samples are read, so a failure halfway leaves the caller's image as it was.
bool ReadTiffWithAlpha(const std::string& path, int page, cv::Mat* image) {
  // Read, not mapped: a mapping would take the file's size of address space
  // beside the pixels.
  const TiffFile tiff(TIFFOpen(path.c_str(), "rm"));
  if (!tiff || !TIFFSetDirectory(tiff.get(), static_cast<tdir_t>(page)))
    return false;
  const int type = HandledType(tiff.get());
  uint32_t width = 0, height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  // The type is tested first because the element size means nothing for -1. The dimensions must
  // fit OpenCV's int, and libtiff's row must be as long as the matrix's, on which ReadStrips
  // relies.
  if (type < 0 || width == 0 || height == 0 || width > INT32_MAX ||
      height > INT32_MAX ||
      TIFFScanlineSize64(tiff.get()) != uint64_t{width} * CV_ELEM_SIZE(type))
    return false;
  cv::Mat samples(static_cast<int>(height), static_cast<int>(width), type);
  if (!(TIFFIsTiled(tiff.get()) ? ReadTiles(tiff.get(), &samples)
                                : ReadStrips(tiff.get(), &samples)))
    return false;
  if (samples.channels() == 4) {
    cv::cvtColor(samples, *image, cv::COLOR_RGBA2BGRA);
  } else {
    cv::Mat bgra(samples.size(), CV_MAKETYPE(samples.depth(), 4));
    // Pairs of source and target channel: grey goes to 0, 1 and 2, alpha to 3. Grey 80 with alpha
    // 200 becomes 80, 80, 80, 200.
    const int grey_to_bgra[] = {0, 0, 0, 1, 0, 2, 1, 3};
    cv::mixChannels(&samples, 1, &bgra, 1, grey_to_bgra, 4);
    *image = bgra;
  }
  return true;
}

// The handlers are set once for the process, while the flag and the text belong to the thread.
// Watches on one thread therefore share them and must not overlap: a second would clear the
// first's report, and its end would stop both.
TiffDamageWatch::TiffDamageWatch() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    TIFFSetErrorHandlerExt(OnError);
    TIFFSetWarningHandlerExt(OnWarning);
  });
  watching = true;
  reported[0] = '\0';
}

// Only stops the keeping; the text stays until the next watch clears it.
TiffDamageWatch::~TiffDamageWatch() { watching = false; }

std::string TiffDamageWatch::damage() const { return InSentence(reported); }

}  // namespace edof_cli
