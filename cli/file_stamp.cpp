// SPDX-License-Identifier: Apache-2.0
#include "file_stamp.h"

#include <sys/stat.h>

namespace edof_cli {

// Takes one stat call's view of a file as a stamp and compares two stamps field by field. As stat
// follows symbolic links, a link's stamp is that of the file it leads to.
FileStamp FileStamp::Of(const std::string& path) {
  FileStamp stamp;
  struct stat info;
  // The defaults stay, so two failed lookups compare equal, while a failed one differs from a
  // successful one by `found`.
  if (stat(path.c_str(), &info) != 0) return stamp;
  stamp.found = true;
  stamp.device = info.st_dev;
  stamp.inode = info.st_ino;
  stamp.size = info.st_size;
  stamp.modified_seconds = info.st_mtim.tv_sec;
  stamp.modified_nanoseconds = info.st_mtim.tv_nsec;
  stamp.changed_seconds = info.st_ctim.tv_sec;
  stamp.changed_nanoseconds = info.st_ctim.tv_nsec;
  return stamp;
}

bool FileStamp::operator==(const FileStamp& other) const {
  return found == other.found && device == other.device &&
         inode == other.inode && size == other.size &&
         modified_seconds == other.modified_seconds &&
         modified_nanoseconds == other.modified_nanoseconds &&
         changed_seconds == other.changed_seconds &&
         changed_nanoseconds == other.changed_nanoseconds;
}

}  // namespace edof_cli
