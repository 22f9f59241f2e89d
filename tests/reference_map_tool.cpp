// SPDX-License-Identifier: Apache-2.0
// Writes the plain reference focus map of raw pixels, for tests in other
// languages: reference_map_tool WIDTH HEIGHT STRIDE PIXELS.raw MAP.raw
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "reference.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: reference_map_tool WIDTH HEIGHT STRIDE IN OUT\n");
    return 2;
  }
  const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
  const int stride = std::atoi(argv[3]);
  std::vector<uint8_t> pixels(static_cast<size_t>(stride) * height);
  FILE* in = std::fopen(argv[4], "rb");
  if (!in || std::fread(pixels.data(), 1, pixels.size(), in) != pixels.size())
    return 1;
  std::fclose(in);
  const std::vector<float> map =
      reference::FocusMap(pixels.data(), height, width, stride);
  FILE* out = std::fopen(argv[5], "wb");
  if (!out ||
      std::fwrite(map.data(), sizeof(float), map.size(), out) != map.size())
    return 1;
  return std::fclose(out) == 0 ? 0 : 1;
}
