// SPDX-License-Identifier: Apache-2.0
// An output file replaced atomically: a temporary beside the file is
// created before the work (so that a path that cannot be written fails at
// once), filled, flushed to the disk and renamed over the file at the end.
// Until then the previous file is untouched; on failure or interruption the
// temporary is removed. Where the file system allows, the temporary has no
// name until it is complete (O_TMPFILE, linked into the directory at the
// end), so that not even SIGKILL can leave it behind.
#ifndef EDOF_CLI_OUTPUT_FILE_H_
#define EDOF_CLI_OUTPUT_FILE_H_

#include <sys/stat.h>

#include <string>
#include <vector>

namespace edof_cli {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Prepares to write `path`. A symbolic link is written through: the
  // temporary lies beside its target, which is replaced. A new file gets the
  // mode that the umask leaves of 0666, an existing one keeps its mode.
  // Returns false with `error` ("PATH: cannot write (REASON)") if the path
  // cannot be written.
  bool Open(const std::string& path, std::string* error);

  // The file that will be replaced: `path` with its links followed, its
  // directory made absolute and free of links.
  const std::string& target() const { return target_; }

  // Writes `bytes` in full, flushes them to the disk, renames the temporary
  // over the target and flushes the directory. Returns false with `error`
  // if any step fails; the previous file is then untouched.
  bool Commit(const std::vector<unsigned char>& bytes, std::string* error);

 private:
  void Discard();
  // Creates the named temporary, or says why not.
  bool CreateNamed(int* why);
  // Gives the unnamed temporary a name in directory_; false if the system
  // cannot link it (no /proc), with `why`.
  bool NameUnnamed(int* why);
  bool WriteAll(const std::vector<unsigned char>& bytes, int* why);
  void KeepOwnership();

  std::string path_;       // as the user gave it, for messages
  std::string target_;     // the file replaced
  std::string directory_;  // the target's directory
  std::string temporary_;  // the temporary, in directory_; empty if unnamed
  bool replaces_ = false;  // the target exists: keep its owner and mode
  struct stat existing_ = {};
  int fd_ = -1;
  int slot_ = -1;  // the temporary's registration for signal cleanup
};

// `path` with every symbolic link along it followed and its directory made
// absolute; the last component need not exist. Empty on failure, with
// errno set.
std::string ResolvedOutputPath(const std::string& path);

}  // namespace edof_cli

#endif  // EDOF_CLI_OUTPUT_FILE_H_
