// SPDX-License-Identifier: Apache-2.0
#include "decoding.h"

#include <cctype>

namespace edof_cli {

// Lets a finished frame's pixel buffer serve the next decode, and fits a library's messages into
// the program's sentences.
cv::Mat PixelBuffer(cv::Mat spare, cv::Size size, int type) {
  // A count of 1 means the caller has to move its Mat in; a copy kept elsewhere forces a new
  // buffer.
  const bool whole = spare.u != nullptr && spare.u->refcount == 1 &&
                     spare.dims == 2 && spare.data == spare.datastart &&
                     spare.isContinuous() && spare.size() == size &&
                     spare.type() == type &&
                     spare.u->size == spare.total() * spare.elemSize();
  return whole ? spare : cv::Mat(size, type);
}

std::string InSentence(const char* text) {
  std::string out = text != nullptr ? text : "";
  // An all-capital first word (a chunk name, "JPEG") stays as it is.
  if (out.size() > 1 && std::isupper(static_cast<unsigned char>(out[0])) &&
      std::islower(static_cast<unsigned char>(out[1])))
    out[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  // "Not a JPEG file.\n" comes out as "not a JPEG file".
  while (!out.empty() && (out.back() == '\n' || out.back() == '.'))
    out.pop_back();
  return out;
}

}  // namespace edof_cli
