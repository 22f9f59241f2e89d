// SPDX-License-Identifier: Apache-2.0
#include "alignment/scheduler.h"

#include <algorithm>
#include <new>
#include <utility>

#include "alignment/chain.h"

namespace edof_stack {

using alignment::FramePyramid;
using alignment::PairFit;

size_t Aligner::InFlightBytes(cv::Size size, bool masked) {
  return size.area() * (3 + (masked ? 1 : 0)) +
         alignment::KeepingBytes(size, masked) + KeptBytes(size, masked);
}

size_t Aligner::HeldBytes(cv::Size size, bool masked, int frames,
                          int frames_in_flight, int pyramids) {
  // Once a frame is added, fewer than PyramidsHeld() pyramids are held; the
  // frames in flight become pyramids later, counted among them.
  frames_in_flight = std::max(kFewestFramesInFlight, frames_in_flight);
  const size_t per_frame = sizeof(std::shared_ptr<const FramePyramid>) +
                           sizeof(PairFit) + 4;  // and four flags
  // With n frames in flight, PyramidsHeldWith(n) - 1 is n, which counts unless `pyramids` is
  // larger: n = 4 and pyramids = 6 give 6.
  const int waiting_links =
      std::max(State::PyramidsHeldWith(frames_in_flight) - 1, pyramids);
  return frames_in_flight * InFlightBytes(size, masked) +
         waiting_links * KeptBytes(size, masked) +
         static_cast<size_t>(frames) * per_frame;
}

// Frame 0 has only the link after it to wait for; the last entry has no link after it and is kept.
// A link that ran but is not ok keeps both its frames. The null test stops `held` from being
// counted down twice for one frame.
void Aligner::State::ReleaseIfLinked(int i) {
  if (i < 0 || static_cast<size_t>(i + 1) >= frames.size() || !frames[i] ||
      (i > 0 && (link_state[i - 1] != kLinked || !link[i - 1].ok)) ||
      link_state[i] != kLinked || !link[i].ok)
    return;
  frames[i].reset();
  --held;
}

void Aligner::State::QueueLink(int i) {
  if (i < 0 || static_cast<size_t>(i + 1) >= frames.size() || !frames[i] ||
      !frames[i + 1] || link_state[i] != kNotLinked || flat[i] || flat[i + 1] ||
      Aligner::TooSmall(size))
    return;
  // Marked while the lock is held, so a later call for the same link finds it queued and does
  // nothing.
  link_state[i] = kQueued;
  queue.push_back(i);
  PostWork();
}

void Aligner::State::PostWork() {
  try {
    pool->Post([this] { WorkInBackground(); });
    ++in_background;  // the task cannot end before the lock is let go
  } catch (const std::bad_alloc&) {
    // What is queued without a task is done at the finish.
  }
}

void Aligner::State::WorkInBackground() {
  std::unique_lock<std::mutex> lock(mutex);
  // A task is not tied to what it was posted for: it takes a waiting frame first, else a link, and
  // finds nothing if MakeRoom was quicker. Both helpers return with the lock held, which the count
  // below needs.
  if (!stop && !waiting.empty()) {
    WaitingFrame waiting_frame = std::move(waiting.front());
    waiting.pop_front();
    KeepInBackground(lock, std::move(waiting_frame));
  } else if (!stop && !queue.empty()) {
    const int i = queue.front();
    queue.pop_front();
    LinkInBackground(lock, i);
  }
  --in_background;
  background_done.notify_all();
}

void Aligner::State::MakeRoom(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    const int in_flight = static_cast<int>(waiting.size()) + keeping;
    if (stop || (in_flight < frames_in_flight && held < PyramidsHeld())) return;
    // A frame kept here is kept as fast as on a worker; a link is
    // registered faster there, spread over the pool, so it is left to the
    // background unless no task is posted for it.
    const bool posted = in_background > 0;
    if (!waiting.empty() && (in_flight >= frames_in_flight || !posted)) {
      WaitingFrame waiting_frame = std::move(waiting.front());
      waiting.pop_front();
      KeepInBackground(lock, std::move(waiting_frame));
    } else if (posted || keeping + linking > 0) {
      // Something is posted or running, and its end notifies. The loop then tests everything anew,
      // so a wake-up without a change does no harm.
      background_done.wait(lock);
    } else if (!queue.empty()) {
      const int i = queue.front();
      queue.pop_front();
      LinkInBackground(lock, i);
    } else {
      // Nothing is running that could wake this thread, so waiting here might not end.
      return;
    }
  }
}

void Aligner::State::KeepInBackground(std::unique_lock<std::mutex>& lock,
                                      WaitingFrame waiting_frame) {
  // Counted before the lock goes: the frame is now in neither `waiting` nor `frames`, and
  // StopLinker must still wait for it.
  ++keeping;
  lock.unlock();
  std::shared_ptr<const FramePyramid> kept;
  try {
    kept = std::make_shared<const FramePyramid>(
        alignment::KeepFrame(waiting_frame.intensity, &reducing));
  } catch (...) {
    // Left to the finish, which keeps it again and reports.
  }
  if (kept) {  // its intensity goes back before the frame counts as kept
    spare.Give(std::move(waiting_frame.intensity.linear));
    spare.Give(std::move(waiting_frame.intensity.encoded));
    spare.Give(std::move(waiting_frame.intensity.valid));
  }
  lock.lock();
  --keeping;
  // Waiters need the lock to go on, so they see the state as set below.
  background_done.notify_all();
  if (!kept) {
    unreduced.push_back(std::move(waiting_frame));
    return;
  }
  flat[waiting_frame.index] = kept->flat;
  frames[waiting_frame.index] = std::move(kept);
  ++held;
  QueueLink(waiting_frame.index - 1);
  QueueLink(waiting_frame.index);
}

void Aligner::State::LinkInBackground(std::unique_lock<std::mutex>& lock,
                                      int i) {
  // Copied under the lock, so that the pyramids can be read without it while `frames` changes.
  std::shared_ptr<const FramePyramid> a = frames[i], b = frames[i + 1];
  ++linking;
  lock.unlock();
  PairFit found;
  bool linked = false, still = false;
  try {
    const int top = static_cast<int>(a->pyramid.size()) - 1;
    found = alignment::Link(*a, *b, top, motion);
    still = found.ok && alignment::LinkIsStill(*a, *b, found.to_input,
                                               a->pyramid[0].size(), top);
    linked = true;
  } catch (...) {
    // Left to the finish, which registers it again and reports.
  }
  const bool shows_motion =
      linked && found.ok &&
      alignment::LinkMotion(found.to_input, a->pyramid[0].size()) >
          alignment::kNearlyStillLinkMotion;
  a.reset();  // so that letting go of them below frees them
  b.reset();
  lock.lock();
  --linking;
  background_done.notify_all();
  if (shows_motion) moving = true;
  // A link that ran but is not ok counts as linked and is not tried again; only an exception sends
  // it back to kNotLinked, for Links to register.
  if (linked) {
    link[i] = found;
    link_still[i] = still;
    link_state[i] = kLinked;
    // This link may be the last that either end was waiting for: link 4 can free frame 4 if link 3
    // is in, and frame 5 if link 5 is.
    for (int k : {i, i + 1}) ReleaseIfLinked(k);
  } else {
    link_state[i] = kNotLinked;
  }
}

void Aligner::State::StopLinker() {
  std::unique_lock<std::mutex> lock(mutex);
  // Tasks already posted still run, but see `stop` and only count themselves out.
  stop = true;
  for (int i : queue) link_state[i] = kNotLinked;
  queue.clear();
  background_done.wait(
      lock, [&] { return in_background == 0 && keeping == 0 && linking == 0; });
}

void Aligner::State::KeepTheRest() {
  std::vector<WaitingFrame> waiting_frame(unreduced.begin(), unreduced.end());
  waiting_frame.insert(waiting_frame.end(), waiting.begin(), waiting.end());
  // Tasks write different elements of `flat` and `frames`, so they need no lock among themselves.
  // `held` is left alone, as it counts only pyramids kept before the finish.
  pool->Run(static_cast<int>(waiting_frame.size()), [&](int, int k) {
    auto kept = std::make_shared<const FramePyramid>(
        alignment::KeepFrame(waiting_frame[k].intensity, &reducing));
    flat[waiting_frame[k].index] = kept->flat;
    frames[waiting_frame[k].index] = std::move(kept);
  });
  unreduced.clear();
  waiting.clear();
  spare.Clear();
  reducing.Clear();
}

std::vector<PairFit> Aligner::State::Links(int count, int top,
                                           std::vector<char>* still) const {
  // `count` must be at least 1; a single frame gives no links.
  std::vector<PairFit> links(link.begin(), link.begin() + count - 1);
  still->assign(link_still.begin(), link_still.begin() + count - 1);
  pool->Run(count - 1, [&](int, int i) {
    // The frames read below are still there: ReleaseIfLinked lets a frame go only when its links
    // are kLinked, and this one is not. Skipped links keep the values copied above.
    if (link_state[i] == kLinked || flat[i] || flat[i + 1]) return;
    const FramePyramid &a = *frames[i], &b = *frames[i + 1];
    links[i] = alignment::Link(a, b, top, motion);
    (*still)[i] = links[i].ok &&
                  alignment::LinkIsStill(a, b, links[i].to_input, working, top);
  });
  return links;
}

}  // namespace edof_stack
