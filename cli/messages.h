// SPDX-License-Identifier: Apache-2.0
// How the program speaks: its own lines on the standard error it was given,
// and nothing from the libraries it uses (libpng, libjpeg, libtiff, OpenCV
// and exiv2 write warnings and errors of their own to standard error).
#ifndef EDOF_CLI_MESSAGES_H_
#define EDOF_CLI_MESSAGES_H_

#include <cstdio>
#include <string>

namespace edof_cli {

// Keeps a private copy of standard error for the program's messages and
// points file descriptor 2 at /dev/null, so that no library line reaches the
// user. Call once, first thing in main.
void SilenceLibraries();

// The stream for the program's messages (standard error as it was given).
FILE* MessageStream();

// Whether MessageStream() is a terminal.
bool MessagesGoToTerminal();

// Prints "edof: MESSAGE" as one line (after a progress line left open).
void Say(const std::string& message);

// On a terminal: "edof: TEXT" over the line that ShowProgressLine drew
// before, left open for the next; `last` ends the line.
void ShowProgressLine(const std::string& text, bool last);

// While one lives, Say() also keeps the last message said: what went wrong
// in a command run as part of another. Not for use from several threads.
class MessageLog {
 public:
  MessageLog();
  ~MessageLog();
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;
  const std::string& last() const { return last_; }

 private:
  friend void Say(const std::string& message);
  MessageLog* outer_;
  std::string last_;
};

// The cause of a failed system call, as the program words it: "permission
// denied", "no space left on the device", "not enough memory", else the
// system's text in lower case.
std::string Reason(int errnum);

// The cause of the exception being handled, for use inside a catch block:
// "not enough memory" for std::bad_alloc and OpenCV's allocation failure,
// plain words for OpenCV's other exceptions (never their text), else the
// exception's own text.
std::string CurrentExceptionReason();

}  // namespace edof_cli

#endif  // EDOF_CLI_MESSAGES_H_
