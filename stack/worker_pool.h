// SPDX-License-Identifier: Apache-2.0
// The engine's one set of worker threads: it runs the bands of every pass,
// the alignment's jobs over frames and links, and the work that alignment
// does in the background while frames come. Several callers may hand it
// work at once (frames added from several threads): their tasks share the
// workers, so the engine's band buffers, one set per worker, stay bounded by
// the number of workers whatever the host does, and the engine never runs
// more threads than it was given. While a pool exists, OpenCV runs its
// functions on the calling thread alone (see serial_opencv.h): the pool is
// the only parallelism.
#ifndef EDOF_STACK_WORKER_POOL_H_
#define EDOF_STACK_WORKER_POOL_H_

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "serial_opencv.h"

namespace edof_stack {

class WorkerPool {
 public:
  // Starts `workers` threads (at least one); throws std::system_error if
  // the system cannot start them.
  explicit WorkerPool(int workers);
  // Runs the background tasks still waiting, then ends the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int workers() const { return static_cast<int>(threads_.size()); }

  // Runs task(worker, i) for every i in [0, count) and returns once all have
  // ended; `worker` (0 .. workers-1) names the thread, for its own buffers.
  // If a task throws, the tasks not yet started are skipped and the first
  // exception is thrown here. Called from one of the pool's own workers
  // (a part of a task spread further), that worker runs tasks of this call
  // too, beside the task it is in: such tasks must not use the worker's
  // buffers.
  void Run(int count, const std::function<void(int worker, int task)>& task);

  // Queues `task` to run on a worker once the work handed in before it has
  // started, and returns at once. The task must not throw.
  void Post(std::function<void()> task);

 private:
  struct Job {
    const std::function<void(int, int)>* task = nullptr;
    int count = 0;
    int next = 0;  // the first task not yet handed out
    int done = 0;
    std::exception_ptr error;
  };
  // What the workers take in turn: a job's tasks, or a background task.
  struct Entry {
    Job* job = nullptr;
    std::function<void()> background;
  };

  void Work(int worker);
  // Hands out job's next task and runs it, unlocking meanwhile.
  void RunNextTask(Job* job, int worker, std::unique_lock<std::mutex>& lock);
  void Stop();  // runs what waits, then ends and joins the threads

  const SerialOpenCv serial_opencv_;  // for as long as the threads run
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::deque<Entry> queue_;  // jobs with tasks to hand out, background tasks
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Runs task(i) for every i in [0, count). On a worker of a pool, the tasks
// are spread over that pool (the worker taking part); on any other thread
// they run on it alone, one after another. For the parts of a job that
// already runs on the pool, such as the sums of one registration: with few
// jobs at a time, the workers that would wait idle take parts of them. The
// first exception a task throws is thrown here.
void RunOnCallersPool(int count, const std::function<void(int task)>& task);

}  // namespace edof_stack

#endif  // EDOF_STACK_WORKER_POOL_H_
