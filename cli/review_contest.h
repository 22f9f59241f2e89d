// SPDX-License-Identifier: Apache-2.0
// The review page's map of contested choices (EdofStackDisagreement over
// the automatic index), computed on a thread of its own once the page is
// up, at a lower priority than the server's, so that the page stays quick
// while it runs.
#ifndef EDOF_CLI_REVIEW_CONTEST_H_
#define EDOF_CLI_REVIEW_CONTEST_H_

#include <atomic>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <thread>
#include <vector>

#include "edof_stack.h"
#include "file_stamp.h"
#include "image_reader.h"

namespace edof_cli {

// What the map is made from: the session's frames and automatic choice.
struct ContestInput {
  std::vector<FrameFile> frames;
  EdofFrame kind{};                       // the frames', without data
  cv::Mat index;                          // the automatic index, CV_16UC1
  std::vector<EdofTransform> transforms;  // empty: the frames as they are
  std::vector<FileStamp> stamps;
  bool allow_damaged = false;
  int threads = 0;
  int window = 13;
  bool linear_light = false;
  ExtendDeepOfFieldFunction focus_map = nullptr;
};

class ContestMap {
 public:
  ContestMap() = default;
  // Stops the work under way at its next frame, and waits for it.
  ~ContestMap();
  ContestMap(const ContestMap&) = delete;
  ContestMap& operator=(const ContestMap&) = delete;

  // Starts the work in the background; once.
  void Start(ContestInput input);

  // Whether the map is ready; otherwise, in *error, why it never will be
  // ("" while it is still being made).
  bool Ready(std::string* error);
  // A copy of `area` of the map (CV_8UC1); false while it is not ready.
  bool Area(const cv::Rect& area, cv::Mat* out);
  // The map at a pixel, or -1 while it is not ready.
  int At(cv::Point p);

 private:
  void Run(const ContestInput& input);

  std::mutex mutex_;
  cv::Mat map_;  // under mutex_, set once ready
  std::string error_;
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

}  // namespace edof_cli

#endif  // EDOF_CLI_REVIEW_CONTEST_H_
