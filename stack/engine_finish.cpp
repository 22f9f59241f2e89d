// SPDX-License-Identifier: Apache-2.0
// The engine's passes at the finish, in the order FinishStages runs them:
// the stack checked complete, registration, exposure matching, the frames
// scored again from the host's source, the filtered index, moving parts,
// fusion, and the outputs written.
#include <algorithm>
#include <cstring>
#include <string>

#include "engine.h"
#include "errors.h"
#include "frame_checksum.h"
#include "fusion.h"
#include "moving_parts.h"
#include "silhouettes.h"

namespace edof_stack {

// Hands the frame back to the host with the same user pointer and index it was fetched with, when
// the host gave a release function. A view kept past this point could refer to samples the host
// has already taken back.
HostFrameSource::Frame::~Frame() {
  if (source_.release_) source_.release_(source_.user_, index_, &frame_);
}

// Asks the host for one frame, then checks it against `kind`, the stack's first frame. `why`
// completes the sentence "needed again to ...", so callers pass a verb phrase.
std::unique_ptr<HostFrameSource::Frame> HostFrameSource::Fetch(
    int index, const EdofFrame& kind, const char* why) const {
  if (source_ == nullptr)
    throw StackError(EDOF_STACK_NO_SOURCE,
                     FrameMessage(index, std::string("needed again to ") + why +
                                             ", but the host gave no source"));
  // Both start zeroed, so a host that fails without writing a message leaves an empty string, and
  // the error then ends without a colon.
  EdofFrame frame{};
  char message[256] = "";
  if (source_(user_, index, &frame, message, sizeof message) != 0) {
    // The host may have filled the whole buffer without a terminator; the last byte is set before
    // the text is read as a string.
    message[sizeof message - 1] = '\0';
    throw StackError(
        EDOF_STACK_SOURCE_FAILED,
        FrameMessage(index, std::string("the host's source could not give it "
                                        "again") +
                                (message[0] ? std::string(": ") + message
                                            : std::string())));
  }
  // Ownership is taken before the check: if the check below throws, unwinding destroys `held` and
  // the host still gets its frame released.
  auto held = std::make_unique<Frame>(*this, index, frame);
  const FrameProblem problem = CheckFrame(frame, &kind);
  if (problem.code != EDOF_STACK_OK)
    throw StackError(
        EDOF_STACK_SOURCE_FAILED,
        FrameMessage(index,
                     "as the host's source gave it again, " + problem.what));
  held->view = ViewOf(frame);
  return held;
}

// The second reading must have the checksum recorded for this index, because scores and pixels
// already taken from the first reading are combined with it. On a mismatch the throw also releases
// the frame.
std::unique_ptr<HostFrameSource::Frame> Engine::FetchAgain(
    const HostFrameSource& source, int index, const char* why) {
  auto frame = source.Fetch(index, first_frame_, why);
  if (Checksum(frame->view) != checksums_[index])
    throw StackError(EDOF_STACK_MISMATCH,
                     FrameMessage(index,
                                  "changed while stacking (read again, its "
                                  "samples differ from those first read)"));
  return frame;
}

// Looks for exactly 1, the value SetTransform stores for a frame that moved.
bool StackRegistration::AnyMoved() const {
  return std::find(moved.begin(), moved.end(), 1) != moved.end();
}

bool StackRegistration::AnyMatched() const {
  return std::any_of(gains.begin(), gains.end(),
                     [](const ChannelGains& g) { return !g.Identity(); });
}

// Checks the stack and the caller's output buffers before any costly pass, and returns the number
// of frames. Outputs left null are not checked, as WriteResult skips them.
int Engine::CheckComplete(const EdofStackResult& result) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!set_up_)
    throw StackError(EDOF_STACK_BAD_STATE, "no frame was added to the stack");
  const int frames = static_cast<int>(added_.size());
  // The size of added_ counts slots, not frames given: with four slots and nothing added at index
  // 2, the stack is refused with a message naming frame 2.
  for (int i = 0; i < frames; ++i)
    if (!added_[i])
      throw StackError(
          EDOF_STACK_INVALID_ARGUMENT,
          FrameMessage(i, "was not added (a stack of " +
                              std::to_string(frames) +
                              " frames needs every index from 0 to " +
                              std::to_string(frames - 1) + ")"));
  // A negative reference passes here; it means that none was fixed, and Register deals with it.
  if (reference_ >= frames)
    throw StackError(EDOF_STACK_INVALID_ARGUMENT,
                     "reference frame " + std::to_string(reference_) +
                         " is not in the stack of " + std::to_string(frames) +
                         " frames");
  // Bytes in a row without padding: 100 pixels of 3 channels at 16 bits need 100 * 3 * 2 = 600. A
  // negative stride is below this too, so it is refused.
  const ptrdiff_t composite_row = static_cast<ptrdiff_t>(first_frame_.width) *
                                  first_frame_.channels *
                                  (first_frame_.bits / 8);
  if (result.composite && result.composite_stride < composite_row)
    throw StackError(EDOF_STACK_INVALID_ARGUMENT,
                     "composite stride " +
                         std::to_string(result.composite_stride) +
                         " is smaller than a row of " +
                         std::to_string(composite_row) + " bytes");
  if (result.composite && first_frame_.bits == 16 &&
      (result.composite_stride % 2 != 0 ||
       reinterpret_cast<uintptr_t>(result.composite) % 2 != 0))
    throw StackError(EDOF_STACK_INVALID_ARGUMENT,
                     "a 16-bit composite needs an even address and stride");
  // The index holds one uint16_t per pixel, hence two bytes, whatever the depth of the frames.
  const ptrdiff_t index_row = static_cast<ptrdiff_t>(first_frame_.width) * 2;
  if (result.index && result.index_stride < index_row)
    throw StackError(EDOF_STACK_INVALID_ARGUMENT,
                     "index stride " + std::to_string(result.index_stride) +
                         " is smaller than a row of " +
                         std::to_string(index_row) + " bytes");
  if (result.index && (result.index_stride % 2 != 0 ||
                       reinterpret_cast<uintptr_t>(result.index) % 2 != 0))
    throw StackError(EDOF_STACK_INVALID_ARGUMENT,
                     "the index needs an even address and stride");
  // WriteResult fills one entry per frame without looking at the capacity again, so room for 10
  // with 12 frames must be refused here.
  if (result.transforms && result.transforms_capacity < frames)
    throw StackError(EDOF_STACK_INVALID_ARGUMENT,
                     "room for " + std::to_string(result.transforms_capacity) +
                         " transforms, but the stack has " +
                         std::to_string(frames) + " frames");
  return frames;
}

// Starts from a stack in which nothing moved and all gains are neutral, which is also the whole
// result when there is no aligner.
StackRegistration Engine::Register(int frames) {
  StackRegistration registration;
  registration.transforms.assign(frames, FrameTransform());
  registration.moved.assign(frames, 0);
  registration.gains.assign(frames, ChannelGains());
  // Without an aligner a negative reference becomes frame 0. With one, Estimate receives the
  // original value and may put its own choice here.
  registration.reference = std::max(0, reference_);
  if (!aligner_) return registration;
  progress_.Begin(Stage::kAligning, 1);
  std::vector<FrameTransform> estimated;
  std::string error;
  if (!aligner_->Estimate(frames, reference_, &estimated,
                          &registration.reference, &error, &notes_,
                          strict_align_))
    throw StackError(EDOF_STACK_ALIGNMENT_FAILED, error);
  for (int i = 0; i < frames; ++i) SetTransform(i, estimated[i], &registration);
  progress_.Step();
  return registration;
}

// A frame that moves less than resampling is worth is used as it is: a
// registered stack comes out exactly as it would without alignment.
void Engine::SetTransform(int index, const FrameTransform& transform,
                          StackRegistration* registration) {
  const bool moved = !Aligner::IsStill(transform);
  // A still frame's small estimated motion is discarded, not just ignored, so the covered area and
  // the transforms reported to the caller agree with the pixels, which were never resampled.
  registration->transforms[index] = moved ? transform : FrameTransform();
  registration->moved[index] = moved ? 1 : 0;
}

// Needs the transforms from Register, since blocks are compared where they fall in the reference.
// Estimate keeps the gains only if one strays from 1 by more than 0.06: gains of 1.02 and 1.05 all
// become 1, while 1.02 and 1.08 are both kept.
void Engine::MatchExposure(StackRegistration* registration) const {
  if (!match_) return;
  progress_.Begin(Stage::kMatching, 1);
  registration->gains =
      matcher_->Estimate(registration->reference, registration->transforms);
  progress_.Step();
}

// Tells whether the scores made as frames arrived can stand. Motion or gains change the samples
// themselves, and a frame left unscored has no scores at all; any one of these is enough.
bool Engine::MustScoreAgain(const StackRegistration& registration) const {
  if (registration.AnyMoved() || registration.AnyMatched()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (some_unscored_) return true;
  if (first_frame_.bits != 16) return false;
  // 16-bit scores depend on the range in use, so a single frame measured with a range other than
  // the final one means scoring the whole stack again.
  for (int range : measured_range_)
    if (range != range_) return true;
  return false;
}

// The returned view shares its pixels with `storage`, so it holds only until the next call with
// the same storage.
FrameView Engine::Resampled(const FrameView& frame,
                            const FrameTransform& transform,
                            FrameView* storage) const {
  Aligner::Warp(frame.pixels, transform, frame.pixels.size(), pool_.get(),
                &storage->pixels, &storage->valid);
  FrameView resampled = *storage;
  // Warp fills only the pixels and the valid mask; the channel order has to be carried over from
  // the source frame.
  resampled.bgr = frame.bgr;
  return resampled;
}

FrameView Engine::Matched(const FrameView& frame, const ChannelGains& gains,
                          cv::Mat* storage) {
  // Neutral gains cost no copy: the view returned is the frame's own, and `storage` is left alone.
  if (gains.Identity()) return frame;
  // Allocated before the bands start, as they write their rows into it in parallel. For frames of
  // equal size and type, create keeps the existing buffer.
  storage->create(frame.pixels.size(), frame.pixels.type());
  RunBands([&](int, int begin, int end) {
    ApplyGains(frame, gains, begin, end, storage);
  });
  FrameView matched = frame;
  matched.pixels = *storage;
  return matched;
}

// Scores every frame from the start, one host frame held at a time. Gains are applied before
// resampling, so interpolation works on samples already at the reference's exposure.
void Engine::ScoreAgain(const HostFrameSource& source,
                        StackRegistration* registration, int frames) {
  // The reasons are tested in the order MustScoreAgain weighs them, so the message names the first
  // that applies, though several may.
  const char* why =
      registration->AnyMoved() ? "score it again in the reference's geometry"
      : registration->AnyMatched()
          ? "score it again with its exposure matched to the reference's"
      : first_frame_.bits == 16
          ? "score it again with the stack's final 16-bit range"
          : "score it, as it was left until registration";
  // Whatever the first scoring chose must go, or its scores would compete with those made from the
  // changed samples.
  state_->Reset();
  progress_.Begin(Stage::kScoringAgain, frames);
  // One frame's matched and resampled buffers serve every frame in turn.
  cv::Mat matched;
  FrameView resampled;
  for (int i = 0; i < frames; ++i) {
    const auto frame = FetchAgain(source, i, why);
    const FrameView view =
        Matched(frame->view, registration->gains[i], &matched);
    const FrameView scored =
        registration->moved[i]
            ? Resampled(view, registration->transforms[i], &resampled)
            : view;
    ScoreFrame(i, scored, *scale_, false);
    // The thumbnail again, as the frame is scored: in the reference's
    // geometry and exposure, for finding moving parts (their gains are
    // estimated by now).
    matcher_->AddFrame(i, scored, pool_.get());
    progress_.Step();
  }
}

// Turns the per-pixel choice of frame into a consistent one: median filter, small-box choices near
// silhouettes, then the filter again. Large buffers are dropped as soon as their last reader is
// done.
cv::Mat Engine::FilterIndex(int frames) {
  // No frame is scored from here on; the scores say where the small box
  // may decide.
  if (frames > 1) {
    progress_.Begin(Stage::kFiltering, 1);
    RunBands([&](int, int begin, int end) {
      DropWeakSmallChoices(state_->best(), state_->small_best(), begin, end,
                           &state_->small_index());
    });
  }
  // DropWeakSmallChoices above was the last reader of the scores, so they and the workers' scoring
  // buffers are freed before the filter allocates its own images.
  state_->DropScores();
  for (BandBuffers& buffers : buffers_) buffers.score = ScoreBuffers();
  const cv::Mat& index = state_->index();
  // Returns a header on the same data, with no copy. TakeMovingPartsWhole and Fuse recognise a
  // single frame by that shared data pointer.
  if (frames == 1) return index;
  const MedianFilter median(consistency_, frames);
  const auto filter = [&](const cv::Mat& from, cv::Mat* to) {
    RunBands([&](int worker, int begin, int end) {
      median.FilterRows(from, begin, end, to, &buffers_[worker].median);
    });
  };
  // Pixels near silhouettes of the filtered index take the small box's
  // frame there; then the filter applies again.
  cv::Mat chosen;
  {
    // With a consistency of 1 or less this stays a view of the unfiltered index. Otherwise it gets
    // memory of its own first, because the filter must not overwrite the index it reads.
    cv::Mat jumps = index;
    if (consistency_ > 1) {
      jumps = cv::Mat(index.size(), CV_16UC1);
      filter(index, &jumps);
    }
    // A copy, so that bands read unchanged neighbours from `jumps` while others write, and so that
    // the original index survives for Fuse to compare with.
    chosen = jumps.clone();
    RunBands([&](int, int begin, int end) {
      ChooseNearSilhouettes(jumps, state_->small_index(), window_, begin, end,
                            &chosen);
    });
  }
  state_->DropSmallIndex();
  if (consistency_ <= 1) {
    progress_.Step();
    return chosen;
  }
  cv::Mat filtered(index.size(), CV_16UC1);
  filter(chosen, &filtered);
  progress_.Step();
  return filtered;
}

void Engine::TakeMovingPartsWhole(const StackRegistration& registration,
                                  int frames, cv::Mat* filtered) const {
  if (filtered->data == state_->index().data) return;  // a single frame
  progress_.Begin(Stage::kMovingParts, 1);
  // The thumbnails are the frames' as they were scored: those of a stack
  // scored again were taken again in the reference's geometry and exposure.
  const cv::Rect covered =
      aligner_ ? Aligner::Covered(registration.transforms, filtered->size())
               : cv::Rect(0, 0, filtered->cols, filtered->rows);
  // The namespace is needed: the bare name would find this member function instead of the free
  // one.
  edof_stack::TakeMovingPartsWhole(*matcher_, covered, frames, filtered);
  progress_.Step();
}

// The composite already holds each pixel from the frame the unfiltered index names, so only pixels
// whose choice changed need copying, and only the frames they come from are fetched again.
void Engine::Fuse(const HostFrameSource& source,
                  const StackRegistration& registration, int frames,
                  cv::Mat* filtered) {
  const cv::Mat& index = state_->index();
  if (filtered->data == index.data) return;
  // Each worker marks frames in its own list, so the bands need no lock; the lists are merged
  // afterwards.
  for (BandBuffers& buffers : buffers_) buffers.brought_in.assign(frames, 0);
  cv::Mat matched;
  RunBands([&](int worker, int begin, int end) {
    NoteFramesBroughtIn(index, *filtered, begin, end,
                        &buffers_[worker].brought_in);
  });
  std::vector<char> brought_in(frames, 0);
  for (int i = 0; i < frames; ++i)
    for (const BandBuffers& buffers : buffers_)
      brought_in[i] = brought_in[i] || buffers.brought_in[i];
  progress_.Begin(
      Stage::kFusing,
      static_cast<int>(std::count(brought_in.begin(), brought_in.end(), 1)));
  for (int i = 0; i < frames; ++i) {
    if (!brought_in[i]) continue;
    const auto frame = FetchAgain(
        source, i, "copy the pixels the consistency filter gives it");
    const FrameView view =
        Matched(frame->view, registration.gains[i], &matched);
    // A moved frame's pixels must be taken through its transform, as the index is in the
    // reference's geometry; a still frame's rows line up already.
    if (registration.moved[i]) {
      const FrameWarp resampled(view.pixels, registration.transforms[i],
                                index.size());
      RunBands([&](int, int begin, int end) {
        FuseResampledRows(resampled, i, index, filtered, &state_->composite(),
                          begin, end);
      });
    } else {
      RunBands([&](int, int begin, int end) {
        FuseRows(view, i, index, filtered, &state_->composite(), begin, end);
      });
    }
    progress_.Step();
  }
  state_->DropIndex();  // the filtered index holds the choice now
}

// Copies the results into the caller's buffers, relying on CheckComplete for strides, alignment
// and capacity.
void Engine::WriteResult(const StackRegistration& registration,
                         const cv::Mat& filtered, int frames,
                         EdofStackResult* result) const {
  const cv::Mat& composite = state_->composite();
  // Everything that may fail comes before the first byte is written.
  const cv::Rect covered =
      aligner_ ? Aligner::Covered(registration.transforms, composite.size())
               : cv::Rect(0, 0, composite.cols, composite.rows);
  const size_t composite_row = composite.cols * composite.elemSize();
  // Row by row, because the caller's stride may exceed the row; padding bytes are left untouched.
  if (result->composite)
    for (int r = 0; r < composite.rows; ++r)
      std::memcpy(static_cast<uint8_t*>(result->composite) +
                      r * result->composite_stride,
                  composite.ptr(r), composite_row);
  if (result->index)
    for (int r = 0; r < filtered.rows; ++r)
      std::memcpy(
          reinterpret_cast<uint8_t*>(result->index) + r * result->index_stride,
          filtered.ptr(r), filtered.cols * sizeof(uint16_t));
  if (result->transforms)
    for (int i = 0; i < frames; ++i) {
      const FrameTransform& t = registration.transforms[i];
      EdofTransform& out = result->transforms[i];
      // Flattens the 2x3 matrix by rows: k = 5 reads row 1, column 2, the vertical shift.
      for (int k = 0; k < 6; ++k) out.to_frame[k] = t.to_frame(k / 3, k % 3);
      for (int k = 0; k < 4; ++k) out.corner_motion[k] = t.corner_motion[k];
      for (int k = 0; k < 4; ++k) out.gain[k] = registration.gains[i].gain[k];
    }
  result->frames = frames;
  result->reference = registration.reference;
  result->resampled = registration.AnyMoved() ? 1 : 0;
  result->covered[0] = covered.x;
  result->covered[1] = covered.y;
  result->covered[2] = covered.width;
  result->covered[3] = covered.height;
}

// The aligner goes first, since its work would otherwise outlive the pool it runs on.
// TakeMovingPartsWhole and WriteResult must come before this: with no aligner they take the whole
// image as covered.
void Engine::EndWorkers() {
  aligner_.reset();  // its background runs on the pool
  pool_.reset();
}

}  // namespace edof_stack
