// SPDX-License-Identifier: Apache-2.0
// Encoding results into the format that an output's extension names, with
// the reference frame's metadata.
#ifndef EDOF_CLI_IMAGE_WRITER_H_
#define EDOF_CLI_IMAGE_WRITER_H_

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "metadata.h"

namespace edof_cli {

// libtiff's numbers for the TIFF compressions offered.
enum TiffCompression { kTiffNone = 1, kTiffLzw = 5, kTiffDeflate = 8 };

struct EncodeSettings {
  int quality = 95;  // JPEG and WebP, 1 to 100
  TiffCompression tiff_compression = kTiffDeflate;
};

// The lower-cased extension of `path`, with its dot ("" if none).
std::string Extension(const std::string& path);

// Whether OpenCV can write the format that `path`'s extension names.
bool HaveWriter(const std::string& path);
bool TakesQuality(const std::string& path);      // JPEG, WebP
bool TakesCompression(const std::string& path);  // TIFF

// Encodes `image` (8- or 16-bit, 1, 3 or 4 channels, or the map's 32-bit
// float) into `bytes` in the format that `path`'s extension names, with
// `metadata` if it is not null. A 16-bit image for a format of 8 bits a
// sample is scaled by 255/65535 and rounded, as enfuse does; that, and
// metadata that the format cannot take, are told in `notes`. Returns false
// with `error` naming `path`.
bool EncodeImage(const std::string& path, const cv::Mat& image,
                 const EncodeSettings& settings, const Metadata* metadata,
                 std::vector<unsigned char>* bytes,
                 std::vector<std::string>* notes, std::string* error);

}  // namespace edof_cli

#endif  // EDOF_CLI_IMAGE_WRITER_H_
