// SPDX-License-Identifier: Apache-2.0
// edof map: one image's focus map.
#include <algorithm>

#include "commands.h"
#include "focus_map.h"
#include "image_reader.h"
#include "image_writer.h"
#include "messages.h"
#include "outputs.h"

namespace edof_cli {

namespace {

// |map| scaled so that its 99.5th percentile is white: a few extreme values
// do not wash the rest out.
cv::Mat MapPicture(const cv::Mat& map) {
  // The sign is dropped first, so strong values of either sign come out bright.
  cv::Mat magnitude = cv::abs(map);
  // The values are copied because the selection below reorders them, while the picture still needs
  // them in their places.
  std::vector<float> values(magnitude.begin<float>(), magnitude.end<float>());
  // With 1000 values k is 995, the place in sorted order of the value that becomes white.
  const size_t k = values.size() * 995 / 1000;
  std::nth_element(values.begin(), values.begin() + k, values.end());
  const float top = values[std::min(k, values.size() - 1)];
  cv::Mat picture;
  // Values above top saturate at 255. A map of zeros gets the factor 0 and comes out black, with
  // no division by zero.
  magnitude.convertTo(picture, CV_8U, top > 0 ? 255.0 / top : 0.0);
  return picture;
}

}  // namespace

int RunMap(const Options& o, ExtendDeepOfFieldFunction extend) {
  const FrameFile input{o.inputs[0], -1, 1};
  std::vector<std::unique_ptr<OutputFile>> files;
  // The output is opened before the frame is read, so an unusable path ends the command before any
  // decoding.
  if (const int status = OpenOutputs({{"-o", o.output}}, o.inputs, &files);
      status >= 0)
    return status;
  cv::Mat image, out;
  std::string error, warning;
  if (!ReadFrame(input, o.allow_damaged, &image, &error, &warning))
    return Say(error), 1;
  if (!warning.empty()) Say("warning: " + warning);
  try {
    cv::Mat map;
    if (!ComputeFocusMap(extend, FocusInput(image), &map))
      return Say(input.name() + ": not enough memory"), 1;
    image.release();
    out = Extension(o.output) == ".png" ? MapPicture(map) : map;
  } catch (...) {
    Say(input.name() + ": " + CurrentExceptionReason());
    return 1;
  }
  std::vector<unsigned char> bytes;
  std::vector<std::string> notes;
  // The whole file is encoded in memory first, and Commit runs only if that worked.
  if (!EncodeImage(o.output, out, o.encoding, nullptr, &bytes, &notes,
                   &error) ||
      !files[0]->Commit(bytes, &error))
    return Say(error), 1;
  return 0;
}

}  // namespace edof_cli
