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

// The name through which an open file can be linked into a directory.
std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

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

  replaces_ = exists;
  existing_ = existing;
  // 0666: open() applies the umask, as for any new file. The unnamed file
  // is kept only if it can be linked later, through /proc.
  fd_ = open(directory_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ >= 0 && access(ProcPath(fd_).c_str(), F_OK) != 0) {
    close(fd_);
    fd_ = -1;
  }
  int why = 0;
  if (fd_ < 0 && !CreateNamed(&why)) return fail(why);
  KeepOwnership();
  return true;
}

bool OutputFile::CreateNamed(int* why) {
  for (int attempt = 0;; ++attempt) {
    temporary_ = TemporaryName(directory_);
    slot_ = RegisterTemporary(temporary_);
    fd_ =
        open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) return true;
    *why = errno;
    UnregisterTemporary(slot_);
    slot_ = -1;
    temporary_.clear();
    if (*why != EEXIST || attempt == 100) return false;
  }
}

bool OutputFile::NameUnnamed(int* why) {
  const std::string proc = ProcPath(fd_);
  for (int attempt = 0;; ++attempt) {
    temporary_ = TemporaryName(directory_);
    slot_ = RegisterTemporary(temporary_);
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temporary_.c_str(),
               AT_SYMLINK_FOLLOW) == 0)
      return true;
    *why = errno;
    UnregisterTemporary(slot_);
    slot_ = -1;
    temporary_.clear();
    if (*why != EEXIST || attempt == 100) return false;
  }
}

void OutputFile::KeepOwnership() {
  if (!replaces_) return;
  if (geteuid() == 0) (void)!fchown(fd_, existing_.st_uid, existing_.st_gid);
  (void)!fchmod(fd_, existing_.st_mode & 07777);
}

bool OutputFile::WriteAll(const std::vector<unsigned char>& bytes, int* why) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return *why = n < 0 ? errno : ENOSPC, false;
    done += static_cast<size_t>(n);
  }
  if (fsync(fd_) != 0) return *why = errno, false;
  struct stat written;
  if (fstat(fd_, &written) != 0) return *why = errno, false;
  if (written.st_size != static_cast<off_t>(bytes.size()))
    return *why = EIO, false;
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
  int why = 0;
  if (!WriteAll(bytes, &why)) return fail(why);
  // Complete: the unnamed temporary takes a name, to be renamed over the
  // target as a named one is. Where it cannot be linked after all, the
  // bytes go to a named temporary instead.
  if (temporary_.empty() && !NameUnnamed(&why)) {
    close(fd_);
    fd_ = -1;
    if (!CreateNamed(&why)) return fail(why);
    KeepOwnership();
    if (!WriteAll(bytes, &why)) return fail(why);
  }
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
