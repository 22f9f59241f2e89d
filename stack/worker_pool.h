// SPDX-License-Identifier: Apache-2.0
// A fixed set of worker threads that runs the bands of every pass. Several
// callers may hand it work at once (frames added from several threads): their
// tasks share the workers, so the engine's band buffers, one set per worker,
// stay bounded by the number of workers whatever the host does.
#ifndef EDOF_STACK_WORKER_POOL_H_
#define EDOF_STACK_WORKER_POOL_H_

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace edof_stack {

class WorkerPool {
 public:
  // Starts `workers` threads (at least one); throws std::system_error if
  // the system cannot start them.
  explicit WorkerPool(int workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int workers() const { return static_cast<int>(threads_.size()); }

  // Runs task(worker, i) for every i in [0, count) and returns once all have
  // ended; `worker` (0 .. workers-1) names the thread, for its own buffers.
  // If a task throws, the tasks not yet started are skipped and the first
  // exception is thrown here.
  void Run(int count, const std::function<void(int worker, int task)>& task);

 private:
  struct Job {
    const std::function<void(int, int)>* task = nullptr;
    int count = 0;
    int next = 0;  // the first task not yet handed out
    int done = 0;
    std::exception_ptr error;
  };

  void Work(int worker);
  void Stop();  // ends and joins the threads

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::deque<Job*> jobs_;  // jobs with tasks still to hand out
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace edof_stack

#endif  // EDOF_STACK_WORKER_POOL_H_
