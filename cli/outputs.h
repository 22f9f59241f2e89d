// SPDX-License-Identifier: Apache-2.0
// A command's outputs, opened before any work: refused if two of them name
// one file or one names an input, and failing at once if one cannot be
// written.
#ifndef EDOF_CLI_OUTPUTS_H_
#define EDOF_CLI_OUTPUTS_H_

#include <memory>
#include <string>
#include <vector>

#include "output_file.h"

namespace edof_cli {

struct OutputRequest {
  const char* option;  // "-o", "--depth": how messages name it
  std::string path;    // empty: not wanted
  bool image = true;   // an image, whose extension must name a format
};

// Opens each wanted output into `files` (null where not wanted), in the
// order asked. Returns -1 when all are open, else the status to exit with
// after saying why: 2 when two paths name one file (by their resolved
// paths, or by inode for files that exist), 1 when one cannot be written
// or names no image format that OpenCV writes.
int OpenOutputs(const std::vector<OutputRequest>& requests,
                const std::vector<std::string>& inputs,
                std::vector<std::unique_ptr<OutputFile>>* files);

}  // namespace edof_cli

#endif  // EDOF_CLI_OUTPUTS_H_
