// SPDX-License-Identifier: Apache-2.0
// The stack behind the C interface (engine.cpp as frames come,
// engine_finish.cpp at the finish): its settings, the kind of its frames,
// the running state, the workers with their band buffers, and the passes
// over frames that edof_stack.cpp puts in order. Failures are thrown as
// StackError (or std::bad_alloc, cv::Exception when storage runs out).
#ifndef EDOF_STACK_ENGINE_H_
#define EDOF_STACK_ENGINE_H_

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "alignment.h"
#include "consistency.h"
#include "edof_stack.h"
#include "exposure.h"
#include "frame_input.h"
#include "progress.h"
#include "scoring.h"
#include "selection.h"
#include "worker_pool.h"

namespace edof_stack {

// The host's way of giving a frame again at finish.
class HostFrameSource {
 public:
  HostFrameSource(EdofFrameSource source, EdofFrameRelease release, void* user)
      : source_(source), release_(release), user_(user) {}

  // A frame the source filled; released to the host when it goes.
  class Frame {
   public:
    Frame(const HostFrameSource& source, int index, const EdofFrame& frame)
        : source_(source), index_(index), frame_(frame) {}
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    FrameView view;

   private:
    const HostFrameSource& source_;
    int index_;
    EdofFrame frame_;
  };

  // Frame `index` again, needed "to `why`"; fails without a source, when
  // the source fails, or when it gives a frame unlike `kind`.
  std::unique_ptr<Frame> Fetch(int index, const EdofFrame& kind,
                               const char* why) const;

 private:
  EdofFrameSource source_;
  EdofFrameRelease release_;
  void* user_;
};

// What registration found, per frame, and the gains that match its
// exposure to the reference's.
struct StackRegistration {
  std::vector<FrameTransform> transforms;  // identity for frames used as is
  std::vector<char> moved;                 // resampled frames
  std::vector<ChannelGains> gains;         // 1 for frames used as they are
  int reference = 0;
  bool AnyMoved() const;
  bool AnyMatched() const;
};

class Engine {
 public:
  // `options` checked, their focus map set (the host's or libedof's).
  explicit Engine(const EdofStackOptions& options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool aligning() const { return align_ != EDOF_ALIGN_NONE; }
  Progress& progress() { return progress_; }
  // What the finish did otherwise than asked, a line each ("frame 2: no
  // detail to register on, kept as it is").
  const std::vector<std::string>& notes() const { return notes_; }

  // As a frame is added:
  // Checks frame `index` (CheckFrame: its description, and against the
  // stack's first frame) and takes its place; the first frame sets the
  // stack up, after checking that it fits the memory limit.
  void Admit(int index, const EdofFrame& frame);
  // Before any frame: fails as the first frame would if a stack of frames
  // like `kind` (whose pixels are not read) passes the memory limit.
  void CheckMemoryFor(const EdofFrame& kind) const;
  // What the memory limit counts once `frames` frames like `kind` are
  // added: the stack at most, with what it keeps of every frame and what
  // alignment holds at a time, with at least `pyramids` pyramids.
  size_t MemoryNeededWith(const EdofFrame& kind, int frames,
                          int pyramids = 0) const;
  // The scale by which frame `index` is measured: for a 16-bit stack, the
  // range known so far, widened to this frame's samples.
  std::shared_ptr<const SampleScale> NoteRange(int index,
                                               const FrameView& frame);
  // Scores the frame band by band and takes it where it beats the frames
  // so far; with `keep_for_alignment`, also gives its intensity to the
  // registration, and leaves the scoring to the finish once registration
  // knows that the stack will be resampled.
  void ScoreFrame(int index, const FrameView& frame, const SampleScale& scale,
                  bool keep_for_alignment);
  // Keeps the frame's thumbnail for exposure matching and for finding
  // moving parts (kept whether or not exposure is matched).
  void KeepExposure(int index, const FrameView& frame);
  // Keeps the checksum of the frame's samples, against which the frame is
  // checked when the source gives it again.
  void KeepChecksum(int index, const FrameView& frame);
  // Whether some frame's scores were left to the finish.
  bool ScoresDeferred() const;

  // At finish:
  // Checks that frames 0 .. n-1 are all in and that `result` can hold the
  // outputs; returns n.
  int CheckComplete(const EdofStackResult& result) const;
  // Registration from the chain of neighbours.
  StackRegistration Register(int frames);
  // With exposure matching, each frame's gains against the reference, in
  // its geometry as registration found it.
  void MatchExposure(StackRegistration* registration) const;
  // Whether the frames' scores as they were added are not the stack's:
  // registration moved some frame, exposure matching changes some frame,
  // some frame was not scored, or some was measured with a 16-bit range
  // that later frames widened.
  bool MustScoreAgain(const StackRegistration& registration) const;
  // Scores every frame again from the source: matched to the reference's
  // exposure, resampled where registration moves it, and with the stack's
  // final range.
  void ScoreAgain(const HostFrameSource& source,
                  StackRegistration* registration, int frames);
  // The index after the choice near silhouettes and the consistency filter
  // (the index itself for a single frame).
  cv::Mat FilterIndex(int frames);
  // Each region where a part of the subject moves between frames takes one
  // frame in `filtered` (see moving_parts.h).
  void TakeMovingPartsWhole(const StackRegistration& registration, int frames,
                            cv::Mat* filtered) const;
  // Copies the pixels whose frame the filter changed from those frames
  // (matched and resampled as they were scored).
  void Fuse(const HostFrameSource& source,
            const StackRegistration& registration, int frames,
            cv::Mat* filtered);
  void WriteResult(const StackRegistration& registration,
                   const cv::Mat& filtered, int frames,
                   EdofStackResult* result) const;
  // Once the finish is over, whatever its outcome: ends the workers
  // (alignment's background with them), so that the host has the threads,
  // and OpenCV its own setting, back while it writes the result.
  void EndWorkers();

 private:
  struct BandBuffers {
    ScoreBuffers score;
    MedianBuffers median;
    std::vector<char> brought_in;
  };

  void SetUp(int index, const EdofFrame& frame);
  // What a stack of frames like `kind` holds at most.
  size_t MemoryNeeded(const EdofFrame& kind) const;
  // How many frames like `kind` alignment lets wait for their pyramids at
  // once.
  int FramesInFlight(const EdofFrame& kind) const;
  // Fails at frame `index` when `needed` bytes pass the memory limit,
  // saying "<what>N MiB for frames of WxH" (of `kind`, the stack's by
  // default) and the limit.
  void CheckMemory(int index, const std::string& what, size_t needed) const;
  void CheckMemory(int index, const EdofFrame& kind, const std::string& what,
                   size_t needed) const;
  static void SetTransform(int index, const FrameTransform& transform,
                           StackRegistration* registration);
  // Runs body(worker, begin, end) for the rows of every band.
  void RunBands(
      const std::function<void(int worker, int begin, int end)>& body);
  uint64_t Checksum(const FrameView& frame);
  // Frame `index` again from the source, checked to be the frame added.
  std::unique_ptr<HostFrameSource::Frame> FetchAgain(
      const HostFrameSource& source, int index, const char* why);
  // The frame resampled into the reference geometry, in *storage's
  // buffers (kept for the next frame).
  FrameView Resampled(const FrameView& frame, const FrameTransform& transform,
                      FrameView* storage) const;
  // The frame with `gains` applied, held in *storage; the frame itself when
  // the gains are 1.
  FrameView Matched(const FrameView& frame, const ChannelGains& gains,
                    cv::Mat* storage);

  // Settings.
  const int window_, consistency_, align_, reference_, workers_;
  const bool match_;
  const bool strict_align_;    // no frame passed by unregistered
  const bool linear_light_;    // 16-bit samples scored through the sRGB curve
  const size_t memory_limit_;  // SIZE_MAX for none
  const bool machine_limit_;   // the limit is what the machine can give
  const ExtendDeepOfFieldFunction focus_map_;

  // The frames so far, under mutex_.
  mutable std::mutex mutex_;
  bool set_up_ = false;
  EdofFrame first_frame_{};  // the first frame's description, without its data
  std::vector<char> added_;
  std::vector<uint64_t> checksums_;  // of each frame's samples
  size_t added_count_ = 0;
  std::vector<int> measured_range_;  // 16-bit: the range each was scored with
  bool some_unscored_ = false;       // a frame was left to the finish
  int range_ = 255;
  std::shared_ptr<const SampleScale> scale_;

  // Set up by the first frame.
  int band_rows_ = 0;
  // All of the engine's threads; it outlives the aligner, whose background
  // work it runs.
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<FocusScorer> scorer_;
  std::unique_ptr<RunningState> state_;
  std::unique_ptr<Aligner> aligner_;
  std::vector<std::string> notes_;
  std::unique_ptr<ExposureMatcher> matcher_;
  std::vector<BandBuffers> buffers_;  // one per worker
  mutable Progress progress_;         // reported by the passes, const ones too
};

}  // namespace edof_stack

#endif  // EDOF_STACK_ENGINE_H_
