// SPDX-License-Identifier: Apache-2.0
// The program's commands. Each returns the exit status, having said in one
// line what went wrong if anything did.
#ifndef EDOF_CLI_COMMANDS_H_
#define EDOF_CLI_COMMANDS_H_

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "edof.h"
#include "edof_stack.h"
#include "options.h"

namespace edof_cli {

// What a stack run found, for a batch's summary.
struct StackReport {
  int frames = 0;
  std::string reference;  // the reference frame's name
  double motion = -1;     // the largest corner motion in pixels; -1 unaligned
};

// What edof stack made, uncropped, for a command that goes on with it.
struct StackOutcome {
  cv::Mat composite, index;
  std::vector<EdofTransform> transforms;
  int reference = 0;
};

int RunStack(const Options& options, ExtendDeepOfFieldFunction extend,
             StackReport* report = nullptr, StackOutcome* outcome = nullptr);
int RunBatch(const Options& options, ExtendDeepOfFieldFunction extend);
int RunMap(const Options& options, ExtendDeepOfFieldFunction extend);
int RunFuse(const Options& options);
int RunReview(const Options& options, ExtendDeepOfFieldFunction extend);

}  // namespace edof_cli

#endif  // EDOF_CLI_COMMANDS_H_
