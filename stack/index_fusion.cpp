// SPDX-License-Identifier: Apache-2.0
#include "index_fusion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "default_threads.h"
#include "errors.h"
#include "frame_input.h"
#include "worker_pool.h"

namespace edof_stack {

namespace {

// Rows a band of the fusion covers: small enough that a resampled band of a
// wide frame stays a few MiB a worker, tall enough to keep the workers busy.
constexpr int kBandRows = 32;

// Stops at the first bad value in row order. FuseIndex relies on this check: it uses index values
// unchecked as offsets into its flags.
std::string IndexProblem(const cv::Mat& index, int frames) {
  for (int r = 0; r < index.rows; ++r) {
    const uint16_t* row = index.ptr<uint16_t>(r);
    for (int x = 0; x < index.cols; ++x)
      if (row[x] >= frames)
        return "index value " + std::to_string(row[x]) + " at row " +
               std::to_string(r) + ", column " + std::to_string(x) +
               " names no frame (the stack's are 0 to " +
               std::to_string(frames - 1) + ")";
  }
  return "";
}

std::string TransformProblem(const EdofTransform& t, int colours) {
  for (double v : t.to_frame)
    if (!std::isfinite(v)) return "its transform is not finite";
  // The determinant of the 2 x 2 linear part; elements 2 and 5 are the shifts and do not count.
  // With {2, 0, 5, 0, 2, 7} it is 2 * 2 - 0 * 0 = 4, while {1, 2, 0, 2, 4, 0} gives 0 and is
  // refused.
  const double det =
      t.to_frame[0] * t.to_frame[4] - t.to_frame[1] * t.to_frame[3];
  if (det == 0) return "its transform maps the result onto a line";
  for (int c = 0; c < colours; ++c)
    if (!std::isfinite(t.gain[c]) || t.gain[c] < 0)
      return "gain " + std::to_string(t.gain[c]) +
             " is not a finite number at or above 0";
  return "";
}

// Rows [begin, end) of `composite`: where `index` names `frame_index` and
// `has_data` says the frame holds data, the pixel of `pixels` (whose row r
// is rows[r - begin]).
template <typename HasData>
void CopyNamed(const cv::Mat& index, int frame_index, int begin, int end,
               const std::function<const uint8_t*(int)>& row_of,
               const HasData& has_data, cv::Mat* composite) {
  // In bytes, over all channels (3 channels of 16 bits make 6), so that one byte copy serves every
  // pixel format.
  const size_t pixel = composite->elemSize();
  const uint16_t mine = static_cast<uint16_t>(frame_index);
  for (int r = begin; r < end; ++r) {
    const uint16_t* named = index.ptr<uint16_t>(r);
    const uint8_t* in = row_of(r);
    uint8_t* out = composite->ptr<uint8_t>(r);
    // A pixel that names this frame where the frame has no data is left as it was, which is zero
    // in FuseIndex's composite.
    for (int x = 0; x < index.cols; ++x)
      if (named[x] == mine && has_data(r, x))
        std::memcpy(out + pixel * x, in + pixel * x, pixel);
  }
}

}  // namespace

std::string FuseRequestProblem(const EdofFuseRequest& request, void* composite,
                               ptrdiff_t composite_stride, FuseInput* input) {
  if (composite == nullptr) return "no composite (null pointer)";
  // Described as a frame of the request's kind, the composite goes through the same check as an
  // input frame. This also checks the kind itself, which IndexRequestProblem takes as good.
  EdofFrame described = request.kind;
  described.data = composite;
  described.stride = composite_stride;
  if (const FrameProblem problem = CheckFrame(described, nullptr);
      problem.code != EDOF_STACK_OK)
    return "composite: " + problem.what;
  return IndexRequestProblem(request, input);
}

std::string IndexRequestProblem(const EdofFuseRequest& request,
                                FuseInput* input) {
  if (request.frames < 1 || request.frames > EDOF_STACK_MAX_FRAMES)
    return "frames " + std::to_string(request.frames) + ": from 1 to " +
           std::to_string(EDOF_STACK_MAX_FRAMES);
  if (request.threads < 0)
    return "threads " + std::to_string(request.threads) +
           ": a count, or 0 for one per core";
  const int width = request.kind.width, height = request.kind.height;
  if (request.index == nullptr) return "no index (null pointer)";
  // The stride is in bytes, and an index value takes two: a width of 100 needs at least 200.
  if (request.index_stride < static_cast<ptrdiff_t>(width) * 2)
    return "index stride " + std::to_string(request.index_stride) +
           " is smaller than a row of " + std::to_string(width * 2) + " bytes";
  // The rows are read as uint16_t, so each row's start has to be aligned for one.
  if (request.index_stride % 2 != 0 ||
      reinterpret_cast<uintptr_t>(request.index) % 2 != 0)
    return "the index needs an even address and stride";
  input->kind = request.kind;
  input->kind.data = nullptr;
  // Wraps the caller's memory without copying it, so the index must stay in place for as long as
  // `input` is used. The constructor takes only a non-const pointer; the fusion just reads through
  // it.
  input->index =
      cv::Mat(height, width, CV_16UC1, const_cast<uint16_t*>(request.index),
              static_cast<size_t>(request.index_stride));
  if (const std::string problem = IndexProblem(input->index, request.frames);
      !problem.empty())
    return problem;
  // One entry per frame even when the request brings no transforms: FuseIndex takes the number of
  // frames from this vector's size.
  input->transforms.assign(request.frames, FrameTransform());
  input->gains.assign(request.frames, ChannelGains());
  input->threads = request.threads;
  if (request.transforms == nullptr) return "";
  const int colours = request.kind.channels == 4 ? 3 : request.kind.channels;
  for (int i = 0; i < request.frames; ++i) {
    const EdofTransform& t = request.transforms[i];
    if (const std::string problem = TransformProblem(t, colours);
        !problem.empty())
      return FrameMessage(i, problem);
    // The six values run row by row through a 2 x 3 matrix: k = 5 lands in row 1, column 2.
    for (int k = 0; k < 6; ++k)
      input->transforms[i].to_frame(k / 3, k % 3) = t.to_frame[k];
    for (int k = 0; k < 4; ++k) input->gains[i].gain[k] = t.gain[k];
  }
  return "";
}

// Marks which bands name which frames, then goes through the frames one at a time: fetch, apply
// the gains, resample if the frame moved, and copy the named pixels. The work on a frame is shared
// out by bands, whose rows never overlap, so workers write to the composite without locks.
cv::Mat FuseIndex(const FuseInput& input, const HostFrameSource& source) {
  const cv::Mat& index = input.index;
  const int frames = static_cast<int>(input.transforms.size());
  // Rounded up, so that a last, shorter band takes the rest: 70 rows make 3 bands, the third being
  // rows 64 to 69.
  const int bands = (index.rows + kBandRows - 1) / kBandRows;
  WorkerPool pool(WorkersFor(input.threads));
  const auto band_rows = [&](int band) {
    return std::make_pair(band * kBandRows,
                          std::min(index.rows, (band + 1) * kBandRows));
  };
  // Which frames each band names, so that a frame is read, matched and
  // resampled only where it is needed.
  std::vector<char> named(static_cast<size_t>(bands) * frames, 0);
  // Each band sets flags only in its own run of `frames` entries. They are chars because
  // vector<bool> packs its bits, and bands running at once could then write to the same byte.
  pool.Run(bands, [&](int, int band) {
    const auto [begin, end] = band_rows(band);
    char* flags = &named[static_cast<size_t>(band) * frames];
    for (int r = begin; r < end; ++r) {
      const uint16_t* row = index.ptr<uint16_t>(r);
      for (int x = 0; x < index.cols; ++x) flags[row[x]] = 1;
    }
  });
  const int type =
      CV_MAKETYPE(input.kind.bits == 8 ? CV_8U : CV_16U, input.kind.channels);
  // Starts at zero, which is what pixels keep whose named frame has no data there.
  cv::Mat composite(index.size(), type, cv::Scalar::all(0));
  cv::Mat matched;
  // One pair of buffers per worker, as bands of the same frame are resampled at the same time.
  std::vector<cv::Mat> warped(pool.workers()), valid(pool.workers());
  for (int i = 0; i < frames; ++i) {
    std::vector<int> needed;
    for (int band = 0; band < bands; ++band)
      if (named[static_cast<size_t>(band) * frames + i]) needed.push_back(band);
    // Skipped before the fetch, so a frame that no pixel names is never asked of the source.
    if (needed.empty()) continue;
    const auto frame =
        source.Fetch(i, input.kind, "copy the pixels the index gives it");
    const bool moved = !input.transforms[i].IsIdentity();
    FrameView view = frame->view;
    if (!input.gains[i].Identity()) {
      // A resampled pixel reads the frame around it: all of it is matched.
      matched.create(view.pixels.size(), view.pixels.type());
      // For a moved frame k is the band itself; otherwise it counts through `needed`. With needed
      // = {2, 5}, an unmoved frame has only bands 2 and 5 matched, and the rest of `matched` holds
      // nothing meaningful.
      const int count = moved ? bands : static_cast<int>(needed.size());
      pool.Run(count, [&](int, int k) {
        const auto [begin, end] = band_rows(moved ? k : needed[k]);
        ApplyGains(frame->view, input.gains[i], begin, end, &matched);
      });
      // Only the pixels are replaced; the rest of the view still describes the fetched frame.
      view.pixels = matched;
    }
    if (moved) {
      const FrameWarp warp(view.pixels, input.transforms[i], index.size());
      pool.Run(static_cast<int>(needed.size()), [&](int worker, int k) {
        const auto [begin, end] = band_rows(needed[k]);
        // The band's first row becomes row 0 of the worker's buffers, hence r - begin below: for
        // the band that starts at row 64, row 70 is read from buffer row 6.
        warp.Rows(begin, end, &warped[worker], &valid[worker]);
        const cv::Mat& rows = warped[worker];
        const cv::Mat& data = valid[worker];
        CopyNamed(
            index, i, begin, end,
            [&](int r) { return rows.ptr<uint8_t>(r - begin); },
            [&](int r, int x) { return data.ptr<uint8_t>(r - begin)[x] != 0; },
            &composite);
      });
    } else {
      // Asked once per frame, so that a frame that cannot lack data skips the test at each pixel.
      const bool may_lack_data = MayLackData(view);
      pool.Run(static_cast<int>(needed.size()), [&](int, int k) {
        const auto [begin, end] = band_rows(needed[k]);
        CopyNamed(
            index, i, begin, end,
            [&](int r) { return view.pixels.ptr<uint8_t>(r); },
            [&](int r, int x) { return !may_lack_data || HasData(view, r, x); },
            &composite);
      });
    }
  }
  return composite;
}

}  // namespace edof_stack
