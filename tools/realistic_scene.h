// SPDX-License-Identifier: Apache-2.0
// Focus stacks as a camera takes them, with their truth: a layered scene (a
// tilted background, optionally with relief, and flat foreground cut-outs
// with soft mattes at nearer depths) rendered per frame with thin-lens
// defocus in linear light, focus breathing, hand-held jitter, a drifting
// camera, flickering exposure and white balance, a part of the subject that
// moves, Poisson-Gaussian sensor noise, 8-bit sRGB or 16-bit linear frames.
#ifndef EDOF_TOOLS_REALISTIC_SCENE_H_
#define EDOF_TOOLS_REALISTIC_SCENE_H_

#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace edof_tools {

// A layer of the scene in its canvas: colour in linear light (CV_32FC3) and
// coverage (CV_32FC1 in [0, 1]). Its nearness is in dioptres, relative: 0 is
// the far end of the stack's focus range, 1 the near end. The background's
// nearness varies from `nearness` at its top to `nearness_bottom`, plus
// `relief` where it is not empty (CV_32FC1 over the canvas).
struct Layer {
  cv::Mat colour;
  cv::Mat alpha;
  double nearness = 0;
  double nearness_bottom = 0;
  cv::Mat relief;
};

struct Scene {
  std::vector<Layer> layers;  // back to front; the first is opaque
  int margin = 0;             // canvas pixels beyond the frame on every side
};

struct StackOptions {
  cv::Size size{800, 600};
  int frames = 10;
  double breathing = 0;   // magnification change per frame, e.g. 0.01
  double jitter = 0;      // largest shift per frame, pixels
  double rotation = 0;    // largest rotation per frame, degrees
  double blur = 0;        // disc radius for a whole focus range (0: size/80)
  double full_well = 0;   // electrons at white, 0 for no noise
  double read_noise = 0;  // electrons
  int reference = 0;      // frame whose geometry the truth takes
  unsigned seed = 1;
  // The background defocused as light scattered from thin depth slabs
  // (ScatterBlur) rather than by a disc varying per pixel.
  bool scatter = false;
  double drift = 0;     // steady camera drift, pixels per frame
  int bits = 8;         // 8: sRGB frames; 16: linear frames
  double exposure = 1;  // light at the sensor per unit of scene light
  double flicker = 0;   // largest exposure change per frame, EV
  double wb_drift = 0;  // largest red and blue gain change, e.g. 0.05
  double sway = 0;      // largest shift of the last foreground, pixels
};

// Frames and truth are CV_8UC3 in sRGB with 8 bits, CV_16UC3 holding
// exposure * linear light * 65535 with 16 (the truth at gain 1).
struct Stack {
  std::vector<cv::Mat> frames;        // BGR
  std::vector<cv::Matx23d> to_frame;  // reference pixel -> frame pixel
  std::vector<cv::Vec3d> gains;       // per frame, exposure aside, BGR
  cv::Mat truth;                      // in focus everywhere
  cv::Mat index;                      // CV_8UC1, the frame focused there
  cv::Mat band;                       // CV_8UC1, 255 near silhouettes
  cv::Mat moving;  // CV_8UC1, 255 where the moving part is; empty if none
};

// A scene from procedural texture: detail at every scale, in a few colours.
Scene ProceduralScene(cv::Size size, int foregrounds, unsigned seed);

// A scene from the photographs in `dir` (the images python3-skimage ships):
// a mosaic of photographs behind, cut-outs in front. Empty scene (no
// layers) if the photographs cannot be read.
Scene PhotographScene(const std::string& dir, cv::Size size, int foregrounds,
                      unsigned seed);

// The background's nearness made `top` at the frame's top row and `bottom`
// at its bottom row (varying linearly on beyond them, into the margins),
// with smooth bumps of up to `relief` (0 for none) added.
void SetBackgroundDepth(Scene* scene, double top, double bottom, double relief,
                        unsigned seed);

Stack RenderStack(const Scene& scene, const StackOptions& options);

// Pixels within this distance of a foreground's silhouette form the band.
constexpr int kBandRadius = 15;

}  // namespace edof_tools

#endif  // EDOF_TOOLS_REALISTIC_SCENE_H_
