#include "library_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#ifndef EDOF_SONAME
#define EDOF_SONAME "libedof.so.1"
#endif
#ifndef EDOF_LIBDIR_FROM_BINDIR
#define EDOF_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace edof_cli {

namespace {

std::string ProgramDirectory() {
  std::vector<char> buffer(4096);
  const ssize_t n =
      readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return "";
  std::string path(buffer.data(), static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

ExtendDeepOfFieldFunction LoadExtendDeepOfField(const std::string& path,
                                                std::string* error) {
  std::string chosen = path;
  if (chosen.empty()) {
    if (const char* env = std::getenv("EDOF_LIBRARY"); env != nullptr && *env)
      chosen = env;
  }
  if (chosen.empty()) {
    const std::string dir = ProgramDirectory();
    for (const std::string& candidate :
         {dir + "/" EDOF_SONAME,
          dir + "/" EDOF_LIBDIR_FROM_BINDIR "/" EDOF_SONAME}) {
      if (!dir.empty() && Exists(candidate)) {
        chosen = candidate;
        break;
      }
    }
  }
  if (chosen.empty()) chosen = EDOF_SONAME;

  void* handle = dlopen(chosen.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = chosen + ": cannot load the edof library" +
             (why != nullptr ? std::string(" (") + why + ")" : std::string());
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(handle, "ExtendDeepOfField");
  if (symbol == nullptr) {
    *error = chosen + ": library has no ExtendDeepOfField export";
    dlclose(handle);
    return nullptr;
  }
  return reinterpret_cast<ExtendDeepOfFieldFunction>(symbol);
}

}  // namespace edof_cli
