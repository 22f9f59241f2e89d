// SPDX-License-Identifier: Apache-2.0
// The engine as a host sees it: libedofstack loaded with dlopen by its
// SONAME, found by the loader, its functions found by plain name with
// dlsym, and nothing but them in its dynamic symbol table.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "edof_stack.h"
#include "elf_dynamic.h"

namespace {

const char* const kNames[] = {"EdofStackInitOptions", "EdofStackCreate",
                              "EdofStackAddFrame",    "EdofStackFinish",
                              "EdofStackMessage",     "EdofStackDestroy"};

struct Engine {
  decltype(&EdofStackInitOptions) init_options;
  decltype(&EdofStackCreate) create;
  decltype(&EdofStackAddFrame) add_frame;
  decltype(&EdofStackFinish) finish;
  decltype(&EdofStackMessage) message;
  decltype(&EdofStackDestroy) destroy;
};

TEST(StackHost, LoadsBySonameAndStacks) {
  void* handle = dlopen(EDOF_STACK_SONAME, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  void* found[6];
  for (int i = 0; i < 6; ++i) {
    found[i] = dlsym(handle, kNames[i]);
    ASSERT_NE(found[i], nullptr) << kNames[i] << ": " << dlerror();
  }
  Engine e;
  std::memcpy(&e.init_options, &found[0], sizeof(void*));
  std::memcpy(&e.create, &found[1], sizeof(void*));
  std::memcpy(&e.add_frame, &found[2], sizeof(void*));
  std::memcpy(&e.finish, &found[3], sizeof(void*));
  std::memcpy(&e.message, &found[4], sizeof(void*));
  std::memcpy(&e.destroy, &found[5], sizeof(void*));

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

TEST(StackHost, ExportsOnlyItsFunctions) {
  const DynamicInfo info = ReadDynamicInfo(EDOF_STACK_LIBRARY_PATH);
  EXPECT_EQ(info.defined,
            std::set<std::string>(std::begin(kNames), std::end(kNames)));
  EXPECT_EQ(info.soname, EDOF_STACK_SONAME);
}

}  // namespace
