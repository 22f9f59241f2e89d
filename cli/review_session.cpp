// SPDX-License-Identifier: Apache-2.0
#include "review_session.h"

#include <algorithm>
#include <cstring>
#include <opencv2/imgproc.hpp>

#include "engine_frames.h"
#include "fuse_frames.h"

namespace edof_cli {

namespace {

// Registered frames kept at once: the one painted with and a few viewed.
constexpr size_t kRegisteredKept = 4;

}  // namespace

// Takes no lock, so it must have returned before other threads use the session. The automatic
// index and composite are kept untouched beside the working copies, because painting with frame -1
// takes its values from them.
bool ReviewSession::Open(const std::vector<FrameFile>& frames,
                         const cv::Mat& index, const cv::Mat& composite,
                         const std::vector<EdofTransform>& transforms,
                         int threads, bool allow_damaged,
                         const std::string& index_name, std::string* error) {
  cv::Mat first;
  std::string warning;
  if (!ReadFrame(frames[0], allow_damaged, &first, error, &warning))
    return false;
  first_frame_ = FrameOf(first);
  // Only the kind of the frames is kept: the pixels belong to `first`, which is gone when this
  // returns.
  first_frame_.data = nullptr;
  frames_ = frames;
  stamps_.clear();
  // Taken once, here; the same stamps go with every later fusion and with the contest map.
  for (const FrameFile& frame : frames)
    stamps_.push_back(FileStamp::Of(frame.path));
  transforms_ = transforms;
  threads_ = threads;
  allow_damaged_ = allow_damaged;
  auto_index_ = index.clone();
  auto_composite_ = composite.clone();
  // An earlier run brings an index but no composite, so it is fused here; a stack made just now
  // brings both.
  if (auto_composite_.empty() &&
      !FuseFrames(frames_, first_frame_, auto_index_, transforms_, threads_,
                  allow_damaged_, stamps_, index_name, &auto_composite_, error,
                  first))
    return false;
  index_ = auto_index_.clone();
  composite_ = auto_composite_.clone();
  return true;
}

// The caller holds mutex_, and uses the pointer only while holding it, since a later call may drop
// the entry. `frame` must be a valid frame number.
const cv::Mat* ReviewSession::Registered(int frame, std::string* error) {
  for (auto it = registered_.begin(); it != registered_.end(); ++it)
    if (it->first == frame) {
      // Moves the entry to the front without copying it, so the list runs from latest to oldest
      // use. After frames 1, 2, 3, 4 and 1 again, asking for 5 drops 2.
      registered_.splice(registered_.begin(), registered_, it);
      return &registered_.front().second;
    }
  // The engine's fusion of an index that names this frame everywhere: the
  // frame exactly as the fusion of any index takes its pixels.
  const cv::Mat everywhere(auto_index_.size(), CV_16UC1, cv::Scalar(frame));
  cv::Mat fused;
  // A failure adds nothing to the list, so the next request for the frame tries again.
  if (!FuseFrames(frames_, first_frame_, everywhere, transforms_, threads_,
                  allow_damaged_, stamps_, frames_[frame].name(), &fused,
                  error))
    return nullptr;
  registered_.emplace_front(frame, fused);
  if (registered_.size() > kRegisteredKept) registered_.pop_back();
  return &registered_.front().second;
}

// Paints with `frame`, or with the automatic choice if it is negative. The changes are first
// gathered in an Edit and then made by Apply, the same way redo makes them. True with an empty
// *changed means that nothing differed.
bool ReviewSession::Paint(const std::vector<cv::Point>& points, int radius,
                          int frame, cv::Rect* changed, std::string* error) {
  *changed = cv::Rect();
  if (points.empty()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  const cv::Mat* source = &auto_composite_;
  // Fetched before anything is altered, so a frame that cannot be read leaves the session as it
  // was.
  if (frame >= 0 && (source = Registered(frame, error)) == nullptr)
    return false;
  // The stroke: a disc of `radius` at every pixel step along the path.
  cv::Rect box(points[0], points[0]);
  // Grows to hold each point, then by the radius on every side, and is cut to the image: points
  // (10, 10) and (14, 10) with radius 3 give x 7, y 7, width 11, height 7.
  for (const cv::Point& p : points) box |= cv::Rect(p, cv::Size(1, 1));
  box = cv::Rect(box.x - radius, box.y - radius, box.width + 2 * radius,
                 box.height + 2 * radius) &
        cv::Rect(0, 0, width(), height());
  if (box.empty()) return true;
  cv::Mat mask(box.size(), CV_8UC1, cv::Scalar(0));
  for (size_t k = 0; k < points.size(); ++k) {
    // The first point is joined to itself, so a single click still leaves a disc.
    const cv::Point a = points[k > 0 ? k - 1 : 0], b = points[k];
    // The longer axis sets the number of steps, so neighbouring centres are at most one pixel
    // apart on each axis: (0, 0) to (4, 2) takes 4. The minimum of 1 avoids dividing by zero.
    const int steps = std::max({std::abs(b.x - a.x), std::abs(b.y - a.y), 1});
    for (int s = 0; s <= steps; ++s) {
      const cv::Point c(a.x + cvRound((b.x - a.x) * double(s) / steps),
                        a.y + cvRound((b.y - a.y) * double(s) / steps));
      cv::circle(mask, c - box.tl(), radius, cv::Scalar(255), cv::FILLED,
                 cv::LINE_8);
    }
  }
  Edit edit;
  const size_t pixel = composite_.elemSize();
  for (int y = box.y; y < box.br().y; ++y) {
    const uint8_t* inside = mask.ptr<uint8_t>(y - box.y);
    for (int x = box.x; x < box.br().x; ++x) {
      if (!inside[x - box.x]) continue;
      const uint16_t to = static_cast<uint16_t>(
          frame >= 0 ? frame : auto_index_.at<uint16_t>(y, x));
      const uint16_t from = index_.at<uint16_t>(y, x);
      // Pixels that already have this choice are left out, so painting the same place twice adds
      // no empty step to the undo history.
      if (from == to) continue;
      // Row and column in one number: x 5, y 2 in an image 100 wide is 205, which Apply splits
      // again by division and remainder.
      edit.pixels.push_back(y * width() + x);
      edit.before.push_back(from);
      edit.after.push_back(to);
      const uint8_t* was = composite_.ptr(y, x);
      const uint8_t* now = source->ptr(y, x);
      edit.before_pixels.insert(edit.before_pixels.end(), was, was + pixel);
      edit.after_pixels.insert(edit.after_pixels.end(), now, now + pixel);
    }
  }
  if (edit.pixels.empty()) return true;
  *changed = Apply(edit, true);
  done_.push_back(std::move(edit));
  // The undone edits recorded a state that this stroke has replaced, so they can no longer be
  // redone.
  undone_.clear();
  return true;
}

// Writes one side of an edit into index and composite together, so the two keep agreeing. The
// caller holds mutex_. The bytes of the k-th pixel start at k times the pixel size.
cv::Rect ReviewSession::Apply(const Edit& edit, bool forward) {
  const std::vector<uint16_t>& values = forward ? edit.after : edit.before;
  const std::vector<uint8_t>& bytes =
      forward ? edit.after_pixels : edit.before_pixels;
  const size_t pixel = composite_.elemSize();
  cv::Rect changed;
  for (size_t k = 0; k < edit.pixels.size(); ++k) {
    const int y = edit.pixels[k] / width(), x = edit.pixels[k] % width();
    index_.at<uint16_t>(y, x) = values[k];
    std::memcpy(composite_.ptr(y, x), bytes.data() + k * pixel, pixel);
    const cv::Rect one(x, y, 1, 1);
    // The first pixel replaces the empty rectangle instead of being joined to it, so the origin
    // cannot slip into the result.
    changed = changed.empty() ? one : changed | one;
  }
  return changed;
}

// The edit moves to the other list, from which Redo takes it back. On false, *changed is not
// written.
bool ReviewSession::Undo(cv::Rect* changed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (done_.empty()) return false;
  *changed = Apply(done_.back(), false);
  undone_.push_back(std::move(done_.back()));
  done_.pop_back();
  return true;
}

bool ReviewSession::Redo(cv::Rect* changed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (undone_.empty()) return false;
  *changed = Apply(undone_.back(), true);
  done_.push_back(std::move(undone_.back()));
  undone_.pop_back();
  return true;
}

cv::Mat ReviewSession::Composite(const cv::Rect& area) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy, because a plain view would share memory with the composite that strokes write to once
  // the lock is released.
  return composite_(area).clone();
}

bool ReviewSession::Frame(int frame, const cv::Rect& area, cv::Mat* out,
                          std::string* error) {
  // Held through a possible fusion, and until the copy is made, since the list of registered
  // frames has no lock of its own.
  std::lock_guard<std::mutex> lock(mutex_);
  const cv::Mat* registered = Registered(frame, error);
  if (registered == nullptr) return false;
  *out = (*registered)(area).clone();
  return true;
}

cv::Mat ReviewSession::Index(const cv::Rect& area) {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_(area).clone();
}

std::pair<int, int> ReviewSession::ChoiceAt(cv::Point p) {
  std::lock_guard<std::mutex> lock(mutex_);
  return {auto_index_.at<uint16_t>(p), index_.at<uint16_t>(p)};
}

// Both are copied under one lock, so a save never pairs a composite with the index of another
// moment, and the slow encoding runs without holding up painting.
void ReviewSession::Snapshot(cv::Mat* composite, cv::Mat* index) {
  std::lock_guard<std::mutex> lock(mutex_);
  *composite = composite_.clone();
  *index = index_.clone();
}

void ReviewSession::StartContest(int window, bool linear_light,
                                 ExtendDeepOfFieldFunction focus_map) {
  ContestInput input;
  input.frames = frames_;
  input.kind = first_frame_;
  // Shares the pixels instead of copying them, so the map's thread reads them without mutex_;
  // writing to auto_index_ later would break that.
  input.index = auto_index_;  // never changed after Open
  input.transforms = transforms_;
  input.stamps = stamps_;
  input.allow_damaged = allow_damaged_;
  input.threads = threads_;
  input.window = window;
  input.linear_light = linear_light;
  input.focus_map = focus_map;
  contest_.Start(std::move(input));
}

}  // namespace edof_cli
