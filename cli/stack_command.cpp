// edof stack: a focus stack fused into one image.
#include <unistd.h>

#include <opencv2/imgproc.hpp>
#include <thread>

#include "commands.h"
#include "focus_stack.h"
#include "image_reader.h"
#include "image_writer.h"
#include "messages.h"
#include "outputs.h"

namespace edof_cli {

namespace {

// A bar on a terminal, plain lines otherwise.
Progress MakeProgress(bool quiet) {
  if (quiet) return nullptr;
  if (MessagesGoToTerminal()) {
    return [](int done, int total) {
      const int width = 30, filled = width * done / total;
      std::fprintf(MessageStream(), "\r[%s%s] %d/%d frames",
                   std::string(filled, '#').c_str(),
                   std::string(width - filled, '.').c_str(), done, total);
      if (done == total) std::fputc('\n', MessageStream());
      std::fflush(MessageStream());
    };
  }
  return [](int done, int total) {
    Say(std::to_string(done) + "/" + std::to_string(total) + " frames");
  };
}

}  // namespace

int RunStack(const Options& o, ExtendDeepOfFieldFunction extend) {
  std::vector<FrameFile> frames;
  std::string error;
  if (!ListFrames(o.inputs, &frames, &error)) return Say(error), 1;
  if (frames.size() < 2)
    return Say("stack needs at least two frames, got " +
               std::to_string(frames.size())),
           2;
  std::vector<std::unique_ptr<OutputFile>> files;
  if (const int status = OpenOutputs({{"-o", o.output}, {"--depth", o.depth}},
                                     o.inputs, &files);
      status >= 0)
    return status;

  StackOptions options;
  options.window = o.window;
  options.consistency = o.consistency;
  options.threads =
      o.threads > 0
          ? o.threads
          : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  std::vector<unsigned char> fused_bytes, depth_bytes;
  std::vector<std::string> notes;
  try {
    StackResult result;
    if (!StackFrames(frames, extend, options, MakeProgress(o.quiet), &result,
                     &error))
      return Say(error), 1;
    const Metadata metadata = Metadata::FromFile(frames[0].path);
    if (!EncodeImage(o.output, result.fused, o.encoding, &metadata,
                     &fused_bytes, &notes, &error))
      return Say(error), 1;
    if (!o.depth.empty()) {
      cv::Mat depth = DepthImage(result.index, static_cast<int>(frames.size()));
      if (o.depth_color) cv::applyColorMap(depth, depth, cv::COLORMAP_VIRIDIS);
      if (!EncodeImage(o.depth, depth, o.encoding, nullptr, &depth_bytes,
                       &notes, &error))
        return Say(error), 1;
    }
  } catch (...) {
    Say(o.output + ": " + CurrentExceptionReason());
    return 1;
  }
  if (!files[0]->Commit(fused_bytes, &error)) return Say(error), 1;
  if (files[1] && !files[1]->Commit(depth_bytes, &error)) return Say(error), 1;
  if (!o.quiet)
    for (const std::string& note : notes) Say(note);
  return 0;
}

}  // namespace edof_cli
