// SPDX-License-Identifier: Apache-2.0
#include "review_contest.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "engine_frames.h"
#include "file_frame_source.h"

namespace edof_cli {

namespace {

// The nice value of the map's threads (the engine's workers and the
// frames' decoders inherit it from the thread that starts them): the
// server's threads, at the process's own, go first.
constexpr int kBackgroundNice = 10;

// The files' source, which fails once the map is no longer wanted, so that
// the engine ends at the next frame.
struct StoppableSource {
  FileFrameSource* files;
  const std::atomic<bool>* stopping;

  static int EDOF_CALL Give(void* user, int index, EdofFrame* frame,
                            char* message, size_t size) {
    const StoppableSource& self = *static_cast<StoppableSource*>(user);
    if (*self.stopping) {
      std::snprintf(message, size, "the review has ended");
      return 1;
    }
    return FileFrameSource::Give(self.files, index, frame, message, size);
  }
  static void EDOF_CALL Release(void* user, int index, const EdofFrame* f) {
    FileFrameSource::Release(static_cast<StoppableSource*>(user)->files, index,
                             f);
  }
};

}  // namespace

ContestMap::~ContestMap() {
  stopping_ = true;
  if (worker_.joinable()) worker_.join();
}

void ContestMap::Start(ContestInput input) {
  worker_ = std::thread([this, input = std::move(input)] {
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBackgroundNice);
    Run(input);
  });
}

void ContestMap::Run(const ContestInput& input) {
  cv::Mat map(input.index.size(), CV_8UC1);
  EdofDisagreementRequest request{};
  request.fuse.kind = input.kind;
  request.fuse.frames = static_cast<int>(input.frames.size());
  request.fuse.index = input.index.ptr<uint16_t>();
  request.fuse.index_stride = static_cast<ptrdiff_t>(input.index.step[0]);
  request.fuse.transforms =
      input.transforms.empty() ? nullptr : input.transforms.data();
  request.fuse.threads = input.threads;
  request.window = input.window;
  request.linear_light = input.linear_light ? 1 : 0;
  request.focus_map = input.focus_map;
  // A background task beside the page: decoded as few at a time as ever.
  FileFrameSource files(input.frames, input.allow_damaged, input.stamps, {},
                        DecodePlan());
  StoppableSource source{&files, &stopping_};
  const int code = EdofStackDisagreement(
      &request, StoppableSource::Give, StoppableSource::Release, &source,
      map.ptr<uint8_t>(), static_cast<ptrdiff_t>(map.step[0]));
  std::lock_guard<std::mutex> lock(mutex_);
  if (code == EDOF_STACK_OK)
    map_ = map;
  else if (!files.error().empty())
    error_ = files.error();
  else
    error_ = NameFrames(EdofStackDisagreementMessage(), input.frames,
                        "the map of contested choices");
}

bool ContestMap::Ready(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  *error = error_;
  return !map_.empty();
}

bool ContestMap::Area(const cv::Rect& area, cv::Mat* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (map_.empty()) return false;
  *out = map_(area).clone();
  return true;
}

int ContestMap::At(cv::Point p) {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_.empty() ? -1 : map_.at<uint8_t>(p);
}

}  // namespace edof_cli
