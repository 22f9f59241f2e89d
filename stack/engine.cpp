// SPDX-License-Identifier: Apache-2.0
// The engine as frames come: its settings, the first frame's set-up and the
// memory it needs, each frame's admission, 16-bit range, scores and what
// registration and exposure matching keep of it; and the bands of rows that
// every pass runs on the workers. The finish's passes are in
// engine_finish.cpp.
#include "engine.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "default_threads.h"
#include "errors.h"
#include "frame_checksum.h"
#include "memory_budget.h"

namespace edof_stack {

namespace {

// A band's measure input and map take at most this much of each worker's
// memory, and all workers' bands together at most the measure input of a
// whole frame; bands are never thinner than kMinBandRows rows (but for
// images with fewer rows per worker), so that the halo rows that every band
// scores twice stay a small share.
constexpr size_t kBandBufferBytes = size_t(4) << 20;
constexpr int kMinBandRows = 16;
constexpr int kMapInputBytesPerPixel = 3 + sizeof(float);

// Rows per band: as many bands as a whole multiple of the workers, so that
// none waits idle at the end of a frame, each band as tall as the buffer
// budget allows.
int BandRows(int rows, int cols, int window, int workers) {
  const long long halo = window - 1 + 4;
  const long long frame_share = 3LL * rows * cols / workers;
  const long long bytes = std::min<long long>(kBandBufferBytes, frame_share) /
                          kMapInputBytesPerPixel;
  const long long tallest =
      std::max<long long>(kMinBandRows, bytes / cols - halo);
  const long long per_worker = (rows + workers - 1) / workers;
  const long long rounds = (per_worker + tallest - 1) / tallest;
  const long long bands = workers * rounds;
  return static_cast<int>((rows + bands - 1) / bands);
}

std::string Mebibytes(size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576.0);
  return text;
}

// The bytes the stack may take: SIZE_MAX for no limit.
size_t ResolvedLimit(size_t given) {
  if (given == 0) return SIZE_MAX;
  if (given == EDOF_STACK_MEMORY_AVAILABLE) return MemoryBudget();
  return given;
}

}  // namespace

Engine::Engine(const EdofStackOptions& options)
    : window_(options.window),
      consistency_(options.consistency),
      align_(options.align),
      reference_(options.reference),
      workers_(WorkersFor(options.threads)),
      match_(options.match != 0),
      strict_align_(options.strict_align != 0),
      linear_light_(options.linear_light != 0),
      memory_limit_(ResolvedLimit(options.memory_limit)),
      machine_limit_(options.memory_limit == EDOF_STACK_MEMORY_AVAILABLE),
      focus_map_(options.focus_map) {
  progress_.Expect(aligning(), match_);
}

Engine::~Engine() = default;

void Engine::Admit(int index, const EdofFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  const FrameProblem problem =
      CheckFrame(frame, set_up_ ? &first_frame_ : nullptr);
  if (problem.code != EDOF_STACK_OK)
    throw StackError(problem.code, FrameMessage(index, problem.what));
  if (!set_up_) SetUp(index, frame);
  if (static_cast<size_t>(index) >= added_.size()) {
    added_.resize(index + 1, 0);
    checksums_.resize(index + 1, 0);
    measured_range_.resize(index + 1, 0);
  }
  if (added_[index])
    throw StackError(EDOF_STACK_INVALID_ARGUMENT,
                     FrameMessage(index, "added twice"));
  added_[index] = 1;
  ++added_count_;
  if (memory_limit_ != SIZE_MAX) {
    // Only frames added out of order hold more pyramids than it counts.
    const int pyramids = aligner_ ? aligner_->CatchUp() : 0;
    const char* what = aligning() ? "exposure thumbnails and alignment "
                                    "pyramids"
                                  : "exposure thumbnails";
    CheckMemory(index,
                "with " + std::to_string(added_count_) + " frames and their " +
                    what + " the stack needs about ",
                MemoryNeededWith(first_frame_, static_cast<int>(added_count_),
                                 pyramids));
  }
}

size_t Engine::MemoryNeededWith(const EdofFrame& kind, int frames,
                                int pyramids) const {
  // The exposure thumbnails keep a little of every frame until the finish;
  // alignment holds a few frames and pyramids at a time, and every link.
  const cv::Size size(kind.width, kind.height);
  const size_t alignment =
      aligning() ? Aligner::HeldBytes(size, kind.channels == 4, frames,
                                      FramesInFlight(kind), pyramids)
                 : 0;
  return MemoryNeeded(kind) + alignment +
         static_cast<size_t>(frames) *
             ExposureMatcher::KeptBytes(size, kind.channels);
}

void Engine::CheckMemoryFor(const EdofFrame& kind) const {
  CheckMemory(0, kind, "the stack needs about ", MemoryNeeded(kind));
}

void Engine::CheckMemory(int index, const std::string& what,
                         size_t needed) const {
  CheckMemory(index, first_frame_, what, needed);
}

void Engine::CheckMemory(int index, const EdofFrame& kind,
                         const std::string& what, size_t needed) const {
  if (needed <= memory_limit_) return;
  const std::string room =
      machine_limit_
          ? ", " + Mebibytes(memory_limit_) + " available"
          : ", more than its memory limit of " + Mebibytes(memory_limit_);
  throw StackError(
      EDOF_STACK_NO_MEMORY,
      FrameMessage(index, what + Mebibytes(needed) + " for frames of " +
                              std::to_string(kind.width) + "x" +
                              std::to_string(kind.height) + room));
}

void Engine::SetUp(int index, const EdofFrame& frame) {
  first_frame_ = frame;
  first_frame_.data = nullptr;
  band_rows_ = BandRows(frame.height, frame.width, window_, workers_);
  scorer_ = std::make_unique<FocusScorer>(focus_map_, window_, frame.height,
                                          frame.width);
  CheckMemory(index, "the stack needs about ", MemoryNeeded(first_frame_));
  const int type =
      CV_MAKETYPE(frame.bits == 8 ? CV_8U : CV_16U, frame.channels);
  state_ = std::make_unique<RunningState>(frame.height, frame.width, type,
                                          band_rows_);
  scale_ = std::make_shared<const SampleScale>(range_, linear_light_);
  buffers_.resize(workers_);
  pool_ = std::make_unique<WorkerPool>(workers_);
  if (aligning())
    aligner_ = std::make_unique<Aligner>(
        align_ == EDOF_ALIGN_AFFINE ? Motion::kAffine : Motion::kSimilarity,
        frame.bits == 16 ? Encoding::kLinear : Encoding::kSrgb, pool_.get(),
        FramesInFlight(first_frame_));
  matcher_ = std::make_unique<ExposureMatcher>(
      cv::Size(frame.width, frame.height), frame.channels, frame.bits);
  set_up_ = true;
}

// What the stack holds at most: the running state; the result's composite
// and index, which the host holds, and the frame it is adding; per worker a
// band's buffers; with alignment a frame's colour (and mask) while it is added
// (until the background has made its pyramid), and one resampled frame with
// its mask at finish; with exposure matching one matched frame at finish
// (what alignment holds of the frames in flight, and the thumbnails kept of
// every frame, are counted as frames come). At finish the filtered index takes
// the place of the freed scores, which are larger, with the choice near
// silhouettes and the filtered index it is looked for in.
size_t Engine::MemoryNeeded(const EdofFrame& kind) const {
  const size_t pixels = static_cast<size_t>(kind.width) * kind.height;
  const size_t pixel_bytes = static_cast<size_t>(kind.channels) * kind.bits / 8;
  const int band_rows = BandRows(kind.height, kind.width, window_, workers_);
  const size_t band =
      FocusScorer(focus_map_, window_, kind.height, kind.width)
          .BufferBytes(band_rows) +
      MedianFilter::MostBufferBytes(consistency_, EDOF_STACK_MAX_FRAMES,
                                    kind.width) +
      EDOF_STACK_MAX_FRAMES;  // the flags of the frames the filter brings in
  const size_t host = pixels * (2 * pixel_bytes + sizeof(uint16_t));
  size_t needed = RunningState::Bytes(kind.height, kind.width, pixel_bytes) +
                  host + workers_ * band;
  if (kind.bits == 16) needed += 2 * 65536;  // the measure's scales
  if (aligning()) needed += pixels * (3 + 1 + pixel_bytes + 1);
  if (match_) needed += pixels * pixel_bytes;
  return needed;
}

// Making a frame's pyramids takes a worker several times as long as scoring
// the frame takes all of them: one frame in flight per two workers keeps the
// background up with the frames (unbounded, 6 MP frames from memory on 15
// workers had at most six in flight; 24 MP JPEG frames on 15 workers took
// 2.9 s with two in flight, 1.8 s with seven, as many as with no bound). Under
// a memory limit the frames in flight take at most half of the room that the
// rest of the stack leaves, so that a host has the other half for its own
// frames.
int Engine::FramesInFlight(const EdofFrame& kind) const {
  const int most = std::max(Aligner::kFewestFramesInFlight, workers_ / 2);
  if (memory_limit_ == SIZE_MAX) return most;
  const cv::Size size(kind.width, kind.height);
  const bool masked = kind.channels == 4;
  const size_t rest =
      MemoryNeeded(kind) +
      Aligner::HeldBytes(size, masked, 0, Aligner::kFewestFramesInFlight);
  if (rest >= memory_limit_) return Aligner::kFewestFramesInFlight;
  const size_t more =
      (memory_limit_ - rest) / 2 / Aligner::InFlightBytes(size, masked);
  return static_cast<int>(
      std::min<size_t>(most, Aligner::kFewestFramesInFlight + more));
}

std::shared_ptr<const SampleScale> Engine::NoteRange(int index,
                                                     const FrameView& frame) {
  if (frame.pixels.depth() != CV_16U) return scale_;
  std::vector<int> largest((frame.pixels.rows + band_rows_ - 1) / band_rows_);
  RunBands([&](int, int begin, int end) {
    largest[begin / band_rows_] = LargestSample(frame, begin, end);
  });
  const int range =
      MeasureRange(*std::max_element(largest.begin(), largest.end()));
  std::lock_guard<std::mutex> lock(mutex_);
  range_ = std::max(range_, range);
  measured_range_[index] = range_;
  if (scale_->range() != range_)
    scale_ = std::make_shared<const SampleScale>(range_, linear_light_);
  return scale_;
}

void Engine::ScoreFrame(int index, const FrameView& frame,
                        const SampleScale& scale, bool keep_for_alignment) {
  const int cols = frame.pixels.cols;
  const bool may_lack_data = MayLackData(frame);
  // Registration's intensity of the frame is made from the measure's input
  // rows while they are in the cache, into buffers that earlier frames
  // have left.
  FrameIntensity intensity;
  if (keep_for_alignment)
    intensity = aligner_->NewIntensity(frame.pixels.size(), may_lack_data);
  const bool scoring = !(keep_for_alignment && aligner_->Moving());
  if (!scoring) {
    std::lock_guard<std::mutex> lock(mutex_);
    some_unscored_ = true;
  }
  RunBands([&](int worker, int begin, int end) {
    ScoreBuffers& buffers = buffers_[worker].score;
    const RowRange input = scorer_->InputRows(begin, end);
    buffers.input.resize(static_cast<size_t>(input.end - input.begin) * cols *
                         3);
    MeasureRows(frame, scale, input.begin, input.end, buffers.input.data());
    if (keep_for_alignment) {
      const cv::Mat rows(
          end - begin, cols, CV_8UC3,
          buffers.input.data() +
              static_cast<size_t>(begin - input.begin) * cols * 3);
      aligner_->IntensityRows(rows, begin, &intensity);
      if (may_lack_data) DataMaskRows(frame, begin, end, &intensity.valid);
    }
    if (!scoring) return;
    scorer_->ScoreRows(begin, end, &buffers,
                       [&](int row, float* score, float* small) {
                         if (may_lack_data) {
                           MarkNoData(frame, row, score);
                           MarkNoData(frame, row, small);
                         }
                         state_->Update(index, row, score, small,
                                        frame.pixels.ptr<uint8_t>(row));
                       });
  });
  if (keep_for_alignment) {
    std::string error;
    if (!aligner_->AddIntensity(index, std::move(intensity), &error))
      throw StackError(EDOF_STACK_ALIGNMENT_FAILED, error);
  }
}

void Engine::KeepExposure(int index, const FrameView& frame) {
  matcher_->AddFrame(index, frame, pool_.get());
}

void Engine::KeepChecksum(int index, const FrameView& frame) {
  const uint64_t checksum = Checksum(frame);
  std::lock_guard<std::mutex> lock(mutex_);
  checksums_[index] = checksum;
}

bool Engine::ScoresDeferred() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return some_unscored_;
}

uint64_t Engine::Checksum(const FrameView& frame) {
  std::vector<uint64_t> rows(frame.pixels.rows);
  RunBands([&](int, int begin, int end) {
    RowChecksums(frame.pixels, begin, end, &rows);
  });
  return FrameChecksum(rows);
}

void Engine::RunBands(
    const std::function<void(int worker, int begin, int end)>& body) {
  const int rows = first_frame_.height;
  const int bands = (rows + band_rows_ - 1) / band_rows_;
  pool_->Run(bands, [&](int worker, int band) {
    const int begin = band * band_rows_;
    body(worker, begin, std::min(rows, begin + band_rows_));
  });
}

}  // namespace edof_stack
