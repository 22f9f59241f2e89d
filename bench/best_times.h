// SPDX-License-Identifier: Apache-2.0
// The best wall and CPU times of a benchmark's bodies over several runs.
// The CPU time (of the whole process) shows one thread's work apart from
// the waits for a core.
#ifndef EDOF_BENCH_BEST_TIMES_H_
#define EDOF_BENCH_BEST_TIMES_H_

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

struct Times {
  double wall = 1e30, cpu = 1e30;  // seconds, the best of the runs
};

inline double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + 1e-9 * t.tv_nsec;
}

// One run of `body`, its times folded into `best`.
inline void TimeRun(const std::function<void()>& body, Times* best) {
  const auto start = std::chrono::steady_clock::now();
  const double cpu = CpuSeconds();
  body();
  best->cpu = std::min(best->cpu, CpuSeconds() - cpu);
  best->wall = std::min(
      best->wall,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count());
}

inline Times BestOf(int runs, const std::function<void()>& body) {
  Times best;
  for (int i = 0; i < runs; ++i) TimeRun(body, &best);
  return best;
}

// The best times of two bodies, run in turn so that the machine's other
// work weighs on both alike.
inline std::pair<Times, Times> BestOfEach(int runs,
                                          const std::function<void()>& a,
                                          const std::function<void()>& b) {
  std::pair<Times, Times> best;
  for (int i = 0; i < runs; ++i) {
    TimeRun(a, &best.first);
    TimeRun(b, &best.second);
  }
  return best;
}

#endif  // EDOF_BENCH_BEST_TIMES_H_
