// SPDX-License-Identifier: Apache-2.0
// The program's commands. Each returns the exit status, having said in one
// line what went wrong if anything did.
#ifndef EDOF_CLI_COMMANDS_H_
#define EDOF_CLI_COMMANDS_H_

#include "edof.h"
#include "options.h"

namespace edof_cli {

int RunStack(const Options& options, ExtendDeepOfFieldFunction extend);
int RunMap(const Options& options, ExtendDeepOfFieldFunction extend);

}  // namespace edof_cli

#endif  // EDOF_CLI_COMMANDS_H_
