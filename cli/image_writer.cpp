// SPDX-License-Identifier: Apache-2.0
#include "image_writer.h"

#include <algorithm>
#include <opencv2/imgcodecs.hpp>

#include "jpeg_writer.h"
#include "messages.h"
#include "png_writer.h"
#include "tiff_writer.h"

namespace edof_cli {

namespace {

// Turns a finished image into the bytes of an output file, with format and encoder chosen by the
// path's extension. Extension gives the lower-case form, dot included, that the lists here are
// compared with. EncodeImage first scales the pixels if the format needs it, then picks one of the
// program's own encoders or cv::imencode, and last has the metadata put into the encoded bytes.
// What still leaves a result is told in notes; what prevents one goes to error.
bool Is(const std::string& ext, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](const char* n) { return ext == n; });
}

bool Keeps16Bits(const std::string& ext) {
  return Is(ext, {".png", ".tif", ".tiff", ".pgm", ".ppm", ".pnm", ".jp2"});
}

std::string FormatName(const std::string& ext) {
  if (Is(ext, {".jpg", ".jpeg", ".jpe"})) return "JPEG";
  if (ext == ".webp") return "WebP";
  if (ext == ".bmp") return "BMP";
  return ext.empty() ? std::string("the format") : ext.substr(1);
}

// Only the cv::imencode path uses this list of key and value pairs; EncodeJpeg is handed the
// quality directly. An empty list leaves OpenCV its defaults.
std::vector<int> EncoderParameters(const std::string& ext,
                                   const EncodeSettings& s) {
  if (Is(ext, {".jpg", ".jpeg", ".jpe"}))
    return {cv::IMWRITE_JPEG_QUALITY, s.quality};
  if (ext == ".webp") return {cv::IMWRITE_WEBP_QUALITY, s.quality};
  if (Is(ext, {".tif", ".tiff"}))
    return {cv::IMWRITE_TIFF_COMPRESSION, s.tiff_compression};
  return {};
}

}  // namespace

std::string Extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "run.1/out" has no extension, while
  // "run.1/out.PNG" goes on to give ".png".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return "";
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool HaveWriter(const std::string& path) {
  try {
    // An exception from OpenCV counts as having no writer, so callers get a plain yes or no.
    return !Extension(path).empty() && cv::haveImageWriter(path);
  } catch (...) {
    return false;
  }
}

// These are the extensions for which EncoderParameters passes the quality on, so the two lists
// have to change together.
bool TakesQuality(const std::string& path) {
  return Is(Extension(path), {".jpg", ".jpeg", ".jpe", ".webp"});
}

bool TakesCompression(const std::string& path) {
  return Is(Extension(path), {".tif", ".tiff"});
}

bool EncodeImage(const std::string& path, const cv::Mat& image,
                 const EncodeSettings& settings, const Metadata* metadata,
                 std::vector<unsigned char>* bytes,
                 std::vector<std::string>* notes, std::string* error) {
  const std::string ext = Extension(path);
  try {
    cv::Mat pixels = image;
    if (image.depth() == CV_16U && !Keeps16Bits(ext)) {
      // Until here pixels shares the caller's data. The new sample type makes convertTo allocate a
      // buffer of its own, so image stays as it was. 65535 becomes 255 and 257 becomes 1.
      image.convertTo(pixels, CV_8U, 255.0 / 65535.0);
      notes->push_back(path + ": " + FormatName(ext) +
                       " holds 8 bits a sample; the 16-bit result is scaled "
                       "to 8 bits");
    }
    if (image.channels() == 4 && Is(ext, {".jpg", ".jpeg", ".jpe"}))
      notes->push_back(path +
                       ": JPEG has no alpha; the alpha channel is "
                       "left out");
    // Deflate TIFF, PNG and JPEG are encoded on every core.
    std::string reason;
    // parallel stays true when one of the program's own encoders was chosen. If that one fails,
    // its reason is reported and cv::imencode is not tried as a second chance.
    bool parallel = true, encoded = false;
    const bool tiff = Is(ext, {".tif", ".tiff"});
    if (tiff) {
      // OpenCV's TIFF encoder grows the buffer from a destructor, where a
      // failed allocation ends the program: room for the worst case (LZW
      // can expand data by half) is taken here, where it can be reported.
      const size_t raw = pixels.total() * pixels.elemSize();
      bytes->clear();
      // For 6000 x 4000 pixels of 3 bytes, raw is 72,000,000 and the room taken is 108,000,000
      // bytes plus 1 MiB.
      bytes->reserve(raw + raw / 2 + (1 << 20));
    }
    if (tiff && settings.tiff_compression == kTiffDeflate &&
        DeflateTiffTakes(pixels))
      encoded = EncodeDeflateTiff(pixels, bytes, &reason);
    else if (ext == ".png" && PngWriterTakes(pixels))
      encoded = EncodePng(pixels, bytes, &reason);
    else if (Is(ext, {".jpg", ".jpeg", ".jpe"}) && JpegWriterTakes(pixels))
      encoded = EncodeJpeg(pixels, settings.quality, bytes, &reason);
    else
      parallel = false;
    if (parallel && !encoded) {
      *error = path + ": cannot write (" + reason + ")";
      return false;
    }
    if (!parallel &&
        !cv::imencode(ext, pixels, *bytes, EncoderParameters(ext, settings))) {
      *error = path + ": cannot write (" + FormatName(ext) +
               " cannot hold this image)";
      return false;
    }
    // A failure here costs the metadata only: it becomes a note and the function still returns
    // true.
    if (metadata != nullptr &&
        !metadata->WriteInto(ext, image.cols, image.rows, bytes, &reason))
      notes->push_back(path +
                       ": the reference frame's metadata is not "
                       "copied (" +
                       reason + ")");
  } catch (const cv::Exception& e) {
    // The encoder refuses the image's depth (.exr, .hdr and .pfm take
    // floating point only).
    *error = e.code == cv::Error::StsNoMem
                 ? path + ": cannot write (not enough memory)"
                 : path + ": cannot write " + ext + " files (of " +
                       std::to_string(8 * image.elemSize1()) + "-bit images)";
    return false;
  } catch (...) {
    *error = path + ": cannot write (" + CurrentExceptionReason() + ")";
    return false;
  }
  return true;
}

}  // namespace edof_cli
