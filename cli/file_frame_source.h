// SPDX-License-Identifier: Apache-2.0
// The engine's way to a frame again (its frame source): a frame kept
// decoded since its first reading, or one decoded anew from its file.
#ifndef EDOF_CLI_FILE_FRAME_SOURCE_H_
#define EDOF_CLI_FILE_FRAME_SOURCE_H_

#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "decode_plan.h"
#include "edof_stack.h"
#include "file_stamp.h"
#include "frame_prefetcher.h"
#include "image_reader.h"

namespace edof_cli {

// Every file must be as `stamps` found it when the work began, a kept frame's
// too (the engine checks the pixels it is given again). The engine asks for
// frames in index order, so the frames after the one asked for are decoded
// ahead, `plan.passing` alive at once on `plan.decoders` threads: the frames
// of `wanted` (all if empty), those the engine may ask for. A frame asked
// for beyond those, or before the last (the engine's next pass), starts
// decoding again from it, or from the first frame not kept.
class FileFrameSource {
 public:
  // `kept`: frames 0 .. kept.size()-1 as they were first decoded.
  FileFrameSource(const std::vector<FrameFile>& frames, bool allow_damaged,
                  const std::vector<FileStamp>& stamps,
                  std::vector<cv::Mat> kept, const DecodePlan& plan,
                  std::vector<bool> wanted = {});
  FileFrameSource(const FileFrameSource&) = delete;
  FileFrameSource& operator=(const FileFrameSource&) = delete;

  // The first frame that could not be given again, said of its file.
  const std::string& error() const { return error_; }
  // Lets go of the kept frames and stops decoding, once the engine is done.
  void Close();

  static int EDOF_CALL Give(void* user, int index, EdofFrame* frame,
                            char* message, size_t size);
  static void EDOF_CALL Release(void* user, int index, const EdofFrame*);

 private:
  bool Read(int index, cv::Mat* image, std::string* why);
  // Decodes `index` and the frames wanted after it, ahead of their use.
  void DecodeFrom(int index);
  bool Kept(int index) const { return index < static_cast<int>(kept_.size()); }

  const std::vector<FrameFile>& frames_;
  const bool allow_damaged_;  // as when the frames were added
  const std::vector<FileStamp>& stamps_;
  std::vector<cv::Mat> kept_;
  const DecodePlan plan_;
  const std::vector<bool> wanted_;
  std::map<int, cv::Mat> lent_;
  std::string error_;
  std::vector<int> ahead_order_;        // the frames `ahead_` decodes, in order
  std::vector<FrameFile> ahead_files_;  // their files
  std::unique_ptr<FramePrefetcher> ahead_;
  size_t next_ = 0;  // the place in ahead_order_ of the next frame it gives
};

}  // namespace edof_cli

#endif  // EDOF_CLI_FILE_FRAME_SOURCE_H_
