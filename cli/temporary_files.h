// SPDX-License-Identifier: Apache-2.0
// The temporary files of outputs being written, removed if a signal ends
// the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGABRT)
// before it renames them into place.
#ifndef EDOF_CLI_TEMPORARY_FILES_H_
#define EDOF_CLI_TEMPORARY_FILES_H_

#include <string>

namespace edof_cli {

// Installs the handlers: each removes every registered temporary, then lets
// the signal end the program as it would have. A signal ignored when the
// program started (nohup) stays ignored.
void RemoveTemporariesOnSignals();

// Registers `path` before the file is created; returns its slot, or -1 if
// every slot is taken (or the path is too long to hold).
int RegisterTemporary(const std::string& path);

// Forgets a slot once its file is renamed or removed.
void UnregisterTemporary(int slot);

// The signals that the handlers catch, by name: "SIGINT, SIGTERM, ...".
std::string HandledSignalNames();

}  // namespace edof_cli

#endif  // EDOF_CLI_TEMPORARY_FILES_H_
