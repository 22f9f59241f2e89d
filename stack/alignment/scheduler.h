// SPDX-License-Identifier: Apache-2.0
// The Aligner's state, and the work that keeps frames and registers links
// in the background, on the engine's workers, while frames are still coming.
#ifndef EDOF_STACK_ALIGNMENT_SCHEDULER_H_
#define EDOF_STACK_ALIGNMENT_SCHEDULER_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <vector>

#include "alignment.h"
#include "alignment/pair_fit.h"
#include "alignment/pyramid.h"
#include "spare_buffers.h"
#include "worker_pool.h"

namespace edof_stack {

// Frames' pyramids are made, and links between neighbours registered, in the
// background, one task on the pool for each, as soon as a frame (for a
// link: both frames) is in, while the host decodes and the engine scores the
// frames that follow; the finish does only what is still missing.
struct Aligner::State {
  Motion motion;
  Encoding encoding;
  WorkerPool* pool;
  std::mutex mutex;  // guards what follows
  cv::Size size;     // full size of the frames, once the first is in
  std::vector<std::shared_ptr<const alignment::FramePyramid>>
      frames;  // null until kept
  std::vector<char> added;
  std::vector<char> flat;  // per frame once kept: it has no detail
  // Frames added and not kept yet: their pyramids are made in the
  // background too, so that adding a frame costs the host's thread little.
  struct WaitingFrame {
    int index;
    FrameIntensity intensity;
  };
  std::deque<WaitingFrame> waiting;
  std::vector<WaitingFrame>
      unreduced;  // failed in the background, for the finish
  std::vector<alignment::PairFit> link;  // link[i]: frame i to frame i + 1
  std::vector<char> link_state;          // kNotLinked, kQueued or kLinked
  std::vector<char> link_still;          // once linked: LinkIsStill of link[i]
  std::deque<int> queue;                 // links waiting to be registered
  bool stop = false;
  int in_background = 0;  // tasks posted to the pool and not ended
  int keeping = 0;        // frames taken from `waiting` and being kept
  int linking = 0;        // links taken from `queue` and being registered
  int held = 0;           // pyramids kept before the finish and not let go
  // A task, a frame being kept or a link being registered has ended.
  std::condition_variable background_done;
  std::atomic<bool> moving{false};

  cv::Size working;  // the frames' working size, once the first is in

  // The full-size buffers of frames the background has reduced, for the
  // frames that follow: two frames' worth, one filled while the one before
  // is reduced and one to spare; let go at the finish.
  static constexpr size_t kSpareFrames = 2;
  SpareBuffers spare{kSpareFrames * 3};
  // Likewise what KeepFrame works in: at the working size, and at full size
  // for a mask.
  SpareBuffers reducing{kSpareFrames * 4};

  static constexpr char kNotLinked = 0, kQueued = 1, kLinked = 2;

  // What the background may hold at most of frames added in index order:
  // frames waiting for their pyramid or being kept (their colour at full
  // size), and, once a frame is added, pyramids waiting for their links:
  // one more than the frames in flight, which come out of the pool close
  // together. Past these, the adding thread does the pending work itself or
  // waits.
  int frames_in_flight = kFewestFramesInFlight;
  int PyramidsHeld() const { return PyramidsHeldWith(frames_in_flight); }
  static int PyramidsHeldWith(int frames_in_flight) {
    return frames_in_flight + 1;
  }

  // Under the lock, which it releases meanwhile: until fewer than
  // frames_in_flight frames wait for their pyramid and fewer than
  // PyramidsHeld() pyramids are held, keeps waiting frames and registers
  // queued links on the calling thread, or waits for those the background
  // is doing. Stops early when nothing pending can let a pyramid go (frames
  // added out of order: pyramids wait for neighbours not added yet).
  void MakeRoom(std::unique_lock<std::mutex>& lock);

  // A frame whose links are both in and registered (and judged still or
  // not) is needed no more, whether the stack moves or not; a frame beside
  // one that failed, or beside one without detail, is kept, to be linked
  // across it at the finish. Under the lock.
  void ReleaseIfLinked(int i);

  // Queues link i if both its frames are in, have detail and are large
  // enough to register, and it is not queued yet.
  void QueueLink(int i);

  // Posts a task to the pool for a frame or a link just queued: each task
  // keeps one waiting frame, or else registers one queued link. Under the
  // lock. Without the memory to post it, the finish does what is queued.
  void PostWork();

  // The task PostWork posts.
  void WorkInBackground();

  // Keeps the frame of `waiting_frame`, then queues its links; under the lock,
  // which it releases meanwhile.
  void KeepInBackground(std::unique_lock<std::mutex>& lock,
                        WaitingFrame waiting_frame);

  // Registers link i; under the lock, which it releases meanwhile.
  void LinkInBackground(std::unique_lock<std::mutex>& lock, int i);

  // Stops the background work and waits for its tasks, and the work that
  // adding threads do, to end; the links they have not reached stay
  // unlinked, the frames they have not kept waiting.
  void StopLinker();

  // At the finish, with the background stopped and under the lock: keeps the
  // frames that the background has not kept.
  void KeepTheRest();

  // At the finish, likewise: link[i] maps frame i's working pixels to frame
  // i+1's, for frames 0 .. frames-1, registered from pyramid level `top` for
  // the links the background has not registered (never a link with a frame
  // without detail, which the chain passes across); (*still)[i] whether
  // link i is still (LinkIsStill).
  std::vector<alignment::PairFit> Links(int frames, int top,
                                        std::vector<char>* still) const;
};

}  // namespace edof_stack

#endif  // EDOF_STACK_ALIGNMENT_SCHEDULER_H_
