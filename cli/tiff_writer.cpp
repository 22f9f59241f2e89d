// SPDX-License-Identifier: Apache-2.0
#include "tiff_writer.h"

#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "tiff_reader.h"

namespace edof_cli {

namespace {

// A file in memory for libtiff: the bytes and where it is in them.
struct MemoryFile {
  // Borrowed: the caller's vector must outlive the TIFF handle.
  std::vector<unsigned char>* bytes;
  toff_t at = 0;
};

tmsize_t ReadMemory(thandle_t handle, void* data, tmsize_t size) {
  MemoryFile& f = *static_cast<MemoryFile*>(handle);
  if (f.at >= f.bytes->size()) return 0;
  const size_t n = std::min<size_t>(size, f.bytes->size() - f.at);
  std::memcpy(data, f.bytes->data() + f.at, n);
  f.at += n;
  return static_cast<tmsize_t>(n);
}

// Overwrites what lies at the position and grows the vector only past its end, so libtiff can go
// back to patch an offset without losing what follows. With 100 bytes and the position at 90,
// writing 20 makes it 110 long. A gap left by a seek past the end is filled with zeros.
tmsize_t WriteMemory(thandle_t handle, void* data, tmsize_t size) {
  MemoryFile& f = *static_cast<MemoryFile*>(handle);
  const size_t end = f.at + static_cast<size_t>(size);
  if (end > f.bytes->size()) f.bytes->resize(end);
  std::memcpy(f.bytes->data() + f.at, data, static_cast<size_t>(size));
  f.at = end;
  return size;
}

toff_t SeekMemory(thandle_t handle, toff_t offset, int whence) {
  MemoryFile& f = *static_cast<MemoryFile*>(handle);
  const toff_t base = whence == SEEK_CUR   ? f.at
                      : whence == SEEK_END ? f.bytes->size()
                                           : 0;
  // The offset is unsigned, so a step backwards arrives as a huge number and the sum wraps round
  // to the right place.
  f.at = base + offset;
  return f.at;
}

// Nothing to release, as the bytes stay with the caller.
int CloseMemory(thandle_t) { return 0; }

toff_t MemorySize(thandle_t handle) {
  return static_cast<MemoryFile*>(handle)->bytes->size();
}

// Zero tells libtiff that the file cannot be mapped, so it uses the read function instead.
int MapNothing(thandle_t, void**, toff_t*) { return 0; }
void UnmapNothing(thandle_t, void*, toff_t) {}

struct CloseTiff {
  void operator()(TIFF* t) const { TIFFClose(t); }
};

// Rows [first, last) of `image` in the file's sample order (red first),
// each row differenced from its end (a sample less the one of its channel
// before it, wrapping as its type does), then compressed as a zlib stream.
template <typename Sample>
bool CompressStrip(const cv::Mat& image, int first, int last,
                   std::vector<unsigned char>* out) {
  // `ordered` must be a copy, since the differencing below writes into it and `image` is the
  // caller's. It must also be continuous, as compress2 takes it as one block, while `image` may be
  // a crop with gaps between its rows.
  cv::Mat rows = image.rowRange(first, last), ordered;
  if (image.channels() == 3)
    cv::cvtColor(rows, ordered, cv::COLOR_BGR2RGB);
  else if (image.channels() == 4)
    cv::cvtColor(rows, ordered, cv::COLOR_BGRA2RGBA);
  else
    ordered = rows.clone();
  const int channels = image.channels();
  const int samples = image.cols * channels;
  for (int y = 0; y < ordered.rows; ++y) {
    Sample* row = ordered.ptr<Sample>(y);
    // From right to left, so that the sample subtracted is still the original. A grey 8-bit row
    // 10, 13, 11 becomes 10, 3, 254; the first pixel stays as it is.
    for (int x = samples - 1; x >= channels; --x)
      row[x] = static_cast<Sample>(row[x] - row[x - channels]);
  }
  const uLong raw = static_cast<uLong>(ordered.total() * ordered.elemSize());
  // The worst case for zlib, so the output cannot run out of room; the buffer is trimmed to the
  // real size afterwards.
  uLongf packed = compressBound(raw);
  out->resize(packed);
  if (compress2(out->data(), &packed, ordered.data, raw,
                Z_DEFAULT_COMPRESSION) != Z_OK)
    return false;
  out->resize(packed);
  return true;
}

}  // namespace

bool DeflateTiffTakes(const cv::Mat& image) {
  const int c = image.channels();
  return (image.depth() == CV_8U || image.depth() == CV_16U) &&
         (c == 1 || c == 3 || c == 4);
}

// Compresses the strips in parallel, then has one thread pass them to libtiff in order, since a
// TIFF handle cannot be shared between threads. When it fails after the file is begun, `bytes` may
// hold part of one.
bool EncodeDeflateTiff(const cv::Mat& image, std::vector<unsigned char>* bytes,
                       std::string* reason) {
  if (!DeflateTiffTakes(image)) {
    *reason = "not an image of 8 or 16 bits and 1, 3 or 4 channels";
    return false;
  }
  const size_t row_bytes = image.cols * image.elemSize();
  // Rows enough to reach kTiffStripBytes, rounded up, but at least one and no more than the image
  // has. Rows of 300 bytes and a target of 1000 would give 4.
  const int strip_rows = static_cast<int>(std::clamp<size_t>(
      (kTiffStripBytes + row_bytes - 1) / row_bytes, 1, image.rows));
  const int strips = (image.rows + strip_rows - 1) / strip_rows;
  std::vector<std::vector<unsigned char>> packed(strips);
  // Chars, not bools: vector<bool> packs its elements into shared bytes, which threads could not
  // set independently.
  std::vector<char> compressed(strips, 0);
  cv::parallel_for_(cv::Range(0, strips), [&](const cv::Range& range) {
    for (int s = range.start; s < range.end; ++s) {
      const int first = s * strip_rows;
      const int last = std::min(image.rows, first + strip_rows);
      compressed[s] =
          image.depth() == CV_8U
              ? CompressStrip<uint8_t>(image, first, last, &packed[s])
              : CompressStrip<uint16_t>(image, first, last, &packed[s]);
    }
  });
  // With the output buffer at its bound, lack of memory is what is left to make compress2 fail.
  if (!std::all_of(compressed.begin(), compressed.end(),
                   [](char c) { return c; })) {
    *reason = "not enough memory";
    return false;
  }

  bytes->clear();
  MemoryFile file{bytes};
  // Declared before the handle, so that it is still there when the handle closes.
  TiffDamageWatch watch;  // libtiff's complaints, kept rather than printed
  std::unique_ptr<TIFF, CloseTiff> tiff(TIFFClientOpen(
      "composite", "w", &file, ReadMemory, WriteMemory, SeekMemory, CloseMemory,
      MemorySize, MapNothing, UnmapNothing));
  if (!tiff) {
    *reason = "libtiff cannot start a file";
    return false;
  }
  TIFF* t = tiff.get();
  const uint16_t channels = static_cast<uint16_t>(image.channels());
  const uint16_t bits = image.depth() == CV_8U ? 8 : 16;
  // The compression comes before the predictor, a tag that libtiff knows only once the codec is
  // chosen. The predictor tag makes readers undo the differencing of CompressStrip.
  bool ok =
      TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(image.cols)) &&
      TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(image.rows)) &&
      TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits) &&
      TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels) &&
      TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
      TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                   channels == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB) &&
      TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(strip_rows)) &&
      TIFFSetField(t, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
      TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  // Raw, because the strips are already differenced and compressed; libtiff's encoder would do
  // both again.
  for (int s = 0; ok && s < strips; ++s)
    ok = TIFFWriteRawStrip(t, static_cast<uint32_t>(s), packed[s].data(),
                           static_cast<tmsize_t>(packed[s].size())) >= 0;
  ok = ok && TIFFWriteDirectory(t);
  // Closed before the report is read, so that complaints made while closing count too.
  tiff.reset();
  if (!ok) {
    const std::string said = watch.damage();
    *reason = said.empty() ? "libtiff cannot write it" : said;
    return false;
  }
  return true;
}

}  // namespace edof_cli
