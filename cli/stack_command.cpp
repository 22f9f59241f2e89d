// SPDX-License-Identifier: Apache-2.0
// edof stack: a focus stack fused into one image by the stacking engine,
// fed with frames decoded ahead of it.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <opencv2/imgproc.hpp>

#include "commands.h"
#include "decode_budget.h"
#include "edof_stack.h"
#include "file_stamp.h"
#include "frame_prefetcher.h"
#include "image_reader.h"
#include "image_writer.h"
#include "messages.h"
#include "outputs.h"
#include "progress_display.h"
#include "raw_output.h"
#include "raw_reader.h"
#include "transforms_json.h"

namespace edof_cli {

namespace {

// Frames alive at once, whatever the stack's length: the one the engine is
// taking in, and two being decoded after it.
constexpr int kFramesInMemory = 3;
constexpr int kDecoders = 2;

EdofFrame FrameOf(const cv::Mat& image) {
  EdofFrame f;
  f.data = image.data;
  f.stride = static_cast<ptrdiff_t>(image.step[0]);
  f.width = image.cols;
  f.height = image.rows;
  f.channels = image.channels();
  f.bits = image.depth() == CV_16U ? 16 : 8;
  f.layout = EDOF_LAYOUT_BGR;  // as OpenCV decodes
  return f;
}

// The engine's last message with each "frame N" turned into that frame's
// name; a message that starts with no frame is said of `otherwise`.
std::string EngineMessage(const EdofStack* stack,
                          const std::vector<FrameFile>& frames,
                          const std::string& otherwise) {
  const std::string text = EdofStackMessage(stack);
  std::string out;
  bool named = false;
  for (size_t at = 0; at < text.size();) {
    int index = -1, used = 0;
    const bool word_start =
        at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
    if (word_start &&
        std::sscanf(text.c_str() + at, "frame %d%n", &index, &used) == 1 &&
        index >= 0 && index < static_cast<int>(frames.size())) {
      out += frames[index].name();
      named = named || at == 0;
      at += static_cast<size_t>(used);
    } else {
      out += text[at++];
    }
  }
  if (named) return out;
  return otherwise + ": " + (out.empty() ? "the stack failed" : out);
}

// The engine's way to a frame again: decoded anew from its file, which
// must be as it was when the stack began (the engine checks the pixels).
// The engine asks for frames in index order, so the frames after the one
// asked for are decoded ahead, as when they were added; a frame asked for
// beyond those, or before the last (the engine's next pass), starts
// decoding again from it.
struct FrameSource {
  const std::vector<FrameFile>& frames;
  bool allow_damaged;  // as when the frames were added (warned of then)
  const std::vector<FileStamp>& stamps;  // the files when the stack began
  std::map<int, cv::Mat> lent;
  std::string error;  // the first frame that could not be read again
  std::vector<FrameFile> ahead_files;  // the frames from `first` on
  std::unique_ptr<FramePrefetcher> ahead;
  int first = 0, next = 0;  // the next frame `ahead` gives

  bool Read(int index, cv::Mat* image, std::string* why) {
    if (!ahead || index < next || index >= next + kFramesInMemory) {
      ahead.reset();
      ahead_files.assign(frames.begin() + index, frames.end());
      ahead = std::make_unique<FramePrefetcher>(ahead_files, kDecoders,
                                                kFramesInMemory, allow_damaged);
      first = next = index;
    }
    for (; next < index; ++next) {  // frames the engine does not need
      cv::Mat skipped;
      std::string ignored;
      ahead->Take(next - first, &skipped, &ignored);
      skipped.release();
      ahead->GiveBack();
    }
    ++next;
    return ahead->Take(index - first, image, why);
  }

  static int EDOF_CALL Give(void* user, int index, EdofFrame* frame,
                            char* message, size_t size) {
    FrameSource& self = *static_cast<FrameSource*>(user);
    std::string error;
    try {
      cv::Mat image;
      if (FileStamp::Of(self.frames[index].path) != self.stamps[index]) {
        error = self.frames[index].name() +
                ": changed while stacking (its size or modification time "
                "differ from the first reading)";
      } else if (self.Read(index, &image, &error)) {
        *frame = FrameOf(image);
        self.lent[index] = image;
        return 0;
      } else {
        self.ahead->GiveBack();
      }
    } catch (...) {
      error = self.frames[index].name() + ": " + CurrentExceptionReason();
    }
    if (self.error.empty()) self.error = error;
    std::snprintf(message, size, "%s", error.c_str());
    return 1;
  }
  static void EDOF_CALL Release(void* user, int index, const EdofFrame*) {
    FrameSource& self = *static_cast<FrameSource*>(user);
    self.lent.erase(index);
    self.ahead->GiveBack();
  }
};

struct DestroyStack {
  void operator()(EdofStack* stack) const { EdofStackDestroy(stack); }
};
using StackPointer = std::unique_ptr<EdofStack, DestroyStack>;

// Adds every frame in order, as the decoders deliver them; the engine checks
// each (a frame unlike the first is its error, said of the frame's file).
// Sets `size` and `type` to the frames'. A damaged frame used is warned of
// as it comes, --quiet or not.
bool AddFrames(EdofStack* stack, const std::vector<FrameFile>& frames,
               const Options& o, cv::Size* size, int* type,
               std::string* error) {
  const int n = static_cast<int>(frames.size());
  FramePrefetcher prefetcher(frames, kDecoders, kFramesInMemory,
                             o.allow_damaged);
  for (int i = 0; i < n; ++i) {
    cv::Mat image;
    std::string warning;
    if (!prefetcher.Take(i, &image, error, &warning)) return false;
    if (!warning.empty()) Say("warning: " + warning);
    if (i == 0) {
      *size = image.size();
      *type = image.type();
    }
    const EdofFrame frame = FrameOf(image);
    if (EdofStackAddFrame(stack, i, &frame) != EDOF_STACK_OK) {
      *error = EngineMessage(stack, frames, frames[i].name());
      return false;
    }
    image.release();
    prefetcher.GiveBack();
  }
  return true;
}

// The depth map: frame i of n as round(255 i / (n - 1)); a single frame's
// is 0 throughout.
cv::Mat DepthImage(const cv::Mat& index, int frames) {
  cv::Mat depth;
  const double scale = frames > 1 ? 255.0 / (frames - 1) : 0.0;
  index.convertTo(depth, CV_8U, scale);  // rounds to nearest
  return depth;
}

}  // namespace

int RunStack(const Options& o, ExtendDeepOfFieldFunction extend,
             StackReport* report) {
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
  std::vector<std::unique_ptr<OutputFile>> files;
  if (const int status = OpenOutputs({{"-o", o.output},
                                      {"--depth", o.depth},
                                      {"--transforms", o.transforms, false}},
                                     o.inputs, &files);
      status >= 0)
    return status;

  // The frames decoded at once must fit, before the first is decoded.
  SetDecodeBudget(o.memory_limit, std::min(n, kFramesInMemory));

  std::vector<unsigned char> fused_bytes, depth_bytes;
  std::string transforms;
  std::vector<std::string> notes;
  std::vector<FileStamp> stamps;
  ProgressDisplay progress(o.quiet, n, o.align != EDOF_ALIGN_NONE,
                           o.depth.empty() ? 0
                           : o.depth_color ? 3
                                           : 1);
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
    options.memory_limit = o.memory_limit;
    options.focus_map = extend;  // the library loaded, as --library chose
    EdofStack* created = nullptr;
    if (EdofStackCreate(&options, &created) != EDOF_STACK_OK)
      return Say(EngineMessage(nullptr, frames, o.output)), 1;
    const StackPointer stack(created);
    if (!StackFitsFromHeader(stack.get(), frames[0]))
      return Say(EngineMessage(stack.get(), frames, frames[0].name())), 1;
    if (!o.quiet)
      EdofStackSetProgress(stack.get(), n, ProgressDisplay::FromEngine,
                           &progress);
    progress.Start();
    // The files as they are before the first reading, for the second.
    for (const FrameFile& frame : frames)
      stamps.push_back(FileStamp::Of(frame.path));
    cv::Size size;
    int type;
    if (!AddFrames(stack.get(), frames, o, &size, &type, &error))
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
    FrameSource source{frames, o.allow_damaged, stamps, {}, {}, {}, {}};
    const int finished = EdofStackFinish(
        stack.get(), FrameSource::Give, FrameSource::Release, &source, &result);
    // A frame read again and failing says so in our words, naming its file.
    if (finished == EDOF_STACK_SOURCE_FAILED && !source.error.empty())
      return Say(source.error), 1;
    if (finished != EDOF_STACK_OK)
      return Say(EngineMessage(stack.get(), frames, o.output)), 1;
    progress.WritingBegins();
    // What the engine did otherwise than asked (a frame kept as it is).
    if (*EdofStackMessage(stack.get()))
      notes.push_back("note: " + EngineMessage(stack.get(), frames, o.output));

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
    if (!o.depth.empty()) {
      cv::Mat depth = DepthImage(index, n);
      if (o.depth_color) cv::applyColorMap(depth, depth, cv::COLORMAP_VIRIDIS);
      if (!EncodeImage(o.depth, depth, o.encoding, nullptr, &depth_bytes,
                       &notes, &error))
        return Say(error), 1;
      progress.DepthEncoded();
    }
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
                                     &error)))
    return Say(error), 1;
  progress.Done();
  if (!o.quiet)
    for (const std::string& note : notes) Say(note);
  return 0;
}

}  // namespace edof_cli
