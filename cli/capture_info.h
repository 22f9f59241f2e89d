// SPDX-License-Identifier: Apache-2.0
// When a frame was taken and where its lens was focused, from its EXIF:
// what tells one stack from the next in a folder of many.
#ifndef EDOF_CLI_CAPTURE_INFO_H_
#define EDOF_CLI_CAPTURE_INFO_H_

#include <string>

namespace edof_cli {

struct CaptureInfo {
  bool has_time = false;
  double time = 0;  // seconds, from DateTimeOriginal and SubSecTimeOriginal
  bool has_focus = false;
  double focus = 0;  // the focus distance as the camera records it (its
                     // units, which may be a code that grows with it)
};

// Reads `path`'s EXIF through exiv2; for a RAW file that exiv2 does not
// read, the capture time through LibRaw (whole seconds). A file without
// either reads as no information.
CaptureInfo ReadCaptureInfo(const std::string& path);

}  // namespace edof_cli

#endif  // EDOF_CLI_CAPTURE_INFO_H_
