// SPDX-License-Identifier: Apache-2.0
#include "png_decoder.h"

#include <png.h>

#include <cctype>
#include <csetjmp>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace edof_cli {

namespace {

// libpng's callbacks end in C code: they keep their text in fixed buffers
// and throw nothing. The error callback jumps back to the phase that runs.
struct Reading {
  std::jmp_buf jump;
  char error[256] = "";   // the error that stopped libpng
  char damage[256] = "";  // the first warning about the data
};

void Keep(char (&into)[256], const char* text) {
  std::snprintf(into, sizeof into, "%s", text != nullptr ? text : "");
}

[[noreturn]] void OnError(png_structp png, png_const_charp text) {
  Reading* reading = static_cast<Reading*>(png_get_error_ptr(png));
  Keep(reading->error, text);
  std::longjmp(reading->jump, 1);
}

// Whether a warning is about the file's data: any CRC that does not match,
// and everything but libpng's remarks on an ancillary chunk's contents
// ("iCCP: known incorrect sRGB profile"), which leave the pixels alone.
// Ancillary chunks are those whose name starts in lower case.
bool AboutData(const char* text) {
  if (std::strstr(text, "CRC") != nullptr) return true;
  const bool ancillary_remark =
      std::strlen(text) > 5 &&
      std::islower(static_cast<unsigned char>(text[0]));
  return !(ancillary_remark && text[4] == ':');
}

void OnWarning(png_structp png, png_const_charp text) {
  Reading* reading = static_cast<Reading*>(png_get_error_ptr(png));
  if (reading->damage[0] == '\0' && text != nullptr && AboutData(text))
    Keep(reading->damage, text);
}

struct Header {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  bool transparency = false;  // a tRNS chunk
};

// Reads up to the image data. Only trivially destructible objects live here,
// which libpng's jump may pass over.
bool ReadHeader(png_structp png, png_infop info, FILE* file, Reading* reading,
                Header* header) {
  if (setjmp(reading->jump) != 0) return false;
  png_init_io(png, file);
  // The size is the program's to judge (HeaderCheck), not libpng's default
  // limit of a million pixels a side.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  // A bad CRC in the image data is said and read on (as libpng does for
  // ancillary chunks), so that --allow-damaged can use what is there.
  png_set_crc_action(png, PNG_CRC_WARN_USE, PNG_CRC_DEFAULT);
  png_read_info(png, info);
  png_get_IHDR(png, info, &header->width, &header->height, &header->bit_depth,
               &header->color_type, nullptr, nullptr, nullptr);
  png_bytep alpha = nullptr;
  int count = 0;
  png_color_16p colour = nullptr;
  header->transparency =
      png_get_tRNS(png, info, &alpha, &count, &colour) != 0 && count > 0;
  return true;
}

// The type OpenCV gives the image unchanged: BGRA for alpha and for colour
// with transparency, 16 bits kept.
int TypeOf(const Header& h) {
  int channels = 1;
  if (h.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ||
      h.color_type == PNG_COLOR_TYPE_RGB_ALPHA)
    channels = 4;
  else if (h.color_type == PNG_COLOR_TYPE_RGB ||
           h.color_type == PNG_COLOR_TYPE_PALETTE)
    channels = h.transparency ? 4 : 3;
  return CV_MAKETYPE(h.bit_depth == 16 ? CV_16U : CV_8U, channels);
}

bool ReadPixels(png_structp png, png_infop info, const Header& h,
                cv::Mat* image, png_bytepp rows, Reading* reading) {
  if (setjmp(reading->jump) != 0) return false;
  const int channels = image->channels();
  if (h.bit_depth == 16) {
    const png_uint_16 one = 1;
    if (*reinterpret_cast<const unsigned char*>(&one) == 1) png_set_swap(png);
  }
  if (channels < 4)
    png_set_strip_alpha(png);
  else
    png_set_tRNS_to_alpha(png);
  if (h.color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  const bool colour = (h.color_type & PNG_COLOR_MASK_COLOR) != 0;
  if (!colour && h.bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (colour && channels > 1)
    png_set_bgr(png);
  else if (channels > 1)
    png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != image->cols * image->elemSize())
    png_error(png, "unsupported layout");
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

// What libpng said of the damage, the first word first; its word for a file
// that ends early in plain words.
std::string Said(const Reading& reading) {
  const char* text = reading.damage[0] != '\0' ? reading.damage : reading.error;
  if (std::strcmp(text, "Read Error") == 0) return "the file ends early";
  return InSentence(text);
}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

}  // namespace

Decoding DecodePng(FILE* file, const HeaderCheck& check, cv::Mat spare) {
  Decoding out;
  Reading reading;
  PngReader reader;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reading, OnError,
                                      OnWarning);
  if (reader.png == nullptr) throw std::bad_alloc();
  reader.info = png_create_info_struct(reader.png);
  if (reader.info == nullptr) throw std::bad_alloc();
  Header header;
  if (!ReadHeader(reader.png, reader.info, file, &reading, &header)) {
    out.damage = Said(reading);
    return out;
  }
  const cv::Size size(
      static_cast<int>(std::min<png_uint_32>(header.width, INT32_MAX)),
      static_cast<int>(std::min<png_uint_32>(header.height, INT32_MAX)));
  out.refused = check ? check(size, TypeOf(header)) : "";
  if (!out.refused.empty()) return out;
  // Zeros where damaged data stops the decoding.
  out.image = PixelBuffer(std::move(spare), size, TypeOf(header));
  out.image.setTo(0);
  std::vector<png_bytep> rows(static_cast<size_t>(size.height));
  for (int y = 0; y < size.height; ++y) rows[y] = out.image.ptr(y);
  if (!ReadPixels(reader.png, reader.info, header, &out.image, rows.data(),
                  &reading) ||
      reading.damage[0] != '\0')
    out.damage = Said(reading);
  return out;
}

}  // namespace edof_cli
