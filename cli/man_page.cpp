// SPDX-License-Identifier: Apache-2.0
// Writes the manual page edof.1 to standard output, from the text that
// `edof --help` prints.
#include <cstdio>

#include "help.h"

int main() {
  const std::string page = edof_cli::ManualPage();
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() &&
                 std::fflush(stdout) == 0
             ? 0
             : 1;
}
