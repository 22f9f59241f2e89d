// SPDX-License-Identifier: Apache-2.0
#include "stack_reference.h"

#include <opencv2/core/core_c.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "edof.h"
#include "score_reference.h"

namespace stack_reference {

namespace {

// Works out, with plain loops, which frame each pixel of a focus stack should come from, and the
// composite that follows. Each frame becomes 8-bit RGB, goes through ExtendDeepOfField and is
// quantised; box sums of that map give the window scores of Scores and the small-box scores of
// SmallScores. Stack keeps the best of both over the frames, then refines the index and copies
// again just the pixels whose frame changed. Stack does not call Range: 16-bit samples are scaled
// by whatever settings.range holds, so it must be set beforehand.
double Sample(const cv::Mat& frame, int y, int x, int c) {
  return frame.depth() == CV_8U
             ? frame.ptr<uint8_t>(y)[x * frame.channels() + c]
             : frame.ptr<uint16_t>(y)[x * frame.channels() + c];
}

bool HasData(const cv::Mat& frame, int y, int x) {
  return frame.channels() != 4 || Sample(frame, y, x, 3) != 0;
}

// An empty mask counts as all valid, so the alpha test alone decides then.
bool HasData(const cv::Mat& frame, const cv::Mat& valid, int y, int x) {
  return HasData(frame, y, x) && (valid.empty() || valid.at<uint8_t>(y, x));
}

// The 8-bit red, green, blue image the focus map takes.
cv::Mat MeasureInput(const cv::Mat& frame, const Settings& settings) {
  cv::Mat rgb(frame.size(), CV_8UC3);
  for (int y = 0; y < frame.rows; ++y)
    for (int x = 0; x < frame.cols; ++x)
      for (int c = 0; c < 3; ++c) {
        // Grey frames repeat their one channel three times; blue-first frames are read as 2, 1, 0.
        int from = frame.channels() == 1 ? 0 : c;
        if (frame.channels() > 1 && settings.bgr) from = 2 - c;
        double v = Sample(frame, y, x, from);
        // With range 4095 a sample of 2048 gives 127.53, rounded to 128. The cap matters for
        // samples above the range, which would not fit the cast to uint8_t.
        if (frame.depth() == CV_16U)
          v = std::min(255.0, std::round(v * 255.0 / settings.range));
        rgb.at<cv::Vec3b>(y, x)[c] = static_cast<uint8_t>(v);
      }
  return rgb;
}

// The quantised |map|^0.65 of the frame's measure input (CV_32SC1), with
// the fraction bits of the window.
cv::Mat QuantisedMap(const cv::Mat& frame, const Settings& settings) {
  const cv::Mat rgb = MeasureInput(frame, settings);
  cv::Mat map(frame.size(), CV_32FC1);
  // Both headers point at the pixels of rgb and map without copying, so the two matrices must
  // outlive the call, and the result lands directly in map.
  IplImage image = cvIplImage(rgb);
  CvMat out = cvMat(map.rows, map.cols, CV_32FC1, map.data);
  ExtendDeepOfField(&image, &out);
  return score_reference::QuantisedPowers(
      map, score_reference::FractionBits(settings.window));
}

// Whether the box of side `window` around (y, x), clamped to the image,
// holds frames `jump` or more apart in `index`.
bool NearJump(const cv::Mat& index, int y, int x, int window, int jump) {
  const int half = window / 2;
  // Starting at the opposite ends of the 16-bit range lets the first index read set both.
  int low = 65535, high = 0;
  for (int dy = -half; dy <= half; ++dy)
    for (int dx = -half; dx <= half; ++dx) {
      const int v = index.at<uint16_t>(std::clamp(y + dy, 0, index.rows - 1),
                                       std::clamp(x + dx, 0, index.cols - 1));
      low = std::min(low, v);
      high = std::max(high, v);
    }
  // With a jump of 2, frames 3 and 4 in one box do not count, while 3 and 5 do.
  return high - low >= jump;
}

}  // namespace

cv::Mat Scores(const cv::Mat& frame, const cv::Mat& valid,
               const Settings& settings) {
  const cv::Mat map = QuantisedMap(frame, settings);
  cv::Mat scores(frame.size(), CV_32FC1);
  // A pixel without data gets -infinity, which can never win the strict comparison in Stack, not
  // even against the initial best.
  for (int y = 0; y < map.rows; ++y)
    for (int x = 0; x < map.cols; ++x)
      scores.at<float>(y, x) =
          HasData(frame, valid, y, x)
              ? score_reference::WindowScore(
                    score_reference::BoxSum(map, y, x, settings.window),
                    settings.window)
              : -std::numeric_limits<float>::infinity();
  return scores;
}

int Range(const std::vector<cv::Mat>& frames) {
  double largest = 0;
  for (const cv::Mat& f : frames)
    for (int y = 0; y < f.rows; ++y)
      for (int x = 0; x < f.cols; ++x)
        if (HasData(f, y, x))
          for (int c = 0; c < std::min(3, f.channels()); ++c)
            largest = std::max(largest, Sample(f, y, x, c));
  // A largest sample of 4000 steps through 255, 511, 1023 and 2047 to 4095. With no frames or no
  // data the result stays 255.
  int range = 255;
  while (range < largest) range = 2 * range + 1;
  return range;
}

cv::Mat Median(const cv::Mat& index, int size) {
  cv::Mat out(index.size(), CV_16UC1);
  const int half = size / 2;
  std::vector<uint16_t> box;
  for (int y = 0; y < index.rows; ++y)
    for (int x = 0; x < index.cols; ++x) {
      box.clear();
      // Clamping repeats border pixels, so every box has the same number of entries: at a corner
      // with size 3, the corner pixel enters four times.
      for (int dy = -half; dy <= half; ++dy)
        for (int dx = -half; dx <= half; ++dx)
          box.push_back(
              index.at<uint16_t>(std::clamp(y + dy, 0, index.rows - 1),
                                 std::clamp(x + dx, 0, index.cols - 1)));
      std::sort(box.begin(), box.end());
      // For size 3 this is entry 4 of 9, the middle one.
      out.at<uint16_t>(y, x) = box[box.size() / 2];
    }
  return out;
}

// The small-box score of every pixel: the sum of the quantised |map|^0.65
// over a `side` x `side` box, the border reflected, with the window's
// fraction bits; -infinity where the frame has no data.
cv::Mat SmallScores(const cv::Mat& frame, const cv::Mat& valid,
                    const Settings& settings, int side) {
  const cv::Mat map = QuantisedMap(frame, settings);
  cv::Mat scores(frame.size(), CV_32FC1);
  for (int y = 0; y < map.rows; ++y)
    for (int x = 0; x < map.cols; ++x)
      scores.at<float>(y, x) =
          HasData(frame, valid, y, x)
              ? score_reference::SmallScore(
                    score_reference::BoxSum(map, y, x, side), settings.window)
              : -std::numeric_limits<float>::infinity();
  return scores;
}

Result Stack(const std::vector<cv::Mat>& frames, const Settings& settings,
             const std::vector<cv::Mat>& valid) {
  // Masks may be fewer than the frames; a missing one becomes an empty matrix, which HasData takes
  // as no mask.
  const auto valid_of = [&](size_t i) {
    return i < valid.size() ? valid[i] : cv::Mat();
  };
  const cv::Mat& first = frames[0];
  const float none = -std::numeric_limits<float>::infinity();
  cv::Mat best(first.size(), CV_32FC1, cv::Scalar(none));
  cv::Mat small_best(first.size(), CV_32FC1, cv::Scalar(none));
  cv::Mat small_index(first.size(), CV_16UC1, cv::Scalar(0));
  Result result;
  result.index = cv::Mat(first.size(), CV_16UC1, cv::Scalar(0));
  result.composite = cv::Mat(first.size(), first.type(), cv::Scalar::all(0));
  const size_t pixel = first.elemSize();
  for (size_t i = 0; i < frames.size(); ++i) {
    const cv::Mat scores = Scores(frames[i], valid_of(i), settings);
    const cv::Mat small = SmallScores(frames[i], valid_of(i), settings,
                                      settings.silhouette_window);
    for (int y = 0; y < first.rows; ++y)
      for (int x = 0; x < first.cols; ++x) {
        // The strict comparison keeps the earliest frame on a tie. A pixel that has data in no
        // frame keeps index 0 and a zero composite.
        if (scores.at<float>(y, x) > best.at<float>(y, x)) {
          best.at<float>(y, x) = scores.at<float>(y, x);
          result.index.at<uint16_t>(y, x) = static_cast<uint16_t>(i);
          // Copies the whole pixel as bytes, alpha included, which relies on all frames sharing
          // the first one's size and type.
          std::copy_n(frames[i].ptr(y) + x * pixel, pixel,
                      result.composite.ptr(y) + x * pixel);
        }
        if (small.at<float>(y, x) > small_best.at<float>(y, x)) {
          small_best.at<float>(y, x) = small.at<float>(y, x);
          small_index.at<uint16_t>(y, x) = static_cast<uint16_t>(i);
        }
      }
  }
  if (frames.size() == 1) return result;
  // Pixels near silhouettes of the filtered index, away from the border,
  // take the small box's frame where it scores a fair share of the window;
  // the filter then applies again.
  const cv::Mat jumps = settings.consistency == 1
                            ? result.index
                            : Median(result.index, settings.consistency);
  // With consistency 1, jumps shares its buffer with result.index. The clone keeps the
  // replacements below from altering what NearJump reads next, or the window's own choice, which
  // is needed again at the end.
  cv::Mat chosen = jumps.clone();
  const int half = settings.window / 2;
  // The small score is a sum, so the share is multiplied by the box's area: 0.8 * 9 = 7.2 by
  // default, and a window best of 10 asks for a small sum of about 72.
  const float least = settings.silhouette_share *
                      (settings.silhouette_window * settings.silhouette_window);
  for (int y = half; y < first.rows - half; ++y)
    for (int x = half; x < first.cols - half; ++x)
      if (NearJump(jumps, y, x, settings.window, settings.silhouette_jump) &&
          !(small_best.at<float>(y, x) < least * best.at<float>(y, x)))
        chosen.at<uint16_t>(y, x) = small_index.at<uint16_t>(y, x);
  cv::Mat filtered =
      settings.consistency == 1 ? chosen : Median(chosen, settings.consistency);
  for (int y = 0; y < first.rows; ++y)
    for (int x = 0; x < first.cols; ++x) {
      uint16_t& now = filtered.at<uint16_t>(y, x);
      // The composite already holds the pixel of the window's choice, so an unchanged index needs
      // no copy.
      if (now == result.index.at<uint16_t>(y, x)) continue;
      // The median and the small box can bring in a neighbour's frame that has no data here. Going
      // back to the window's choice, through the reference into filtered, keeps index and
      // composite in agreement.
      if (!HasData(frames[now], valid_of(now), y, x)) {
        now = result.index.at<uint16_t>(y, x);
        continue;
      }
      std::copy_n(frames[now].ptr(y) + x * pixel, pixel,
                  result.composite.ptr(y) + x * pixel);
    }
  result.index = filtered;
  return result;
}

}  // namespace stack_reference
