// SPDX-License-Identifier: Apache-2.0
#include "frame_prefetcher.h"

#include <algorithm>
#include <utility>

namespace edof_cli {

// Decoder threads claim frame numbers in order while there is room, read the files outside the
// lock and store each result under its number, where Take() waits for it. Room returns only
// through GiveBack() or a larger Resize(), so a caller that keeps taking without giving back
// stalls the decoders, and a Take() that fails frees no room either. One mutex guards this shared
// state, and one condition variable wakes both the decoders and the taker.
FramePrefetcher::FramePrefetcher(const std::vector<FrameFile>& frames,
                                 int threads, int capacity, bool allow_damaged)
    : frames_(frames),
      allow_damaged_(allow_damaged),
      capacity_(capacity),
      free_(capacity) {
  StartDecoders(std::min(threads, capacity));
}

void FramePrefetcher::StartDecoders(int count) {
  // The inner max keeps the bounds in order when there are no frames; 8 threads asked for over 3
  // frames become 3.
  count = std::clamp(count, 1, std::max(1, static_cast<int>(frames_.size())));
  try {
    while (static_cast<int>(decoders_.size()) < count)
      decoders_.emplace_back([this] { Decode(); });
  } catch (...) {  // a thread could not start: those running do the work
    if (decoders_.empty()) throw;
  }
}

void FramePrefetcher::Resize(int capacity, int threads) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Frames alive keep their room, so the difference is added: with capacity 6 and 5 alive, free_
    // is 1; resized to 3 it is -2, and three frames must come back before another is decoded.
    free_ += capacity - capacity_;
    capacity_ = capacity;
    while (!spare_.empty() && static_cast<int>(spare_.size()) > free_)
      spare_.pop_back();
  }
  changed_.notify_all();
  StartDecoders(std::min(threads, capacity));
}

FramePrefetcher::~FramePrefetcher() { Stop(); }

void FramePrefetcher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // Joined without the lock, which a decoder needs to see stop_ or to store its last frame.
  for (std::thread& t : decoders_) t.join();
  decoders_.clear();
}

void FramePrefetcher::Decode() {
  const int count = static_cast<int>(frames_.size());
  for (;;) {
    int index;
    Decoded decoded;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock,
                    [&] { return stop_ || (free_ > 0 && next_ < count); });
      if (stop_) return;
      --free_;
      index = next_++;
      if (!spare_.empty()) {
        decoded.image = std::move(spare_.back());
        spare_.pop_back();
      }
      if (next_ == count) spare_.clear();  // no frame is left to take them
    }
    try {
      if (!ReadFrame(frames_[index], allow_damaged_, &decoded.image,
                     &decoded.error, &decoded.warning) &&
          decoded.error.empty())
        decoded.error = frames_[index].name() + ": cannot read image";
      std::lock_guard<std::mutex> lock(mutex_);
      ready_[index] = std::move(decoded);
    } catch (...) {  // no memory even to say so: Take() says it
      std::lock_guard<std::mutex> lock(mutex_);
      out_of_memory_ = true;
    }
    changed_.notify_all();
  }
}

bool FramePrefetcher::Take(int index, cv::Mat* image, std::string* error,
                           std::string* warning) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock,
                [&] { return out_of_memory_ || ready_.count(index) > 0; });
  // A frame already stored is still handed out after a decoder ran out of memory; only one that is
  // not there fails.
  if (ready_.count(index) == 0)
    return *error = frames_[index].name() + ": not enough memory", false;
  Decoded decoded = std::move(ready_[index]);
  ready_.erase(index);
  lock.unlock();
  if (!decoded.error.empty()) return *error = decoded.error, false;
  *image = std::move(decoded.image);
  if (warning != nullptr) *warning = std::move(decoded.warning);
  return true;
}

void FramePrefetcher::GiveBack(cv::Mat pixels) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++free_;
    if (!pixels.empty() && next_ < static_cast<int>(frames_.size()) &&
        static_cast<int>(spare_.size()) < free_)
      spare_.push_back(std::move(pixels));
  }
  changed_.notify_all();
}

}  // namespace edof_cli
