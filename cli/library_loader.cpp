// SPDX-License-Identifier: Apache-2.0
#include "library_loader.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

// Both come from the build, which alone knows the SONAME and the layout.
#if !defined(EDOF_SONAME) || !defined(EDOF_LIBDIR_FROM_BINDIR)
#error "EDOF_SONAME and EDOF_LIBDIR_FROM_BINDIR are defined by the build"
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

LibraryIdentity IdentifyLibrary(const void* address) {
  LibraryIdentity identity;
  Dl_info info;
  link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map),
              RTLD_DL_LINKMAP) == 0 ||
      map == nullptr)
    return identity;
  if (info.dli_fname != nullptr) identity.path = info.dli_fname;
  // The SONAME is an offset into the dynamic string table. The loader turns
  // the table's address into a run-time address on most targets; where it
  // does not, it is still relative to where the library was loaded.
  ElfW(Addr) strtab = 0;
  const ElfW(Dyn)* soname = nullptr;
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
    if (d->d_tag == DT_SONAME) soname = d;
  }
  if (strtab == 0 || soname == nullptr) return identity;
  if (strtab < map->l_addr) strtab += map->l_addr;
  identity.soname = reinterpret_cast<const char*>(strtab) + soname->d_un.d_val;
  return identity;
}

}  // namespace edof_cli
