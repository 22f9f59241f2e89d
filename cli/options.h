// SPDX-License-Identifier: Apache-2.0
// The command line's options, read with getopt_long from the option table
// (option_table.h): global options before the command, each command's own
// after it (with the global ones), --option=value, and -- to end the
// options.
#ifndef EDOF_CLI_OPTIONS_H_
#define EDOF_CLI_OPTIONS_H_

#include <string>
#include <vector>

#include "edof_stack.h"
#include "image_writer.h"
#include "raw_output.h"
#include "raw_reader.h"

namespace edof_cli {

struct Options {
  std::string command;   // "stack", "map", "batch" or "fuse"
  bool version = false;  // `edof --version`: no command
  std::string library;
  bool quiet = false;
  std::string output;
  std::string depth;        // the chosen frames, 16-bit frame numbers
  std::string depth_color;  // the same, colour-mapped: a picture
  std::string index;        // fuse: the frames to take, as --depth writes
  int window = 13;
  int consistency = 9;
  int threads = 0;  // 0: one per core
  int align = EDOF_ALIGN_SIMILARITY;
  int reference = -1;          // -1: the engine's choice
  bool match = true;           // exposure and colour matched to the reference
  std::string transforms;      // the registration as JSON, if wanted
  bool crop = false;           // only the area that every frame covers
  bool allow_damaged = false;  // damaged images used, with a warning
  bool strict_align = false;
  bool linear_light = false;  // 16-bit frames scored through the sRGB curve //
                              // a frame that cannot be registered fails
  size_t memory_limit = EDOF_STACK_MEMORY_AVAILABLE;  // 0: none
  EncodeSettings encoding;
  RawWhiteBalance raw_white_balance = RawWhiteBalance::kCamera;
  RawOutput raw_output = RawOutput::kSrgb;
  double gap = 10;         // batch: seconds between frames that end a stack
  std::string summary;     // batch: the summary table as CSV or JSON
  bool overwrite = false;  // batch: outputs that exist are made again
  std::vector<std::string> inputs;
};

// Reads the arguments. Returns -1 when the command (or --version) should
// run, else the status to exit with: 0 after printing help, 2 after a usage
// error (said in one line). Checks that need the file system, such as two
// outputs naming one file, are the command's.
int ParseOptions(int argc, char** argv, Options* options);

}  // namespace edof_cli

#endif  // EDOF_CLI_OPTIONS_H_
