// SPDX-License-Identifier: Apache-2.0
#include "engine_frames.h"

#include <cctype>
#include <cstdio>

#include "messages.h"

namespace edof_cli {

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
    const bool word_start =
        at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
    if (word_start &&
        std::sscanf(text.c_str() + at, "frame %d%n", &index, &used) == 1 &&
        index >= 0 && index < static_cast<int>(frames.size())) {
      out += frames[index].name();
      named = named || at == 0;
      at += static_cast<size_t>(used);
    } else {
      out += text[at++];
    }
  }
  if (named) return out;
  return otherwise + ": " + (out.empty() ? "the stack failed" : out);
}

bool FileFrameSource::Read(int index, cv::Mat* image, std::string* why) {
  if (!ahead || index < next || index >= next + kFramesInMemory) {
    ahead.reset();
    ahead_files.assign(frames.begin() + index, frames.end());
    ahead = std::make_unique<FramePrefetcher>(ahead_files, kDecoders,
                                              kFramesInMemory, allow_damaged);
    first = next = index;
  }
  for (; next < index; ++next) {  // frames the engine does not need
    cv::Mat skipped;
    std::string ignored;
    ahead->Take(next - first, &skipped, &ignored);
    skipped.release();
    ahead->GiveBack();
  }
  ++next;
  return ahead->Take(index - first, image, why);
}

int EDOF_CALL FileFrameSource::Give(void* user, int index, EdofFrame* frame,
                                    char* message, size_t size) {
  FileFrameSource& self = *static_cast<FileFrameSource*>(user);
  std::string error;
  try {
    cv::Mat image;
    if (FileStamp::Of(self.frames[index].path) != self.stamps[index]) {
      error = self.frames[index].name() +
              ": changed while stacking (its size or modification time "
              "differ from the first reading)";
    } else if (self.Read(index, &image, &error)) {
      *frame = FrameOf(image);
      self.lent[index] = image;
      return 0;
    } else {
      self.ahead->GiveBack();
    }
  } catch (...) {
    error = self.frames[index].name() + ": " + CurrentExceptionReason();
  }
  if (self.error.empty()) self.error = error;
  std::snprintf(message, size, "%s", error.c_str());
  return 1;
}
void EDOF_CALL FileFrameSource::Release(void* user, int index,
                                        const EdofFrame*) {
  FileFrameSource& self = *static_cast<FileFrameSource*>(user);
  self.lent.erase(index);
  self.ahead->GiveBack();
}

}  // namespace edof_cli
