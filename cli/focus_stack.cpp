#include "focus_stack.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "focus_map.h"
#include "image_reader.h"
#include "messages.h"

namespace edof_cli {

namespace {

// Aggregated focus of a frame: the mean of |map|^0.65 over a window x window
// box. A power below 1 keeps a strong edge in a blurred frame from
// outweighing the finer detail of the sharp frame around it (the source of
// halos); at 0.5 the sum over a blurred thin line no longer falls with the
// blur, so isolated lines in flat areas go to the wrong frame. Measured on
// synthetic stacks of both kinds, 0.65 with a 13-pixel window does best.
bool FocusScore(ExtendDeepOfFieldFunction extend, const cv::Mat& frame,
                int window, cv::Mat* score) {
  cv::Mat map;
  if (!ComputeFocusMap(extend, FocusInput(frame), &map)) return false;
  cv::pow(cv::abs(map), 0.65, *score);
  if (window > 1)
    cv::boxFilter(*score, *score, CV_32F, cv::Size(window, window),
                  cv::Point(-1, -1), true, cv::BORDER_REFLECT);
  return true;
}

std::string SizeText(const cv::Mat& m) {
  return std::to_string(m.cols) + "x" + std::to_string(m.rows);
}

// Runs body(i) for i in [0, count) on `threads` threads; stops handing out
// work once `failed` is set. An exception from body(i) goes to thrown(i),
// inside its catch block.
void ParallelFor(int count, int threads, const std::atomic<bool>& failed,
                 const std::function<void(int)>& thrown,
                 const std::function<void(int)>& body) {
  std::atomic<int> next{0};
  const auto worker = [&] {
    for (int i; !failed && (i = next++) < count;) {
      try {
        body(i);
      } catch (...) {
        thrown(i);
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < std::min(threads, count); ++t) pool.emplace_back(worker);
  worker();
  for (auto& th : pool) th.join();
}

}  // namespace

bool StackFrames(const std::vector<FrameFile>& frames,
                 ExtendDeepOfFieldFunction extend, const StackOptions& options,
                 const Progress& progress, StackResult* result,
                 std::string* error) {
  const int n = static_cast<int>(frames.size());
  cv::Mat first;
  if (!ReadFrame(frames[0], &first, error)) return false;
  const int rows = first.rows, cols = first.cols, type = first.type();

  cv::Mat best(rows, cols, CV_32F, cv::Scalar(-1.0f));
  cv::Mat index(rows, cols, CV_16U, cv::Scalar(0));
  cv::Mat fused(rows, cols, type, cv::Scalar::all(0));
  std::mutex lock;
  std::atomic<bool> failed{false};
  std::string first_error;
  int done = 0;

  const auto fail = [&](const std::string& why) {
    std::lock_guard<std::mutex> guard(lock);
    if (!failed.exchange(true)) first_error = why;
  };
  const auto fail_on_exception = [&](int i) {
    fail(frames[i].name() + ": " + CurrentExceptionReason());
  };
  const auto load = [&](int i, cv::Mat* frame) {
    if (i == 0) {
      *frame = first;
      return true;
    }
    std::string why;
    if (!ReadFrame(frames[i], frame, &why)) return fail(why), false;
    if (frame->rows != rows || frame->cols != cols)
      return fail(frames[i].name() + ": size " + SizeText(*frame) +
                  " differs from the first frame's " + SizeText(first)),
             false;
    if (frame->type() != type)
      return fail(frames[i].name() +
                  ": channels or depth differ from the first frame"),
             false;
    return true;
  };

  // Pass 1: each frame's score against the running best. Ties go to the
  // lower index, so the result does not depend on the order frames finish.
  ParallelFor(n, options.threads, failed, fail_on_exception, [&](int i) {
    cv::Mat frame;
    if (!load(i, &frame)) return;
    cv::Mat score;
    if (!FocusScore(extend, frame, options.window, &score))
      return fail(frames[i].name() + ": not enough memory");
    std::lock_guard<std::mutex> guard(lock);
    const size_t pixel = frame.elemSize();
    for (int r = 0; r < rows; ++r) {
      const float* s = score.ptr<float>(r);
      float* b = best.ptr<float>(r);
      uint16_t* x = index.ptr<uint16_t>(r);
      const uchar* src = frame.ptr(r);
      uchar* dst = fused.ptr(r);
      for (int c = 0; c < cols; ++c)
        if (s[c] > b[c] || (s[c] == b[c] && i < x[c])) {
          b[c] = s[c];
          x[c] = static_cast<uint16_t>(i);
          std::memcpy(dst + c * pixel, src + c * pixel, pixel);
        }
    }
    if (progress) progress(++done, n);
  });
  if (failed) return *error = first_error, false;

  // Pass 2: a median of the index removes isolated picks; pixels whose frame
  // changed are copied from that frame, reading only the frames needed.
  if (options.consistency > 1 && n > 1) {
    // medianBlur takes any odd size on 8-bit data, only 3 and 5 on 16-bit.
    cv::Mat filtered;
    if (n <= 256) {
      cv::Mat small;
      index.convertTo(small, CV_8U);
      cv::medianBlur(small, small, options.consistency);
      small.convertTo(filtered, CV_16U);
    } else {
      cv::medianBlur(index, filtered, std::min(options.consistency, 5));
    }
    std::vector<char> needed(n, 0);
    for (int r = 0; r < rows; ++r) {
      const uint16_t* a = index.ptr<uint16_t>(r);
      const uint16_t* b = filtered.ptr<uint16_t>(r);
      for (int c = 0; c < cols; ++c)
        if (a[c] != b[c]) needed[b[c]] = 1;
    }
    ParallelFor(n, options.threads, failed, fail_on_exception, [&](int i) {
      if (!needed[i]) return;
      cv::Mat frame;
      if (!load(i, &frame)) return;
      const size_t pixel = frame.elemSize();
      std::lock_guard<std::mutex> guard(lock);
      for (int r = 0; r < rows; ++r) {
        const uint16_t* a = index.ptr<uint16_t>(r);
        const uint16_t* b = filtered.ptr<uint16_t>(r);
        for (int c = 0; c < cols; ++c)
          if (b[c] == i && a[c] != i)
            std::memcpy(fused.ptr(r) + c * pixel, frame.ptr(r) + c * pixel,
                        pixel);
      }
    });
    if (failed) return *error = first_error, false;
    index = filtered;
  }
  result->fused = fused;
  result->index = index;
  return true;
}

cv::Mat DepthImage(const cv::Mat& index, int frames) {
  cv::Mat depth;
  const double scale = frames > 1 ? 255.0 / (frames - 1) : 0.0;
  index.convertTo(depth, CV_8U, scale);  // rounds to nearest
  return depth;
}

}  // namespace edof_cli
