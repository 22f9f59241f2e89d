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

}  // namespace edof_cli

#endif  // EDOF_CLI_LIBRARY_LOADER_H_
