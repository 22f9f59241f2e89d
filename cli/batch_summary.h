// SPDX-License-Identifier: Apache-2.0
// A batch's summary: one row per stack, as a table on the screen and as
// CSV or JSON for the programs that read it.
#ifndef EDOF_CLI_BATCH_SUMMARY_H_
#define EDOF_CLI_BATCH_SUMMARY_H_

#include <string>
#include <vector>

namespace edof_cli {

struct SummaryRow {
  std::string stack;  // FIRST-LAST, as the output is named
  int frames = 0;
  std::string reference;  // the reference frame's file; empty if not reached
  double motion = -1;     // largest corner motion in pixels, -1 unaligned
  bool aligned = false;   // whether the stack was registered at all
  double seconds = 0;
  std::string output;
  std::string status;  // "done", "skipped" (up to date) or "failed"
  std::string error;   // why it failed, in one line
};

// The table for the screen, columns padded to their widest entry.
std::string SummaryTable(const std::vector<SummaryRow>& rows);

// The rows as CSV (a header line, RFC 4180 quoting) or as a JSON array of
// objects, by the extension of `path` (.csv, .json).
std::string SummaryFile(const std::string& path,
                        const std::vector<SummaryRow>& rows);

}  // namespace edof_cli

#endif  // EDOF_CLI_BATCH_SUMMARY_H_
