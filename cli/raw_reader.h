// SPDX-License-Identifier: Apache-2.0
// Camera RAW frames (CR2, CR3, NEF, ARW, DNG and every other format that
// LibRaw reads), decoded to 16-bit linear light: white balanced, demosaiced,
// converted to sRGB primaries, cropped to the sensor's active area and
// turned upright as the camera recorded.
#ifndef EDOF_CLI_RAW_READER_H_
#define EDOF_CLI_RAW_READER_H_

#include <string>

#include "decoding.h"

namespace edof_cli {

enum class RawWhiteBalance {
  kCamera,    // as shot (daylight where the camera recorded none)
  kDaylight,  // the camera's daylight balance
  kAuto,      // grey world over the frame, by LibRaw
};

// Whether `path` names a camera RAW file, by its extension.
bool IsRawFile(const std::string& path);

// The white balance of the RAW frames decoded from now on (kCamera until
// set). Thread-safe.
void SetRawWhiteBalance(RawWhiteBalance balance);

// Decodes the RAW file at `path` into 16-bit BGR (grey for a monochrome
// sensor), linear in light, 65535 at the sensor's white level. `damage`
// says what LibRaw found wrong with the data ("the raw data ends early"),
// with the pixels if it decoded on; `refused` why nothing was decoded
// otherwise ("not enough memory", "cannot read image (not a camera RAW
// file)").
Decoding DecodeRaw(const std::string& path);

}  // namespace edof_cli

#endif  // EDOF_CLI_RAW_READER_H_
