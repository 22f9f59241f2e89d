// SPDX-License-Identifier: Apache-2.0
// What the review page works on: the stack's frames, the automatic index
// and its composite, and the retouched index and composite with their
// history. A retouch sets pixels of the index to a frame; the composite's
// pixels there become that frame's, registered and matched, as the engine's
// fusion of the whole index gives them, so that the saved composite is
// `edof fuse` of the saved index, bit for bit.
#ifndef EDOF_CLI_REVIEW_SESSION_H_
#define EDOF_CLI_REVIEW_SESSION_H_

#include <list>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "edof_stack.h"
#include "file_stamp.h"
#include "image_reader.h"
#include "review_contest.h"

namespace edof_cli {

class ReviewSession {
 public:
  // The frames, the index to start from, its composite (empty: fused
  // here) and the registration (empty: the frames as they are). False with
  // `error`.
  bool Open(const std::vector<FrameFile>& frames, const cv::Mat& index,
            const cv::Mat& composite,
            const std::vector<EdofTransform>& transforms, int threads,
            bool allow_damaged, const std::string& index_name,
            std::string* error);

  int width() const { return auto_index_.cols; }
  int height() const { return auto_index_.rows; }
  int frames() const { return static_cast<int>(frames_.size()); }
  const std::vector<FrameFile>& frame_files() const { return frames_; }

  // A stroke: every pixel within `radius` of the path through `points`
  // takes frame `frame`, or with `frame` -1 (the eraser) the automatic
  // choice. Returns the rectangle changed (empty if nothing changed); false
  // with `error` if frame `frame` cannot be registered.
  bool Paint(const std::vector<cv::Point>& points, int radius, int frame,
             cv::Rect* changed, std::string* error);
  // Undoes (redoes) the last stroke undone (done); false if there is none.
  bool Undo(cv::Rect* changed);
  bool Redo(cv::Rect* changed);

  // Copies of `area` of the layers the page shows, in the frames' type:
  // the retouched composite, and frame `frame` registered (false with
  // `error` if it cannot be). The index there (CV_16UC1).
  cv::Mat Composite(const cv::Rect& area);
  bool Frame(int frame, const cv::Rect& area, cv::Mat* out, std::string* error);
  cv::Mat Index(const cv::Rect& area);
  // The automatic and the retouched choice at a pixel.
  std::pair<int, int> ChoiceAt(cv::Point p);

  // Consistent copies of the retouched composite and index, to save.
  void Snapshot(cv::Mat* composite, cv::Mat* index);

  // Starts the map of where the automatic choice is contested, in the
  // background, with the stack's focus window and scoring of 16-bit
  // samples; once, after Open.
  void StartContest(int window, bool linear_light,
                    ExtendDeepOfFieldFunction focus_map);
  ContestMap& contest() { return contest_; }

 private:
  struct Edit {
    std::vector<int> pixels;  // y * width + x
    std::vector<uint16_t> before, after;
    std::vector<uint8_t> before_pixels, after_pixels;  // composite bytes
  };
  // Frame `frame` registered and matched (zero where it has no data), kept
  // for the next strokes; under mutex_.
  const cv::Mat* Registered(int frame, std::string* error);
  cv::Rect Apply(const Edit& edit, bool forward);

  std::vector<FrameFile> frames_;
  EdofFrame first_frame_{};
  std::vector<EdofTransform> transforms_;
  int threads_ = 0;
  std::vector<FileStamp> stamps_;  // the frames' files when it began
  bool allow_damaged_ = false;
  std::mutex mutex_;
  cv::Mat auto_index_, auto_composite_, index_, composite_;
  std::list<std::pair<int, cv::Mat>> registered_;  // most recent first
  std::vector<Edit> done_, undone_;
  // Last: its work, which reads the frames' files, ends before the rest
  // goes.
  ContestMap contest_;
};

}  // namespace edof_cli

#endif  // EDOF_CLI_REVIEW_SESSION_H_
