// SPDX-License-Identifier: Apache-2.0
#include "progress.h"

#include <algorithm>
#include <cmath>

#include "errors.h"

namespace edof_stack {

namespace {

// What each stage costs, in frames' worth of adding (decoding, measuring
// and scoring one frame), as measured on stacks of photographs read from
// PNG files: registration mostly waits for the background's last links,
// filtering runs over the index once whatever the stack's length, fusing
// reads each frame it takes from again. The estimates only share out the
// fraction: a stage that takes longer than its share slows the bar, it
// never sends it back.
struct StageCost {
  const char* name;
  double per_frame;     // per frame of the stack, or per frame it takes
  double fixed;         // once per stack
  bool step_per_frame;  // its steps are frames; else it is a single step
};
constexpr StageCost kStages[] = {
    {"adding frames", 1.0, 0.0, true},
    {"aligning", 0.1, 0.0, false},
    {"matching exposure", 0.02, 0.0, false},
    {"scoring again", 1.0, 0.0, true},
    {"filtering", 0.0, 0.6, false},
    {"moving parts", 0.0, 0.05, false},
    {"fusing", 0.7, 0.0, true},
};
constexpr int kStageCount = sizeof kStages / sizeof kStages[0];
// Copying the outputs into the host's buffers, after the last stage: what
// keeps the fraction below 1 until the finish is done.
constexpr double kWritingResult = 0.05;

const StageCost& CostOf(Stage stage) {
  return kStages[static_cast<int>(stage)];
}

// The cost of a stage over `frames` frames, taking `steps` of them.
double StageWork(Stage stage, int frames, int steps) {
  const StageCost& cost = CostOf(stage);
  return cost.per_frame * (cost.step_per_frame ? steps : frames) + cost.fixed;
}

}  // namespace

void Progress::SetFunction(EdofStackProgressFunction function, void* user,
                           int frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  function_ = function;
  user_ = user;
  expected_frames_ = frames;
}

void Progress::Expect(bool aligning, bool matching) {
  std::lock_guard<std::mutex> lock(mutex_);
  aligning_ = aligning;
  matching_ = matching;
}

void Progress::FrameAdded(bool deferred) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++added_;
  deferred_ = deferred_ || deferred;
  if (function_ == nullptr) return;
  done_ = added_;
  steps_ = expected_frames_ > 0 ? std::max(expected_frames_, added_) : 0;
  // A stack of unknown length: nothing to measure the frames against.
  if (steps_ == 0) return Report();
  Advance(StepCost());
}

void Progress::Begin(Stage stage, int steps) {
  std::lock_guard<std::mutex> lock(mutex_);
  stage_ = stage;
  done_ = 0;
  steps_ = steps;
  Report();
}

void Progress::Step() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++done_;
  if (function_ != nullptr) Advance(StepCost());
}

void Progress::Done() {
  std::lock_guard<std::mutex> lock(mutex_);
  fraction_ = 1;
  if (stage_ == Stage::kAdding) steps_ = added_;  // no stage of the finish ran
  done_ = steps_;
  Report(false);
}

double Progress::StepCost() const {
  if (stage_ == Stage::kAdding || CostOf(stage_).step_per_frame)
    return CostOf(stage_).per_frame;
  return StageWork(stage_, added_, 1);
}

double Progress::Remaining() const {
  const int frames =
      stage_ == Stage::kAdding ? std::max(expected_frames_, added_) : added_;
  // While frames are added, steps_ is the frames expected.
  double left = std::max(0, steps_ - done_) * StepCost() + kWritingResult;
  for (int s = static_cast<int>(stage_) + 1; s < kStageCount; ++s) {
    const Stage stage = static_cast<Stage>(s);
    bool runs = frames > 1;  // filtering, moving parts, fusing
    if (stage == Stage::kAligning) runs = aligning_;
    if (stage == Stage::kMatching) runs = matching_;
    if (stage == Stage::kScoringAgain) runs = aligning_ || deferred_;
    if (runs) left += StageWork(stage, frames, frames);
  }
  return left;
}

void Progress::Advance(double work) {
  // The step takes its share of what is left, so that the fraction moves
  // on evenly while the estimates hold, and never back when they change.
  const double left = Remaining();
  const double next = fraction_ + (1 - fraction_) * work / (work + left);
  fraction_ = std::min(std::max(fraction_, next), std::nextafter(1.0, 0.0));
  Report();
}

void Progress::Report(bool may_stop) {
  if (function_ == nullptr || stopped_) return;
  EdofStackProgress report;
  report.stage = CostOf(stage_).name;
  report.done = done_;
  report.total = steps_;
  report.fraction = fraction_;
  if (function_(user_, &report) != 0 && may_stop) {
    stopped_ = true;
    throw StackError(EDOF_STACK_STOPPED,
                     std::string("stopped by the host's progress function "
                                 "while ") +
                         report.stage);
  }
}

}  // namespace edof_stack
