// SPDX-License-Identifier: Apache-2.0
// The measures of a result against a realistic stack's truth: the
// `quality` and `transforms` commands of edof_realistic_stack.
#ifndef EDOF_TOOLS_REALISTIC_MEASURES_H_
#define EDOF_TOOLS_REALISTIC_MEASURES_H_

namespace edof_tools {

// edof_realistic_stack quality DIR FUSED
int QualityCommand(int argc, char** argv);
// edof_realistic_stack transforms DIR ESTIMATED.json
int TransformsCommand(int argc, char** argv);

}  // namespace edof_tools

#endif  // EDOF_TOOLS_REALISTIC_MEASURES_H_
