// SPDX-License-Identifier: Apache-2.0
#include "focus_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>

// The build knows the SONAME.
#ifndef EDOF_SONAME
#error "EDOF_SONAME is defined by the build"
#endif

namespace edof_stack {

namespace {

// The directory of the file that holds this code: libedofstack, or a
// program that has the engine linked in.
std::string OwnDirectory() {
  Dl_info info;
  if (dladdr(reinterpret_cast<const void*>(&OwnDirectory), &info) == 0 ||
      info.dli_fname == nullptr)
    return "";
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

struct Found {
  ExtendDeepOfFieldFunction map = nullptr;
  std::string error;
};

Found Open() {
  Found found;
  void* handle = dlopen(EDOF_SONAME, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  std::string chosen = EDOF_SONAME;
  if (handle == nullptr) {
    const std::string dir = OwnDirectory();
    const std::string beside = dir + "/" EDOF_SONAME;
    if (!dir.empty() && access(beside.c_str(), F_OK) == 0) chosen = beside;
    handle = dlopen(chosen.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  if (handle == nullptr) {
    const char* why = dlerror();
    found.error = chosen + ": cannot load the edof library" +
                  (why != nullptr ? std::string(" (") + why + ")" : "");
    return found;
  }
  void* symbol = dlsym(handle, "ExtendDeepOfField");
  if (symbol == nullptr) {
    found.error = chosen + ": library has no ExtendDeepOfField export";
    dlclose(handle);
    return found;
  }
  found.map = reinterpret_cast<ExtendDeepOfFieldFunction>(symbol);
  return found;
}

}  // namespace

ExtendDeepOfFieldFunction LibedofFocusMap(std::string* error) {
  // A failure is not kept: the library may be there at the next call.
  static std::mutex mutex;
  static ExtendDeepOfFieldFunction opened = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (opened == nullptr) {
    const Found found = Open();
    if (found.map == nullptr) {
      *error = found.error;
      return nullptr;
    }
    opened = found.map;
  }
  return opened;
}

}  // namespace edof_stack
