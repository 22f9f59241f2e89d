// SPDX-License-Identifier: Apache-2.0
// Registration of a stack's frames to its reference frame.
//
// Each frame leaves behind its intensity in linear light, reduced to a
// working size, and a small pyramid of it (pyramid.cpp). As frames come,
// each is registered to its neighbour in the background (scheduler.cpp;
// adjacent frames differ little in focus, so their detail matches, and
// pair_fit.cpp registers two frames); at the finish the chain of neighbours
// is composed into an estimate for every frame against the reference
// (chain.cpp). The frames are then resampled once, straight from their own
// pixels (warp.cpp).
#include <algorithm>
#include <string>
#include <vector>

#include "alignment.h"
#include "alignment/chain.h"
#include "alignment/geometry.h"
#include "alignment/scheduler.h"

namespace edof_stack {

namespace {

// Resampling is worth it only when some corner moves by more than this
// (pixels).
constexpr double kStillCornerMotion = 0.05;

std::string FrameMessage(int frame, const std::string& what) {
  return "frame " + std::to_string(frame) + ": " + what;
}

// Whether frames 0 .. frames-1 were all added.
bool AllAdded(const std::vector<char>& added, int frames, std::string* error) {
  if (frames < 1 || static_cast<int>(added.size()) < frames) {
    *error = "alignment: not every frame was added";
    return false;
  }
  for (int i = 0; i < frames; ++i)
    if (!added[i]) {
      *error = FrameMessage(i, "was not added for alignment");
      return false;
    }
  return true;
}

// Whether every link between neighbours registered; if not, names the frame
// at fault. link[j] joins frames of[j] and of[j + 1].
bool AllLinked(const std::vector<alignment::PairFit>& link,
               const std::vector<int>& of, std::string* error) {
  const int frames = static_cast<int>(link.size()) + 1;
  for (int i = 0; i + 1 < frames; ++i) {
    if (link[i].ok) continue;
    // A frame that fails with both of its neighbours, or the first or last
    // frame failing with its one neighbour, is the one at fault; a break in
    // the middle of the stack names the frame after it.
    int culprit = i + 1;
    if (i + 2 < frames && !link[i + 1].ok)
      culprit = i + 1;
    else if (i == 0 && frames > 2)
      culprit = 0;
    *error = FrameMessage(of[culprit],
                          "shares no detail with frame " +
                              std::to_string(of[culprit == i ? i + 1 : i]) +
                              ", cannot be aligned");
    return false;
  }
  return true;
}

}  // namespace

Aligner::Aligner(Motion motion, Encoding encoding, WorkerPool* pool,
                 int frames_in_flight)
    : state_(new State) {
  state_->frames_in_flight = std::max(kFewestFramesInFlight, frames_in_flight);
  state_->motion = motion;
  state_->encoding = encoding;
  state_->pool = pool;
}

Aligner::~Aligner() {
  state_->StopLinker();
  delete state_;
}

bool Aligner::Moving() const { return state_->moving; }

FrameIntensity Aligner::NewIntensity(cv::Size size, bool masked) {
  FrameIntensity intensity;
  intensity.linear = state_->spare.Take(size, CV_16UC1);
  intensity.encoded = state_->spare.Take(size, CV_8UC1);
  if (masked) intensity.valid = state_->spare.Take(size, CV_8UC1);
  return intensity;
}

void Aligner::IntensityRows(const cv::Mat& rgb, int first,
                            FrameIntensity* intensity) const {
  alignment::IntensityRows(rgb, state_->encoding, first, intensity);
}

bool Aligner::AddIntensity(int index, FrameIntensity intensity,
                           std::string* error) {
  if (index < 0) {
    *error = FrameMessage(index, "negative index");
    return false;
  }
  const cv::Size size = intensity.linear.size();
  if (intensity.linear.empty() || intensity.linear.type() != CV_16UC1 ||
      intensity.encoded.type() != CV_8UC1 || intensity.encoded.size() != size ||
      (!intensity.valid.empty() &&
       (intensity.valid.type() != CV_8UC1 || intensity.valid.size() != size))) {
    *error = FrameMessage(index, "intensity for alignment is malformed");
    return false;
  }
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->size.empty()) {
    state_->size = size;
    state_->working = alignment::WorkingSize(size);
  }
  if (size != state_->size) {
    *error = FrameMessage(index, "size differs from the other frames");
    return false;
  }
  State& s = *state_;
  if (s.frames.size() <= static_cast<size_t>(index)) {
    s.frames.resize(index + 1);
    s.added.resize(index + 1, 0);
    s.link.resize(index + 1);
    s.link_state.resize(index + 1, State::kNotLinked);
    s.link_still.resize(index + 1, 0);
    s.flat.resize(index + 1, 0);
  }
  s.added[index] = 1;
  s.MakeRoom(lock);
  s.waiting.push_back({index, std::move(intensity)});
  s.PostWork();
  return true;
}

size_t Aligner::SpareBufferCount() const { return state_->spare.spare(); }

bool Aligner::AddFrame(int index, const cv::Mat& rgb, const cv::Mat& valid,
                       std::string* error) {
  if (rgb.empty() || rgb.type() != CV_8UC3 ||
      (!valid.empty() &&
       (valid.type() != CV_8UC1 || valid.size() != rgb.size()))) {
    *error = FrameMessage(index, "colour for alignment is not 8-bit RGB");
    return false;
  }
  FrameIntensity intensity = NewIntensity(rgb.size(), false);
  IntensityRows(rgb, 0, &intensity);
  intensity.valid = valid;
  return AddIntensity(index, std::move(intensity), error);
}

int Aligner::CatchUp() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->MakeRoom(lock);
  return state_->held;
}

bool Aligner::TooSmall(cv::Size size) {
  return std::min(size.width, size.height) < kSmallestSide;
}

bool Aligner::Estimate(int frames, int reference,
                       std::vector<FrameTransform>* out, int* chosen,
                       std::string* error, std::vector<std::string>* notes,
                       bool strict) const {
  State& s = *state_;
  s.StopLinker();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!AllAdded(s.added, frames, error)) return false;
  s.KeepTheRest();
  if (reference >= frames || reference < -1) {
    *error = "reference frame " + std::to_string(reference) +
             " is not in the stack of " + std::to_string(frames);
    return false;
  }
  out->assign(frames, FrameTransform());
  *chosen = std::max(0, reference);
  const auto note = [&](const std::string& what) {
    if (notes) notes->push_back(what);
  };
  // A single frame needs no registration: nothing to be strict about.
  const bool fail = strict && frames > 1;
  const std::string smallest =
      "at least " + std::to_string(kSmallestSide) + " pixels a side";
  const std::string size =
      std::to_string(s.size.width) + "x" + std::to_string(s.size.height);
  if (TooSmall(s.size) && fail) {
    *error = FrameMessage(
        0, "too small to register (" + size + ", " + smallest + ")");
    return false;
  }
  if (TooSmall(s.size)) {
    note("frames of " + size + " are too small to register (" + smallest +
         "); stacked as they are");
    return true;
  }
  // Frames without detail (black, blank) are kept as they are; the chain
  // runs over the others, across them.
  std::vector<int> sharp;
  for (int i = 0; i < frames; ++i) {
    if (!s.flat[i]) {
      sharp.push_back(i);
      continue;
    }
    if (fail) {
      *error = FrameMessage(i, "no detail to register on");
      return false;
    }
    note(FrameMessage(i, "no detail to register on, kept as it is"));
  }
  if (sharp.size() < 2) return true;
  // The background lets go of each frame once both its links are in; the
  // last frame has no link after it, so it is kept whole.
  const int top = static_cast<int>(s.frames[frames - 1]->pyramid.size()) - 1;
  std::vector<char> link_still;
  const std::vector<alignment::PairFit> link =
      s.Links(frames, top, &link_still);
  const int count = static_cast<int>(sharp.size());
  std::vector<alignment::PairFit> across(count - 1);
  std::vector<char> across_still(count - 1);
  s.pool->Run(count - 1, [&](int, int j) {
    const int a = sharp[j], b = sharp[j + 1];
    if (b == a + 1) {
      across[j] = link[a];
      across_still[j] = link_still[a];
      return;
    }
    const alignment::FramePyramid &from = *s.frames[a], &to = *s.frames[b];
    across[j] = alignment::Link(from, to, top, s.motion);
    across_still[j] =
        across[j].ok &&
        alignment::LinkIsStill(from, to, across[j].to_input, s.working, top);
  });
  if (!AllLinked(across, sharp, error)) return false;
  std::vector<cv::Matx23d> links;
  for (const alignment::PairFit& l : across)
    links.push_back(s.motion == Motion::kSimilarity
                        ? alignment::NearestSimilarity(l.to_input, s.working)
                        : l.to_input);
  const bool still = std::all_of(across_still.begin(), across_still.end(),
                                 [](char c) { return c; });
  // Each frame's chain from the first frame with detail; a frame without
  // takes its neighbour's (it is not moved, whatever its chain).
  const std::vector<cv::Matx23d> chain = alignment::ChainFromFirst(links);
  std::vector<cv::Matx23d> from_first(frames);
  for (int i = 0, j = 0; i < frames; ++i) {
    while (j + 1 < count && sharp[j + 1] <= i) ++j;
    from_first[i] = chain[j];
  }
  const int r =
      alignment::ChooseReference(reference, still, from_first, s.working);
  const std::vector<cv::Matx23d> to_frame = alignment::Relative(from_first, r);
  if (!still)
    for (int i = 0; i < frames; ++i)
      if (i != r && !s.flat[i])
        (*out)[i] =
            alignment::FullSize(to_frame[i], s.motion, s.working, s.size);
  *chosen = r;
  return true;
}

bool Aligner::IsStill(const FrameTransform& transform) {
  for (double motion : transform.corner_motion)
    if (!(motion <= kStillCornerMotion)) return false;
  return true;
}

}  // namespace edof_stack
