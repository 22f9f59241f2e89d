// SPDX-License-Identifier: Apache-2.0
#include "fuse_frames.h"

#include "engine_frames.h"

namespace edof_cli {

bool FuseFrames(const std::vector<FrameFile>& frames, const EdofFrame& kind,
                const cv::Mat& index,
                const std::vector<EdofTransform>& transforms, int threads,
                bool allow_damaged, const std::vector<FileStamp>& stamps,
                const std::string& index_name, cv::Mat* composite,
                std::string* error) {
  if (index.cols != kind.width || index.rows != kind.height)
    return *error = index_name + ": " + std::to_string(index.cols) + "x" +
                    std::to_string(index.rows) + ", but the frames are " +
                    std::to_string(kind.width) + "x" +
                    std::to_string(kind.height),
           false;
  cv::Mat fused(index.size(),
                CV_MAKETYPE(kind.bits == 8 ? CV_8U : CV_16U, kind.channels));
  EdofFuseRequest request{};
  request.kind = kind;
  request.kind.data = nullptr;
  request.frames = static_cast<int>(frames.size());
  request.index = index.ptr<uint16_t>();
  request.index_stride = static_cast<ptrdiff_t>(index.step[0]);
  request.transforms = transforms.empty() ? nullptr : transforms.data();
  request.threads = threads;
  FileFrameSource source{frames, allow_damaged, stamps, {}, {}, {}, {}};
  const int code =
      EdofStackFuse(&request, FileFrameSource::Give, FileFrameSource::Release,
                    &source, fused.data, static_cast<ptrdiff_t>(fused.step[0]));
  if (code == EDOF_STACK_SOURCE_FAILED && !source.error.empty())
    return *error = source.error, false;
  if (code != EDOF_STACK_OK)
    return *error = NameFrames(EdofStackFuseMessage(), frames, index_name),
           false;
  *composite = fused;
  return true;
}

}  // namespace edof_cli
