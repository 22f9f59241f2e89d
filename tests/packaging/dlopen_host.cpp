// SPDX-License-Identifier: Apache-2.0
// A host that only loads the installed library by its SONAME, EDOF_SONAME.
#include <dlfcn.h>
#include <opencv2/core/types_c.h>

#include <cstdio>
#include <cstring>

#include "edof.h"

int main() {
  void* library = dlopen(EDOF_SONAME, RTLD_NOW);
  if (library == nullptr) {
    std::fprintf(stderr, "dlopen %s: %s\n", EDOF_SONAME, dlerror());
    return 1;
  }
  auto extend = reinterpret_cast<ExtendDeepOfFieldFunction>(
      dlsym(library, "ExtendDeepOfField"));
  if (extend == nullptr) return 1;
  unsigned char pixel[3] = {255, 255, 255};
  float value = 0.0f;
  IplImage image;
  std::memset(&image, 0, sizeof image);
  image.width = image.height = 1;
  image.widthStep = 3;
  image.imageData = reinterpret_cast<char*>(pixel);
  CvMat map;
  // Rows, cols and step stay 0, so the map passes nothing but its data pointer; the size, one
  // pixel, comes from the image header alone.
  std::memset(&map, 0, sizeof map);
  map.data.fl = &value;
  extend(&image, &map);
  std::printf("dlopen %s: one white pixel gives %.8f\n", EDOF_SONAME, value);
  // Zeros surround the pixel, so only the centre weights count: 1 * 0.1111 * -2.6667 =
  // -0.29627037, inside these bounds. A NaN compares false and exits with 1 as well.
  return value < -0.2962703f && value > -0.2962705f ? 0 : 1;
}
