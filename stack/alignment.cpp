// FIRST VERSION, to be replaced within the hour: Estimate returns the
// identity for every frame (no registration yet) so that the engine links.
// Warp, IsStill and Covered are already what they will stay.
#include "alignment.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <opencv2/imgproc.hpp>

namespace edof_stack {

namespace {

// Resampling is worth it only when some corner moves by more than this.
constexpr double kStillCornerMotion = 0.05;

}  // namespace

struct Aligner::State {
  Motion motion;
  int threads;
  std::mutex mutex;
  std::vector<bool> added;
};

Aligner::Aligner(Motion motion, int threads)
    : state_(new State{motion, threads, {}, {}}) {}

Aligner::~Aligner() { delete state_; }

bool Aligner::AddFrame(int index, const cv::Mat& grey, const cv::Mat& valid,
                       std::string* error) {
  (void)grey;
  (void)valid;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (index < 0) {
    *error = "frame " + std::to_string(index) + ": negative index";
    return false;
  }
  if (state_->added.size() <= static_cast<size_t>(index))
    state_->added.resize(index + 1, false);
  state_->added[index] = true;
  return true;
}

bool Aligner::Estimate(int frames, int reference,
                       std::vector<FrameTransform>* out, int* chosen,
                       std::string* error) const {
  if (reference >= frames) {
    *error = "reference frame " + std::to_string(reference) +
             " is not in the stack of " + std::to_string(frames);
    return false;
  }
  *chosen = reference < 0 ? 0 : reference;
  out->assign(frames, FrameTransform());
  return true;
}

bool Aligner::IsStill(const FrameTransform& transform) {
  for (double motion : transform.corner_motion)
    if (!(motion <= kStillCornerMotion)) return false;
  return true;
}

void Aligner::Warp(const cv::Mat& frame, const FrameTransform& transform,
                   cv::Size size, cv::Mat* warped, cv::Mat* valid) {
  cv::warpAffine(frame, *warped, cv::Mat(transform.to_frame), size,
                 cv::INTER_LANCZOS4 | cv::WARP_INVERSE_MAP,
                 cv::BORDER_REPLICATE);
  cv::Mat ones(frame.size(), CV_8UC1, cv::Scalar(255));
  cv::warpAffine(ones, *valid, cv::Mat(transform.to_frame), size,
                 cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                 cv::Scalar(0));
}

cv::Rect Aligner::Covered(const std::vector<FrameTransform>& transforms,
                          cv::Size size) {
  (void)transforms;
  return cv::Rect(0, 0, size.width, size.height);
}

}  // namespace edof_stack
