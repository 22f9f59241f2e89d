// SPDX-License-Identifier: Apache-2.0
// The program's documentation, written once: `edof --help`, `edof COMMAND
// --help` and the manual page edof.1 are renderings of the same text, the
// options' words taken from the option table (option_table.h).
#ifndef EDOF_CLI_HELP_H_
#define EDOF_CLI_HELP_H_

#include <string>

namespace edof_cli {

// The help for `command` ("stack", "map"), or the overview for "".
std::string HelpText(const std::string& command);

// The manual page, in the man(7) macros.
std::string ManualPage();

}  // namespace edof_cli

#endif  // EDOF_CLI_HELP_H_
