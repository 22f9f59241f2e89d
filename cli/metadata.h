// SPDX-License-Identifier: Apache-2.0
// Image metadata through exiv2: the orientation a frame is meant to be seen
// in, and the EXIF, XMP and ICC profile that an output takes from the
// reference frame.
#ifndef EDOF_CLI_METADATA_H_
#define EDOF_CLI_METADATA_H_

#include <memory>
#include <string>
#include <vector>

namespace edof_cli {

class Metadata {
 public:
  // Metadata that exiv2 cannot parse, or of a format it does not know,
  // reads as none: the image itself may still be fine.
  static Metadata FromFile(const std::string& path);

  // The EXIF orientation, 1 (as stored) to 8; 1 if there is none.
  int orientation() const;

  bool empty() const;

  // This metadata with `icc` as its ICC profile.
  Metadata WithIccProfile(const std::vector<unsigned char>& icc) const;

  // Puts this metadata into `encoded`, an image file in memory of the format
  // that `extension` names, `width` x `height` pixels: EXIF with the
  // orientation reset to 1 (the pixels were turned on reading) and without
  // the tags that describe the old pixels' storage, XMP, and the ICC
  // profile. Returns false with `reason` if the format cannot take it;
  // `encoded` is then unchanged.
  bool WriteInto(const std::string& extension, int width, int height,
                 std::vector<unsigned char>* encoded,
                 std::string* reason) const;

  struct Contents;

 private:
  std::shared_ptr<const Contents> contents_;
};

// Exiv2 setup: silent, and ready for use from several threads. Call once
// before any other thread starts.
void InitializeMetadata();

}  // namespace edof_cli

#endif  // EDOF_CLI_METADATA_H_
