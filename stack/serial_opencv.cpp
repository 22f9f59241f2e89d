// SPDX-License-Identifier: Apache-2.0
#include "serial_opencv.h"

#include <mutex>
#include <opencv2/core/utility.hpp>

namespace edof_stack {

namespace {

std::mutex serial_mutex;  // guards what follows
int serial_holders = 0;
int hosts_threads = 0;  // OpenCV's setting before the first holder

}  // namespace

SerialOpenCv::SerialOpenCv() {
  std::lock_guard<std::mutex> lock(serial_mutex);
  if (serial_holders++ > 0) return;
  hosts_threads = cv::getNumThreads();
  if (hosts_threads != 1) cv::setNumThreads(1);
}

SerialOpenCv::~SerialOpenCv() {
  std::lock_guard<std::mutex> lock(serial_mutex);
  if (--serial_holders > 0) return;
  if (hosts_threads != 1) cv::setNumThreads(hosts_threads);
}

}  // namespace edof_stack
