// SPDX-License-Identifier: Apache-2.0
// The stacks of a batch: each folder given is split into the stacks it
// holds, one after another, at the gaps in capture time and where the focus
// distance runs back towards where the stack began; a folder of folders
// gives each of its folders' stacks.
#ifndef EDOF_CLI_BATCH_PLAN_H_
#define EDOF_CLI_BATCH_PLAN_H_

#include <string>
#include <vector>

namespace edof_cli {

struct PlannedStack {
  std::vector<std::string> frames;  // paths, in capture order
  std::string output;  // OUTDIR/FIRST-LAST.tif, unique in the batch
};

// The stacks of `folders`, in order, with their outputs in `output_dir`.
// `gap`: seconds between two frames that end a stack (0: time does not
// split). Fails with one line naming the folder that cannot be read or
// holds no images.
bool PlanStacks(const std::vector<std::string>& folders, double gap,
                const std::string& output_dir,
                std::vector<PlannedStack>* stacks, std::string* error);

}  // namespace edof_cli

#endif  // EDOF_CLI_BATCH_PLAN_H_
