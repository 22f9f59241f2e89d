// SPDX-License-Identifier: Apache-2.0
// What the commands that drive the engine share: frames described to it as
// OpenCV decodes them, its messages in the files' names, and its way to a
// frame again, decoded anew from its file.
#ifndef EDOF_CLI_ENGINE_FRAMES_H_
#define EDOF_CLI_ENGINE_FRAMES_H_

#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "edof_stack.h"
#include "file_stamp.h"
#include "frame_prefetcher.h"
#include "image_reader.h"

namespace edof_cli {

// Frames alive at once, whatever the stack's length: the one the engine is
// taking in, and two being decoded after it.
constexpr int kFramesInMemory = 3;
constexpr int kDecoders = 2;

// An image as OpenCV decodes it (BGR order), as the engine takes frames.
EdofFrame FrameOf(const cv::Mat& image);

// An engine message with each "frame N" turned into that frame's name; a
// message that starts with no frame is said of `otherwise`.
std::string NameFrames(const std::string& text,
                       const std::vector<FrameFile>& frames,
                       const std::string& otherwise);

// The engine's way to a frame again: decoded anew from its file, which
// must be as it was when the work began (the engine checks the pixels). The
// engine asks for frames in index order, so the frames after the one asked for
// are decoded ahead, as when they were added; a frame asked for beyond those,
// or before the last (the engine's next pass), starts decoding again from it.
struct FileFrameSource {
  const std::vector<FrameFile>& frames;
  bool allow_damaged;  // as when the frames were added (warned of then)
  const std::vector<FileStamp>& stamps;  // the files when the work began
  std::map<int, cv::Mat> lent;
  std::string error;  // the first frame that could not be read again
  std::vector<FrameFile> ahead_files;  // the frames from `first` on
  std::unique_ptr<FramePrefetcher> ahead;
  int first = 0, next = 0;  // the next frame `ahead` gives

  bool Read(int index, cv::Mat* image, std::string* why);
  static int EDOF_CALL Give(void* user, int index, EdofFrame* frame,
                            char* message, size_t size);
  static void EDOF_CALL Release(void* user, int index, const EdofFrame*);
};

}  // namespace edof_cli

#endif  // EDOF_CLI_ENGINE_FRAMES_H_
