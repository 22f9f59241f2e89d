// SPDX-License-Identifier: Apache-2.0
// A host of the installed stacking engine, built as a user's program is:
// two frames made with OpenCV, each sharp on one half and flat on the other,
// are stacked; each half of the result must come from the frame sharp there.
#include <cstdio>
#include <opencv2/core.hpp>
#include <vector>

#include "edof_stack.h"

namespace {

struct Frames {
  std::vector<cv::Mat> images;
};

EdofFrame Describe(const cv::Mat& image) {
  EdofFrame frame;
  frame.data = image.data;
  frame.stride = static_cast<ptrdiff_t>(image.step);
  frame.width = image.cols;
  frame.height = image.rows;
  frame.channels = image.channels();
  frame.bits = 8;
  frame.layout = EDOF_LAYOUT_BGR;
  return frame;
}

int EDOF_CALL Source(void* user, int index, EdofFrame* frame, char*, size_t) {
  *frame = Describe(static_cast<Frames*>(user)->images.at(index));
  return 0;
}

}  // namespace

int main() {
  const int size = 64;
  cv::Mat noise(size, size, CV_8UC3);
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(256));
  const cv::Mat flat(size, size, CV_8UC3, cv::Scalar::all(128));
  const cv::Rect left(0, 0, size / 2, size), right(size / 2, 0, size / 2, size);
  Frames frames{{flat.clone(), flat.clone()}};
  noise(left).copyTo(frames.images[0](left));
  noise(right).copyTo(frames.images[1](right));

  EdofStackOptions options;
  EdofStackInitOptions(&options);
  options.align = EDOF_ALIGN_NONE;
  EdofStack* stack = nullptr;
  if (EdofStackCreate(&options, &stack) != EDOF_STACK_OK) {
    std::fprintf(stderr, "EdofStackCreate: %s\n", EdofStackMessage(nullptr));
    return 1;
  }
  cv::Mat composite(size, size, CV_8UC3), index(size, size, CV_16U);
  EdofStackResult result = {};
  result.composite = composite.data;
  result.composite_stride = static_cast<ptrdiff_t>(composite.step);
  result.index = index.ptr<uint16_t>();
  result.index_stride = static_cast<ptrdiff_t>(index.step);
  int status = EDOF_STACK_OK;
  for (int i = 0; i < 2 && status == EDOF_STACK_OK; ++i) {
    const EdofFrame frame = Describe(frames.images[i]);
    status = EdofStackAddFrame(stack, i, &frame);
  }
  if (status == EDOF_STACK_OK)
    status = EdofStackFinish(stack, Source, nullptr, &frames, &result);
  if (status != EDOF_STACK_OK) {
    std::fprintf(stderr, "stack: %s\n", EdofStackMessage(stack));
    EdofStackDestroy(stack);
    return 1;
  }
  EdofStackDestroy(stack);

  // Away from the seam, where the window sees one half only.
  const cv::Point in_left(8, size / 2), in_right(size - 9, size / 2);
  const bool chosen = index.at<uint16_t>(in_left) == 0 &&
                      index.at<uint16_t>(in_right) == 1 && result.frames == 2;
  const bool copied =
      composite.at<cv::Vec3b>(in_left) == noise.at<cv::Vec3b>(in_left) &&
      composite.at<cv::Vec3b>(in_right) == noise.at<cv::Vec3b>(in_right);
  std::printf(
      "edof stack: frames %d, index %d on the left and %d on the right\n",
      result.frames, index.at<uint16_t>(in_left), index.at<uint16_t>(in_right));
  return chosen && copied ? 0 : 1;
}
