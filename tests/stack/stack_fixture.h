// SPDX-License-Identifier: Apache-2.0
// Small synthetic focus stacks and a runner of the engine over them, shared
// by the engine's tests.
#ifndef EDOF_TESTS_STACK_FIXTURE_H_
#define EDOF_TESTS_STACK_FIXTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "edof_stack.h"

// What a stack is made of.
struct StackKind {
  int channels = 3;
  int bits = 8;
  bool bgr = false;
  int largest = 255;       // the largest sample (16-bit frames: up to 65535)
  double transparent = 0;  // share of pixels whose alpha is 0 (4 channels)
};

// `frames` frames of a textured scene whose depth varies across the image:
// frame i is sharp where the depth is near i and blurred elsewhere, with a
// little noise of its own. Rows carry a few bytes of padding.
inline std::vector<cv::Mat> MakeStack(int frames, int width, int height,
                                      const StackKind& kind, uint32_t seed) {
  std::mt19937 rng(seed);
  cv::Mat texture(height, width, CV_32FC3);
  cv::randu(texture, 0.0, 1.0);
  std::vector<cv::Mat> blurred;
  for (int level = 0; level < 4; ++level) {
    cv::Mat b;
    if (level == 0)
      b = texture;
    else
      cv::GaussianBlur(texture, b, cv::Size(), 0.8 * level);
    blurred.push_back(b);
  }
  std::uniform_real_distribution<double> noise(-0.02, 0.02);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<cv::Mat> stack;
  const int type = CV_MAKETYPE(kind.bits == 8 ? CV_8U : CV_16U, kind.channels);
  for (int i = 0; i < frames; ++i) {
    cv::Mat padded(height, width + 3, type, cv::Scalar::all(0));
    cv::Mat frame = padded.colRange(0, width);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const double depth = (frames - 1) * (0.5 + 0.5 * std::sin(x * 0.21) *
                                                       std::cos(y * 0.17));
        const int level = std::min(3, static_cast<int>(std::fabs(depth - i)));
        const cv::Vec3f v = blurred[level].at<cv::Vec3f>(y, x);
        for (int c = 0; c < kind.channels; ++c) {
          double value = c < 3 ? v[c] + noise(rng) : 1.0;
          if (c == 3 && unit(rng) < kind.transparent) value = 0;
          value = std::round(
              std::clamp(value, 0.0, 1.0) *
              (c < 3 ? kind.largest : (kind.bits == 8 ? 255 : 65535)));
          if (kind.bits == 8)
            frame.ptr<uint8_t>(y)[x * kind.channels + c] =
                static_cast<uint8_t>(value);
          else
            frame.ptr<uint16_t>(y)[x * kind.channels + c] =
                static_cast<uint16_t>(value);
        }
      }
    stack.push_back(frame);
  }
  return stack;
}

inline EdofFrame Describe(const cv::Mat& frame, bool bgr) {
  EdofFrame f;
  f.data = frame.data;
  f.stride = static_cast<ptrdiff_t>(frame.step[0]);
  f.width = frame.cols;
  f.height = frame.rows;
  f.channels = frame.channels();
  f.bits = frame.depth() == CV_8U ? 8 : 16;
  f.layout = bgr ? EDOF_LAYOUT_BGR : EDOF_LAYOUT_RGB;
  return f;
}

// What a host passes to the source: the frames, and a count of calls.
struct SourceData {
  const std::vector<cv::Mat>* frames;
  bool bgr;
  std::vector<int> given;     // per frame, how many times it was given
  std::vector<int> released;  // per frame, how many times it was released
  int fail_at = -1;           // a frame the source cannot give
};

inline int EDOF_CALL GiveFrame(void* user, int index, EdofFrame* frame,
                               char* message, size_t size) {
  SourceData* data = static_cast<SourceData*>(user);
  if (index == data->fail_at) {
    std::snprintf(message, size, "the file went away");
    return 1;
  }
  *frame = Describe((*data->frames)[index], data->bgr);
  ++data->given[index];
  return 0;
}

inline void EDOF_CALL ReleaseFrame(void* user, int index, const EdofFrame*) {
  ++static_cast<SourceData*>(user)->released[index];
}

struct EngineOutput {
  int code = -1;
  std::string message;
  cv::Mat composite, index;
  EdofStackResult result{};
  std::vector<EdofTransform> transforms;
};

// Frames added in the order `order` (all of them when empty), from
// `host_threads` threads at once, then finished with a source (or none).
inline EngineOutput RunEngine(const std::vector<cv::Mat>& frames, bool bgr,
                              const EdofStackOptions& options,
                              std::vector<int> order = {}, int host_threads = 1,
                              bool with_source = true,
                              SourceData* source_data = nullptr) {
  EngineOutput out;
  if (order.empty()) {
    order.resize(frames.size());
    std::iota(order.begin(), order.end(), 0);
  }
  EdofStack* stack = nullptr;
  out.code = EdofStackCreate(&options, &stack);
  if (out.code != EDOF_STACK_OK) {
    out.message = EdofStackMessage(nullptr);
    return out;
  }
  std::vector<int> codes(order.size(), EDOF_STACK_OK);
  std::vector<std::thread> hosts;
  for (int t = 0; t < host_threads; ++t)
    hosts.emplace_back([&, t] {
      for (size_t k = t; k < order.size(); k += host_threads) {
        const EdofFrame f = Describe(frames[order[k]], bgr);
        codes[k] = EdofStackAddFrame(stack, order[k], &f);
        if (codes[k] != EDOF_STACK_OK) break;
      }
    });
  for (std::thread& h : hosts) h.join();
  for (int code : codes)
    if (code != EDOF_STACK_OK) {
      out.code = code;
      out.message = EdofStackMessage(stack);  // one host thread: its failure
      EdofStackDestroy(stack);
      return out;
    }
  SourceData own{&frames, bgr, {}, {}, -1};
  SourceData* data = source_data ? source_data : &own;
  data->frames = &frames;
  data->bgr = bgr;
  data->given.assign(frames.size(), 0);
  data->released.assign(frames.size(), 0);
  out.composite = cv::Mat(frames[0].size(), frames[0].type());
  out.index = cv::Mat(frames[0].size(), CV_16UC1);
  out.transforms.resize(frames.size());
  out.result.composite = out.composite.data;
  out.result.composite_stride = static_cast<ptrdiff_t>(out.composite.step[0]);
  out.result.index = out.index.ptr<uint16_t>();
  out.result.index_stride = static_cast<ptrdiff_t>(out.index.step[0]);
  out.result.transforms = out.transforms.data();
  out.result.transforms_capacity = static_cast<int>(out.transforms.size());
  out.code = EdofStackFinish(stack, with_source ? GiveFrame : nullptr,
                             ReleaseFrame, data, &out.result);
  out.message = EdofStackMessage(stack);
  EdofStackDestroy(stack);
  return out;
}

inline EdofStackOptions Options(int window = 13, int consistency = 9,
                                int threads = 2) {
  EdofStackOptions options;
  EdofStackInitOptions(&options);
  options.window = window;
  options.consistency = consistency;
  options.threads = threads;
  options.align = EDOF_ALIGN_NONE;
  return options;
}

// Whether two matrices hold the same values, naming the first difference.
inline testing::AssertionResult SameMat(const cv::Mat& expected,
                                        const cv::Mat& actual) {
  if (expected.size() != actual.size() || expected.type() != actual.type())
    return testing::AssertionFailure() << "size or type differs";
  const size_t row = expected.cols * expected.elemSize();
  long differing = 0;
  int first_y = -1, first_x = -1;
  for (int y = 0; y < expected.rows; ++y)
    for (size_t b = 0; b < row; ++b)
      if (expected.ptr(y)[b] != actual.ptr(y)[b]) {
        if (differing++ == 0) {
          first_y = y;
          first_x = static_cast<int>(b / expected.elemSize());
        }
      }
  if (differing == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << differing << " bytes differ, the first at row " << first_y
         << ", column " << first_x;
}

#endif  // EDOF_TESTS_STACK_FIXTURE_H_
