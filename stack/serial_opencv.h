// SPDX-License-Identifier: Apache-2.0
// OpenCV spreads its functions over a pool of its own, beside the engine's
// workers; and it runs one parallel section at a time in the whole process,
// every other one serially on its calling thread, so that whichever engine
// thread comes first would take all of OpenCV's threads and the rest none.
// The engine's parallelism is its own pool: while the pool exists (from a
// stack's first frame until its finish returns), OpenCV runs every function
// on the thread that calls it. The setting changes then only, not at every
// call: cv::setNumThreads rebuilds OpenCV's own pool, which is not safe
// while another thread is inside a parallel OpenCV function, and a host
// decodes frames (with OpenCV, maybe) while the engine works.
#ifndef EDOF_STACK_SERIAL_OPENCV_H_
#define EDOF_STACK_SERIAL_OPENCV_H_

namespace edof_stack {

// While any SerialOpenCv exists in the process, OpenCV runs on its calling
// threads alone (cv::setNumThreads(1), a setting of the whole process); the
// last one to go gives back the setting it found. OpenCV calls that the
// host makes meanwhile, on its own threads, run serially too.
class SerialOpenCv {
 public:
  SerialOpenCv();
  ~SerialOpenCv();
  SerialOpenCv(const SerialOpenCv&) = delete;
  SerialOpenCv& operator=(const SerialOpenCv&) = delete;
};

}  // namespace edof_stack

#endif  // EDOF_STACK_SERIAL_OPENCV_H_
