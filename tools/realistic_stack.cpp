// SPDX-License-Identifier: Apache-2.0
// Realistic focus stacks with known truth, and the measures of a result
// against that truth.
//
//   edof_realistic_stack make --out DIR [--photos DIR] [--size WxH]
//       [--frames K] [--foregrounds N] [--breathing F] [--jitter PX]
//       [--rotation DEG] [--reference N] [--full-well E] [--read-noise E]
//       [--jpeg Q] [--seed S] [--blur R] [--depth-top A] [--depth-bottom B]
//       [--relief H] [--scatter] [--drift PX] [--bits 8|16] [--exposure E]
//       [--flicker EV] [--wb-drift F] [--sway PX]
//     DIR/frame_00.png ... (.jpg with --jpeg): the frames, focused from far
//     to near; DIR/truth.png: in focus everywhere, in the reference frame's
//     geometry; DIR/index.png: the frame focused at each pixel; DIR/band.png:
//     255 within 15 pixels of a silhouette; DIR/transforms.json: per frame
//     the 2x3 matrix from a reference pixel to the frame's pixel, as
//     `edof stack --transforms` writes it;
//     DIR/registered_00.png ...: the frames resampled by their true
//     transforms into the reference geometry; DIR/gains.json: per frame the
//     gain of blue, green and red on the scene's light (1 without flicker
//     and white-balance drift).
//     Without --photos the scene is procedural texture; with it, the
//     photographs that python3-skimage ships (its data directory).
//     --blur R: the disc radius in pixels across the whole focus range
//     (default width / 80).
//     --depth-top A, --depth-bottom B: the background's nearness at its top
//     and bottom (0 the far end of the focus range, 1 the near end; the
//     default is 0 and 0.45); --relief H adds smooth bumps of up to H to
//     it. Any of the three renders the background as light scattered from
//     thin depth slabs (as --scatter does), which conserves light and moves
//     no edge; without them the background takes a disc blur varying per
//     pixel, as stacks always have.
//     --drift PX: the camera creeps PX pixels a frame, steadily, in a
//     direction that turns a little.
//     --bits 16: frames as 16-bit PNG of linear light, exposure * light *
//     65535 (truth and registered frames alike); --exposure E scales the
//     light at the sensor (and the truth), before noise, in either encoding.
//     --flicker EV: per frame an exposure gain of 2^u, u uniform in [-EV,
//     EV]; --wb-drift F: red and blue gains drifting smoothly by up to F.
//     The truth takes neither.
//     --sway PX: the frontmost foreground moves between frames by up to PX
//     pixels and a little rotation; the truth shows it as the reference
//     frame does; DIR/moving.png: 255 wherever it lies in any frame, grown
//     by the blur radius.
//   edof_realistic_stack quality DIR FUSED
//     PSNR of FUSED against the truth over the interior (the area every
//     frame covers, less a margin) and in the silhouette band, then the same
//     for the best per-pixel pick among the registered frames and for the
//     pick of the frame focused at the true depth; then the best single
//     registered frame, and with DIR/moving.png, PSNR within the moving
//     part's reach (and the interior). Peak 255 for 8-bit truth; for 16-bit
//     truth the truth's largest value, printed.
//   edof_realistic_stack transforms DIR ESTIMATED.json
//     RMS and largest distance, over every frame's corners, between the
//     corners' images under the estimated and the true transforms; then per
//     frame its distance from the reference and its RMS corner error, and
//     the slope of the error's least-squares line against the distance.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "../stack/alignment.h"
#include "../stack/default_threads.h"
#include "../stack/worker_pool.h"
#include "realistic_files.h"
#include "realistic_measures.h"
#include "realistic_scene.h"

namespace {

// The background's nearness at its top and bottom unless told otherwise,
// as the scenes build it.
constexpr double kBackgroundTop = 0;
constexpr double kBackgroundBottom = 0.45;

int Make(int argc, char** argv) {
  edof_tools::StackOptions o;
  std::string out, photos;
  int foregrounds = 2, jpeg = 0;
  double depth_top = kBackgroundTop, depth_bottom = kBackgroundBottom,
         relief = 0;
  bool depth = false;
  for (int i = 2; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--scatter") {
      o.scatter = true;
      --i;  // takes no value
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "edof_realistic_stack: %s needs a value\n",
                   a.c_str());
      return 2;
    }
    const std::string v = argv[i + 1];
    const double number = std::atof(v.c_str());
    if (a == "--out")
      out = v;
    else if (a == "--photos")
      photos = v;
    else if (a == "--size")
      std::sscanf(v.c_str(), "%dx%d", &o.size.width, &o.size.height);
    else if (a == "--frames")
      o.frames = std::atoi(v.c_str());
    else if (a == "--foregrounds")
      foregrounds = std::atoi(v.c_str());
    else if (a == "--breathing")
      o.breathing = number;
    else if (a == "--jitter")
      o.jitter = number;
    else if (a == "--rotation")
      o.rotation = number;
    else if (a == "--reference")
      o.reference = std::atoi(v.c_str());
    else if (a == "--full-well")
      o.full_well = number;
    else if (a == "--read-noise")
      o.read_noise = number;
    else if (a == "--jpeg")
      jpeg = std::atoi(v.c_str());
    else if (a == "--seed")
      o.seed = static_cast<unsigned>(std::atoi(v.c_str()));
    else if (a == "--blur")
      o.blur = number;
    else if (a == "--depth-top") {
      depth_top = number;
      depth = true;
    } else if (a == "--depth-bottom") {
      depth_bottom = number;
      depth = true;
    } else if (a == "--relief") {
      relief = number;
      depth = true;
    } else if (a == "--drift")
      o.drift = number;
    else if (a == "--bits")
      o.bits = std::atoi(v.c_str());
    else if (a == "--exposure")
      o.exposure = number;
    else if (a == "--flicker")
      o.flicker = number;
    else if (a == "--wb-drift")
      o.wb_drift = number;
    else if (a == "--sway")
      o.sway = number;
    else {
      std::fprintf(stderr, "edof_realistic_stack: unknown option %s\n",
                   a.c_str());
      return 2;
    }
  }
  if (out.empty() || o.frames < 2 || o.reference < 0 ||
      o.reference >= o.frames || o.size.width < 16 || o.size.height < 16 ||
      foregrounds < 0 || (o.bits != 8 && o.bits != 16) || o.exposure <= 0 ||
      o.blur < 0 || relief < 0 || (o.bits == 16 && jpeg > 0)) {
    std::fprintf(stderr,
                 "usage: edof_realistic_stack make --out DIR [options] "
                 "(16-bit frames are PNG, never JPEG)\n");
    return 2;
  }
  edof_tools::Scene scene =
      photos.empty()
          ? edof_tools::ProceduralScene(o.size, foregrounds, o.seed)
          : edof_tools::PhotographScene(photos, o.size, foregrounds, o.seed);
  if (scene.layers.empty()) {
    std::fprintf(stderr,
                 "edof_realistic_stack: cannot read the photographs "
                 "in %s\n",
                 photos.c_str());
    return 1;
  }
  if (depth) {
    edof_tools::SetBackgroundDepth(&scene, depth_top, depth_bottom, relief,
                                   o.seed);
    o.scatter = true;
  }
  const edof_tools::Stack stack = edof_tools::RenderStack(scene, o);
  const auto numbered = [&](const char* stem, int i, const char* extension) {
    return edof_tools::Numbered(out, stem, i, o.frames, extension);
  };
  bool ok = true;
  edof_stack::WorkerPool pool(edof_stack::DefaultThreads());
  for (int i = 0; i < o.frames; ++i) {
    cv::Mat frame = stack.frames[i];
    if (jpeg > 0) {
      ok = ok && cv::imwrite(numbered("frame", i, "jpg"), frame,
                             {cv::IMWRITE_JPEG_QUALITY, jpeg});
      frame = cv::imread(numbered("frame", i, "jpg"), cv::IMREAD_COLOR);
    } else {
      ok = ok && cv::imwrite(numbered("frame", i, "png"), frame);
    }
    edof_stack::FrameTransform t;
    t.to_frame = stack.to_frame[i];
    cv::Mat registered, valid;
    edof_stack::Aligner::Warp(frame, t, frame.size(), &pool, &registered,
                              &valid);
    ok = ok && cv::imwrite(numbered("registered", i, "png"), registered);
  }
  ok = ok && cv::imwrite(out + "/truth.png", stack.truth) &&
       cv::imwrite(out + "/index.png", stack.index) &&
       cv::imwrite(out + "/band.png", stack.band) &&
       edof_tools::WriteTransforms(out + "/transforms.json", stack.to_frame,
                                   o.reference) &&
       edof_tools::WriteGains(out + "/gains.json", stack.gains, o.exposure) &&
       (stack.moving.empty() || cv::imwrite(out + "/moving.png", stack.moving));
  if (!ok) {
    std::fprintf(stderr, "edof_realistic_stack: cannot write into %s\n",
                 out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "make") == 0) return Make(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "quality") == 0)
    return edof_tools::QualityCommand(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "transforms") == 0)
    return edof_tools::TransformsCommand(argc, argv);
  std::fprintf(stderr, "usage: edof_realistic_stack make|quality|transforms\n");
  return 2;
}
