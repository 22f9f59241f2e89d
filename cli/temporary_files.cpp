// SPDX-License-Identifier: Apache-2.0
#include "temporary_files.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace edof_cli {

namespace {

// A handler may only call async-signal-safe functions and read memory that
// is never freed: fixed slots, each published by an atomic flag once its
// name is complete.
constexpr int kSlots = 8;
char names[kSlots][PATH_MAX];
std::atomic<bool> in_use[kSlots];
std::atomic<bool> published[kSlots];

// Those that end a program by default and may come while it works: from
// the user, a closed pipe on standard error, the file size limit, and an
// abort inside a library.
constexpr int kSignals[] = {SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                            SIGPIPE, SIGXFSZ, SIGABRT};

void RemoveAndReraise(int signal_number) {
  for (int i = 0; i < kSlots; ++i)
    if (published[i].load()) unlink(names[i]);
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal_number, &fallback, nullptr);
  raise(signal_number);
}

}  // namespace

void RemoveTemporariesOnSignals() {
  for (const int s : kSignals) {
    struct sigaction old = {};
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = RemoveAndReraise;
    sigemptyset(&action.sa_mask);
    for (const int other : kSignals) sigaddset(&action.sa_mask, other);
    sigaction(s, &action, nullptr);
  }
}

int RegisterTemporary(const std::string& path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (!in_use[i].compare_exchange_strong(expected, true)) continue;
    std::memcpy(names[i], path.c_str(), path.size() + 1);
    published[i].store(true);
    return i;
  }
  return -1;
}

void UnregisterTemporary(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  published[slot].store(false);
  in_use[slot].store(false);
}

std::string HandledSignalNames() {
  std::string names;
  for (const int s : kSignals)
    names += (names.empty() ? "SIG" : ", SIG") + std::string(sigabbrev_np(s));
  return names;
}

}  // namespace edof_cli
