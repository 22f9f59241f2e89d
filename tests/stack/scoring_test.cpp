// SPDX-License-Identifier: Apache-2.0
// The engine's scores against their plain definition (score_reference.h) on
// every SIMD target: the quantised power on values of every kind, the
// window's and the small box's scores of random maps cut into random bands,
// every window from 1 to 255 at the image's edges; and the running state
// against a plain loop.
#include "scoring.h"

#include <gtest/gtest.h>
#include <opencv2/core/core_c.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "score_reference.h"
#include "scoring_power.h"
#include "selection.h"
#include "targets.h"

namespace {

using edof_stack::FocusScorer;
using edof_stack::RunningState;
using edof_stack::ScoreBuffers;

// Values of every kind the power meets: zeros, signs, subnormals, values
// just around 2^-50, mantissas around sqrt(2), libedof's range and beyond
// the limit, infinities and NaN, and random floats over [2^-60, 8).
std::vector<float> PowerInputs() {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = {0.0f,
                          -0.0f,
                          1e-45f,
                          -1e-40f,
                          std::ldexp(1.0f, -50),
                          std::nextafter(std::ldexp(1.0f, -50), 0.0f),
                          1.41421354f,
                          1.41421366f,
                          0.707106769f,
                          1.0f,
                          2.6667f,
                          -2.6667f,
                          4.0f,
                          std::nextafter(4.0f, 8.0f),
                          100.0f,
                          inf,
                          -inf,
                          std::numeric_limits<float>::quiet_NaN()};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> exponent(-60.0f, 3.0f);
  for (int i = 0; i < 20000; ++i) {
    const float a = std::exp2(exponent(rng));
    v.push_back(rng() % 2 ? a : -a);
  }
  return v;
}

TEST(Scoring, PowerIsItsDefinitionOnEveryTarget) {
  const std::vector<float> in = PowerInputs();
  ForEachTarget([&] {
    for (const int window : {1, 3, 13, 101, 255}) {
      const int bits = edof_stack::ScoreFractionBits(window);
      ASSERT_EQ(bits, score_reference::FractionBits(window));
      // Rows of every length up to a few vectors, and one long row.
      for (const size_t cols : {size_t(1), size_t(7), size_t(37), in.size()}) {
        for (size_t x0 = 0; x0 + cols <= in.size(); x0 += 997 * cols) {
          std::vector<float> out(cols);
          edof_stack::QuantisedPowerRow(in.data() + x0, int(cols), bits,
                                        out.data());
          for (size_t x = 0; x < cols; ++x)
            ASSERT_EQ(edof_stack::QuantisedAt(out.data(), int(x)),
                      score_reference::QuantisedPower(in[x0 + x], bits))
                << "window " << window << ", value " << in[x0 + x];
        }
      }
    }
  });
}

// The power is powf's to a few units in the last place (the quantisation
// aside), and no box of values at the limit overflows 2^31.
TEST(Scoring, PowerIsCloseToPowfAndBoxSumsFit) {
  for (const float a : PowerInputs()) {
    if (!(std::fabs(a) <= 4.0f) || std::fabs(a) < 1e-30f) continue;
    const int bits = edof_stack::ScoreFractionBits(1);
    const double want =
        std::ldexp(double(powf(std::fabs(a), 0.65f)), bits);  // NOLINT
    const double got = score_reference::QuantisedPower(a, bits);
    EXPECT_LE(std::fabs(got - want), 0.5 + want * 4 * 0x1p-24) << a;
  }
  for (int window = 1; window <= 255; window += 2) {
    const int bits = edof_stack::ScoreFractionBits(window);
    const double largest = score_reference::QuantisedPower(4.0f, bits);
    EXPECT_EQ(score_reference::QuantisedPower(1e30f, bits), largest);
    EXPECT_LT(largest * std::max(window * window, 9), 2147483648.0) << window;
    // And a bit more would not fit: the precision is the most there is.
    EXPECT_GE(2 * largest * std::max(window * window, 9), 2147483648.0 * 0.9)
        << window;
  }
}

// A stand-in focus map of the measure's contract: each value a function of
// its own pixel, so that any row of a band's map is the image's; values
// over libedof's range with some zeros, tiny values and values beyond the
// limit.
void EDOF_CALL PixelMap(const IplImage* image, CvMat* map) {
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) {
      const auto* p = reinterpret_cast<const uint8_t*>(image->imageData) +
                      y * image->widthStep + 3 * x;
      float v = ((p[0] * 131 + p[1] * 71 + p[2] * 29) % 1000 - 500) / 187.5f;
      if (p[0] < 8) v = 0;
      if (p[0] == 8) v = 1e-20f;
      if (p[0] == 9) v = -50.0f;
      reinterpret_cast<float*>(map->data.ptr + y * map->step)[x] = v;
    }
}

struct Image {
  int rows, cols;
  std::vector<uint8_t> pixels;  // three bytes a pixel
  cv::Mat map;                  // PixelMap's, CV_32FC1
};

Image RandomImage(std::mt19937* rng, int rows, int cols) {
  Image image{rows, cols, std::vector<uint8_t>(size_t(rows) * cols * 3), {}};
  for (uint8_t& b : image.pixels) b = uint8_t((*rng)());
  IplImage header = cvIplImage();
  header.nChannels = 3;
  header.depth = IPL_DEPTH_8U;
  header.width = cols;
  header.height = rows;
  header.widthStep = 3 * cols;
  header.imageData = reinterpret_cast<char*>(image.pixels.data());
  image.map.create(rows, cols, CV_32FC1);
  CvMat out = cvMat(rows, cols, CV_32FC1, image.map.data);
  PixelMap(&header, &out);
  return image;
}

// The definition's scores of `image`: the window's and the small box's.
struct Scores {
  cv::Mat window, small;  // CV_32FC1
};

Scores DefinedScores(const Image& image, int window) {
  const cv::Mat quantised = score_reference::QuantisedPowers(
      image.map, score_reference::FractionBits(window));
  Scores want{cv::Mat(image.rows, image.cols, CV_32FC1),
              cv::Mat(image.rows, image.cols, CV_32FC1)};
  for (int y = 0; y < image.rows; ++y)
    for (int x = 0; x < image.cols; ++x) {
      want.window.at<float>(y, x) = score_reference::WindowScore(
          score_reference::BoxSum(quantised, y, x, window), window);
      want.small.at<float>(y, x) = score_reference::SmallScore(
          score_reference::BoxSum(quantised, y, x, 3), window);
    }
  return want;
}

// Scores every row of `image` in bands cut at `cuts`, as the engine does,
// and checks each against `want`.
void ExpectScoresOfBands(const Image& image, int window, const Scores& want,
                         const std::vector<int>& cuts) {
  const FocusScorer scorer(PixelMap, window, image.rows, image.cols);
  ScoreBuffers buffers;
  int seen = 0;
  for (size_t b = 0; b + 1 < cuts.size(); ++b) {
    const edof_stack::RowRange in = scorer.InputRows(cuts[b], cuts[b + 1]);
    buffers.input.assign(
        image.pixels.begin() + ptrdiff_t(in.begin) * image.cols * 3,
        image.pixels.begin() + ptrdiff_t(in.end) * image.cols * 3);
    scorer.ScoreRows(cuts[b], cuts[b + 1], &buffers,
                     [&](int row, float* score, float* small) {
                       ASSERT_EQ(row, seen++);
                       for (int x = 0; x < image.cols; ++x) {
                         ASSERT_EQ(score[x], want.window.at<float>(row, x))
                             << "window " << window << " at " << row << ", "
                             << x;
                         ASSERT_EQ(small[x], want.small.at<float>(row, x))
                             << "window " << window << " at " << row << ", "
                             << x;
                       }
                     });
  }
  EXPECT_EQ(seen, image.rows);
}

// Random cuts of [0, rows) into bands of at least one row.
std::vector<int> RandomCuts(std::mt19937* rng, int rows) {
  std::vector<int> cuts = {0};
  while (cuts.back() < rows)
    cuts.push_back(std::min(rows, cuts.back() + 1 + int((*rng)() % 9)));
  return cuts;
}

TEST(Scoring, ScoresOfAnyBandsAreTheirDefinitionOnEveryTarget) {
  std::mt19937 rng(11);
  // Images smaller than the window (reflected more than once), a column, a
  // row, and sizes around the vectors' widths.
  for (const int window : {1, 3, 5, 13, 31, 255}) {
    for (const auto& size :
         {std::pair<int, int>{1, 1}, {1, 19}, {23, 1}, {7, 9}, {29, 67}}) {
      const Image image = RandomImage(&rng, size.first, size.second);
      const Scores want = DefinedScores(image, window);
      const std::vector<int> cuts = RandomCuts(&rng, image.rows);
      ForEachTarget([&] {
        ExpectScoresOfBands(image, window, want, cuts);
        ExpectScoresOfBands(image, window, want, {0, image.rows});
      });
    }
  }
}

TEST(Scoring, EveryWindowUpTo255IsItsDefinition) {
  std::mt19937 rng(13);
  for (int window = 1; window <= 255; window += 2) {
    const Image image = RandomImage(&rng, 3 + window % 7, 2 + window % 19);
    ExpectScoresOfBands(image, window, DefinedScores(image, window),
                        RandomCuts(&rng, image.rows));
  }
}

// The running state against a plain loop, for frames in a random order,
// scores with many ties, and every pixel size the engine keeps.
TEST(Scoring, RunningStateIsThePlainChoiceOnEveryTarget) {
  ForEachTarget([] {
    std::mt19937 rng(17);
    for (const int type :
         {CV_8UC1, CV_16UC1, CV_8UC3, CV_8UC4, CV_16UC3, CV_16UC4}) {
      const int rows = 3, cols = 1000 + int(rng() % 70);
      const int frames = 7;
      RunningState state(rows, cols, type, 2);
      std::vector<cv::Mat> score, small, pixels;
      for (int f = 0; f < frames; ++f) {
        score.emplace_back(rows, cols, CV_32FC1);
        small.emplace_back(rows, cols, CV_32FC1);
        pixels.emplace_back(rows, cols, type);
        cv::randu(pixels.back(), 0, 65535);
        for (int i = 0; i < rows * cols; ++i) {
          // Few distinct values, so that ties are common; some pixels
          // without data.
          score[f].at<float>(i) = rng() % 13 == 0
                                      ? -std::numeric_limits<float>::infinity()
                                      : float(rng() % 5);
          small[f].at<float>(i) = float(rng() % 4) * 0.25f;
        }
      }
      std::vector<int> order(frames);
      for (int f = 0; f < frames; ++f) order[f] = f;
      std::shuffle(order.begin(), order.end(), rng);
      for (const int f : order)
        for (int r = 0; r < rows; ++r)
          state.Update(f, r, score[f].ptr<float>(r), small[f].ptr<float>(r),
                       pixels[f].ptr<uint8_t>(r));
      const size_t bytes = pixels[0].elemSize();
      for (int i = 0; i < rows * cols; ++i) {
        float best = -std::numeric_limits<float>::infinity(), small_best = best;
        int index = 0, small_index = 0;
        for (int f = 0; f < frames; ++f) {
          if (score[f].at<float>(i) > best) {
            best = score[f].at<float>(i);
            index = f;
          }
          if (small[f].at<float>(i) > small_best) {
            small_best = small[f].at<float>(i);
            small_index = f;
          }
        }
        ASSERT_EQ(state.best().at<float>(i), best) << i;
        ASSERT_EQ(state.index().at<uint16_t>(i), index) << i;
        ASSERT_EQ(state.small_best().at<float>(i), small_best) << i;
        ASSERT_EQ(state.small_index().at<uint16_t>(i), small_index) << i;
        std::vector<uint8_t> want(bytes, 0);
        if (best > -std::numeric_limits<float>::infinity())
          std::memcpy(want.data(), pixels[index].data + i * bytes, bytes);
        ASSERT_EQ(
            std::memcmp(state.composite().data + i * bytes, want.data(), bytes),
            0)
            << "pixel " << i << " of type " << type;
      }
    }
  });
}

}  // namespace
