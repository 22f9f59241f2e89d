// A tiny host built against an installed edof: links the library and checks
// the focus map of one white pixel.
#include <opencv2/core/types_c.h>

#include <cstdio>
#include <cstring>

#include "edof.h"

int main() {
  unsigned char pixel[3] = {255, 255, 255};
  float value = 0.0f;
  IplImage image;
  CvMat map;
  std::memset(&image, 0, sizeof image);
  std::memset(&map, 0, sizeof map);
  image.nSize = sizeof image;
  image.nChannels = 3;
  image.width = 1;
  image.height = 1;
  image.widthStep = 3;
  image.imageData = reinterpret_cast<char*>(pixel);
  map.rows = 1;
  map.cols = 1;
  map.step = 4;
  map.data.fl = &value;
  ExtendDeepOfField(&image, &map);
  // 0.1111f of the intensity 1, weighed by the centre -2.6667f.
  const float want = static_cast<float>(static_cast<double>(0.1111f) *
                                        static_cast<double>(-2.6667f));
  std::printf("edof %s: one white pixel gives %.8f\n", EDOF_VERSION, value);
  return value == want ? 0 : 1;
}
