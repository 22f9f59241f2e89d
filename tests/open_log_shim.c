/* SPDX-License-Identifier: Apache-2.0 */
/* Preloaded into a program under test (LD_PRELOAD): appends a line
 * "CALL PATH" to the file that EDOF_OPEN_LOG names for each file that the
 * program opens (open, openat, fopen, their 64-bit names) or opens a stream
 * on (fdopen, the path its descriptor is open on), when the path holds
 * EDOF_OPEN_MATCH. The calls then go on to the C library's. */
#undef _FORTIFY_SOURCE /* its inline open() would clash with ours */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*OpenFunction)(const char*, int, ...);
typedef int (*OpenAtFunction)(int, const char*, int, ...);
typedef FILE* (*FopenFunction)(const char*, const char*);
typedef FILE* (*FdopenFunction)(int, const char*);

static void* Next(const char* name) { return dlsym(RTLD_NEXT, name); }

static void Note(const char* call, const char* path) {
  const char* log = getenv("EDOF_OPEN_LOG");
  const char* match = getenv("EDOF_OPEN_MATCH");
  if (log == NULL || match == NULL || path == NULL || !strstr(path, match))
    return;
  char line[4200];
  const int n = snprintf(line, sizeof line, "%s %s\n", call, path);
  if (n <= 0 || n >= (int)sizeof line) return;
  /* One write to a file opened for appending: lines from several threads
   * never mix. */
  const OpenFunction open_file = (OpenFunction)Next("open");
  const int fd =
      open_file(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, (size_t)n) != n) abort();
  close(fd);
}

static mode_t ModeOf(int flags, va_list arguments) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
             ? (mode_t)va_arg(arguments, int)
             : 0;
}

#define OPEN_LIKE(name)                                    \
  int name(const char* path, int flags, ...) {             \
    va_list arguments;                                     \
    va_start(arguments, flags);                            \
    const mode_t mode = ModeOf(flags, arguments);          \
    va_end(arguments);                                     \
    Note("open", path);                                    \
    return ((OpenFunction)Next(#name))(path, flags, mode); \
  }
#define OPENAT_LIKE(name)                                               \
  int name(int directory, const char* path, int flags, ...) {           \
    va_list arguments;                                                  \
    va_start(arguments, flags);                                         \
    const mode_t mode = ModeOf(flags, arguments);                       \
    va_end(arguments);                                                  \
    Note("open", path);                                                 \
    return ((OpenAtFunction)Next(#name))(directory, path, flags, mode); \
  }
#define FOPEN_LIKE(name)                             \
  FILE* name(const char* path, const char* mode) {   \
    Note("open", path);                              \
    return ((FopenFunction)Next(#name))(path, mode); \
  }

OPEN_LIKE(open)
OPEN_LIKE(open64)
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)
FOPEN_LIKE(fopen)
FOPEN_LIKE(fopen64)

FILE* fdopen(int fd, const char* mode) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n > 0) {
    path[n] = '\0';
    Note("fdopen", path);
  }
  return ((FdopenFunction)Next("fdopen"))(fd, mode);
}
