// SPDX-License-Identifier: Apache-2.0
// How far `edof stack` has come, on standard error: the engine's stages as
// it reports them, then the writing of the outputs, each with its steps and
// the share of the whole run done. A bar redrawn on a terminal, a line per
// report otherwise, nothing when quiet.
#ifndef EDOF_CLI_PROGRESS_DISPLAY_H_
#define EDOF_CLI_PROGRESS_DISPLAY_H_

#include <string>

#include "edof_stack.h"

namespace edof_cli {

class ProgressDisplay {
 public:
  // A run of `frames` frames, aligned or not, that writes the composite
  // and a depth map of `depth_channels` (0 for none).
  ProgressDisplay(bool quiet, int frames, bool aligning, int depth_channels);

  // The run begins: no frame is in yet.
  void Start();
  // Shows the engine's reports on this display (passed as `user`).
  static int EDOF_CALL FromEngine(void* user,
                                  const EdofStackProgress* progress);
  // The writing begins; the composite is encoded; then the depth map.
  void WritingBegins();
  void CompositeEncoded();
  void DepthEncoded();
  // Every output is in place: the run is done.
  void Done();

 private:
  void Show(const std::string& stage, int done, int total, double fraction);
  // The fraction once `work` of the writing is done.
  double Writing(double work) const;

  const bool quiet_;
  const int frames_, steps_;  // the writing's steps
  double engine_work_, depth_work_;
};

}  // namespace edof_cli

#endif  // EDOF_CLI_PROGRESS_DISPLAY_H_
