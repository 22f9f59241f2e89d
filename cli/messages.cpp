// SPDX-License-Identifier: Apache-2.0
#include "messages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace edof_cli {

namespace {

// Stays stderr until SilenceLibraries has its copy ready, so Say works before that and after a
// failed setup.
FILE* messages = stderr;
size_t open_line = 0;  // the length of a progress line left open, or 0

// The innermost living MessageLog, the only one that Say writes to; null when there is none.
MessageLog* message_log = nullptr;

}  // namespace

void SilenceLibraries() {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  // Asking for 3 or above keeps the copy out of descriptors 0 to 2, even if one of them was closed
  // at the start.
  const int own = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return;  // no standard error at all: nothing to keep
  FILE* stream = fdopen(own, "w");
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Either failure leaves descriptor 2 as it was. fclose also closes own, so only one of the two
  // calls may run.
  if (stream == nullptr || null < 0) {
    if (stream != nullptr)
      std::fclose(stream);
    else
      close(own);
    if (null >= 0) close(null);
    return;
  }
  std::setvbuf(stream, nullptr, _IOLBF, 0);
  // Redirecting comes after every step that can fail, so messages are not lost halfway.
  dup2(null, STDERR_FILENO);
  close(null);
  messages = stream;
#if defined(__SANITIZE_ADDRESS__)
  // Sanitizer reports are the developer's messages: they keep the terminal.
  __sanitizer_set_report_fd(
      reinterpret_cast<void*>(static_cast<intptr_t>(own)));
#endif
}

FILE* MessageStream() { return messages; }

bool MessagesGoToTerminal() { return isatty(fileno(messages)) == 1; }

void Say(const std::string& message) {
  // Ends an open progress line, or the message would run on from its text.
  if (open_line > 0) std::fputc('\n', messages);
  open_line = 0;
  std::fprintf(messages, "edof: %s\n", message.c_str());
  std::fflush(messages);
  if (message_log != nullptr) message_log->last_ = message;
}

void ShowProgressLine(const std::string& text, bool last) {
  const std::string line = "edof: " + text;
  // Spaces over what a longer line before left.
  const size_t blank = open_line > line.size() ? open_line - line.size() : 0;
  // After a line of 20 bytes, one of 15 is followed by 5 spaces. The flush is needed because an
  // open line has no newline to trigger it.
  std::fprintf(messages, "\r%s%s%s", line.c_str(),
               std::string(blank, ' ').c_str(), last ? "\n" : "");
  std::fflush(messages);
  open_line = last ? 0 : line.size();
}

// Logs nest as a stack through outer_, so they must be destroyed in the reverse order of their
// creation, as local variables are.
MessageLog::MessageLog() : outer_(message_log) { message_log = this; }

MessageLog::~MessageLog() { message_log = outer_; }

std::string Reason(int errnum) {
  switch (errnum) {
    case EACCES:
    case EPERM:
      return "permission denied";
    case ENOSPC:
    case EDQUOT:
      return "no space left on the device";
    case ENOMEM:
      return "not enough memory";
    default: {
      std::string text = std::strerror(errnum);
      if (!text.empty())
        text[0] = static_cast<char>(
            std::tolower(static_cast<unsigned char>(text[0])));
      return text;
    }
  }
}

std::string CurrentExceptionReason() {
  try {
    // Rethrows the current exception to sort it by type; with none being handled this would end
    // the program. The specific handlers must stay above std::exception, their common base.
    throw;
  } catch (const std::bad_alloc&) {
    return "not enough memory";
  } catch (const std::length_error&) {  // a size beyond any allocation
    return "not enough memory";
  } catch (const cv::Exception& e) {
    // OpenCV's own text (an assertion, a function's name) is not for users.
    if (e.code == cv::Error::StsNoMem) return "not enough memory";
    return "the image could not be processed";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unexpected failure";
  }
}

}  // namespace edof_cli
