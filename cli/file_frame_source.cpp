// SPDX-License-Identifier: Apache-2.0
#include "file_frame_source.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "engine_frames.h"
#include "messages.h"

namespace edof_cli {

// Hands a stack's frames to the engine through the callbacks Give and Release. Give checks that
// the file is unchanged, and Read takes the picture from the kept ones or from a prefetcher
// decoding ahead. The picture then stays in lent_ until Release. ahead_order_ maps the
// prefetcher's positions to frame indexes, and next_ is the first position not yet taken.
FileFrameSource::FileFrameSource(const std::vector<FrameFile>& frames,
                                 bool allow_damaged,
                                 const std::vector<FileStamp>& stamps,
                                 std::vector<cv::Mat> kept,
                                 const DecodePlan& plan,
                                 std::vector<bool> wanted)
    : frames_(frames),
      allow_damaged_(allow_damaged),
      stamps_(stamps),
      kept_(std::move(kept)),
      plan_(plan),
      wanted_(std::move(wanted)) {}

void FileFrameSource::Close() {
  ahead_.reset();
  kept_.clear();
  lent_.clear();
}

// Starts decoding afresh at `index`, which is included even if not wanted, because the engine
// asked for it. With frames 0, 2 and 5 of 6 wanted, starting at 3 queues 3 and 5.
void FileFrameSource::DecodeFrom(int index) {
  ahead_.reset();
  ahead_order_.clear();
  ahead_files_.clear();
  for (int i = index; i < static_cast<int>(frames_.size()); ++i)
    if (i == index || wanted_.empty() || wanted_[static_cast<size_t>(i)]) {
      ahead_order_.push_back(i);
      ahead_files_.push_back(frames_[static_cast<size_t>(i)]);
    }
  next_ = 0;
  if (ahead_order_.empty()) return;
  ahead_ = std::make_unique<FramePrefetcher>(
      ahead_files_, plan_.decoders, std::max(1, plan_.passing), allow_damaged_);
}

bool FileFrameSource::Read(int index, cv::Mat* image, std::string* why) {
  if (Kept(index)) {
    *image = kept_[static_cast<size_t>(index)];
    // The frames wanted after the kept ones decode while the engine works on
    // these.
    int first_decoded = static_cast<int>(kept_.size());
    while (first_decoded < static_cast<int>(frames_.size()) &&
           !wanted_.empty() && !wanted_[static_cast<size_t>(first_decoded)])
      ++first_decoded;
    // A prefetcher already waiting at that frame with nothing taken is left alone, so reading
    // several kept frames in a row starts it only once.
    const bool ready = ahead_ && next_ == 0 && !ahead_order_.empty() &&
                       ahead_order_[0] == first_decoded;
    if (!ready && first_decoded < static_cast<int>(frames_.size()))
      DecodeFrom(first_decoded);
    return true;
  }
  // Where `index` comes among the frames decoded ahead, if it does soon.
  size_t at = next_;
  while (ahead_ && at < ahead_order_.size() && ahead_order_[at] < index) ++at;
  // A frame further ahead than `passing` positions is reached by a restart, not by decoding all
  // those between. With passing 3 and next_ 2, positions 2 to 4 are soon and 5 is not.
  const bool soon =
      ahead_ && at < ahead_order_.size() && ahead_order_[at] == index &&
      at < next_ + static_cast<size_t>(std::max(1, plan_.passing));
  if (!soon) {
    DecodeFrom(index);
    at = 0;
  }
  for (; next_ < at; ++next_) {  // frames the engine does not need
    cv::Mat skipped;
    std::string ignored;
    // Positions are taken in order, so a skipped one is taken and given back too. An error in a
    // frame nobody asked for is dropped.
    ahead_->Take(static_cast<int>(next_), &skipped, &ignored);
    ahead_->GiveBack(std::move(skipped));
  }
  ++next_;
  if (ahead_->Take(static_cast<int>(at), image, why)) return true;
  // No picture goes into lent_ after a failure, so the place is given back here, without a buffer.
  ahead_->GiveBack();
  return false;
}

// Returns 0 with `frame` filled in, or 1 with the reason in `message`.
int EDOF_CALL FileFrameSource::Give(void* user, int index, EdofFrame* frame,
                                    char* message, size_t size) {
  FileFrameSource& self = *static_cast<FileFrameSource*>(user);
  const FrameFile& file = self.frames_[static_cast<size_t>(index)];
  std::string error;
  // Exceptions end here as a message, so that none passes into the engine that called.
  try {
    cv::Mat image;
    // Checked on each request, for kept frames as well, so that one result never mixes two
    // versions of a file.
    if (FileStamp::Of(file.path) != self.stamps_[static_cast<size_t>(index)]) {
      error = file.name() +
              ": changed while stacking (its size or times differ from the "
              "first reading)";
    } else if (self.Read(index, &image, &error)) {
      *frame = FrameOf(image);
      // `frame` only points at the pixels; this reference keeps them alive after `image` goes out
      // of scope.
      self.lent_[index] = image;
      return 0;
    }
  } catch (...) {
    error = file.name() + ": " + CurrentExceptionReason();
  }
  // The first failure is kept whole, while the engine's copy is cut to `size`.
  if (self.error_.empty()) self.error_ = error;
  std::snprintf(message, size, "%s", error.c_str());
  return 1;
}

void EDOF_CALL FileFrameSource::Release(void* user, int index,
                                        const EdofFrame*) {
  FileFrameSource& self = *static_cast<FileFrameSource*>(user);
  cv::Mat pixels;
  const auto lent = self.lent_.find(index);
  if (lent != self.lent_.end()) {
    // Moved, so that lent_ holds no second reference: PixelBuffer reuses only a buffer that
    // nothing else holds.
    pixels = std::move(lent->second);
    self.lent_.erase(lent);
  }
  // A kept frame's pixels stay in kept_ for the next reading and are not handed over for reuse.
  if (!self.Kept(index) && self.ahead_)
    self.ahead_->GiveBack(std::move(pixels));
}

}  // namespace edof_cli
