// SPDX-License-Identifier: Apache-2.0
// The engine as a host sees it: libedofstack loaded with dlopen by its
// SONAME, found by the loader, its functions found by plain name with
// dlsym, and nothing but them in its dynamic symbol table; libedof opened by
// the engine only for a host that passes no focus map, so that a process
// never holds two.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "edof_stack.h"
#include "elf_dynamic.h"

namespace {

const char* const kNames[] = {"EdofStackInitOptions",
                              "EdofStackCreate",
                              "EdofStackAddFrame",
                              "EdofStackFinish",
                              "EdofStackMessage",
                              "EdofStackDestroy",
                              "EdofStackSetProgress",
                              "EdofStackMemoryAvailable",
                              "EdofStackCheckMemory",
                              "EdofStackFuse",
                              "EdofStackFuseMessage",
                              "EdofStackDisagreement",
                              "EdofStackDisagreementMessage",
                              "EdofStackMemoryNeeded",
                              "EdofStackDefaultThreads"};

struct Engine {
  decltype(&EdofStackInitOptions) init_options;
  decltype(&EdofStackCreate) create;
  decltype(&EdofStackAddFrame) add_frame;
  decltype(&EdofStackFinish) finish;
  decltype(&EdofStackMessage) message;
  decltype(&EdofStackDestroy) destroy;
};

// The engine's functions, from libedofstack opened by its SONAME.
bool OpenEngine(void** handle, Engine* e) {
  *handle = dlopen(EDOF_STACK_SONAME, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(*handle, nullptr) << dlerror();
  if (*handle == nullptr) return false;
  void* found[6];
  for (int i = 0; i < 6; ++i) {
    found[i] = dlsym(*handle, kNames[i]);
    EXPECT_NE(found[i], nullptr) << kNames[i] << ": " << dlerror();
    if (found[i] == nullptr) return false;
  }
  std::memcpy(&e->init_options, &found[0], sizeof(void*));
  std::memcpy(&e->create, &found[1], sizeof(void*));
  std::memcpy(&e->add_frame, &found[2], sizeof(void*));
  std::memcpy(&e->finish, &found[3], sizeof(void*));
  std::memcpy(&e->message, &found[4], sizeof(void*));
  std::memcpy(&e->destroy, &found[5], sizeof(void*));
  return true;
}

// The files of every libedof loaded in the process, resolved.
std::set<std::string> LoadedLibedofs() {
  std::set<std::string> found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const std::string name = info->dlpi_name ? info->dlpi_name : "";
        const size_t slash = name.rfind('/');
        if (name.compare(slash + 1, 9, "libedof.s") == 0) {
          char* real = realpath(name.c_str(), nullptr);
          static_cast<std::set<std::string>*>(out)->insert(real ? real : name);
          free(real);
        }
        return 0;
      },
      &found);
  return found;
}

std::string Resolved(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  const std::string out = real ? real : path;
  free(real);
  return out;
}

TEST(StackHost, LoadsBySonameAndStacks) {
  void* handle = nullptr;
  Engine e;
  ASSERT_TRUE(OpenEngine(&handle, &e));
  // libedofstack does not link libedof: it is opened with the first stack
  // that asks for libedof's focus map, from beside libedofstack.
  EXPECT_EQ(LoadedLibedofs(), std::set<std::string>{});

  // Two grey frames: a checkerboard beside a flat field, and the reverse.
  const int w = 16, h = 8;
  std::vector<uint8_t> left(w * h), right(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t check = (x + y) % 2 ? 250 : 5;
      left[y * w + x] = x < w / 2 ? check : 128;
      right[y * w + x] = x < w / 2 ? 128 : check;
    }
  EdofStackOptions options;
  e.init_options(&options);
  options.window = 3;
  options.consistency = 1;
  options.align = EDOF_ALIGN_NONE;
  EdofStack* stack = nullptr;
  ASSERT_EQ(e.create(&options, &stack), EDOF_STACK_OK) << e.message(nullptr);
  EXPECT_EQ(LoadedLibedofs(),
            std::set<std::string>{Resolved(EDOF_LIBRARY_PATH)});
  const std::vector<uint8_t>* frames[] = {&left, &right};
  for (int i = 0; i < 2; ++i) {
    const EdofFrame f{frames[i]->data(), w, w, h, 1, 8, EDOF_LAYOUT_RGB};
    ASSERT_EQ(e.add_frame(stack, i, &f), EDOF_STACK_OK) << e.message(stack);
  }
  std::vector<uint8_t> composite(w * h);
  std::vector<uint16_t> index(w * h);
  EdofStackResult result{};
  result.composite = composite.data();
  result.composite_stride = w;
  result.index = index.data();
  result.index_stride = 2 * w;
  ASSERT_EQ(e.finish(stack, nullptr, nullptr, nullptr, &result), EDOF_STACK_OK)
      << e.message(stack);
  e.destroy(stack);
  // Inside each half, away from the image's edges (whose zero border the
  // map sees as an edge of its own), the checkerboard wins.
  const int sharp_left = 4 * w + 3, sharp_right = 4 * w + 12;
  EXPECT_EQ(index[sharp_left], 0);
  EXPECT_EQ(index[sharp_right], 1);
  EXPECT_EQ(composite[sharp_left], left[sharp_left]);
  EXPECT_EQ(composite[sharp_right], right[sharp_right]);
  dlclose(handle);
}

// A host that chose its libedof (a copy elsewhere, as edof --library and
// EDOF_LIBRARY do) and passes its focus map: the engine opens no other.
// In a process of its own, which has loaded no libedof before.
void StackWithTheHostsLibedof() {
  char dir[] = "/tmp/edof-host-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::exit(2);
  const std::string copy = std::string(dir) + "/libedof.so.1";
  {
    std::ifstream in(EDOF_LIBRARY_PATH, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  // The engine first, then the library, as a program that links the engine
  // and is told its libedof on its command line.
  void* handle = nullptr;
  Engine e;
  if (!OpenEngine(&handle, &e)) std::exit(3);
  void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* map = library ? dlsym(library, "ExtendDeepOfField") : nullptr;
  if (map == nullptr) std::exit(4);
  EdofStackOptions options;
  e.init_options(&options);
  options.align = EDOF_ALIGN_NONE;
  std::memcpy(&options.focus_map, &map, sizeof map);
  EdofStack* stack = nullptr;
  std::vector<uint8_t> pixels(8 * 8, 7), composite(8 * 8);
  const EdofFrame frame{pixels.data(), 8, 8, 8, 1, 8, EDOF_LAYOUT_RGB};
  EdofStackResult result{};
  result.composite = composite.data();
  result.composite_stride = 8;
  const bool stacked =
      e.create(&options, &stack) == EDOF_STACK_OK &&
      e.add_frame(stack, 0, &frame) == EDOF_STACK_OK &&
      e.finish(stack, nullptr, nullptr, nullptr, &result) == EDOF_STACK_OK;
  e.destroy(stack);
  const std::set<std::string> loaded = LoadedLibedofs();
  std::remove(copy.c_str());
  rmdir(dir);
  std::string names;
  for (const std::string& name : loaded) names += " " + name;
  std::fprintf(stderr, "stacked %d, libedof loaded:%s\n", stacked ? 1 : 0,
               names.c_str());
  std::exit(stacked && loaded == std::set<std::string>{Resolved(copy)} ? 0 : 1);
}

TEST(StackHost, TakesTheHostsFocusMapAndOpensNoLibedofOfItsOwn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StackWithTheHostsLibedof(), testing::ExitedWithCode(0),
              "stacked 1, libedof loaded: /tmp/edof-host-.*/libedof.so.1\n$");
}

// libedofstack alone in a directory, with no libedof to be found: a stack
// that asks for libedof's focus map is refused with a message naming it.
void StackWithoutLibedof() {
  char dir[] = "/tmp/edof-alone-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::exit(2);
  const std::string alone = std::string(dir) + "/" EDOF_STACK_SONAME;
  {
    std::ifstream in(EDOF_STACK_LIBRARY_PATH, std::ios::binary);
    std::ofstream out(alone, std::ios::binary);
    out << in.rdbuf();
  }
  void* handle = dlopen(alone.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::remove(alone.c_str());
  rmdir(dir);
  if (handle == nullptr) std::exit(3);
  decltype(&EdofStackInitOptions) init_options;
  decltype(&EdofStackCreate) create;
  decltype(&EdofStackMessage) message;
  void* found[] = {dlsym(handle, "EdofStackInitOptions"),
                   dlsym(handle, "EdofStackCreate"),
                   dlsym(handle, "EdofStackMessage")};
  std::memcpy(&init_options, &found[0], sizeof(void*));
  std::memcpy(&create, &found[1], sizeof(void*));
  std::memcpy(&message, &found[2], sizeof(void*));
  // A libedof installed while the test runs (another build's packages
  // being tried) is found by the system's search: nothing to refuse then.
  if (dlopen(EDOF_SONAME, RTLD_NOW | RTLD_LOCAL) != nullptr) {
    std::fprintf(stderr, "a libedof is installed\n");
    std::exit(0);
  }
  EdofStackOptions options;
  init_options(&options);
  EdofStack* stack = nullptr;
  const int code = create(&options, &stack);
  std::fprintf(stderr, "code %d: %s\n", code, message(nullptr));
  std::exit(code == EDOF_STACK_NO_LIBRARY && stack == nullptr &&
                    LoadedLibedofs().empty()
                ? 0
                : 1);
}

TEST(StackHost, WithoutLibedofTheStackIsRefusedNamingIt) {
  // The system's search would find an installed one.
  if (std::system("ldconfig -p 2>/dev/null | grep -q 'libedof\\.so\\.'") == 0)
    GTEST_SKIP() << "a libedof is installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child starts without the directory that ctest points the loader to.
  const char* path = std::getenv("LD_LIBRARY_PATH");
  const bool had_path = path != nullptr;
  const std::string kept = had_path ? path : "";
  unsetenv("LD_LIBRARY_PATH");
  EXPECT_EXIT(StackWithoutLibedof(), testing::ExitedWithCode(0),
              "code " + std::to_string(EDOF_STACK_NO_LIBRARY) +
                  ": libedof\\.so\\.[0-9]+: cannot load the edof library "
                  "\\(|a libedof is installed");
  if (had_path) setenv("LD_LIBRARY_PATH", kept.c_str(), 1);
}

TEST(StackHost, ExportsOnlyItsFunctions) {
  const DynamicInfo info = ReadDynamicInfo(EDOF_STACK_LIBRARY_PATH);
  EXPECT_EQ(info.defined,
            std::set<std::string>(std::begin(kNames), std::end(kNames)));
  EXPECT_EQ(info.soname, EDOF_STACK_SONAME);
}

}  // namespace
