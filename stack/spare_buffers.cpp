// SPDX-License-Identifier: Apache-2.0
#include "spare_buffers.h"

#include <utility>

namespace edof_stack {

cv::Mat SpareBuffers::Take(cv::Size size, int type) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
      if (it->size() != size || it->type() != type) continue;
      cv::Mat buffer = std::move(*it);
      spare_.erase(it);
      return buffer;
    }
  }
  return cv::Mat(size, type);
}

void SpareBuffers::Give(cv::Mat buffer) {
  // A header that shares its data with another, or covers only part of its
  // allocation, is still in use elsewhere (or is not a buffer Take gives):
  // reusing it would write under its other holder.
  const bool whole = buffer.u != nullptr && buffer.u->refcount == 1 &&
                     buffer.dims == 2 && buffer.isContinuous() &&
                     buffer.data == buffer.datastart &&
                     buffer.u->size == buffer.total() * buffer.elemSize();
  if (!whole || most_ == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (spare_.size() == most_) spare_.erase(spare_.begin());
  spare_.push_back(std::move(buffer));
}

void SpareBuffers::Clear() {
  std::vector<cv::Mat> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    gone.swap(spare_);
  }
}

size_t SpareBuffers::spare() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spare_.size();
}

}  // namespace edof_stack
