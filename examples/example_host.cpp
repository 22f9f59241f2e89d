// SPDX-License-Identifier: Apache-2.0
// A small host: loads libedof at run time, as any host would, computes the
// focus map of a generated image whose left half is sharp and right half
// blurred, and prints how much stronger the focus measure is on the left.
#include <dlfcn.h>
#include <opencv2/core/core_c.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "edof.h"

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : EDOF_LIBRARY_PATH;
  void* library = dlopen(path, RTLD_NOW);
  if (library == nullptr) {
    std::fprintf(stderr, "edof_example: cannot load %s: %s\n", path, dlerror());
    return 1;
  }
  auto extend = reinterpret_cast<ExtendDeepOfFieldFunction>(
      dlsym(library, "ExtendDeepOfField"));
  if (extend == nullptr) {
    std::fprintf(stderr, "edof_example: %s has no ExtendDeepOfField\n", path);
    return 1;
  }

  // A fine checkerboard; on the right half each pixel is averaged with its
  // neighbours over a 9x9 box, as an out-of-focus lens would spread it.
  const int width = 640, height = 480;
  std::vector<unsigned char> sharp(width * height);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c)
      sharp[r * width + c] = ((r / 3 + c / 3) % 2) ? 230 : 25;
  IplImage* image = cvCreateImage(cvSize(width, height), IPL_DEPTH_8U, 3);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) {
      int value = sharp[r * width + c];
      if (c >= width / 2) {
        int sum = 0, n = 0;
        for (int dr = -4; dr <= 4; ++dr)
          for (int dc = -4; dc <= 4; ++dc) {
            const int rr = r + dr, cc = c + dc;
            if (rr < 0 || rr >= height || cc < 0 || cc >= width) continue;
            sum += sharp[rr * width + cc];
            ++n;
          }
        value = sum / n;
      }
      unsigned char* p = reinterpret_cast<unsigned char*>(
                             image->imageData + r * image->widthStep) +
                         3 * c;
      p[0] = p[1] = p[2] = static_cast<unsigned char>(value);
    }

  CvMat* map = cvCreateMat(height, width, CV_32FC1);
  extend(image, map);
  double left = 0, right = 0;
  for (int r = 2; r < height - 2; ++r)
    for (int c = 2; c < width - 2; ++c) {
      const double v = std::fabs(map->data.fl[r * width + c]);
      (c < width / 2 ? left : right) += v;
    }
  std::printf("mean |focus| sharp half %.5f, blurred half %.5f, ratio %.1f\n",
              left / ((height - 4) * (width / 2 - 2)),
              right / ((height - 4) * (width / 2 - 2)), left / right);
  cvReleaseMat(&map);
  cvReleaseImage(&image);
  return left > right ? 0 : 1;
}
