// SPDX-License-Identifier: Apache-2.0
// What a file is at a moment: its device, inode, size and modification
// time, so that a frame's file read a second time can be told to have
// changed since the first (replaced, or written to).
#ifndef EDOF_CLI_FILE_STAMP_H_
#define EDOF_CLI_FILE_STAMP_H_

#include <sys/types.h>

#include <string>

namespace edof_cli {

struct FileStamp {
  bool found = false;  // false if the file could not be looked at
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modified_seconds = 0;
  long modified_nanoseconds = 0;

  static FileStamp Of(const std::string& path);
  bool operator==(const FileStamp& other) const;
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

}  // namespace edof_cli

#endif  // EDOF_CLI_FILE_STAMP_H_
