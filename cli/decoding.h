// SPDX-License-Identifier: Apache-2.0
// What the program's own decoders (PNG, JPEG) give back: the pixels, what
// the decoder said about damaged data, and a refusal made from the header
// before any pixel memory is taken.
#ifndef EDOF_CLI_DECODING_H_
#define EDOF_CLI_DECODING_H_

#include <functional>
#include <opencv2/core.hpp>
#include <string>

namespace edof_cli {

// Called with the size and OpenCV type that a header announces, before the
// pixels are allocated: "" to go on, else why the image is refused ("image
// too large: ...").
using HeaderCheck = std::function<std::string(cv::Size size, int type)>;

struct Decoding {
  cv::Mat image;        // empty if nothing could be decoded
  std::string damage;   // the decoder's first word on damaged data, or ""
  std::string refused;  // why the image was not decoded at all, or ""
};

// The buffer to decode an image of `size` and `type` into: `spare` (an
// earlier frame's, its samples as they were) if it is a whole buffer of
// that size and type that nothing else holds, else a new one. Reusing a
// frame's buffer spares the system mapping and faulting in fresh pages for
// every frame.
cv::Mat PixelBuffer(cv::Mat spare, cv::Size size, int type);

// The first letter of a library's message in lower case, so that it reads
// on inside the program's own sentence.
std::string InSentence(const char* text);

}  // namespace edof_cli

#endif  // EDOF_CLI_DECODING_H_
