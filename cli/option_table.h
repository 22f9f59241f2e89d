// SPDX-License-Identifier: Apache-2.0
// Every option of the program, once: its name, the value it takes, the
// commands that take it and the words that explain it. The parser
// (options.cpp), the help and the manual page (help.cpp) are made from this
// table; adding an option is one row here and its case in the parser.
#ifndef EDOF_CLI_OPTION_TABLE_H_
#define EDOF_CLI_OPTION_TABLE_H_

#include <string>
#include <vector>

namespace edof_cli {

// What getopt_long returns for each option: its letter where it has one.
enum OptionId {
  kHelp = 'h',
  kQuiet = 'q',
  kOutput = 'o',
  kVersion = 256,
  kLibrary,
  kDepth,
  kDepthColor,
  kWindow,
  kConsistency,
  kThreads,
  kQuality,
  kCompression,
  kAlign,
  kNoAlign,
  kReference,
  kNoMatch,
  kTransforms,
  kCrop,
  kAllowDamaged,
  kStrictAlign,
  kLinearLight,
  kMemoryLimit,
  kRawWhiteBalance,
  kRawOutput,
  kGap,
  kSummary,
  kOverwrite,
  kIndex,
};

// Where an option is taken: before the command (and after it too), or after
// the command named. A batch takes the stack command's options besides its
// own.
enum OptionScope {
  kGlobal = 1,
  kStack = 2,
  kMap = 4,
  kBatch = 8,
  kFuse = 16,
  kReview = 32,  // besides every option of stack
  kEverywhere = 63
};

struct OptionRow {
  OptionId id;
  const char* name;   // the long name, without its dashes
  const char* value;  // what it takes ("FILE", "N"), or null for none
  int scope;          // OptionScope bits
  const char* help;   // one sentence, without its full stop
};

// In the order that the help lists them: each command's own options, then
// the common ones. An option that two commands explain differently has a
// row for each.
const std::vector<OptionRow>& OptionTable();

// Whether the option has a one-letter form ("-o").
inline bool HasLetter(const OptionRow& row) { return row.id < 256; }

// "-o, --output FILE", "--crop": as the help shows the option.
std::string OptionFlags(const OptionRow& row);

}  // namespace edof_cli

#endif  // EDOF_CLI_OPTION_TABLE_H_
