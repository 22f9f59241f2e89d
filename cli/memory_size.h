// SPDX-License-Identifier: Apache-2.0
// Amounts of memory as the command line takes them: a number of MiB, or a
// number with a unit.
#ifndef EDOF_CLI_MEMORY_SIZE_H_
#define EDOF_CLI_MEMORY_SIZE_H_

#include <cstddef>

namespace edof_cli {

// Reads "512M", "2G", "1.5G", "800K", "2T" (units of 1024, case ignored,
// "MiB" and "MB" alike) or a bare number of MiB ("512") into `bytes`; false
// for anything else, a negative amount, or more than the address space
// holds.
bool ParseMemorySize(const char* text, size_t* bytes);

}  // namespace edof_cli

#endif  // EDOF_CLI_MEMORY_SIZE_H_
