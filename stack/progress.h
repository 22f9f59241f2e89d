// SPDX-License-Identifier: Apache-2.0
// The stack's progress as its host sees it: the stages in the order they
// run, what each is expected to cost, and the fraction of the whole work
// done, which never goes back and reaches 1 only once the finish is done.
#ifndef EDOF_STACK_PROGRESS_H_
#define EDOF_STACK_PROGRESS_H_

#include <mutex>

#include "edof_stack.h"

namespace edof_stack {

// The stages, in the order they run.
enum class Stage {
  kAdding,
  kAligning,
  kMatching,
  kScoringAgain,
  kFiltering,
  kMovingParts,
  kFusing,
};

class Progress {
 public:
  // The host's function (null for none), and the frames it will add (0 if
  // it does not know).
  void SetFunction(EdofStackProgressFunction function, void* user, int frames);
  // What the settings say of the finish ahead: registration, exposure
  // matching.
  void Expect(bool aligning, bool matching);

  // One more frame is in; `deferred`: its scores were left to the finish,
  // which will score every frame again.
  void FrameAdded(bool deferred);
  // The finish's stage `stage` begins, in `steps` steps; the stages before
  // it that did not run are passed.
  void Begin(Stage stage, int steps);
  // One step of the stage under way is done.
  void Step();
  // The finish is done: the last report, fraction 1 (the work is done,
  // whatever the host answers).
  void Done();

  // Every other report throws StackError(EDOF_STACK_STOPPED) if the host's
  // function asks to stop.

 private:
  // What the work after the current point is expected to cost, in frames'
  // worth of scoring.
  double Remaining() const;
  // The work of the stage under way per step.
  double StepCost() const;
  // Takes `work` as done (the fraction moves on by its share of what is
  // left) and reports.
  void Advance(double work);
  void Report(bool may_stop = true);

  std::mutex mutex_;  // the reports come from the threads that add frames
  EdofStackProgressFunction function_ = nullptr;
  void* user_ = nullptr;
  bool stopped_ = false;
  int expected_frames_ = 0;  // as the host said, 0 if not known
  int added_ = 0;
  bool aligning_ = false, matching_ = false, deferred_ = false;
  Stage stage_ = Stage::kAdding;
  int done_ = 0, steps_ = 0;  // of the stage under way (adding: frames)
  double fraction_ = 0;
};

}  // namespace edof_stack

#endif  // EDOF_STACK_PROGRESS_H_
