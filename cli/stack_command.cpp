// SPDX-License-Identifier: Apache-2.0
// edof stack: a focus stack fused into one image by the stacking engine,
// fed with frames decoded ahead of it, and kept for its finish where they
// fit.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "commands.h"
#include "decode_budget.h"
#include "decode_plan.h"
#include "edof_stack.h"
#include "engine_frames.h"
#include "file_frame_source.h"
#include "file_stamp.h"
#include "frame_prefetcher.h"
#include "image_reader.h"
#include "image_writer.h"
#include "index_file.h"
#include "messages.h"
#include "outputs.h"
#include "progress_display.h"
#include "raw_output.h"
#include "raw_reader.h"
#include "transforms_json.h"

namespace edof_cli {

namespace {

struct DestroyStack {
  void operator()(EdofStack* stack) const { EdofStackDestroy(stack); }
};
using StackPointer = std::unique_ptr<EdofStack, DestroyStack>;

// Adds every frame in order, as the decoders deliver them; the engine checks
// each (a frame unlike the first is its error, said of the frame's file).
// Sets `size` and `type` to the frames'. A damaged frame used is warned of
// as it comes, --quiet or not. The frames that fit beside the engine are
// kept in `kept` for the finish, as `plan` says: planned from the first
// frame's header, and again from the first frame itself if that differs (or
// the header could not be read). Planned once where it can be: the frames
// being decoded already take some of the memory that the plan shares out.
bool AddFrames(EdofStack* stack, const std::vector<FrameFile>& frames,
               const Options& o, cv::Size* size, int* type,
               std::vector<cv::Mat>* kept, DecodePlan* plan,
               std::string* error) {
  const int n = static_cast<int>(frames.size());
  const int threads = EngineThreads(o.threads);
  EdofFrame described{};
  const bool from_header = FrameKindFromHeader(frames[0], &described);
  if (from_header)
    *plan = PlanStack(stack, described, n, o.memory_limit, threads);
  FramePrefetcher prefetcher(frames, plan->decoders, plan->Alive(),
                             o.allow_damaged);
  for (int i = 0; i < n; ++i) {
    cv::Mat image;
    std::string warning;
    if (!prefetcher.Take(i, &image, error, &warning)) return false;
    if (!warning.empty()) Say("warning: " + warning);
    const EdofFrame frame = FrameOf(image);
    if (i == 0) {
      *size = image.size();
      *type = image.type();
      if (!from_header || frame.width != described.width ||
          frame.height != described.height ||
          frame.channels != described.channels ||
          frame.bits != described.bits) {
        *plan = PlanStack(stack, frame, n, o.memory_limit, threads);
        prefetcher.Resize(plan->Alive(), plan->decoders);
      }
    }
    if (EdofStackAddFrame(stack, i, &frame) != EDOF_STACK_OK) {
      *error = NameFrames(EdofStackMessage(stack), frames, frames[i].name());
      return false;
    }
    if (i < plan->kept) {
      kept->push_back(std::move(image));
    } else {
      prefetcher.GiveBack(std::move(image));
    }
  }
  return true;
}

}  // namespace

int RunStack(const Options& o, ExtendDeepOfFieldFunction extend,
             StackReport* report, StackOutcome* outcome) {
  std::vector<FrameFile> frames;
  std::string error;
  SetRawWhiteBalance(o.raw_white_balance);
  std::vector<std::string> warnings;
  if (!ListFrames(o.inputs, o.allow_damaged, &frames, &error, &warnings))
    return Say(error), 1;
  for (const std::string& warning : warnings) Say("warning: " + warning);
  const int n = static_cast<int>(frames.size());
  if (report) report->frames = n;
  // A single frame is a stack too, as the engine and the Python module take
  // it: the composite is that frame.
  if (n < 1)
    return Say("stack needs at least one frame, got " + std::to_string(n)), 2;
  if (n > EDOF_STACK_MAX_FRAMES)
    return Say("stack takes at most " + std::to_string(EDOF_STACK_MAX_FRAMES) +
               " frames, got " + std::to_string(n)),
           2;
  if (o.reference >= n)
    return Say("--reference " + std::to_string(o.reference) +
               ": the frames are 0 to " + std::to_string(n - 1)),
           2;
  if (!o.depth.empty() && !HoldsIndex(o.depth))
    return Say("--depth " + o.depth + ": " + kIndexFormats), 2;
  std::vector<std::unique_ptr<OutputFile>> files;
  if (const int status = OpenOutputs({{"-o", o.output},
                                      {"--depth", o.depth},
                                      {"--transforms", o.transforms, false},
                                      {"--depth-color", o.depth_color}},
                                     o.inputs, &files);
      status >= 0)
    return status;

  // The fewest frames decoded at once must fit, before the first is decoded.
  SetDecodeBudget(o.memory_limit, std::min(n, kFramesInMemory));

  std::vector<unsigned char> fused_bytes, depth_bytes, picture_bytes;
  std::string transforms;
  std::vector<std::string> notes;
  std::vector<FileStamp> stamps;
  ProgressDisplay progress(
      o.quiet, n, o.align != EDOF_ALIGN_NONE,
      (o.depth.empty() ? 0 : 1) + (o.depth_color.empty() ? 0 : 3));
  try {
    EdofStackOptions options;
    EdofStackInitOptions(&options);
    options.window = o.window;
    options.consistency = o.consistency;
    options.align = o.align;
    options.reference = o.reference;
    options.threads = o.threads;
    options.match = o.match ? 1 : 0;
    options.strict_align = o.strict_align ? 1 : 0;
    // Camera RAW frames come decoded to linear light.
    options.linear_light = o.linear_light || IsRawFile(frames[0].path) ? 1 : 0;
    options.memory_limit = o.memory_limit;
    options.focus_map = extend;  // the library loaded, as --library chose
    EdofStack* created = nullptr;
    if (EdofStackCreate(&options, &created) != EDOF_STACK_OK)
      return Say(NameFrames(EdofStackMessage(nullptr), frames, o.output)), 1;
    const StackPointer stack(created);
    if (!StackFitsFromHeader(stack.get(), frames[0]))
      return Say(NameFrames(EdofStackMessage(stack.get()), frames,
                            frames[0].name())),
             1;
    if (!o.quiet)
      EdofStackSetProgress(stack.get(), n, ProgressDisplay::FromEngine,
                           &progress);
    progress.Start();
    // The files as they are before the first reading, for the second.
    for (const FrameFile& frame : frames)
      stamps.push_back(FileStamp::Of(frame.path));
    cv::Size size;
    int type;
    std::vector<cv::Mat> kept;
    DecodePlan plan;
    if (!AddFrames(stack.get(), frames, o, &size, &type, &kept, &plan, &error))
      return Say(error), 1;

    // The result has the frames' size, in the reference frame's geometry.
    cv::Mat fused(size, type), index(size, CV_16U);
    std::vector<EdofTransform> motion(static_cast<size_t>(n));
    EdofStackResult result = {};
    result.composite = fused.data;
    result.composite_stride = static_cast<ptrdiff_t>(fused.step[0]);
    result.index = index.ptr<uint16_t>();
    result.index_stride = static_cast<ptrdiff_t>(index.step[0]);
    result.transforms = motion.data();
    result.transforms_capacity = n;
    FileFrameSource source(frames, o.allow_damaged, stamps, std::move(kept),
                           plan);
    const int finished =
        EdofStackFinish(stack.get(), FileFrameSource::Give,
                        FileFrameSource::Release, &source, &result);
    source.Close();  // the frames' memory, for the outputs' encoding
    // A frame read again and failing says so in our words, naming its file.
    if (finished == EDOF_STACK_SOURCE_FAILED && !source.error().empty())
      return Say(source.error()), 1;
    if (finished != EDOF_STACK_OK)
      return Say(NameFrames(EdofStackMessage(stack.get()), frames, o.output)),
             1;
    progress.WritingBegins();
    // What the engine did otherwise than asked (a frame kept as it is).
    if (*EdofStackMessage(stack.get()))
      notes.push_back("note: " + NameFrames(EdofStackMessage(stack.get()),
                                            frames, o.output));

    if (outcome != nullptr)
      *outcome = StackOutcome{fused, index, motion, result.reference};
    if (o.crop) {
      const cv::Rect covered(result.covered[0], result.covered[1],
                             result.covered[2], result.covered[3]);
      if (covered.empty())
        return Say(o.output +
                   ": no area is covered by every frame, nothing "
                   "to crop to"),
               1;
      fused = fused(covered);
      index = index(covered);
    }
    if (report) {
      report->reference = frames[result.reference].name();
      for (int i = 0; o.align != EDOF_ALIGN_NONE && i < n; ++i)
        for (const double corner : motion[static_cast<size_t>(i)].corner_motion)
          report->motion = std::max(report->motion, corner);
    }
    Metadata metadata = Metadata::FromFile(frames[result.reference].path);
    if (IsRawFile(frames[result.reference].path) &&
        !FinishRawComposite(o.raw_output, o.output, &fused, &metadata, &error))
      return Say(error), 1;
    if (!EncodeImage(o.output, fused, o.encoding, &metadata, &fused_bytes,
                     &notes, &error))
      return Say(error), 1;
    progress.CompositeEncoded();
    if (!o.depth.empty() && !EncodeImage(o.depth, index, o.encoding, nullptr,
                                         &depth_bytes, &notes, &error))
      return Say(error), 1;
    if (!o.depth_color.empty() &&
        !EncodeImage(o.depth_color, DepthPicture(index, n), o.encoding, nullptr,
                     &picture_bytes, &notes, &error))
      return Say(error), 1;
    if (!o.depth.empty() || !o.depth_color.empty()) progress.DepthEncoded();
    if (!o.transforms.empty())
      transforms = TransformsJson(frames, motion, result, CV_MAT_CN(type));
  } catch (...) {
    Say(o.output + ": " + CurrentExceptionReason());
    return 1;
  }
  // Every output is encoded before the first is replaced.
  if (!files[0]->Commit(fused_bytes, &error) ||
      (files[1] && !files[1]->Commit(depth_bytes, &error)) ||
      (files[2] && !files[2]->Commit(std::vector<unsigned char>(
                                         transforms.begin(), transforms.end()),
                                     &error)) ||
      (files[3] && !files[3]->Commit(picture_bytes, &error)))
    return Say(error), 1;
  progress.Done();
  if (!o.quiet)
    for (const std::string& note : notes) Say(note);
  return 0;
}

}  // namespace edof_cli
