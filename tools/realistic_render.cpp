// SPDX-License-Identifier: Apache-2.0
// A scene's focus stack: per frame the camera's pose, the lens's focus, the
// exposure and the moving part's pose, then defocus, noise and encoding.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <random>

#include "realistic_depth.h"
#include "realistic_image.h"
#include "realistic_scene.h"

namespace edof_tools {

namespace {

// The standard deviation of the drift's turn per frame, radians: a rail
// creeps mostly one way.
constexpr double kDriftTurn = 0.05;
// Cycles of the white balance's drift over the stack.
constexpr double kWhiteBalanceCycles = 0.75;
// Phase of blue's drift behind red's, radians.
constexpr double kBlueLag = 0.6;
// Largest rotation of the moving part, degrees per pixel of its shift.
constexpr double kSwayDegreesPerPixel = 0.25;

// The background's nearness over the canvas: linear from top to bottom,
// plus the relief.
cv::Mat NearnessMap(const Layer& layer) {
  cv::Mat map(layer.alpha.size(), CV_32F);
  for (int y = 0; y < map.rows; ++y)
    map.row(y).setTo(layer.nearness + (layer.nearness_bottom - layer.nearness) *
                                          y / std::max(1, map.rows - 1));
  if (!layer.relief.empty()) map += layer.relief;
  return map;
}

// The camera's drift: per frame its offset, growing by `step` pixels a frame
// in a direction that turns a little at random.
std::vector<cv::Point2d> Drift(int n, double step, unsigned seed) {
  std::mt19937 rng(seed * 7919 + 5);
  std::uniform_real_distribution<double> angle(0, 2 * CV_PI);
  std::normal_distribution<double> turn(0, kDriftTurn);
  std::vector<cv::Point2d> at(n);
  double direction = angle(rng);
  for (int i = 1; i < n; ++i) {
    direction += turn(rng);
    at[i] = at[i - 1] +
            step * cv::Point2d(std::cos(direction), std::sin(direction));
  }
  return at;
}

// Per frame the gain of blue, green and red: an exposure of 2^u, u uniform
// in [-flicker, flicker] EV, and red and blue drifting smoothly apart by up
// to `wb_drift`.
std::vector<cv::Vec3d> Gains(int n, double flicker, double wb_drift,
                             unsigned seed) {
  std::mt19937 rng(seed * 6271 + 9);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double phase = CV_PI * unit(rng);
  std::vector<cv::Vec3d> gains(n);
  for (int i = 0; i < n; ++i) {
    const double g = std::pow(2.0, flicker * unit(rng));
    const double t =
        phase + 2 * CV_PI * kWhiteBalanceCycles * i / std::max(1, n - 1);
    gains[i] = cv::Vec3d(g * (1 - wb_drift * std::sin(t - kBlueLag)), g,
                         g * (1 + wb_drift * std::sin(t)));
  }
  return gains;
}

// Per frame the moving layer's pose (canvas -> canvas): a shift of up to
// `sway` pixels in any direction and a small rotation about its centre.
std::vector<cv::Matx23d> SwayPoses(int n, double sway, const Layer& layer,
                                   unsigned seed) {
  std::mt19937 rng(seed * 3571 + 1);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const cv::Moments m = cv::moments(layer.alpha);
  const cv::Point2d c =
      m.m00 > 0 ? cv::Point2d(m.m10 / m.m00, m.m01 / m.m00) : cv::Point2d(0, 0);
  std::vector<cv::Matx23d> poses(n);
  for (int i = 0; i < n; ++i) {
    const double direction = CV_PI * unit(rng);
    const double length = sway * (0.5 + 0.5 * unit(rng));
    const double degrees = kSwayDegreesPerPixel * sway * unit(rng);
    const cv::Mat r = cv::getRotationMatrix2D(c, degrees, 1.0);
    cv::Matx23d pose = r;
    pose(0, 2) += length * std::cos(direction);
    pose(1, 2) += length * std::sin(direction);
    poses[i] = pose;
  }
  return poses;
}

// `image` times each channel's gain, and times `exposure`.
cv::Mat Exposed(const cv::Mat& image, const cv::Vec3d& gain, double exposure) {
  if (gain == cv::Vec3d(1, 1, 1) && exposure == 1) return image;
  cv::Mat out;
  cv::multiply(
      image,
      cv::Scalar(gain[0] * exposure, gain[1] * exposure, gain[2] * exposure),
      out);
  return out;
}

cv::Mat Encoded(const cv::Mat& linear, int bits) {
  return bits == 16 ? LinearTo16(linear, 1.0) : LinearToSrgb8(linear);
}

}  // namespace

Stack RenderStack(const Scene& scene, const StackOptions& o) {
  Stack stack;
  const int n = o.frames;
  const double blur = o.blur > 0 ? o.blur : o.size.width / 80.0;
  const cv::Point2d centre((o.size.width - 1) / 2.0, (o.size.height - 1) / 2.0);
  // The camera of each frame: a pixel of a still camera (frame 0's lens at
  // unit magnification, no jitter) -> the frame's pixel.
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const std::vector<cv::Point2d> drift = Drift(n, o.drift, o.seed);
  std::vector<cv::Matx23d> camera(n);
  for (int i = 0; i < n; ++i) {
    const double m = std::pow(1 + o.breathing, i);
    const double a = unit(rng) * o.rotation * CV_PI / 180;
    const double tx = unit(rng) * o.jitter + drift[i].x,
                 ty = unit(rng) * o.jitter + drift[i].y;
    const double c = m * std::cos(a), s = m * std::sin(a);
    camera[i] = cv::Matx23d(c, -s, centre.x - c * centre.x + s * centre.y + tx,
                            s, c, centre.y - s * centre.x - c * centre.y + ty);
  }
  const cv::Matx23d shift(1, 0, scene.margin, 0, 1, scene.margin);
  const cv::Matx23d reference_camera = camera[o.reference];
  for (int i = 0; i < n; ++i)
    stack.to_frame.push_back(Then(camera[i], Inverse(reference_camera)));
  stack.gains = Gains(n, o.flicker, o.wb_drift, o.seed);
  // The moving part, if any, is the frontmost layer; the other layers keep
  // their place in every frame.
  const size_t moving = o.sway > 0 && scene.layers.size() > 1
                            ? scene.layers.size() - 1
                            : scene.layers.size();
  const std::vector<cv::Matx23d> poses =
      moving < scene.layers.size()
          ? SwayPoses(n, o.sway, scene.layers[moving], o.seed)
          : std::vector<cv::Matx23d>(n, cv::Matx23d(1, 0, 0, 0, 1, 0));
  // Layer l seen through `to_canvas` in frame i's pose of the moving part.
  const auto layer_to_canvas = [&](size_t l, int i,
                                   const cv::Matx23d& to_canvas) {
    return l == moving ? Then(Inverse(poses[i]), to_canvas) : to_canvas;
  };

  const cv::Mat nearness = NearnessMap(scene.layers[0]);
  // Frames are rendered with a border as wide as the largest blur, so that
  // what lies beyond a frame's edge blurs into it, and then cropped. The
  // slabs' scatter reaches as far as the nearness lies from the focus.
  double nearest, farthest;
  cv::minMaxLoc(nearness, &farthest, &nearest);
  const double reach =
      o.scatter ? std::max({1.0, nearest, 1.0 - farthest}) : 1.0;
  const int pad = static_cast<int>(std::ceil(blur * reach)) + 2;
  const cv::Size padded(o.size.width + 2 * pad, o.size.height + 2 * pad);
  const cv::Matx23d unpad(1, 0, -pad, 0, 1, -pad);
  for (int i = 0; i < n; ++i) {
    const double focus = n > 1 ? double(i) / (n - 1) : 0.0;
    const cv::Matx23d to_canvas = Then(Then(shift, Inverse(camera[i])), unpad);
    const Layer& back = scene.layers[0];
    const cv::Mat seen_near = Seen(nearness, to_canvas, padded);
    cv::Mat image;
    if (o.scatter) {
      image = ScatterBlur(Clamp01(Seen(back.colour, to_canvas, padded)),
                          seen_near, focus, blur);
    } else {
      cv::Mat radius = cv::abs(seen_near - focus) * blur;
      image = VaryingDiscBlur(Clamp01(Seen(back.colour, to_canvas, padded)),
                              radius, blur);
    }
    for (size_t l = 1; l < scene.layers.size(); ++l) {
      const Layer& layer = scene.layers[l];
      const cv::Matx23d seen = layer_to_canvas(l, i, to_canvas);
      const double r = std::fabs(layer.nearness - focus) * blur;
      const cv::Mat alpha = Clamp01(Seen(layer.alpha, seen, padded));
      cv::Mat alpha3;
      cv::merge(std::vector<cv::Mat>(3, alpha), alpha3);
      const cv::Mat colour =
          Clamp01(Seen(layer.colour, seen, padded)).mul(alpha3);
      image = DiscBlur(colour, r) + image.mul(Complement(DiscBlur(alpha3, r)));
    }
    image = Exposed(image(cv::Rect(cv::Point(pad, pad), o.size)).clone(),
                    stack.gains[i], o.exposure);
    if (o.full_well > 0) {
      // Photon noise (Poisson, as a Gaussian of the signal's variance) and
      // the sensor's read noise, in electrons.
      cv::Mat electrons = Clamp01(image) * o.full_well, sigma, noise;
      cv::sqrt(electrons + cv::Scalar::all(o.read_noise * o.read_noise), sigma);
      noise.create(image.size(), CV_32FC3);
      cv::RNG(o.seed * 1009 + i).fill(noise, cv::RNG::NORMAL, 0, 1);
      image = (electrons + noise.mul(sigma)) / o.full_well;
    }
    stack.frames.push_back(Encoded(image, o.bits));
  }

  // Truth, index and band, in the reference's geometry, with the moving
  // part at its pose in the reference frame.
  const cv::Matx23d to_canvas = Then(shift, Inverse(reference_camera));
  cv::Mat truth = Clamp01(Seen(scene.layers[0].colour, to_canvas, o.size));
  cv::Mat near = Seen(nearness, to_canvas, o.size);
  cv::Mat covered(o.size, CV_8U, cv::Scalar(0));
  std::vector<cv::Mat> silhouettes;
  for (size_t l = scene.layers.size(); l-- > 1;) {
    // Front to back for what is hidden; composited back to front below.
    const cv::Mat alpha =
        Clamp01(Seen(scene.layers[l].alpha,
                     layer_to_canvas(l, o.reference, to_canvas), o.size));
    const cv::Mat inside = alpha >= 0.5;
    cv::Mat grown, shrunk;
    cv::dilate(inside, grown, cv::Mat());
    cv::erode(inside, shrunk, cv::Mat());
    cv::Mat edge = (grown != shrunk) & (covered == 0);
    silhouettes.push_back(edge);
    near.setTo(scene.layers[l].nearness, inside & (covered == 0));
    covered |= inside;
  }
  for (size_t l = 1; l < scene.layers.size(); ++l) {
    const cv::Matx23d seen = layer_to_canvas(l, o.reference, to_canvas);
    const cv::Mat alpha = Clamp01(Seen(scene.layers[l].alpha, seen, o.size));
    cv::Mat alpha3;
    cv::merge(std::vector<cv::Mat>(3, alpha), alpha3);
    truth = Clamp01(Seen(scene.layers[l].colour, seen, o.size)).mul(alpha3) +
            truth.mul(Complement(alpha3));
  }
  truth = Exposed(truth, cv::Vec3d(1, 1, 1), o.exposure);
  stack.truth = Encoded(truth, o.bits);
  // Rounds to the nearest frame; a relief may reach beyond the focus range.
  Clamp01(near).convertTo(stack.index, CV_8U, n - 1);
  cv::Mat edges(o.size, CV_8U, cv::Scalar(0)), distance;
  for (const cv::Mat& e : silhouettes) edges |= e;
  cv::distanceTransform(edges == 0, distance, cv::DIST_L2, 5);
  stack.band = distance <= kBandRadius;
  if (moving < scene.layers.size()) {
    // Wherever the moving part lies in any frame, grown by the widest
    // disc that spreads it.
    stack.moving = cv::Mat(o.size, CV_8U, cv::Scalar(0));
    for (int i = 0; i < n; ++i)
      stack.moving |=
          Seen(scene.layers[moving].alpha,
               layer_to_canvas(moving, i, to_canvas), o.size) >= 0.5;
    const int r = static_cast<int>(std::ceil(blur));
    cv::dilate(stack.moving, stack.moving,
               cv::getStructuringElement(cv::MORPH_ELLIPSE,
                                         cv::Size(2 * r + 1, 2 * r + 1)));
  }
  return stack;
}

}  // namespace edof_tools
