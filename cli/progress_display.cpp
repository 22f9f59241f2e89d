// SPDX-License-Identifier: Apache-2.0
#include "progress_display.h"

#include "messages.h"

namespace edof_cli {

namespace {

// What the engine's work and the writing cost, in frames' worth of the
// engine's adding (decoding, measuring and scoring a frame), as measured on
// stacks of photographs in PNG files: per frame, adding it and fusing from
// it again; aligned, also scoring it again. Encoding a colour composite
// costs about three and a half frames' adding, a depth map of fewer
// channels less; putting the files in place (flushed to the disk) half.
constexpr double kEngineWorkPerFrame = 1.7;
constexpr double kAlignedWorkPerFrame = 1.1;
constexpr double kCompositeWork = 3.5;
constexpr double kPlacingWork = 0.5;
constexpr int kBarWidth = 30;

}  // namespace

ProgressDisplay::ProgressDisplay(bool quiet, int frames, bool aligning,
                                 int depth_channels)
    : quiet_(quiet),
      frames_(frames),
      steps_(depth_channels > 0 ? 3 : 2),
      engine_work_(frames * (kEngineWorkPerFrame +
                             (aligning ? kAlignedWorkPerFrame : 0))),
      depth_work_(kCompositeWork * depth_channels / 3) {}

void ProgressDisplay::Start() { Show("adding frames", 0, frames_, 0); }

int EDOF_CALL ProgressDisplay::FromEngine(void* user,
                                          const EdofStackProgress* progress) {
  ProgressDisplay& self = *static_cast<ProgressDisplay*>(user);
  // The engine's last report says no more than its stage's last step did:
  // the writing comes next.
  if (progress->fraction >= 1) return 0;
  self.Show(progress->stage, progress->done, progress->total,
            progress->fraction * self.Writing(0));
  return 0;
}

double ProgressDisplay::Writing(double work) const {
  const double total =
      engine_work_ + kCompositeWork + depth_work_ + kPlacingWork;
  return (engine_work_ + work) / total;
}

void ProgressDisplay::WritingBegins() {
  Show("writing", 0, steps_, Writing(0));
}

void ProgressDisplay::CompositeEncoded() {
  Show("writing", 1, steps_, Writing(kCompositeWork));
}

void ProgressDisplay::DepthEncoded() {
  Show("writing", 2, steps_, Writing(kCompositeWork + depth_work_));
}

void ProgressDisplay::Done() { Show("writing", steps_, steps_, 1); }

void ProgressDisplay::Show(const std::string& stage, int done, int total,
                           double fraction) {
  if (quiet_) return;
  // Whole percents, rounded down: 100 only when the run is done.
  const int percent = static_cast<int>(fraction * 100);
  const std::string text = std::to_string(percent) + "% " + stage + " " +
                           std::to_string(done) + "/" + std::to_string(total);
  if (!MessagesGoToTerminal()) return Say(text);
  const int filled = static_cast<int>(fraction * kBarWidth);
  ShowProgressLine("[" + std::string(filled, '#') +
                       std::string(kBarWidth - filled, '.') + "] " + text,
                   fraction >= 1);
}

}  // namespace edof_cli
