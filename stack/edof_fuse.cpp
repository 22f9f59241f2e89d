// SPDX-License-Identifier: Apache-2.0
// The C entry point of fusion from a given index: its checks, and its
// failures as a code and this thread's message.
#include <cstring>
#include <string>

#include "edof_stack.h"
#include "engine.h"
#include "guarded.h"
#include "index_fusion.h"

namespace {

thread_local std::string fuse_message;

}  // namespace

extern "C" {

int EDOF_CALL EdofStackFuse(const EdofFuseRequest* request,
                            EdofFrameSource source, EdofFrameRelease release,
                            void* user, void* composite,
                            ptrdiff_t composite_stride) {
  fuse_message.clear();
  if (request == nullptr) {
    fuse_message = "no request (null pointer)";
    return EDOF_STACK_INVALID_ARGUMENT;
  }
  return edof_stack::Guarded("", &fuse_message, [&] {
    edof_stack::FuseInput input;
    const std::string problem = edof_stack::FuseRequestProblem(
        *request, composite, composite_stride, &input);
    if (!problem.empty())
      throw edof_stack::StackError(EDOF_STACK_INVALID_ARGUMENT, problem);
    const edof_stack::HostFrameSource frames(source, release, user);
    const cv::Mat fused = edof_stack::FuseIndex(input, frames);
    const size_t row = fused.cols * fused.elemSize();
    for (int r = 0; r < fused.rows; ++r)
      std::memcpy(static_cast<uint8_t*>(composite) + r * composite_stride,
                  fused.ptr(r), row);
  });
}

const char* EDOF_CALL EdofStackFuseMessage(void) {
  return fuse_message.c_str();
}

}  // extern "C"
