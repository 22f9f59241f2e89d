// SPDX-License-Identifier: Apache-2.0
#include "jpeg_decoder.h"

// clang-format off: jpeglib.h needs <cstdio> first.
#include <jerror.h>
#include <jpeglib.h>

#include <cstdio>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <utility>
#include <vector>

namespace edof_cli {

namespace {

// libjpeg's callbacks end in C code: they keep their text in fixed buffers
// and throw nothing. The error callback jumps back to the phase that runs.
struct Errors {
  jpeg_error_mgr manager;  // first: libjpeg's pointer is to it
  std::jmp_buf jump;
  int code = 0;                       // the error's message code
  char error[JMSG_LENGTH_MAX] = "";   // the error that stopped libjpeg
  char damage[JMSG_LENGTH_MAX] = "";  // the first warning about the data
};

[[noreturn]] void OnError(j_common_ptr info) {
  Errors* errors = reinterpret_cast<Errors*>(info->err);
  errors->code = info->err->msg_code;
  info->err->format_message(info, errors->error);
  std::longjmp(errors->jump, 1);
}

// Warnings (level -1) about the data; not those about markers that leave
// the pixels alone (an unknown JFIF revision or Adobe transform code, a bad
// ICC marker), nor trace messages (levels 0 and up).
void OnMessage(j_common_ptr info, int level) {
  if (level >= 0) return;
  Errors* errors = reinterpret_cast<Errors*>(info->err);
  ++info->err->num_warnings;
  const int code = info->err->msg_code;
  if (code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM ||
      code == JWRN_BOGUS_ICC || errors->damage[0] != '\0')
    return;
  info->err->format_message(info, errors->damage);
}

struct JpegReader {
  jpeg_decompress_struct info;
  Errors errors;
  bool created = false;
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// Reads up to the image data. Only trivially destructible objects live here,
// which libjpeg's jump may pass over.
bool ReadHeader(JpegReader* reader, FILE* file) {
  jpeg_decompress_struct& info = reader->info;
  info.err = jpeg_std_error(&reader->errors.manager);
  reader->errors.manager.error_exit = OnError;
  reader->errors.manager.emit_message = OnMessage;
  if (setjmp(reader->errors.jump) != 0) return false;
  jpeg_create_decompress(&info);
  reader->created = true;
  jpeg_stdio_src(&info, file);
  jpeg_read_header(&info, TRUE);
  // As OpenCV: grey stays grey, three components come out BGR, four (CMYK,
  // YCCK) as CMYK for the conversion below.
  info.out_color_space = info.num_components == 1   ? JCS_GRAYSCALE
                         : info.num_components == 4 ? JCS_CMYK
                                                    : JCS_EXT_BGR;
  return true;
}

bool ReadPixels(JpegReader* reader, cv::Mat* decoded, JSAMPROW* rows) {
  jpeg_decompress_struct& info = reader->info;
  if (setjmp(reader->errors.jump) != 0) return false;
  jpeg_start_decompress(&info);
  if (static_cast<int>(info.output_width) != decoded->cols ||
      static_cast<int>(info.output_height) != decoded->rows ||
      info.output_components != decoded->channels())
    ERREXIT(&info, JERR_CONVERSION_NOTIMPL);
  while (info.output_scanline < info.output_height)
    jpeg_read_scanlines(&info, rows + info.output_scanline,
                        info.output_height - info.output_scanline);
  jpeg_finish_decompress(&info);
  return true;
}

// OpenCV's conversion of libjpeg's CMYK (inverted, as Adobe writes it).
cv::Mat BgrOfCmyk(const cv::Mat& cmyk) {
  cv::Mat bgr(cmyk.size(), CV_8UC3);
  for (int y = 0; y < cmyk.rows; ++y) {
    const uchar* in = cmyk.ptr(y);
    uchar* out = bgr.ptr(y);
    for (int x = 0; x < cmyk.cols; ++x, in += 4, out += 3) {
      const int k = in[3];
      out[2] = static_cast<uchar>(k - ((255 - in[0]) * k >> 8));
      out[1] = static_cast<uchar>(k - ((255 - in[1]) * k >> 8));
      out[0] = static_cast<uchar>(k - ((255 - in[2]) * k >> 8));
    }
  }
  return bgr;
}

}  // namespace

Decoding DecodeJpeg(FILE* file, const HeaderCheck& check, cv::Mat spare) {
  Decoding out;
  JpegReader reader;
  if (!ReadHeader(&reader, file)) {
    if (reader.errors.code == JERR_BAD_PRECISION)
      out.refused = "unsupported image (JPEG of more than 8 bits a sample)";
    else
      out.damage = InSentence(reader.errors.error);
    return out;
  }
  const jpeg_decompress_struct& info = reader.info;
  const int channels = info.num_components == 1 ? 1 : 3;
  const cv::Size size(static_cast<int>(info.image_width),
                      static_cast<int>(info.image_height));
  out.refused = check ? check(size, CV_8UC(channels)) : "";
  if (!out.refused.empty()) return out;
  const bool cmyk = info.out_color_space == JCS_CMYK;
  cv::Mat decoded =
      PixelBuffer(std::move(spare), size, cmyk ? CV_8UC4 : CV_8UC(channels));
  std::vector<JSAMPROW> rows(static_cast<size_t>(size.height));
  for (int y = 0; y < size.height; ++y) rows[y] = decoded.ptr(y);
  const bool read = ReadPixels(&reader, &decoded, rows.data());
  // Rows that libjpeg never reached (it stopped at an error).
  if (!read)
    decoded
        .rowRange(std::min<int>(info.output_scanline, size.height), size.height)
        .setTo(0);
  if (reader.errors.damage[0] != '\0')
    out.damage = InSentence(reader.errors.damage);
  else if (!read)
    out.damage = InSentence(reader.errors.error);
  out.image = cmyk ? BgrOfCmyk(decoded) : decoded;
  return out;
}

}  // namespace edof_cli
