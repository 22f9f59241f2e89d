// SPDX-License-Identifier: Apache-2.0
#include "tiff_reader.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace edof_cli {

namespace {

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffFile = std::unique_ptr<TIFF, TiffCloser>;

// The OpenCV depth of the current page if this reader handles its layout,
// else -1.
int HandledDepth(TIFF* tiff) {
  uint16_t photometric = 0;
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) ||
      photometric != PHOTOMETRIC_RGB)
    return -1;
  uint16_t bits = 0, samples = 0, planar = 0, format = 0, extra = 0;
  uint16_t* extra_kinds = nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra, &extra_kinds);
  if (samples != 4 || extra != 1 || planar != PLANARCONFIG_CONTIG ||
      format != SAMPLEFORMAT_UINT)
    return -1;
  return bits == 8 ? CV_8U : bits == 16 ? CV_16U : -1;
}

bool ReadStrips(TIFF* tiff, cv::Mat* rgba) {
  uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  if (rows_per_strip == 0) return false;
  const size_t row_bytes = rgba->cols * rgba->elemSize();
  const uint64_t rows = static_cast<uint64_t>(rgba->rows);
  for (uint64_t top = 0; top < rows; top += rows_per_strip) {
    const uint64_t count = std::min<uint64_t>(rows_per_strip, rows - top);
    const tmsize_t want = static_cast<tmsize_t>(count * row_bytes);
    const uint32_t strip =
        TIFFComputeStrip(tiff, static_cast<uint32_t>(top), 0);
    if (TIFFReadEncodedStrip(tiff, strip, rgba->ptr(static_cast<int>(top)),
                             want) != want)
      return false;
  }
  return true;
}

bool ReadTiles(TIFF* tiff, cv::Mat* rgba) {
  uint32_t tile_width = 0, tile_height = 0;
  TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
  TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height);
  const size_t pixel_bytes = rgba->elemSize();
  const tmsize_t tile_bytes = TIFFTileSize(tiff);
  if (tile_width == 0 || tile_height == 0 ||
      static_cast<uint64_t>(tile_bytes) !=
          uint64_t{tile_width} * tile_height * pixel_bytes)
    return false;
  std::vector<unsigned char> tile(static_cast<size_t>(tile_bytes));
  const uint32_t rows = static_cast<uint32_t>(rgba->rows);
  const uint32_t cols = static_cast<uint32_t>(rgba->cols);
  for (uint32_t top = 0; top < rows; top += tile_height) {
    for (uint32_t left = 0; left < cols; left += tile_width) {
      if (TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, left, top, 0, 0),
                              tile.data(), tile_bytes) != tile_bytes)
        return false;
      const uint32_t count = std::min(tile_height, rows - top);
      const size_t bytes = std::min(tile_width, cols - left) * pixel_bytes;
      for (uint32_t r = 0; r < count; ++r)
        std::memcpy(rgba->ptr(static_cast<int>(top + r)) + left * pixel_bytes,
                    tile.data() + r * tile_width * pixel_bytes, bytes);
    }
  }
  return true;
}

}  // namespace

bool ReadTiffWithAlpha(const std::string& path, int page, cv::Mat* image) {
  // Read, not mapped: a mapping would take the file's size of address space
  // beside the pixels.
  const TiffFile tiff(TIFFOpen(path.c_str(), "rm"));
  if (!tiff || !TIFFSetDirectory(tiff.get(), static_cast<tdir_t>(page)))
    return false;
  const int depth = HandledDepth(tiff.get());
  uint32_t width = 0, height = 0;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
  if (depth < 0 || width == 0 || height == 0 || width > INT32_MAX ||
      height > INT32_MAX ||
      TIFFScanlineSize64(tiff.get()) !=
          uint64_t{width} * 4 * CV_ELEM_SIZE1(depth))
    return false;
  cv::Mat rgba(static_cast<int>(height), static_cast<int>(width),
               CV_MAKETYPE(depth, 4));
  if (!(TIFFIsTiled(tiff.get()) ? ReadTiles(tiff.get(), &rgba)
                                : ReadStrips(tiff.get(), &rgba)))
    return false;
  cv::cvtColor(rgba, *image, cv::COLOR_RGBA2BGRA);
  return true;
}

}  // namespace edof_cli
