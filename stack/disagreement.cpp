// SPDX-License-Identifier: Apache-2.0
#include "disagreement.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "alignment.h"
#include "default_threads.h"
#include "exposure.h"
#include "frame_input.h"
#include "scoring.h"
#include "worker_pool.h"

namespace edof_stack {

namespace {

// Rows a band covers: the scores of a band read a few rows beyond it, which
// it measures again; at 64 rows that is a small share.
constexpr int kBandRows = 64;
// Frames this close to the chosen one in the stack contest nothing: they
// show the same plane a little out of focus.
constexpr int kNearestContender = 2;
// A difference from the chosen pixel (mean over red, green and blue, 8-bit
// measure scale) at which a rival counts fully.
constexpr float kFullDifference = 32;

constexpr float kNoScore = -std::numeric_limits<float>::infinity();

// What each pixel keeps while the frames pass: the chosen frame's score and
// measure colour, and those of the sharpest contender so far.
struct PixelState {
  explicit PixelState(size_t pixels)
      : chosen_score(pixels, kNoScore),
        rival_score(pixels, kNoScore),
        chosen_rgb(3 * pixels),
        rival_rgb(3 * pixels) {}
  std::vector<float> chosen_score, rival_score;
  std::vector<uint8_t> chosen_rgb, rival_rgb;
};

struct WorkerBuffers {
  ScoreBuffers score;
  std::vector<uint8_t> rgb;  // the band's own rows of the measure's input
};

uint8_t MapValue(float chosen, float rival, const uint8_t* chosen_rgb,
                 const uint8_t* rival_rgb) {
  if (chosen == kNoScore || rival == kNoScore) return 0;
  const float ratio = chosen > 0 ? rival / chosen : 1.0f;
  const float claim = std::clamp(2 * ratio - 1, 0.0f, 1.0f);
  const int difference = std::abs(chosen_rgb[0] - rival_rgb[0]) +
                         std::abs(chosen_rgb[1] - rival_rgb[1]) +
                         std::abs(chosen_rgb[2] - rival_rgb[2]);
  const float weight = std::min(1.0f, difference / (3 * kFullDifference));
  return static_cast<uint8_t>(std::lround(255 * claim * weight));
}

}  // namespace

cv::Mat Disagreement(const DisagreementInput& input,
                     const HostFrameSource& source) {
  const cv::Mat& index = input.fuse.index;
  const int rows = index.rows, cols = index.cols;
  const int frames = static_cast<int>(input.fuse.transforms.size());
  cv::Mat map(rows, cols, CV_8UC1, cv::Scalar(0));
  if (frames <= kNearestContender) return map;
  PixelState state(static_cast<size_t>(rows) * cols);
  const FocusScorer scorer(input.focus_map, input.window, rows, cols);
  WorkerPool pool(WorkersFor(input.fuse.threads));
  std::vector<WorkerBuffers> buffers(pool.workers());
  const int bands = (rows + kBandRows - 1) / kBandRows;
  const auto band_rows = [&](int band) {
    return std::make_pair(band * kBandRows,
                          std::min(rows, (band + 1) * kBandRows));
  };
  std::unique_ptr<SampleScale> scale;
  cv::Mat matched;
  for (int i = 0; i < frames; ++i) {
    const auto frame =
        source.Fetch(i, input.fuse.kind, "score it against the chosen frames");
    if (!scale) {
      // One range for every frame: frame 0's (8-bit frames need none).
      std::vector<int> largest(bands, 0);
      if (input.fuse.kind.bits == 16)
        pool.Run(bands, [&](int, int band) {
          const auto [begin, end] = band_rows(band);
          largest[band] = LargestSample(frame->view, begin, end);
        });
      const int range =
          MeasureRange(*std::max_element(largest.begin(), largest.end()));
      scale = std::make_unique<SampleScale>(range, input.linear_light);
    }
    FrameView view = frame->view;
    if (!input.fuse.gains[i].Identity()) {
      matched.create(view.pixels.size(), view.pixels.type());
      pool.Run(bands, [&](int, int band) {
        const auto [begin, end] = band_rows(band);
        ApplyGains(frame->view, input.fuse.gains[i], begin, end, &matched);
      });
      view.pixels = matched;
    }
    if (!input.fuse.transforms[i].IsIdentity()) {
      FrameView resampled;
      resampled.bgr = view.bgr;
      Aligner::Warp(view.pixels, input.fuse.transforms[i], index.size(), &pool,
                    &resampled.pixels, &resampled.valid);
      view = resampled;
    }
    const bool may_lack_data = MayLackData(view);
    const uint16_t me = static_cast<uint16_t>(i);
    pool.Run(bands, [&](int worker, int band) {
      const auto [begin, end] = band_rows(band);
      WorkerBuffers& own = buffers[worker];
      const RowRange in = scorer.InputRows(begin, end);
      own.score.input.resize(static_cast<size_t>(in.end - in.begin) * cols * 3);
      MeasureRows(view, *scale, in.begin, in.end, own.score.input.data());
      const auto first = own.score.input.begin() +
                         static_cast<ptrdiff_t>(begin - in.begin) * cols * 3;
      own.rgb.assign(first,
                     first + static_cast<ptrdiff_t>(end - begin) * cols * 3);
      scorer.ScoreRows(
          begin, end, &own.score, [&](int row, float* score, float*) {
            if (may_lack_data) MarkNoData(view, row, score);
            const uint16_t* chosen = index.ptr<uint16_t>(row);
            const uint8_t* rgb =
                &own.rgb[static_cast<size_t>(row - begin) * cols * 3];
            const size_t base = static_cast<size_t>(row) * cols;
            for (int x = 0; x < cols; ++x) {
              const size_t p = base + x;
              if (chosen[x] == me) {
                state.chosen_score[p] = score[x];
                std::copy(rgb + 3 * x, rgb + 3 * x + 3,
                          &state.chosen_rgb[3 * p]);
              } else if (std::abs(chosen[x] - i) >= kNearestContender &&
                         score[x] > state.rival_score[p]) {
                state.rival_score[p] = score[x];
                std::copy(rgb + 3 * x, rgb + 3 * x + 3,
                          &state.rival_rgb[3 * p]);
              }
            }
          });
    });
  }
  pool.Run(bands, [&](int, int band) {
    const auto [begin, end] = band_rows(band);
    for (int r = begin; r < end; ++r) {
      uint8_t* out = map.ptr<uint8_t>(r);
      for (int x = 0; x < cols; ++x) {
        const size_t p = static_cast<size_t>(r) * cols + x;
        out[x] = MapValue(state.chosen_score[p], state.rival_score[p],
                          &state.chosen_rgb[3 * p], &state.rival_rgb[3 * p]);
      }
    }
  });
  return map;
}

}  // namespace edof_stack
