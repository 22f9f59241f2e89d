// SPDX-License-Identifier: Apache-2.0
// The library as a host sees it: loaded with dlopen, its one export found by
// plain name with dlsym, and nothing else in its dynamic symbol table.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "bit_exact.h"
#include "edof.h"
#include "elf_dynamic.h"
#include "reference.h"
#include "test_image.h"

namespace {

const char* const kLibrary = EDOF_LIBRARY_PATH;

ExtendDeepOfFieldFunction LoadEntryPoint() {
  void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    ADD_FAILURE() << "dlopen " << kLibrary << ": " << dlerror();
    return nullptr;
  }
  return reinterpret_cast<ExtendDeepOfFieldFunction>(
      dlsym(handle, "ExtendDeepOfField"));
}

TEST(Host, FindsTheExportByPlainName) {
  ExtendDeepOfFieldFunction extend = LoadEntryPoint();
  ASSERT_NE(extend, nullptr) << dlerror();
  TestImage image(23, 17, 4);
  std::mt19937 rng(1);
  image.Randomize(rng);
  TestMap map(23, 17);
  extend(&image.header, &map.header);
  const std::vector<float> want =
      reference::FocusMap(image.bytes.data(), 17, 23, image.stride);
  EXPECT_TRUE(BitExact(want, map.values.data(), 23));
}

TEST(Host, ExportsExactlyOneNameAndHasASoname) {
  const DynamicInfo info = ReadDynamicInfo(kLibrary);
  EXPECT_EQ(info.defined, std::set<std::string>{"ExtendDeepOfField"});
  EXPECT_EQ(info.soname, "libedof.so." + std::to_string(EDOF_VERSION_MAJOR));
}

// Bytes of address space in use now, from /proc/self/statm.
rlim_t AddressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  return static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE);
}

// With no address space left for working storage, a call neither crashes nor
// leaves a stale map: every element becomes NaN.
TEST(Host, MapIsNaNWhenStorageCannotBeHad) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator serves from reserved memory";
#endif
  ExtendDeepOfFieldFunction extend = LoadEntryPoint();
  ASSERT_NE(extend, nullptr);
  const int width = 40000, height = 2;  // its window is far above 128 KiB
  TestImage image(width, height);
  image.Fill(200);
  TestMap map(width, height, 5.0f);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlim_t cap = AddressSpaceInUse();
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    extend(&image.header, &map.header);
    for (float x : map.values)
      if (!std::isnan(x)) _exit(1);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status))
      << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: a value was not NaN; 3: setrlimit failed";
}

}  // namespace
