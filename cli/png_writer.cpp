// SPDX-License-Identifier: Apache-2.0
#include "png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <opencv2/core/utility.hpp>

namespace edof_cli {

namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P',  'N', 'G',
                                         '\r', '\n', 26,  '\n'};
constexpr int kLevel = Z_BEST_SPEED;
constexpr int kSub = 1;  // the filter of 16-bit rows
// A zlib stream's header for a 32 KiB window, deflate, the fastest level.
constexpr unsigned char kZlibHeader[2] = {0x78, 0x01};
constexpr size_t kWindowBytes = 32 * 1024;
constexpr int kRowsPerTask = 32;

void PutBigEndian(uint32_t v, unsigned char* out) {
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// A chunk of `type` holding `data`: length, type, data, CRC of type and
// data.
void AppendChunk(const char* type, const unsigned char* data, size_t size,
                 std::vector<unsigned char>* out) {
  unsigned char head[8];
  PutBigEndian(static_cast<uint32_t>(size), head);
  std::copy(type, type + 4, head + 4);
  out->insert(out->end(), head, head + 8);
  out->insert(out->end(), data, data + size);
  uLong crc = crc32(0, head + 4, 4);
  if (size > 0) crc = crc32_z(crc, data, size);  // (none for a null pointer)
  unsigned char tail[4];
  PutBigEndian(static_cast<uint32_t>(crc), tail);
  out->insert(out->end(), tail, tail + 4);
}

// Row `y` of `image` as the file holds it: red first, samples of 16 bits
// most significant byte first.
template <typename Sample, int kChannels>
void FileRow(const cv::Mat& image, int y, unsigned char* out) {
  // OpenCV's blue and red trade places.
  constexpr int kOrder[4] = {kChannels >= 3 ? 2 : 0, 1, 0, 3};
  const Sample* row = image.ptr<Sample>(y);
  for (int x = 0; x < image.cols; ++x, row += kChannels)
    for (int c = 0; c < kChannels; ++c) {
      const Sample v = row[kOrder[c]];
      if (sizeof(Sample) == 2) *out++ = static_cast<unsigned char>(v >> 8);
      *out++ = static_cast<unsigned char>(v);
    }
}

template <typename Sample>
void FileRowOf(const cv::Mat& image, int y, unsigned char* out) {
  switch (image.channels()) {
    case 1:
      return FileRow<Sample, 1>(image, y, out);
    case 3:
      return FileRow<Sample, 3>(image, y, out);
    default:
      return FileRow<Sample, 4>(image, y, out);
  }
}

unsigned char PaethPredictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<unsigned char>(pa <= pb && pa <= pc ? a
                                    : pb <= pc           ? b
                                                         : c);
}

// How far from zero the bytes of a filtered row are, as signed bytes: the
// filter that makes this least is the one libpng's heuristic chooses.
uint64_t Distance(const unsigned char* row, size_t bytes) {
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes; ++i)
    sum += row[i] < 128 ? row[i] : 256 - row[i];
  return sum;
}

// The row `raw` under filter `kFilter` (1 Sub, 2 Up, 3 Average, 4 Paeth),
// `prior` the row above it, `pixel` bytes a pixel.
template <int kFilter>
void Filter(const unsigned char* raw, const unsigned char* prior, size_t bytes,
            size_t pixel, unsigned char* out) {
  const auto predict = [](int a, int b, int c) {
    return kFilter == 1   ? a
           : kFilter == 2 ? b
           : kFilter == 3 ? (a + b) >> 1
                          : PaethPredictor(a, b, c);
  };
  for (size_t i = 0; i < pixel; ++i)  // nothing to the left
    out[i] = static_cast<unsigned char>(raw[i] - predict(0, prior[i], 0));
  for (size_t i = pixel; i < bytes; ++i)
    out[i] = static_cast<unsigned char>(
        raw[i] - predict(raw[i - pixel], prior[i], prior[i - pixel]));
}

// `raw` filtered into `out` behind the filter's number, by the filter whose
// bytes lie nearest zero. `trial` holds room for a row.
void FilterRow(const unsigned char* raw, const unsigned char* prior,
               size_t bytes, size_t pixel, unsigned char* trial,
               unsigned char* out) {
  uint64_t best = Distance(raw, bytes);
  out[0] = 0;  // None
  std::copy(raw, raw + bytes, out + 1);
  const auto consider = [&](unsigned char filter) {
    const uint64_t distance = Distance(trial, bytes);
    if (distance >= best) return;
    best = distance;
    out[0] = filter;
    std::copy(trial, trial + bytes, out + 1);
  };
  Filter<kSub>(raw, prior, bytes, pixel, trial);
  consider(kSub);
  Filter<2>(raw, prior, bytes, pixel, trial);
  consider(2);
  Filter<3>(raw, prior, bytes, pixel, trial);
  consider(3);
  Filter<4>(raw, prior, bytes, pixel, trial);
  consider(4);
}

// Rows [first, last) of `image`, filtered, each into its place in `out`.
template <typename Sample>
void FilterRows(const cv::Mat& image, int first, int last, size_t row_bytes,
                unsigned char* out) {
  const size_t bytes = row_bytes - 1;
  const size_t pixel = image.channels() * sizeof(Sample);
  std::vector<unsigned char> prior(bytes, 0), raw(bytes), trial(bytes);
  if (first > 0) FileRowOf<Sample>(image, first - 1, prior.data());
  for (int y = first; y < last; ++y) {
    FileRowOf<Sample>(image, y, raw.data());
    unsigned char* row = out + y * row_bytes;
    if (sizeof(Sample) == 1) {
      FilterRow(raw.data(), prior.data(), bytes, pixel, trial.data(), row);
    } else {
      row[0] = kSub;
      Filter<kSub>(raw.data(), prior.data(), bytes, pixel, row + 1);
    }
    raw.swap(prior);
  }
}

// Deflates `size` bytes at `data` as raw deflate with the `window` bytes
// before them as its dictionary, ended by a sync flush (or finished if
// `last`), onto the end of `out`; their Adler-32 into `adler`.
bool DeflateChunk(const unsigned char* data, size_t size, size_t window,
                  bool last, std::vector<unsigned char>* out, uLong* adler) {
  z_stream z = {};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) return false;
  bool ok =
      window == 0 || deflateSetDictionary(&z, data - window,
                                          static_cast<uInt>(window)) == Z_OK;
  const size_t start = out->size();
  out->resize(start + deflateBound(&z, size) + 16);
  z.next_in = const_cast<unsigned char*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out->data() + start;
  z.avail_out = static_cast<uInt>(out->size() - start);
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  ok = ok && deflate(&z, flush) == (last ? Z_STREAM_END : Z_OK) &&
       z.avail_in == 0 && z.avail_out > 0;
  out->resize(start + z.total_out);
  deflateEnd(&z);
  *adler = adler32_z(1, data, size);
  return ok;
}

}  // namespace

bool PngWriterTakes(const cv::Mat& image) {
  const int c = image.channels();
  return (image.depth() == CV_8U || image.depth() == CV_16U) &&
         (c == 1 || c == 3 || c == 4);
}

bool EncodePng(const cv::Mat& image, std::vector<unsigned char>* bytes,
               std::string* reason) {
  if (!PngWriterTakes(image)) {
    *reason = "not an image of 8 or 16 bits and 1, 3 or 4 channels";
    return false;
  }
  const size_t row_bytes = 1 + image.cols * image.elemSize();
  std::vector<unsigned char> filtered(row_bytes * image.rows);
  const int tasks = (image.rows + kRowsPerTask - 1) / kRowsPerTask;
  std::vector<char> filtered_ok(tasks, 0);
  cv::parallel_for_(cv::Range(0, tasks), [&](const cv::Range& range) {
    const int first = range.start * kRowsPerTask;
    const int last = std::min(image.rows, range.end * kRowsPerTask);
    try {  // a task's rows of working storage
      if (image.depth() == CV_8U)
        FilterRows<uint8_t>(image, first, last, row_bytes, filtered.data());
      else
        FilterRows<uint16_t>(image, first, last, row_bytes, filtered.data());
      std::fill(filtered_ok.begin() + range.start,
                filtered_ok.begin() + range.end, 1);
    } catch (const std::bad_alloc&) {
    }
  });
  if (!std::all_of(filtered_ok.begin(), filtered_ok.end(),
                   [](char c) { return c; })) {
    *reason = "not enough memory";
    return false;
  }

  // Each chunk of the stream becomes an IDAT chunk of the file, its CRC
  // taken by its task; the first holds the zlib header, the last the
  // Adler-32 of all, known only once every task is done.
  const size_t chunks = (filtered.size() + kPngChunkBytes - 1) / kPngChunkBytes;
  std::vector<std::vector<unsigned char>> packed(chunks);
  std::vector<uLong> adlers(chunks);
  std::vector<char> deflated(chunks, 0);
  cv::parallel_for_(
      cv::Range(0, static_cast<int>(chunks)), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
          const size_t at = size_t(i) * kPngChunkBytes;
          const size_t size = std::min(kPngChunkBytes, filtered.size() - at);
          const bool last = size_t(i) + 1 == chunks;
          try {
            std::vector<unsigned char> data;
            if (i == 0) data.assign(kZlibHeader, kZlibHeader + 2);
            deflated[i] = DeflateChunk(filtered.data() + at, size,
                                       std::min(at, kWindowBytes), last, &data,
                                       &adlers[i]);
            if (last)
              packed[i].swap(data);
            else
              AppendChunk("IDAT", data.data(), data.size(), &packed[i]);
          } catch (const std::bad_alloc&) {
            deflated[i] = 0;
          }
        }
      });
  if (!std::all_of(deflated.begin(), deflated.end(),
                   [](char c) { return c; })) {
    *reason = "not enough memory";
    return false;
  }
  uLong adler = adlers[0];
  for (size_t i = 1; i < chunks; ++i)
    adler = adler32_combine(
        adler, adlers[i],
        static_cast<z_off_t>(
            std::min(kPngChunkBytes, filtered.size() - i * kPngChunkBytes)));
  std::vector<unsigned char>().swap(filtered);  // room for the file
  std::vector<unsigned char> last_chunk;
  packed.back().resize(packed.back().size() + 4);
  PutBigEndian(static_cast<uint32_t>(adler), &*(packed.back().end() - 4));
  AppendChunk("IDAT", packed.back().data(), packed.back().size(), &last_chunk);
  packed.back().swap(last_chunk);

  size_t total = sizeof kSignature + 25 + 12;
  for (const auto& p : packed) total += p.size();
  bytes->clear();
  bytes->reserve(total);
  bytes->insert(bytes->end(), kSignature, kSignature + sizeof kSignature);
  unsigned char header[13];
  PutBigEndian(static_cast<uint32_t>(image.cols), header);
  PutBigEndian(static_cast<uint32_t>(image.rows), header + 4);
  header[8] = image.depth() == CV_8U ? 8 : 16;
  header[9] = image.channels() == 1 ? 0 : image.channels() == 3 ? 2 : 6;
  header[10] = header[11] = header[12] = 0;  // deflate, filters, no interlace
  AppendChunk("IHDR", header, sizeof header, bytes);
  for (auto& p : packed) {
    bytes->insert(bytes->end(), p.begin(), p.end());
    std::vector<unsigned char>().swap(p);
  }
  AppendChunk("IEND", nullptr, 0, bytes);
  return true;
}

}  // namespace edof_cli
