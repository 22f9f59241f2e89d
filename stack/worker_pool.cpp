// SPDX-License-Identifier: Apache-2.0
#include "worker_pool.h"

#include <algorithm>

namespace edof_stack {

WorkerPool::WorkerPool(int workers) {
  try {
    for (int w = 0; w < std::max(1, workers); ++w)
      threads_.emplace_back([this, w] { Work(w); });
  } catch (...) {
    Stop();  // the threads that did start
    throw;
  }
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void WorkerPool::Run(int count,
                     const std::function<void(int worker, int task)>& task) {
  if (count <= 0) return;
  Job job;
  job.task = &task;
  job.count = count;
  std::unique_lock<std::mutex> lock(mutex_);
  jobs_.push_back(&job);
  work_ready_.notify_all();
  job_done_.wait(lock, [&] { return job.done == job.count; });
  if (job.error) std::rethrow_exception(job.error);
}

void WorkerPool::Work(int worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left to do
    Job* job = jobs_.front();
    const int task = job->next++;
    if (job->next == job->count) jobs_.pop_front();
    if (!job->error) {
      lock.unlock();
      try {
        (*job->task)(worker, task);
      } catch (...) {
        lock.lock();
        if (!job->error) job->error = std::current_exception();
        lock.unlock();
      }
      lock.lock();
    }
    if (++job->done == job->count) job_done_.notify_all();
  }
}

}  // namespace edof_stack
