// SPDX-License-Identifier: Apache-2.0
// Realistic focus stacks with known truth, and the measures of a result
// against that truth.
//
//   edof_realistic_stack make --out DIR [--photos DIR] [--size WxH]
//       [--frames K] [--foregrounds N] [--breathing F] [--jitter PX]
//       [--rotation DEG] [--reference N] [--full-well E] [--read-noise E]
//       [--jpeg Q] [--seed S]
//     DIR/frame_00.png ... (.jpg with --jpeg): the frames, focused from far
//     to near; DIR/truth.png: in focus everywhere, in the reference frame's
//     geometry; DIR/index.png: the frame focused at each pixel; DIR/band.png:
//     255 within 15 pixels of a silhouette; DIR/transforms.json: per frame
//     the 2x3 matrix from a reference pixel to the frame's pixel, as
//     `edof stack --transforms` writes it;
//     DIR/registered_00.png ...: the frames resampled by their true
//     transforms into the reference geometry.
//     Without --photos the scene is procedural texture; with it, the
//     photographs that python3-skimage ships (its data directory).
//   edof_realistic_stack quality DIR FUSED
//     PSNR of FUSED against the truth over the interior (the area every
//     frame covers, less a margin) and in the silhouette band, then the same
//     for the best per-pixel pick among the registered frames.
//   edof_realistic_stack transforms DIR ESTIMATED.json
//     RMS and largest distance, over every frame's corners, between the
//     corners' images under the estimated and the true transforms.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../stack/alignment.h"
#include "realistic_scene.h"

namespace {

// The interior leaves this many pixels inside the covered area.
constexpr int kInteriorMargin = 8;

std::string Numbered(const std::string& dir, const char* stem, int i,
                     const char* extension) {
  char name[64];
  std::snprintf(name, sizeof name, "/%s_%02d.%s", stem, i, extension);
  return dir + name;
}

bool WriteTransforms(const std::string& path,
                     const std::vector<cv::Matx23d>& to_frame, int reference) {
  std::ofstream out(path);
  out << "{\n  \"reference\": " << reference << ",\n  \"frames\": [\n";
  char line[256];
  for (size_t i = 0; i < to_frame.size(); ++i) {
    const cv::Matx23d& m = to_frame[i];
    std::snprintf(line, sizeof line,
                  "    {\"index\": %zu, \"reference_to_frame\": [[%.17g, "
                  "%.17g, %.17g], [%.17g, %.17g, %.17g]]}%s\n",
                  i, m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2),
                  i + 1 < to_frame.size() ? "," : "");
    out << line;
  }
  out << "  ]\n}\n";
  return static_cast<bool>(out);
}

// Every "reference_to_frame" matrix of a transforms file (the format that
// `edof stack --transforms` writes), in order.
std::vector<cv::Matx23d> ReadTransforms(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  const std::string key = "\"reference_to_frame\"";
  std::vector<cv::Matx23d> out;
  for (size_t at = s.find(key); at != std::string::npos;
       at = s.find(key, at + 1)) {
    const char* p = s.c_str() + at + key.size();
    cv::Matx23d m;
    for (int k = 0; k < 6; ++k) {
      while (*p && std::strchr(":[], \n", *p)) ++p;
      char* end;
      m.val[k] = std::strtod(p, &end);
      if (end == p) return {};
      p = end;
    }
    out.push_back(m);
  }
  return out;
}

std::vector<edof_stack::FrameTransform> AsTransforms(
    const std::vector<cv::Matx23d>& to_frame) {
  std::vector<edof_stack::FrameTransform> t(to_frame.size());
  for (size_t i = 0; i < t.size(); ++i) t[i].to_frame = to_frame[i];
  return t;
}

int Make(int argc, char** argv) {
  edof_tools::StackOptions o;
  std::string out, photos;
  int foregrounds = 2, jpeg = 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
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
      o.breathing = std::atof(v.c_str());
    else if (a == "--jitter")
      o.jitter = std::atof(v.c_str());
    else if (a == "--rotation")
      o.rotation = std::atof(v.c_str());
    else if (a == "--reference")
      o.reference = std::atoi(v.c_str());
    else if (a == "--full-well")
      o.full_well = std::atof(v.c_str());
    else if (a == "--read-noise")
      o.read_noise = std::atof(v.c_str());
    else if (a == "--jpeg")
      jpeg = std::atoi(v.c_str());
    else if (a == "--seed")
      o.seed = static_cast<unsigned>(std::atoi(v.c_str()));
    else {
      std::fprintf(stderr, "edof_realistic_stack: unknown option %s\n",
                   a.c_str());
      return 2;
    }
  }
  if (out.empty() || o.frames < 2 || o.reference < 0 ||
      o.reference >= o.frames || o.size.width < 16 || o.size.height < 16) {
    std::fprintf(stderr,
                 "usage: edof_realistic_stack make --out DIR [options]\n");
    return 2;
  }
  const edof_tools::Scene scene =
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
  const edof_tools::Stack stack = edof_tools::RenderStack(scene, o);
  bool ok = true;
  for (int i = 0; i < o.frames; ++i) {
    cv::Mat frame = stack.frames[i];
    if (jpeg > 0) {
      ok = ok && cv::imwrite(Numbered(out, "frame", i, "jpg"), frame,
                             {cv::IMWRITE_JPEG_QUALITY, jpeg});
      frame = cv::imread(Numbered(out, "frame", i, "jpg"), cv::IMREAD_COLOR);
    } else {
      ok = ok && cv::imwrite(Numbered(out, "frame", i, "png"), frame);
    }
    edof_stack::FrameTransform t;
    t.to_frame = stack.to_frame[i];
    cv::Mat registered, valid;
    edof_stack::Aligner::Warp(frame, t, frame.size(), &registered, &valid);
    ok = ok && cv::imwrite(Numbered(out, "registered", i, "png"), registered);
  }
  ok = ok && cv::imwrite(out + "/truth.png", stack.truth) &&
       cv::imwrite(out + "/index.png", stack.index) &&
       cv::imwrite(out + "/band.png", stack.band) &&
       WriteTransforms(out + "/transforms.json", stack.to_frame, o.reference);
  if (!ok) {
    std::fprintf(stderr, "edof_realistic_stack: cannot write into %s\n",
                 out.c_str());
    return 1;
  }
  return 0;
}

// PSNR over the pixels where `mask` is set.
double MaskedPsnr(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  d.convertTo(d, CV_64F);
  d = d.mul(d);
  const double n = cv::countNonZero(mask) * a.channels();
  const cv::Scalar sum = cv::sum(d.setTo(0, mask == 0));
  const double mse = (sum[0] + sum[1] + sum[2] + sum[3]) / std::max(n, 1.0);
  return 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-12));
}

// The interior: the area every frame covers under the true transforms, less
// a margin, as a mask.
cv::Mat Interior(const std::string& dir, cv::Size size) {
  const cv::Rect covered = edof_stack::Aligner::Covered(
      AsTransforms(ReadTransforms(dir + "/transforms.json")), size);
  cv::Mat mask(size, CV_8U, cv::Scalar(0));
  const cv::Rect inner(covered.x + kInteriorMargin, covered.y + kInteriorMargin,
                       covered.width - 2 * kInteriorMargin,
                       covered.height - 2 * kInteriorMargin);
  if (inner.width > 0 && inner.height > 0) mask(inner).setTo(255);
  return mask;
}

int Quality(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: edof_realistic_stack quality DIR FUSED\n");
    return 2;
  }
  const std::string dir = argv[2];
  const cv::Mat truth = cv::imread(dir + "/truth.png", cv::IMREAD_COLOR);
  const cv::Mat band = cv::imread(dir + "/band.png", cv::IMREAD_GRAYSCALE);
  const cv::Mat fused = cv::imread(argv[3], cv::IMREAD_COLOR);
  if (truth.empty() || band.empty()) {
    std::fprintf(stderr, "edof_realistic_stack: %s holds no stack's truth\n",
                 dir.c_str());
    return 1;
  }
  if (fused.size() != truth.size()) {
    std::fprintf(stderr, "edof_realistic_stack: cannot read %s at %dx%d\n",
                 argv[3], truth.cols, truth.rows);
    return 1;
  }
  const cv::Mat interior = Interior(dir, truth.size());
  const cv::Mat in_band = interior & band;
  std::printf("interior %.2f band %.2f\n", MaskedPsnr(fused, truth, interior),
              MaskedPsnr(fused, truth, in_band));
  // The best per-pixel pick: each pixel from the registered frame nearest
  // the truth there.
  cv::Mat best = truth.clone(),
          best_error(truth.size(), CV_32S, cv::Scalar(1 << 30));
  for (int i = 0;
       access(Numbered(dir, "registered", i, "png").c_str(), R_OK) == 0; ++i) {
    const cv::Mat r =
        cv::imread(Numbered(dir, "registered", i, "png"), cv::IMREAD_COLOR);
    for (int y = 0; y < r.rows; ++y)
      for (int x = 0; x < r.cols; ++x) {
        const cv::Vec3b a = r.at<cv::Vec3b>(y, x),
                        t = truth.at<cv::Vec3b>(y, x);
        int e = 0;
        for (int c = 0; c < 3; ++c) e += (a[c] - t[c]) * (a[c] - t[c]);
        if (e < best_error.at<int>(y, x)) {
          best_error.at<int>(y, x) = e;
          best.at<cv::Vec3b>(y, x) = a;
        }
      }
  }
  std::printf("best-pick interior %.2f band %.2f\n",
              MaskedPsnr(best, truth, interior),
              MaskedPsnr(best, truth, in_band));
  // The focused pick: each pixel from the registered frame focused at the
  // true depth there (index.png), what a choice of frame that knew the
  // scene's depth would take.
  const cv::Mat index = cv::imread(dir + "/index.png", cv::IMREAD_GRAYSCALE);
  cv::Mat focused = truth.clone();
  for (int i = 0;
       access(Numbered(dir, "registered", i, "png").c_str(), R_OK) == 0; ++i)
    cv::imread(Numbered(dir, "registered", i, "png"), cv::IMREAD_COLOR)
        .copyTo(focused, index == i);
  std::printf("focused-pick interior %.2f band %.2f\n",
              MaskedPsnr(focused, truth, interior),
              MaskedPsnr(focused, truth, in_band));
  return 0;
}

int Transforms(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: edof_realistic_stack transforms DIR ESTIMATED.json\n");
    return 2;
  }
  const std::string dir = argv[2];
  const std::vector<cv::Matx23d> truth =
      ReadTransforms(dir + "/transforms.json");
  const std::vector<cv::Matx23d> estimated = ReadTransforms(argv[3]);
  const cv::Mat frame = cv::imread(dir + "/truth.png", cv::IMREAD_COLOR);
  if (truth.empty() || estimated.size() != truth.size() || frame.empty()) {
    std::fprintf(stderr,
                 "edof_realistic_stack: %s does not hold one transform per "
                 "frame of %s\n",
                 argv[3], dir.c_str());
    return 1;
  }
  const double r = frame.cols - 1, b = frame.rows - 1;
  const cv::Point2d corners[4] = {{0, 0}, {r, 0}, {r, b}, {0, b}};
  double sum = 0, worst = 0;
  for (size_t i = 0; i < truth.size(); ++i)
    for (const cv::Point2d& c : corners) {
      const cv::Vec3d p(c.x, c.y, 1);
      const cv::Vec2d d = estimated[i] * p - truth[i] * p;
      const double e = std::hypot(d[0], d[1]);
      sum += e * e;
      worst = std::max(worst, e);
    }
  std::printf("corner error rms %.4f worst %.4f px\n",
              std::sqrt(sum / (4.0 * truth.size())), worst);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "make") == 0) return Make(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "quality") == 0)
    return Quality(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "transforms") == 0)
    return Transforms(argc, argv);
  std::fprintf(stderr, "usage: edof_realistic_stack make|quality|transforms\n");
  return 2;
}
