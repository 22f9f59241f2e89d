// SPDX-License-Identifier: Apache-2.0
// Registration of a stack's frames to its reference frame: estimated on
// small pyramids that each frame leaves behind as it passes, applied by
// resampling a frame once, straight from its own pixels.
#ifndef EDOF_STACK_ALIGNMENT_H_
#define EDOF_STACK_ALIGNMENT_H_

#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "alignment/resampler.h"

namespace edof_stack {

class WorkerPool;

enum class Motion { kSimilarity, kAffine };

// How the frames' samples relate to light: sRGB-encoded (8-bit images), or
// proportional to it (16-bit data: raw conversions, microscopes).
enum class Encoding { kSrgb, kLinear };

struct FrameTransform {
  // Maps a pixel (x, y) of the reference geometry to the frame's pixel.
  cv::Matx23d to_frame = cv::Matx23d(1, 0, 0, 0, 1, 0);
  // Distance in pixels between each corner of the reference and its image
  // in the frame: top left, top right, bottom right, bottom left.
  double corner_motion[4] = {0, 0, 0, 0};

  // True for a frame taken as it is, not resampled.
  bool IsIdentity() const { return to_frame == FrameTransform().to_frame; }
};

// A frame's intensity at full size, as registration takes it in: made a
// band of rows at a time while the frame passes (Aligner::IntensityRows),
// then reduced and kept small in the background.
struct FrameIntensity {
  cv::Mat linear;   // CV_16UC1: intensity in linear light
  cv::Mat encoded;  // CV_8UC1: grey in sRGB-encoded values
  cv::Mat valid;    // empty, or CV_8UC1 with 0 where the frame has no data
};

class Aligner {
 public:
  // Its work runs on `pool`, which must outlive it: in the background as
  // frames come, and spread over the workers at the finish. At most
  // `frames_in_flight` frames (at least kFewestFramesInFlight) wait for
  // their pyramids or have them made at once; past that, the thread adding
  // a frame does that work itself.
  Aligner(Motion motion, Encoding encoding, WorkerPool* pool,
          int frames_in_flight = kFewestFramesInFlight);
  static constexpr int kFewestFramesInFlight = 2;
  ~Aligner();
  Aligner(const Aligner&) = delete;
  Aligner& operator=(const Aligner&) = delete;

  // Buffers for the intensity of a frame of `size`, `valid` among them when
  // the frame is `masked` (may lack data): buffers of frames the background
  // has reduced when there are, else new ones. Their values are to be
  // written (IntensityRows; `valid` is the caller's). Thread-safe.
  FrameIntensity NewIntensity(cv::Size size, bool masked);

  // Rows [first, first + rgb.rows) of `intensity`'s `linear` and `encoded`
  // from the same rows of the frame's colour (CV_8UC3 in red, green, blue
  // order; grey frames: three equal channels). Calls on disjoint rows may
  // run at once.
  void IntensityRows(const cv::Mat& rgb, int first,
                     FrameIntensity* intensity) const;

  // Keeps what estimation needs of frame `index` (small grey pyramids, not
  // the frame) from its intensity at full size, which the aligner takes
  // over (its buffers serve later frames once they are reduced).
  // Thread-safe; frames may come in any order.
  bool AddIntensity(int index, FrameIntensity intensity, std::string* error);

  // How many full-size buffers of reduced frames wait for frames to come;
  // the finish lets them go.
  size_t SpareBufferCount() const;

  // AddIntensity from the frame's colour at full size: `rgb` as for
  // IntensityRows; the optional `valid` (CV_8UC1, 0 where the frame has no
  // data, e.g. alpha 0) may be empty.
  bool AddFrame(int index, const cv::Mat& rgb, const cv::Mat& valid,
                std::string* error);

  // Once frames 0 .. frames-1 are in: estimates every frame's transform to
  // the reference (`reference` >= 0, or -1 to choose one, returned in
  // *chosen). Fails with a one-line message naming the frame ("frame 4: ...")
  // when a frame cannot be registered (it shares no detail with its
  // neighbours). The reference's own transform is the identity, and so is
  // that of a frame without detail (black, blank), which the chain passes
  // across, and every frame's when the frames are too small to register;
  // each such case adds a line to `notes` (may be null), or with `strict`
  // fails naming the frame.
  bool Estimate(int frames, int reference, std::vector<FrameTransform>* out,
                int* chosen, std::string* error,
                std::vector<std::string>* notes = nullptr,
                bool strict = false) const;

  // Whether frames of `size` are too small to register: less than
  // kSmallestSide pixels on a side.
  static bool TooSmall(cv::Size size);
  static constexpr int kSmallestSide = 33;

  // Whether some pair of neighbours registered so far is clearly moved
  // against each other, so that the stack will be resampled.
  bool Moving() const;

  // Whether a transform moves no corner by more than the motion that
  // resampling would be worth: frames below it are used as they are.
  static bool IsStill(const FrameTransform& transform);

  // Bytes of the pyramids that estimation keeps of a frame of `size`;
  // `masked` for frames that may lack data somewhere.
  static size_t KeptBytes(cv::Size size, bool masked);

  // Bytes that a frame of `size` takes from the moment it is added until its
  // pyramids are made: its colour (and mask), what making them takes, and
  // the pyramids.
  static size_t InFlightBytes(cv::Size size, bool masked);

  // Bytes that estimation holds at most once `frames` frames of `size` are
  // added in index order, from any number of threads: the frames in flight
  // (`frames_in_flight` as the Aligner was made with); the few pyramids
  // waiting for their links (a frame's is let go once both its links are
  // in), at least `pyramids` of them (frames added out of order); and each
  // frame's link.
  static size_t HeldBytes(cv::Size size, bool masked, int frames,
                          int frames_in_flight, int pyramids = 0);

  // Catches up with the frames added: while more frames wait for their
  // pyramids, or more pyramids for their links, than HeldBytes counts, does
  // that work on the calling thread or waits for the background's. Returns
  // the pyramids held then: more than HeldBytes counts only when frames were
  // added out of order and wait for neighbours not added yet. Thread-safe.
  int CatchUp();

  // Resamples `frame` (any depth and channel count) into the reference
  // geometry `size`, in bands of rows on `pool`; `valid` (CV_8UC1) is 255
  // where the frame covers the result and 0 where it does not. A frame with
  // an alpha channel: pixels whose alpha is 0 are not valid either.
  static void Warp(const cv::Mat& frame, const FrameTransform& transform,
                   cv::Size size, WorkerPool* pool, cv::Mat* warped,
                   cv::Mat* valid);

  // The largest axis-aligned rectangle of the reference geometry `size` that
  // every frame (of the reference's size) covers under its transform.
  static cv::Rect Covered(const std::vector<FrameTransform>& transforms,
                          cv::Size size);

 private:
  struct State;
  State* state_;
};

// A frame resampled into the reference geometry `size` (Lanczos-4, border
// replicated; alignment/resampler.h) piece by piece, each pixel the same
// bits however it is asked for: a band of rows at a time (Aligner::Warp),
// or only the pixels where it is needed.
class FrameWarp {
 public:
  // `frame` must outlive the FrameWarp.
  FrameWarp(const cv::Mat& frame, const FrameTransform& transform,
            cv::Size size);

  // Rows [first, last) of the result: `warped` (last - first rows, the
  // frame's type) and `valid` (CV_8UC1, 255 where it has data, 0 where it
  // does not). Thread-safe.
  void Rows(int first, int last, cv::Mat* warped, cv::Mat* valid) const;

  // Row k of `samples` (points.size() x 1, the frame's type) is the
  // resampled pixel at points[k] (inside `size`); (*valid)[k] whether it
  // has data there. Thread-safe.
  void Sample(const std::vector<cv::Point>& points, cv::Mat* samples,
              std::vector<char>* valid) const;

 private:
  // Whether result pixel `p` maps inside the frame, and (a frame with
  // alpha) onto opaque pixels.
  bool HasData(cv::Point p) const;

  const cv::Mat& frame_;
  resampling::Resampler resampler_;
  cv::Size size_;
  std::vector<cv::Vec2i> columns_;  // per row, the covered columns
  cv::Mat opaque_;                  // frames with alpha: 255 where it is not 0
};

}  // namespace edof_stack

#endif  // EDOF_STACK_ALIGNMENT_H_
