// edof: focus stacking and focus maps on the command line, through the edof
// library loaded at run time.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <thread>
#include <vector>

#include "edof.h"
#include "focus_map.h"
#include "focus_stack.h"
#include "image_files.h"
#include "library_loader.h"

namespace {

const char kUsage[] =
    "usage: edof stack [options] -o FUSED IMAGE...\n"
    "       edof map [options] -o MAP IMAGE\n"
    "       edof --help | --version\n"
    "\n"
    "stack: fuses an aligned focus stack into one image sharp everywhere.\n"
    "  -o FUSED           the composite (PNG, JPEG or TIFF; 16-bit frames "
    "stay\n"
    "                     16-bit where the format allows, alpha is kept)\n"
    "  --depth DEPTH      the index of the chosen frame per pixel, 0 for the\n"
    "                     first frame to 255 for the last\n"
    "  --depth-color      write the depth map colour-mapped\n"
    "  --window N         side of the box over which focus is aggregated\n"
    "                     (odd, default 13)\n"
    "  --consistency N    side of the median filter on the chosen index\n"
    "                     (odd, 1 for none, default 9)\n"
    "  --threads N        frames processed at once (default: all cores)\n"
    "map: writes one image's focus map.\n"
    "  -o MAP             .tif/.tiff: the exact 32-bit float values;\n"
    "                     .png: a picture of the map's magnitude\n"
    "common:\n"
    "  --library PATH     the edof library to load (also $EDOF_LIBRARY)\n"
    "  --quiet            no progress on stderr\n";

struct Arguments {
  std::string command, output, depth, library;
  std::vector<std::string> inputs;
  bool depth_color = false, quiet = false;
  edof_cli::StackOptions stack;
};

int Fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "edof: %s\n", message.c_str());
  return status;
}

bool ParseOddSize(const char* text, int* value, int minimum) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < minimum || v > 255 || v % 2 == 0)
    return false;
  *value = static_cast<int>(v);
  return true;
}

// Returns -1 when the arguments are fine, else the exit status.
int Parse(int argc, char** argv, Arguments* a) {
  a->stack.threads =
      std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  int i = 1;
  if (i < argc) a->command = argv[i++];
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    // The option's value: the next argument, if there is one.
    const auto value = [&]() -> const char* {
      return i + 1 < argc ? argv[++i] : nullptr;
    };
    if (arg == "-o" || arg == "--output") {
      const char* v = value();
      if (!v) return Fail(arg + " needs a file name", 2);
      a->output = v;
    } else if (arg == "--depth") {
      const char* v = value();
      if (!v) return Fail("--depth needs a file name", 2);
      a->depth = v;
    } else if (arg == "--depth-color") {
      a->depth_color = true;
    } else if (arg == "--window") {
      const char* v = value();
      if (!v || !ParseOddSize(v, &a->stack.window, 1))
        return Fail("--window needs an odd size from 1 to 255", 2);
    } else if (arg == "--consistency") {
      const char* v = value();
      if (!v || !ParseOddSize(v, &a->stack.consistency, 1))
        return Fail("--consistency needs an odd size from 1 to 255", 2);
    } else if (arg == "--threads") {
      const char* v = value();
      char* end = nullptr;
      const long t = v ? std::strtol(v, &end, 10) : 0;
      if (!v || *end != '\0' || t < 1 || t > 1024)
        return Fail("--threads needs a number from 1 to 1024", 2);
      a->stack.threads = static_cast<int>(t);
    } else if (arg == "--library") {
      const char* v = value();
      if (!v) return Fail("--library needs a path", 2);
      a->library = v;
    } else if (arg == "--quiet" || arg == "-q") {
      a->quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Fail("unknown option " + arg + " (see edof --help)", 2);
    } else {
      a->inputs.push_back(arg);
    }
  }
  return -1;
}

// A bar when stderr is a terminal, plain lines when it is not.
edof_cli::Progress MakeProgress(bool quiet) {
  if (quiet) return nullptr;
  if (isatty(STDERR_FILENO)) {
    return [](int done, int total) {
      const int width = 30, filled = width * done / total;
      std::fprintf(stderr, "\r[%s%s] %d/%d frames",
                   std::string(filled, '#').c_str(),
                   std::string(width - filled, '.').c_str(), done, total);
      if (done == total) std::fputc('\n', stderr);
    };
  }
  return [](int done, int total) {
    std::fprintf(stderr, "edof: %d/%d frames\n", done, total);
  };
}

// |map| scaled so that its 99.5th percentile is white: a few extreme values
// do not wash the rest out.
cv::Mat MapPicture(const cv::Mat& map) {
  cv::Mat magnitude = cv::abs(map);
  std::vector<float> values(magnitude.begin<float>(), magnitude.end<float>());
  const size_t k = values.size() * 995 / 1000;
  std::nth_element(values.begin(), values.begin() + k, values.end());
  const float top = values[std::min(k, values.size() - 1)];
  cv::Mat picture;
  magnitude.convertTo(picture, CV_8U, top > 0 ? 255.0 / top : 0.0);
  return picture;
}

int RunMap(const Arguments& a, ExtendDeepOfFieldFunction extend) {
  const std::string ext = edof_cli::Extension(a.output);
  cv::Mat image;
  std::string error;
  if (!edof_cli::ReadImage(a.inputs[0], &image, &error)) return Fail(error);
  cv::Mat map;
  if (!edof_cli::ComputeFocusMap(extend, edof_cli::FocusInput(image), &map))
    return Fail(a.inputs[0] +
                ": the focus map needs more memory than there is");
  const cv::Mat out = ext == ".png" ? MapPicture(map) : map;
  if (!edof_cli::WriteImageAtomically(a.output, out, &error))
    return Fail(error);
  return 0;
}

int RunStack(const Arguments& a, ExtendDeepOfFieldFunction extend) {
  edof_cli::StackResult result;
  std::string error;
  if (!edof_cli::StackFrames(a.inputs, extend, a.stack, MakeProgress(a.quiet),
                             &result, &error))
    return Fail(error);
  if (!edof_cli::WriteImageAtomically(a.output, result.fused, &error))
    return Fail(error);
  if (!a.depth.empty()) {
    cv::Mat depth =
        edof_cli::DepthImage(result.index, static_cast<int>(a.inputs.size()));
    if (a.depth_color) cv::applyColorMap(depth, depth, cv::COLORMAP_VIRIDIS);
    if (!edof_cli::WriteImageAtomically(a.depth, depth, &error))
      return Fail(error);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments a;
  if (const int status = Parse(argc, argv, &a); status >= 0) return status;
  if (a.command == "--help" || a.command == "-h" || a.command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (a.command == "--version") {
    std::printf("edof %s\n", EDOF_VERSION);
    std::string error;
    const ExtendDeepOfFieldFunction extend =
        edof_cli::LoadExtendDeepOfField(a.library, &error);
    if (extend == nullptr) return Fail(error);
    const edof_cli::LibraryIdentity library =
        edof_cli::IdentifyLibrary(reinterpret_cast<const void*>(extend));
    std::printf("library %s (SONAME %s)\n", library.path.c_str(),
                library.soname.c_str());
    return 0;
  }
  if (a.command != "stack" && a.command != "map") {
    if (a.command.empty()) return std::fputs(kUsage, stderr), 2;
    return Fail("unknown command " + a.command + " (see edof --help)", 2);
  }
  // Arguments that cannot work are refused before any image is read.
  if (a.command == "map") {
    if (a.inputs.size() != 1) return Fail("map takes exactly one image", 2);
    const std::string ext = edof_cli::Extension(a.output);
    if (ext != ".tif" && ext != ".tiff" && ext != ".png")
      return Fail(a.output + ": the map is written as .tif, .tiff or .png", 2);
  }
  if (a.command == "stack" && a.inputs.size() < 2)
    return Fail("stack needs at least two frames, got " +
                    std::to_string(a.inputs.size()),
                2);
  if (a.output.empty()) return Fail(a.command + " needs -o FILE", 2);
  std::string error;
  for (const std::string& out : {a.output, a.depth})
    if (!out.empty() && !edof_cli::CheckWritable(out, &error))
      return Fail(error);
  cv::setNumThreads(1);  // the frames are the parallelism
  const ExtendDeepOfFieldFunction extend =
      edof_cli::LoadExtendDeepOfField(a.library, &error);
  if (extend == nullptr) return Fail(error);
  return a.command == "map" ? RunMap(a, extend) : RunStack(a, extend);
}
