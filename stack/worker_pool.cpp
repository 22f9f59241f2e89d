// SPDX-License-Identifier: Apache-2.0
#include "worker_pool.h"

#include <algorithm>

namespace edof_stack {

namespace {

// The pool whose worker the calling thread is, and which worker; null and
// -1 on every other thread.
thread_local WorkerPool* callers_pool = nullptr;
thread_local int callers_worker = -1;

}  // namespace

WorkerPool::WorkerPool(int workers) {
  try {
    for (int w = 0; w < std::max(1, workers); ++w)
      threads_.emplace_back([this, w] { Work(w); });
  } catch (...) {
    // A constructor that throws gets no destructor call, and destroying a std::thread that is
    // still joinable ends the process.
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
  // Lives on this stack frame while the queue holds a pointer to it, so Run may not return before
  // every task is counted done.
  Job job;
  job.task = &task;
  job.count = count;
  std::unique_lock<std::mutex> lock(mutex_);
  const bool from_worker = callers_pool == this;
  // A part of a task that runs already goes first: the task waits for it.
  if (from_worker)
    queue_.push_front({&job, {}});
  else
    queue_.push_back({&job, {}});
  work_ready_.notify_all();
  // Without taking part, workers that all waited in nested Run calls would leave nobody to run
  // their tasks. The loop ends once all are handed out; others may still be running.
  if (from_worker)
    while (job.next < job.count) RunNextTask(&job, callers_worker, lock);
  job_done_.wait(lock, [&] { return job.done == job.count; });
  if (job.error) std::rethrow_exception(job.error);
}

void WorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({nullptr, std::move(task)});
  }
  work_ready_.notify_one();
}

void WorkerPool::RunNextTask(Job* job, int worker,
                             std::unique_lock<std::mutex>& lock) {
  const int task = job->next++;
  // With count 3, handing out task 2 makes next 3 and removes the entry. It is searched for
  // because a nested job may have been pushed in front of it.
  if (job->next == job->count)
    queue_.erase(std::find_if(queue_.begin(), queue_.end(),
                              [&](const Entry& e) { return e.job == job; }));
  // After an error the remaining tasks are counted as done without running, so that Run's wait
  // still ends.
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
  // Notified under the lock: once it is released, Run may return and the job is gone.
  if (++job->done == job->count) job_done_.notify_all();
}

void WorkerPool::Work(int worker) {
  callers_pool = this;
  callers_worker = worker;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to do
    // A job's entry stays at the front while it has tasks left, so several workers draw from it at
    // once.
    if (Job* job = queue_.front().job) {
      RunNextTask(job, worker, lock);
      continue;
    }
    const std::function<void()> background =
        std::move(queue_.front().background);
    queue_.pop_front();
    lock.unlock();
    background();
    lock.lock();
  }
}

void RunOnCallersPool(int count, const std::function<void(int task)>& task) {
  if (callers_pool == nullptr) {
    for (int i = 0; i < count; ++i) task(i);
    return;
  }
  // The worker number is dropped, since these tasks must not touch that worker's buffers.
  callers_pool->Run(count, [&](int, int i) { task(i); });
}

}  // namespace edof_stack
