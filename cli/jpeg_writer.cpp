// SPDX-License-Identifier: Apache-2.0
#include "jpeg_writer.h"

// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <new>
#include <opencv2/core/utility.hpp>

namespace edof_cli {

namespace {

constexpr int kMaxSide = 65535;
// The restart interval is a 16-bit count of MCUs.
constexpr int kMaxRestartInterval = 65535;
// libjpeg's default sampling: colour's luma at twice the chroma's rate both
// ways, so that an MCU covers 16 x 16 pixels; grey's MCU is one 8 x 8 block.
constexpr int kColourMcuSide = 16;
constexpr int kGreyMcuSide = 8;
constexpr unsigned char kFirstRestart = 0xD0, kEndOfImage = 0xD9;

struct ErrorManager {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void JumpOut(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void SayNothing(j_common_ptr) {}

// libjpeg's output into a vector, doubled whenever it is full.
struct VectorDestination {
  jpeg_destination_mgr manager;
  std::vector<unsigned char>* out;
};

VectorDestination& Destination(j_compress_ptr c) {
  return *reinterpret_cast<VectorDestination*>(c->dest);
}

void Grow(j_compress_ptr c, size_t used, size_t size) {
  VectorDestination& d = Destination(c);
  bool grown = true;
  try {
    d.out->resize(size);
  } catch (...) {
    grown = false;
  }
  if (!grown) {  // out of the handler: libjpeg's exit jumps
    c->err->msg_code = JERR_OUT_OF_MEMORY;
    c->err->error_exit(reinterpret_cast<j_common_ptr>(c));
  }
  d.manager.next_output_byte = d.out->data() + used;
  d.manager.free_in_buffer = size - used;
}

void StartOutput(j_compress_ptr c) { Grow(c, 0, 64 * 1024); }

boolean GrowOutput(j_compress_ptr c) {
  const size_t used = Destination(c).out->size();
  Grow(c, used, 2 * used);
  return TRUE;
}

void EndOutput(j_compress_ptr c) {
  VectorDestination& d = Destination(c);
  d.out->resize(d.out->size() - d.manager.free_in_buffer);
}

// Rows [first, first + rows) of `image` as a JPEG of their own, with a
// restart every `interval` MCUs (0: none).
bool EncodeBand(const cv::Mat& image, int first, int rows, int quality,
                unsigned interval, std::vector<unsigned char>* out) {
  std::vector<JSAMPROW> pointers(rows);
  for (int y = 0; y < rows; ++y)
    pointers[y] = const_cast<JSAMPROW>(image.ptr(first + y));
  jpeg_compress_struct c;
  ErrorManager error;
  c.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JumpOut;
  error.manager.output_message = SayNothing;
  VectorDestination destination{{}, out};
  destination.manager.init_destination = StartOutput;
  destination.manager.empty_output_buffer = GrowOutput;
  destination.manager.term_destination = EndOutput;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  c.dest = &destination.manager;
  const int channels = image.channels();
  c.image_width = static_cast<JDIMENSION>(image.cols);
  c.image_height = static_cast<JDIMENSION>(rows);
  c.input_components = channels;
  c.in_color_space = channels == 3   ? JCS_EXT_BGR
                     : channels == 4 ? JCS_EXT_BGRX
                                     : JCS_GRAYSCALE;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);  // tables of baseline JPEG
  c.restart_interval = interval;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height)
    jpeg_write_scanlines(&c, pointers.data() + c.next_scanline,
                         c.image_height - c.next_scanline);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

// Where the entropy-coded data of `jpeg` starts, after its scan's header,
// and where its frame header's height is; 0 if it has no scan.
size_t ScanStart(const std::vector<unsigned char>& jpeg, size_t* height_at) {
  for (size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF;) {
    const unsigned char marker = jpeg[at + 1];
    const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
    if (marker >= 0xC0 && marker <= 0xC2) *height_at = at + 5;  // SOF0-2
    if (marker == 0xDA) return at + 2 + length;                 // SOS
    at += 2 + length;
  }
  return 0;
}

}  // namespace

bool JpegWriterTakes(const cv::Mat& image) {
  const int c = image.channels();
  return image.depth() == CV_8U && (c == 1 || c == 3 || c == 4) &&
         image.cols <= kMaxSide && image.rows <= kMaxSide;
}

bool EncodeJpeg(const cv::Mat& image, int quality,
                std::vector<unsigned char>* bytes, std::string* reason) {
  if (!JpegWriterTakes(image)) {
    *reason = "not an image of 8 bits and 1, 3 or 4 channels";
    return false;
  }
  const int mcu = image.channels() == 1 ? kGreyMcuSide : kColourMcuSide;
  const int mcus_per_row = (image.cols + mcu - 1) / mcu;
  const int band_mcu_rows = std::clamp<int>(
      static_cast<int>(kJpegBandPixels / (size_t(image.cols) * mcu)), 1,
      kMaxRestartInterval / mcus_per_row);
  const int band_rows = band_mcu_rows * mcu;
  const int bands = (image.rows + band_rows - 1) / band_rows;
  const unsigned interval =
      bands > 1 ? static_cast<unsigned>(band_mcu_rows * mcus_per_row) : 0;
  std::vector<std::vector<unsigned char>> encoded(bands);
  std::vector<char> done(bands, 0);
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    for (int b = range.start; b < range.end; ++b) {
      const int first = b * band_rows;
      try {  // the band's row pointers
        done[b] =
            EncodeBand(image, first, std::min(band_rows, image.rows - first),
                       quality, interval, &encoded[b]);
      } catch (const std::bad_alloc&) {
      }
    }
  });
  if (!std::all_of(done.begin(), done.end(), [](char d) { return d; })) {
    *reason = "not enough memory";
    return false;
  }
  if (bands == 1) {
    bytes->swap(encoded[0]);
    return true;
  }

  // The first band's header, its height made the image's, then each band's
  // entropy-coded data (from its scan's header to its end-of-image marker),
  // restart markers numbered 0 to 7 over and over between them.
  std::vector<size_t> starts(bands);
  size_t height_at = 0, total = 0;
  for (int b = 0; b < bands; ++b) {
    size_t ignored = 0;
    starts[b] = ScanStart(encoded[b], b == 0 ? &height_at : &ignored);
    if (starts[b] == 0 || encoded[b].size() < starts[b] + 2 || height_at == 0) {
      *reason = "libjpeg wrote no scan";
      return false;
    }
    total += encoded[b].size() - starts[b];
  }
  bytes->clear();
  bytes->reserve(starts[0] + total);
  bytes->insert(bytes->end(), encoded[0].begin(),
                encoded[0].begin() + starts[0]);
  (*bytes)[height_at] = static_cast<unsigned char>(image.rows >> 8);
  (*bytes)[height_at + 1] = static_cast<unsigned char>(image.rows);
  for (int b = 0; b < bands; ++b) {
    bytes->insert(bytes->end(), encoded[b].begin() + starts[b],
                  encoded[b].end() - 2);
    bytes->push_back(0xFF);
    bytes->push_back(b + 1 == bands ? kEndOfImage : kFirstRestart + b % 8);
    std::vector<unsigned char>().swap(encoded[b]);
  }
  return true;
}

}  // namespace edof_cli
