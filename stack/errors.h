// SPDX-License-Identifier: Apache-2.0
// Failures inside the engine travel as exceptions up to the C entry points,
// which turn them into a return code and the stack's message.
#ifndef EDOF_STACK_ERRORS_H_
#define EDOF_STACK_ERRORS_H_

#include <stdexcept>
#include <string>

namespace edof_stack {

class StackError : public std::runtime_error {
 public:
  StackError(int code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// "frame N: what", the form of every message about one frame.
inline std::string FrameMessage(int index, const std::string& what) {
  return "frame " + std::to_string(index) + ": " + what;
}

}  // namespace edof_stack

#endif  // EDOF_STACK_ERRORS_H_
