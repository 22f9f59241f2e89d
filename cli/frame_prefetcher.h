// SPDX-License-Identifier: Apache-2.0
// Decodes a stack's frames ahead of their use, on background threads, so
// that decoding overlaps the engine's work; memory stays bounded whatever
// the stack's length.
#ifndef EDOF_CLI_FRAME_PREFETCHER_H_
#define EDOF_CLI_FRAME_PREFETCHER_H_

#include <condition_variable>
#include <map>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "image_reader.h"

namespace edof_cli {

class FramePrefetcher {
 public:
  // Starts `threads` decoders over `frames`, in order. At most `capacity`
  // frames are alive at once: being decoded, decoded and waiting, or taken
  // and not yet given back. `allow_damaged` as for ReadFrame.
  FramePrefetcher(const std::vector<FrameFile>& frames, int threads,
                  int capacity, bool allow_damaged = false);
  // Stops the decoders (each finishes the frame it is decoding).
  ~FramePrefetcher();
  FramePrefetcher(const FramePrefetcher&) = delete;
  FramePrefetcher& operator=(const FramePrefetcher&) = delete;

  // Waits for frame `index` (frames are taken in order, each once) and
  // moves it into `image`; false with `error` if it could not be read.
  // `warning` (may be null) is ReadFrame's about a damaged image used.
  bool Take(int index, cv::Mat* image, std::string* error,
            std::string* warning = nullptr);

  // Gives back the room of a frame taken, once the caller is done with its
  // pixels: with them in `pixels` (held nowhere else), a frame still to
  // decode may be decoded into their buffer.
  void GiveBack(cv::Mat pixels = cv::Mat());

  // Makes room for `capacity` frames alive at once in all (with fewer than
  // are alive now, decoding waits for frames given back), decoded on up to
  // `threads` threads (those running go on).
  void Resize(int capacity, int threads);

 private:
  struct Decoded {
    cv::Mat image;
    std::string error;    // empty if read
    std::string warning;  // a damaged image used
  };
  void Decode();
  void Stop();
  // Starts decoders until `count` run (at least one, at most one a frame).
  void StartDecoders(int count);

  const std::vector<FrameFile>& frames_;
  const bool allow_damaged_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int capacity_ = 0;
  int free_ = 0;  // room for more frames (below 0 after a Resize down)
  int next_ = 0;  // the next frame to decode
  bool stop_ = false;
  bool out_of_memory_ = false;  // a decoder could not even store its frame
  std::map<int, Decoded> ready_;
  // Pixels of frames given back, for frames still to decode; never more
  // than the room free, so that they take no memory beyond the capacity.
  std::vector<cv::Mat> spare_;
  std::vector<std::thread> decoders_;
};

}  // namespace edof_cli

#endif  // EDOF_CLI_FRAME_PREFETCHER_H_
