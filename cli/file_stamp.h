// SPDX-License-Identifier: Apache-2.0
// What a file is at a moment: its device, inode, size, and modification and
// status-change times, so that a frame's file can be told to have changed
// since it was first read (replaced, or written to): the status-change time
// moves with every write, even one whose writer set the modification time
// back, so that a frame kept decoded since then is known to be stale.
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
  long long changed_seconds = 0;
  long changed_nanoseconds = 0;

  static FileStamp Of(const std::string& path);
  bool operator==(const FileStamp& other) const;
  bool operator!=(const FileStamp& other) const { return !(*this == other); }
};

}  // namespace edof_cli

#endif  // EDOF_CLI_FILE_STAMP_H_
