// SPDX-License-Identifier: Apache-2.0
#include "output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "messages.h"
#include "temporary_files.h"

namespace edof_cli {

namespace {

// The directory part of `path` ("." for a bare name) and the name after the
// last slash.
void SplitPath(const std::string& path, std::string* directory,
               std::string* name) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *directory = ".";
    *name = path;
  } else {
    *directory = slash == 0 ? "/" : path.substr(0, slash);
    *name = path.substr(slash + 1);
  }
}

// A short name, so that it fits wherever the target's name fits.
std::string TemporaryName(const std::string& directory) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static thread_local std::mt19937 random{std::random_device{}()};
  std::string name = directory + "/.edof-";
  for (int i = 0; i < 8; ++i) name += kLetters[random() % 36];
  return name + ".tmp";
}

}  // namespace

std::string ResolvedOutputPath(const std::string& path) {
  std::string current = path;
  for (int links = 0;; ++links) {
    struct stat info;
    if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
    if (links == 40) return errno = ELOOP, "";
    char buffer[PATH_MAX];
    const ssize_t n = readlink(current.c_str(), buffer, sizeof buffer - 1);
    if (n < 0) return "";
    const std::string link(buffer, static_cast<size_t>(n));
    if (link[0] == '/') {
      current = link;
    } else {
      std::string directory, name;
      SplitPath(current, &directory, &name);
      current = directory + "/" + link;
    }
  }
  std::string directory, name;
  SplitPath(current, &directory, &name);
  if (name.empty() || name == "." || name == "..") return errno = EISDIR, "";
  char absolute[PATH_MAX];
  if (realpath(directory.c_str(), absolute) == nullptr) return "";
  const std::string prefix = absolute;
  return (prefix == "/" ? "" : prefix) + "/" + name;
}

OutputFile::~OutputFile() { Discard(); }

bool OutputFile::Open(const std::string& path, std::string* error) {
  path_ = path;
  const auto fail = [&](int errnum) {
    *error = path + ": cannot write (" + Reason(errnum) + ")";
    return false;
  };
  target_ = ResolvedOutputPath(path);
  if (target_.empty()) return fail(errno);
  std::string name;
  SplitPath(target_, &directory_, &name);

  struct stat existing, directory;
  const bool exists = stat(target_.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return fail(EISDIR);
  if (exists && !S_ISREG(existing.st_mode)) {
    *error = path + ": cannot write (not a regular file)";
    return false;
  }
  if (stat(directory_.c_str(), &directory) != 0) return fail(errno);
  errno = 0;
  const long name_max = pathconf(directory_.c_str(), _PC_NAME_MAX);
  if (name_max > 0 && static_cast<long>(name.size()) > name_max)
    return fail(ENAMETOOLONG);
  if (target_.size() >= PATH_MAX) return fail(ENAMETOOLONG);
  // In a sticky directory (/tmp) only a file's owner may replace it.
  const uid_t user = geteuid();
  if (exists && (directory.st_mode & S_ISVTX) && user != 0 &&
      existing.st_uid != user && directory.st_uid != user)
    return fail(EPERM);

  for (int attempt = 0; fd_ < 0; ++attempt) {
    temporary_ = TemporaryName(directory_);
    slot_ = RegisterTemporary(temporary_);
    // 0666: open() applies the umask, as for any new file.
    fd_ =
        open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) break;
    const int why = errno;
    UnregisterTemporary(slot_);
    slot_ = -1;
    if (why != EEXIST || attempt == 100) return fail(why);
  }
  if (exists) {
    if (user == 0) (void)!fchown(fd_, existing.st_uid, existing.st_gid);
    (void)!fchmod(fd_, existing.st_mode & 07777);
  }
  return true;
}

bool OutputFile::Commit(const std::vector<unsigned char>& bytes,
                        std::string* error) {
  const auto fail = [&](int errnum) {
    Discard();
    *error = path_ + ": cannot write (" + Reason(errnum) + ")";
    return false;
  };
  if (fd_ < 0) return fail(EBADF);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) return fail(ENOSPC);
    done += static_cast<size_t>(n);
  }
  if (fsync(fd_) != 0) return fail(errno);
  struct stat written;
  if (fstat(fd_, &written) != 0) return fail(errno);
  if (written.st_size != static_cast<off_t>(bytes.size())) return fail(EIO);
  const int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return fail(errno);
  if (rename(temporary_.c_str(), target_.c_str()) != 0) return fail(errno);
  UnregisterTemporary(slot_);
  slot_ = -1;
  temporary_.clear();
  // The rename is durable once the directory is: the file is complete in
  // place whatever this says, so a failure is not reported.
  const int dir = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

void OutputFile::Discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
  UnregisterTemporary(slot_);
  slot_ = -1;
}

}  // namespace edof_cli
