// SPDX-License-Identifier: Apache-2.0
// The C entry point of the map of contested choices: its checks, and its
// failures as a code and this thread's message.
#include <cstring>
#include <string>

#include "disagreement.h"
#include "edof_stack.h"
#include "engine.h"
#include "focus_library.h"
#include "frame_input.h"
#include "guarded.h"

namespace {

// One string per thread, so calls running at once on different threads don't overwrite each
// other's message.
thread_local std::string disagreement_message;

// Why `request` and `map` cannot be taken ("" if they can); fills *input.
std::string RequestProblem(const EdofDisagreementRequest& request,
                           const uint8_t* map, ptrdiff_t map_stride,
                           edof_stack::DisagreementInput* input) {
  // The frames' own channels, bits and layout are checked before the copy below, which replaces
  // channels and bits with the map's and so could not reveal a bad value in them.
  if (map == nullptr) return "no map (null pointer)";
  const EdofFrame& kind = request.fuse.kind;
  if (kind.channels != 1 && kind.channels != 3 && kind.channels != 4)
    return std::to_string(kind.channels) + " channels: frames have 1, 3 or 4";
  if (kind.bits != 8 && kind.bits != 16)
    return std::to_string(kind.bits) + " bits a sample: frames have 8 or 16";
  if (kind.layout != EDOF_LAYOUT_RGB && kind.layout != EDOF_LAYOUT_BGR)
    return "layout " + std::to_string(kind.layout) +
           ": neither EDOF_LAYOUT_RGB nor EDOF_LAYOUT_BGR";
  // The map is checked as a grey 8-bit frame of the frames' size.
  EdofFrame described = kind;
  // Width, height and layout stay those of the frames; the data, stride and sample format become
  // the map's, one byte a pixel.
  described.data = map;
  described.stride = map_stride;
  described.channels = 1;
  described.bits = 8;
  if (const edof_stack::FrameProblem problem =
          edof_stack::CheckFrame(described, nullptr);
      problem.code != EDOF_STACK_OK)
    return "map: " + problem.what;
  if (request.window < 1 || request.window > 255 || request.window % 2 == 0)
    return "window " + std::to_string(request.window) +
           ": an odd side from 1 to 255";
  input->window = request.window;
  input->linear_light = request.linear_light != 0;
  // An empty string here means the whole request passed, since each earlier check returns its own
  // text first.
  return edof_stack::IndexRequestProblem(request.fuse, &input->fuse);
}

}  // namespace

extern "C" {

int EDOF_CALL EdofStackDisagreement(const EdofDisagreementRequest* request,
                                    EdofFrameSource source,
                                    EdofFrameRelease release, void* user,
                                    uint8_t* map, ptrdiff_t map_stride) {
  // Cleared before anything can fail, so a message from an earlier call on this thread does not
  // outlast it.
  disagreement_message.clear();
  if (request == nullptr) {
    disagreement_message = "no request (null pointer)";
    return EDOF_STACK_INVALID_ARGUMENT;
  }
  return edof_stack::Guarded("", &disagreement_message, [&] {
    edof_stack::DisagreementInput input;
    const std::string problem =
        RequestProblem(*request, map, map_stride, &input);
    if (!problem.empty())
      throw edof_stack::StackError(EDOF_STACK_INVALID_ARGUMENT, problem);
    // The host's focus map takes precedence; the library's is asked for only when that is null,
    // and only after the request has passed its checks, so a bad request is reported as such even
    // where the library is absent.
    input.focus_map = request->focus_map;
    if (input.focus_map == nullptr) {
      std::string error;
      input.focus_map = edof_stack::LibedofFocusMap(&error);
      if (input.focus_map == nullptr)
        throw edof_stack::StackError(EDOF_STACK_NO_LIBRARY, error);
    }
    const edof_stack::HostFrameSource frames(source, release, user);
    // The result is built in its own matrix, so a throw up to here leaves the caller's map
    // untouched.
    const cv::Mat contested = edof_stack::Disagreement(input, frames);
    // Copied row by row because the strides may differ: with 100 columns and a map stride of 128,
    // row 2 starts at byte 256 and the 28 bytes after each row are not written.
    for (int r = 0; r < contested.rows; ++r)
      std::memcpy(map + r * map_stride, contested.ptr(r), contested.cols);
  });
}

const char* EDOF_CALL EdofStackDisagreementMessage(void) {
  // The pointer is into this thread's string: the next EdofStackDisagreement call on the thread
  // may invalidate it, as does the thread's end.
  return disagreement_message.c_str();
}

}  // extern "C"
