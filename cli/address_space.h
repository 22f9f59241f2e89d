// SPDX-License-Identifier: Apache-2.0
// Threads under an address-space limit (ulimit -v, RLIMIT_AS).
#ifndef EDOF_CLI_ADDRESS_SPACE_H_
#define EDOF_CLI_ADDRESS_SPACE_H_

namespace edof_cli {

// Under an address-space limit, makes the program's threads share a few
// of malloc's arenas: an arena of a thread's own reserves 64 MiB of address
// space (128 MiB mapped while it is aligned), so that on a machine of many
// cores the threads' arenas pass the limit long before memory does, and a
// thread that cannot get one (OpenCV's, say) aborts the program. Call
// first thing in main, before any thread starts.
void ShareArenasUnderAddressLimit();

}  // namespace edof_cli

#endif  // EDOF_CLI_ADDRESS_SPACE_H_
