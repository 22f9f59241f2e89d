// SPDX-License-Identifier: Apache-2.0
// A checksum of a frame's samples, kept as the frame is added, so that a
// frame the host gives again at the finish can be told from the one added
// (a file replaced meanwhile by another image of the same size).
#ifndef EDOF_STACK_FRAME_CHECKSUM_H_
#define EDOF_STACK_FRAME_CHECKSUM_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace edof_stack {

// The checksum of each of rows [begin, end) of `pixels` (their samples, not
// the padding between rows) into rows[begin] .. rows[end - 1].
void RowChecksums(const cv::Mat& pixels, int begin, int end,
                  std::vector<uint64_t>* rows);

// The frame's checksum from its rows' checksums, in order.
uint64_t FrameChecksum(const std::vector<uint64_t>& rows);

}  // namespace edof_stack

#endif  // EDOF_STACK_FRAME_CHECKSUM_H_
