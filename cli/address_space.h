// SPDX-License-Identifier: Apache-2.0
// How the program's memory is taken from the system and given back: threads
// under an address-space limit (ulimit -v, RLIMIT_AS), and frame-sized
// blocks.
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

// Makes blocks of frames' size mapped of their own and given back to the
// system as soon as they are freed. glibc raises its threshold for mapping a
// block to the size of the largest block freed; frame-sized buffers then
// come from the threads' arenas and stay there when freed, so that the
// program's memory would grow with the frames of a stack (and with the
// stacks of a batch) although the engine lets go of each. Call first thing
// in main.
void GiveBackFreedFrames();

}  // namespace edof_cli

#endif  // EDOF_CLI_ADDRESS_SPACE_H_
