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

// The defined dynamic symbols and the SONAME, read from the ELF file itself.
struct DynamicInfo {
  std::set<std::string> defined;
  std::string soname;
};

DynamicInfo ReadDynamicInfo(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  DynamicInfo info;
  if (file.size() < sizeof(Elf64_Ehdr)) return info;
  const auto* ehdr = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  const auto* shdr =
      reinterpret_cast<const Elf64_Shdr*>(file.data() + ehdr->e_shoff);
  for (int i = 0; i < ehdr->e_shnum; ++i) {
    const Elf64_Shdr& sec = shdr[i];
    const char* strtab = file.data() + shdr[sec.sh_link].sh_offset;
    if (sec.sh_type == SHT_DYNSYM) {
      const auto* sym =
          reinterpret_cast<const Elf64_Sym*>(file.data() + sec.sh_offset);
      for (size_t k = 0; k < sec.sh_size / sizeof(Elf64_Sym); ++k) {
        const int bind = ELF64_ST_BIND(sym[k].st_info);
        if (sym[k].st_shndx != SHN_UNDEF &&
            (bind == STB_GLOBAL || bind == STB_WEAK))
          info.defined.insert(strtab + sym[k].st_name);
      }
    } else if (sec.sh_type == SHT_DYNAMIC) {
      const auto* dyn =
          reinterpret_cast<const Elf64_Dyn*>(file.data() + sec.sh_offset);
      for (size_t k = 0; k < sec.sh_size / sizeof(Elf64_Dyn); ++k)
        if (dyn[k].d_tag == DT_SONAME) info.soname = strtab + dyn[k].d_un.d_val;
    }
  }
  return info;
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
