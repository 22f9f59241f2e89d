// SPDX-License-Identifier: Apache-2.0
// Jobs over frames or links, spread over a number of threads of their own.
#ifndef EDOF_STACK_ALIGNMENT_PARALLEL_FOR_H_
#define EDOF_STACK_ALIGNMENT_PARALLEL_FOR_H_

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace edof_stack {
namespace alignment {

// Runs job(0 .. count-1) on up to `threads` threads; the first exception a
// job throws is thrown again once all have stopped.
template <typename Job>
void ParallelFor(int count, int threads, const Job& job) {
  const int workers = std::max(1, std::min(count, threads));
  std::atomic<int> next(0);
  std::mutex failed_mutex;
  std::exception_ptr failed;
  auto work = [&] {
    try {
      for (int i = next++; i < count; i = next++) job(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failed_mutex);
      if (!failed) failed = std::current_exception();
      next = count;
    }
  };
  std::vector<std::thread> pool;
  try {
    for (int t = 1; t < workers; ++t) pool.emplace_back(work);
  } catch (...) {
    next = count;
    for (std::thread& t : pool) t.join();
    throw;
  }
  work();
  for (std::thread& t : pool) t.join();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace alignment
}  // namespace edof_stack

#endif  // EDOF_STACK_ALIGNMENT_PARALLEL_FOR_H_
