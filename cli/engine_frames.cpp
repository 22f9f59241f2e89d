// SPDX-License-Identifier: Apache-2.0
#include "engine_frames.h"

#include <cctype>
#include <cstdio>

namespace edof_cli {

// Describes OpenCV images to the engine and puts file names into the engine's messages. The frame
// from FrameOf only points at the image's pixels, so the image must outlive it.
EdofFrame FrameOf(const cv::Mat& image) {
  EdofFrame f;
  f.data = image.data;
  f.stride = static_cast<ptrdiff_t>(image.step[0]);
  f.width = image.cols;
  f.height = image.rows;
  f.channels = image.channels();
  f.bits = image.depth() == CV_16U ? 16 : 8;
  f.layout = EDOF_LAYOUT_BGR;  // as OpenCV decodes
  return f;
}

std::string NameFrames(const std::string& text,
                       const std::vector<FrameFile>& frames,
                       const std::string& otherwise) {
  std::string out;
  bool named = false;
  for (size_t at = 0; at < text.size();) {
    int index = -1, used = 0;
    // Keeps a longer word that ends in "frame", as in "subframe 2", from being replaced.
    const bool word_start =
        at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
    if (word_start &&
        std::sscanf(text.c_str() + at, "frame %d%n", &index, &used) == 1 &&
        index >= 0 && index < static_cast<int>(frames.size())) {
      out += frames[index].name();
      // Only a name at the very start makes the message speak of that file. "out of memory in
      // frame 1" still gets `otherwise` in front.
      named = named || at == 0;
      at += static_cast<size_t>(used);
    } else {
      out += text[at++];
    }
  }
  if (named) return out;
  return otherwise + ": " + (out.empty() ? "the stack failed" : out);
}

}  // namespace edof_cli
