// SPDX-License-Identifier: Apache-2.0
// Finds libedof at run time and looks up its one export, as any host does.
#ifndef EDOF_CLI_LIBRARY_LOADER_H_
#define EDOF_CLI_LIBRARY_LOADER_H_

#include <string>

#include "edof.h"

namespace edof_cli {

// Loads the library from `path` if it is not empty, else from $EDOF_LIBRARY,
// else from beside this program (the build tree, or the installed library
// directory), else by its SONAME through the system's search. Returns null
// and sets `error` to one line naming the file and the reason on failure.
ExtendDeepOfFieldFunction LoadExtendDeepOfField(const std::string& path,
                                                std::string* error);

// The file a loaded library came from and the SONAME it declares, found from
// the address of anything it defines; empty when the loader cannot tell.
struct LibraryIdentity {
  std::string path, soname;
};
LibraryIdentity IdentifyLibrary(const void* address);

}  // namespace edof_cli

#endif  // EDOF_CLI_LIBRARY_LOADER_H_
