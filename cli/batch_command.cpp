// SPDX-License-Identifier: Apache-2.0
// edof batch: many stacks in one run, one after another, each through the
// stack command with all the cores; a stack that fails is told and the
// others go on; a summary table at the end.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "batch_plan.h"
#include "batch_summary.h"
#include "commands.h"
#include "messages.h"
#include "output_file.h"

namespace edof_cli {

namespace {

bool ModifiedAt(const std::string& path, struct timespec* when) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  *when = info.st_mtim;
  return true;
}

bool Before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether the stack's output exists and is not older than any of its frames.
bool UpToDate(const PlannedStack& stack, bool* exists) {
  struct timespec made, frame;
  *exists = ModifiedAt(stack.output, &made);
  if (!*exists) return false;
  for (const std::string& f : stack.frames)
    if (!ModifiedAt(f, &frame) || Before(made, frame)) return false;
  return true;
}

std::string StackName(const std::string& output) {
  const size_t slash = output.find_last_of('/');
  const std::string name = output.substr(slash + 1);
  return name.substr(0, name.size() - 4);  // without ".tif"
}

bool MakeFolder(const std::string& path, std::string* error) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  if (mkdir(path.c_str(), 0777) == 0) return true;
  *error = path + ": cannot make the output folder (" + Reason(errno) + ")";
  return false;
}

SummaryRow RunOne(const Options& o, ExtendDeepOfFieldFunction extend,
                  const PlannedStack& stack) {
  SummaryRow row;
  row.stack = StackName(stack.output);
  row.frames = static_cast<int>(stack.frames.size());
  row.output = stack.output;
  bool exists = false;
  if (!o.overwrite && UpToDate(stack, &exists)) {
    row.status = "skipped";
    return row;
  }
  if (!o.overwrite && exists) {
    row.status = "failed";
    row.error = stack.output +
                ": exists and is older than its frames (--overwrite replaces "
                "it)";
    Say(row.error);
    return row;
  }
  Options one = o;
  one.command = "stack";
  one.inputs = stack.frames;
  one.output = stack.output;
  StackReport report;
  const MessageLog log;
  const auto start = std::chrono::steady_clock::now();
  const int status = RunStack(one, extend, &report);
  row.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  row.frames = report.frames;
  row.reference = report.reference;
  row.aligned = o.align != EDOF_ALIGN_NONE && !report.reference.empty();
  row.motion = report.motion;
  row.status = status == 0 ? "done" : "failed";
  if (status != 0) row.error = log.last();
  return row;
}

}  // namespace

int RunBatch(const Options& o, ExtendDeepOfFieldFunction extend) {
  std::vector<PlannedStack> stacks;
  std::string error;
  if (!PlanStacks(o.inputs, o.gap, o.output, &stacks, &error) ||
      !MakeFolder(o.output, &error))
    return Say(error), 1;
  // The summary file is opened before any work, so that a path that cannot
  // be written fails at once.
  OutputFile summary;
  if (!o.summary.empty() && !summary.Open(o.summary, &error))
    return Say(error), 1;

  std::vector<SummaryRow> rows;
  int failed = 0;
  for (size_t i = 0; i < stacks.size(); ++i) {
    if (!o.quiet)
      Say("stack " + std::to_string(i + 1) + "/" +
          std::to_string(stacks.size()) + ": " + StackName(stacks[i].output) +
          " (" + std::to_string(stacks[i].frames.size()) + " frames)");
    rows.push_back(RunOne(o, extend, stacks[i]));
    failed += rows.back().status == "failed";
  }
  std::fputs(SummaryTable(rows).c_str(), stdout);
  std::fflush(stdout);
  if (!o.summary.empty()) {
    const std::string text = SummaryFile(o.summary, rows);
    if (!summary.Commit(std::vector<unsigned char>(text.begin(), text.end()),
                        &error))
      return Say(error), 1;
  }
  if (failed > 0)
    Say(std::to_string(failed) + " of " + std::to_string(stacks.size()) +
        " stacks failed");
  return failed > 0 ? 1 : 0;
}

}  // namespace edof_cli
