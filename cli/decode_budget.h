// SPDX-License-Identifier: Apache-2.0
// The memory a frame may take once decoded, judged from its file's header
// before any pixel is decoded: a small file can claim a picture larger than
// the machine (a PNG of zeros that inflates to 32000 x 32000 pixels), and a
// decoder that tried would be killed, not fail.
#ifndef EDOF_CLI_DECODE_BUDGET_H_
#define EDOF_CLI_DECODE_BUDGET_H_

#include <cstddef>
#include <string>

#include "edof_stack.h"
#include "image_reader.h"

namespace edof_cli {

// Sets the budget from a memory limit as the engine takes it
// (EDOF_STACK_MEMORY_AVAILABLE: what the machine can give now; 0: none)
// and the frames the command holds decoded at once, which must fit in it
// together. Until set, the budget is what the machine can give, for one
// frame. Call before frames are read.
void SetDecodeBudget(size_t memory_limit, int frames_at_once);

// False with `error` ("NAME: image too large for the memory: W x H pixels
// decode to about N MiB, M MiB available") if the header of `path` (page
// `page` of a TIFF, -1 for a file's first) claims more pixels than the
// budget holds. A header this cannot read passes: the decoder then says
// what is wrong with the file.
bool FitsDecodeBudget(const std::string& path, int page,
                      const std::string& name, std::string* error);

// The size of a decoded picture as the header of `path` says (PNG, JPEG,
// TIFF, WebP): false if it cannot be read.
struct DecodedSize {
  long long width = 0, height = 0;
  int channels = 0, bytes_per_sample = 1;
  double Bytes() const {
    return static_cast<double>(width) * height * channels * bytes_per_sample;
  }
};
bool ReadDecodedSize(const std::string& path, int page, DecodedSize* size);

// The frame that `frame` decodes to, as its header describes it; false if
// the header cannot be read, or claims a picture the decoders refuse.
bool FrameKindFromHeader(const FrameFile& frame, EdofFrame* kind);

// False (the stack's message then says why) if a stack of frames like
// `first`, as its header describes it, passes the stack's memory limit:
// checked before any frame is decoded. A header this cannot read passes.
bool StackFitsFromHeader(EdofStack* stack, const FrameFile& first);

}  // namespace edof_cli

#endif  // EDOF_CLI_DECODE_BUDGET_H_
