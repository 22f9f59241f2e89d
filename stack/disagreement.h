// SPDX-License-Identifier: Apache-2.0
// Where the stack's choice is contested (EdofStackDisagreement): per pixel,
// how strongly the sharpest frame at least two places from the chosen one
// claims it, weighted by how much that frame's pixel differs from the
// chosen one's.
#ifndef EDOF_STACK_DISAGREEMENT_H_
#define EDOF_STACK_DISAGREEMENT_H_

#include <opencv2/core.hpp>

#include "edof.h"
#include "engine.h"
#include "index_fusion.h"

namespace edof_stack {

struct DisagreementInput {
  FuseInput fuse;  // the frames' kind, the chosen index, the registration
  int window = 13;
  bool linear_light = false;
  ExtendDeepOfFieldFunction focus_map = nullptr;  // set: the one to use
};

// The map (CV_8UC1, the index's size), as edof_stack.h defines it; the
// frames fetched from `source` in index order, each once. Throws
// StackError.
cv::Mat Disagreement(const DisagreementInput& input,
                     const HostFrameSource& source);

}  // namespace edof_stack

#endif  // EDOF_STACK_DISAGREEMENT_H_
