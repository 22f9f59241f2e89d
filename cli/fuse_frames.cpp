// SPDX-License-Identifier: Apache-2.0
#include "fuse_frames.h"

#include <cstdint>

#include "decode_plan.h"
#include "engine_frames.h"
#include "file_frame_source.h"

namespace edof_cli {

namespace {

// The frames a fusion holds beside the one it is given: its composite, a
// frame matched, and the result here.
constexpr double kOwnFrames = 3;

// Which of `frames` frames `index` names (a value past them names none: the
// fusion refuses it).
std::vector<bool> NamedFrames(const cv::Mat& index, int frames) {
  // An index holding 0, 2 and 2 over four frames gives true, false, true, false. If it names no
  // frame the result is all false, not empty, which FileFrameSource would take as all frames
  // wanted.
  std::vector<bool> named(static_cast<size_t>(frames), false);
  for (int y = 0; y < index.rows; ++y) {
    const uint16_t* row = index.ptr<uint16_t>(y);
    for (int x = 0; x < index.cols; ++x)
      if (row[x] < frames) named[row[x]] = true;
  }
  return named;
}

}  // namespace

// Describes the job to the engine as pointers into the caller's index and transforms, and lets it
// pull frames through a FileFrameSource. The index must hold 16-bit values, as it is read through
// uint16_t pointers. `composite` is set only on success.
bool FuseFrames(const std::vector<FrameFile>& frames, const EdofFrame& kind,
                const cv::Mat& index,
                const std::vector<EdofTransform>& transforms, int threads,
                bool allow_damaged, const std::vector<FileStamp>& stamps,
                const std::string& index_name, cv::Mat* composite,
                std::string* error, const cv::Mat& first_frame) {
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
  // Only the format matters here; the pixels come through Give.
  request.kind.data = nullptr;
  request.frames = static_cast<int>(frames.size());
  request.index = index.ptr<uint16_t>();
  request.index_stride = static_cast<ptrdiff_t>(index.step[0]);
  // data() of an empty vector need not be null, so the lack of a registration is passed
  // explicitly.
  request.transforms = transforms.empty() ? nullptr : transforms.data();
  request.threads = threads;
  // Each frame the index names is asked for once.
  const double frame_bytes = FrameBytes(kind);
  std::vector<cv::Mat> kept;
  // Place 0 in `kept` stands for frame 0, so no other frame may be passed as `first_frame`. The
  // matrix header shares its pixels rather than copying them.
  if (!first_frame.empty()) kept.push_back(first_frame);
  // The index takes 2 bytes a pixel. With 24 MB frames, 8 million pixels and the first frame kept,
  // this is (3 + 1) * 24 + 16 = 112 MB.
  const size_t own = static_cast<size_t>(
      (kOwnFrames + static_cast<double>(kept.size())) * frame_bytes +
      static_cast<double>(index.total()) * 2);
  const DecodePlan plan = PlanOnePass(
      request.frames, frame_bytes, FrameRoom(EDOF_STACK_MEMORY_AVAILABLE, own),
      EngineThreads(threads));
  FileFrameSource source(frames, allow_damaged, stamps, std::move(kept), plan,
                         NamedFrames(index, request.frames));
  const int code =
      EdofStackFuse(&request, FileFrameSource::Give, FileFrameSource::Release,
                    &source, fused.data, static_cast<ptrdiff_t>(fused.step[0]));
  source.Close();
  // The source's own error says which file failed and why, so it goes before the engine's message.
  if (code == EDOF_STACK_SOURCE_FAILED && !source.error().empty())
    return *error = source.error(), false;
  if (code != EDOF_STACK_OK)
    return *error = NameFrames(EdofStackFuseMessage(), frames, index_name),
           false;
  *composite = fused;
  return true;
}

}  // namespace edof_cli
