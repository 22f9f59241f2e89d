// SPDX-License-Identifier: Apache-2.0
// edof: focus stacking and focus maps on the command line, through the edof
// library loaded at run time.
#include <cstdio>
#include <opencv2/core/utility.hpp>

#include "address_space.h"
#include "commands.h"
#include "edof.h"
#include "library_loader.h"
#include "messages.h"
#include "metadata.h"
#include "options.h"
#include "temporary_files.h"

int main(int argc, char** argv) {
  using namespace edof_cli;
  SilenceLibraries();
  ShareArenasUnderAddressLimit();
  GiveBackFreedFrames();
  RemoveTemporariesOnSignals();
  try {
    InitializeMetadata();
    Options options;
    if (const int status = ParseOptions(argc, argv, &options); status >= 0)
      return status;
    // The program's own OpenCV work (decoding, resizing, compressing TIFF
    // strips) takes no more threads than asked either; the engine keeps
    // OpenCV serial inside its own pool while a stack is under way.
    if (options.threads > 0) cv::setNumThreads(options.threads);
    if (options.version) {
      std::printf("edof %s\n", EDOF_VERSION);
      std::fflush(stdout);
    }
    std::string error;
    const ExtendDeepOfFieldFunction extend =
        LoadExtendDeepOfField(options.library, &error);
    if (extend == nullptr) return Say(error), 1;
    if (options.version) {
      const LibraryIdentity library =
          IdentifyLibrary(reinterpret_cast<const void*>(extend));
      std::printf("library %s (SONAME %s)\n", library.path.c_str(),
                  library.soname.c_str());
      return 0;
    }
    if (options.command == "batch") return RunBatch(options, extend);
    if (options.command == "fuse") return RunFuse(options);
    if (options.command == "review") return RunReview(options, extend);
    return options.command == "map" ? RunMap(options, extend)
                                    : RunStack(options, extend);
  } catch (...) {
    Say(CurrentExceptionReason());
    return 1;
  }
}
