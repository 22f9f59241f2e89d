// SPDX-License-Identifier: Apache-2.0
// The one place where what the engine throws becomes a return code and a
// message, shared by the C entry points.
#ifndef EDOF_STACK_GUARDED_H_
#define EDOF_STACK_GUARDED_H_

#include <new>
#include <opencv2/core.hpp>
#include <string>
#include <system_error>

#include "edof_stack.h"
#include "errors.h"

namespace edof_stack {

// Runs `body`, turning what it throws into a code and `*message`; `where`
// ("frame 3", or "") starts messages that name no frame of their own.
template <typename Body>
int Guarded(const std::string& where, std::string* message, Body body) {
  const auto fail = [&](int code, const std::string& what) {
    *message = what;
    return code;
  };
  const std::string in = where.empty() ? "" : where + ": ";
  const std::string no_memory = in + "not enough memory";
  const std::string internal =
      in +
      "the stacking engine failed on a check of its own (please report "
      "it with the frames' sizes and the options)";
  try {
    body();
    return EDOF_STACK_OK;
  } catch (const StackError& e) {
    return fail(e.code(), e.what());
  } catch (const std::bad_alloc&) {
    return fail(EDOF_STACK_NO_MEMORY, no_memory);
  } catch (const cv::Exception& e) {
    if (e.code == cv::Error::StsNoMem)
      return fail(EDOF_STACK_NO_MEMORY, no_memory);
    // OpenCV's own text (an assertion, a function's name) means nothing to
    // the engine's users: a check of the engine's own has failed.
    return fail(EDOF_STACK_INTERNAL_ERROR, internal);
  } catch (const std::system_error&) {
    // Threads that cannot be started: no room for their stacks.
    return fail(EDOF_STACK_NO_MEMORY, no_memory);
  } catch (...) {
    return fail(EDOF_STACK_INTERNAL_ERROR, internal);
  }
}

}  // namespace edof_stack

#endif  // EDOF_STACK_GUARDED_H_
