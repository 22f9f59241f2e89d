// SPDX-License-Identifier: Apache-2.0
#include "realistic_scene.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

namespace edof_tools {

namespace {

// The conversions work on every channel alike: on a one-channel view, since
// OpenCV applies a plain number to the first channel only.
cv::Mat SrgbToLinear(const cv::Mat& srgb8) {
  cv::Mat f;
  srgb8.convertTo(f, CV_32F, 1.0 / 255);
  const cv::Mat v = f.reshape(1);
  cv::Mat low = v / 12.92, high;
  cv::pow((v + 0.055) / 1.055, 2.4, high);
  high.copyTo(low, v > 0.04045);
  return low.reshape(srgb8.channels());
}

cv::Mat LinearToSrgb8(const cv::Mat& linear) {
  const cv::Mat v = cv::max(cv::min(linear.reshape(1), 1.0), 0.0);
  cv::Mat low = v * 12.92, high, out;
  cv::pow(v, 1 / 2.4, high);
  high = high * 1.055 - 0.055;
  high.copyTo(low, v > 0.0031308);
  low.reshape(linear.channels()).convertTo(out, CV_8U, 255.0);
  return out;
}

cv::Mat Clamp01(const cv::Mat& m) {
  return cv::Mat(cv::max(cv::min(m.reshape(1), 1.0), 0.0))
      .reshape(m.channels());
}

// Octaves of smooth colour noise with hard shapes, in sRGB [0, 1].
cv::Mat ProceduralTexture(cv::Size size, unsigned seed) {
  cv::RNG rng(seed);
  cv::Mat image(size, CV_32FC3, cv::Scalar::all(0.45));
  const cv::Scalar tint(rng.uniform(0.6, 1.4), rng.uniform(0.6, 1.4),
                        rng.uniform(0.6, 1.4));
  for (int octave = 0; octave < 6; ++octave) {
    const int cell = std::max(2, 64 >> octave);
    cv::Mat coarse(size.height / cell + 2, size.width / cell + 2, CV_32FC3);
    rng.fill(coarse, cv::RNG::NORMAL, cv::Scalar::all(0),
             cv::Scalar::all(0.2 / (1 + 0.4 * octave)));
    cv::Mat up;
    cv::resize(coarse, up, cv::Size(coarse.cols * cell, coarse.rows * cell), 0,
               0, cv::INTER_CUBIC);
    image += up(cv::Rect(cv::Point(), size));
  }
  image = image.mul(cv::Mat(size, CV_32FC3, tint));
  for (int i = 0; i < 24; ++i) {
    const cv::Scalar colour(rng.uniform(0.0, 1.0), rng.uniform(0.0, 1.0),
                            rng.uniform(0.0, 1.0));
    const cv::Point p(rng.uniform(0, size.width), rng.uniform(0, size.height));
    const cv::Point q(rng.uniform(0, size.width), rng.uniform(0, size.height));
    if (i % 3 == 0)
      cv::circle(image, p, rng.uniform(3, 30), colour, i % 2 ? -1 : 2,
                 cv::LINE_AA);
    else if (i % 3 == 1)
      cv::line(image, p, q, colour, 1 + i % 3, cv::LINE_AA);
    else
      cv::putText(image, "edof", p, cv::FONT_HERSHEY_SIMPLEX,
                  rng.uniform(0.4, 1.4), colour, 1, cv::LINE_AA);
  }
  return Clamp01(image);
}

// A soft blob: a wobbly star drawn four times larger and reduced.
cv::Mat BlobMatte(cv::Size size, unsigned seed) {
  cv::RNG rng(seed);
  const int k = 4;
  cv::Mat big(size.height * k, size.width * k, CV_8U, cv::Scalar(0));
  const cv::Point2d c(big.cols / 2.0, big.rows / 2.0);
  const double r = 0.42 * std::min(big.cols, big.rows);
  const double a1 = rng.uniform(0.1, 0.25), a2 = rng.uniform(0.05, 0.12);
  const int f1 = rng.uniform(2, 5), f2 = rng.uniform(5, 9);
  const double p1 = rng.uniform(0.0, 6.3), p2 = rng.uniform(0.0, 6.3);
  std::vector<cv::Point> outline;
  for (int i = 0; i < 720; ++i) {
    const double t = i * CV_PI / 360;
    const double rr = r * (1 - a1 - a2 + a1 * std::sin(f1 * t + p1) +
                           a2 * std::sin(f2 * t + p2));
    outline.emplace_back(static_cast<int>(c.x + rr * std::cos(t)),
                         static_cast<int>(c.y + rr * std::sin(t)));
  }
  cv::fillPoly(big, std::vector<std::vector<cv::Point>>{outline},
               cv::Scalar(255), cv::LINE_AA);
  cv::Mat matte;
  big.convertTo(big, CV_32F, 1.0 / 255);
  cv::resize(big, matte, size, 0, 0, cv::INTER_AREA);
  return matte;
}

// `image` (linear colour) and `matte` (its coverage) placed on an empty
// canvas with their top left at `at`.
Layer Placed(const cv::Mat& image, const cv::Mat& matte, cv::Size canvas,
             cv::Point at, double nearness) {
  Layer layer;
  layer.colour = cv::Mat(canvas, CV_32FC3, cv::Scalar::all(0));
  layer.alpha = cv::Mat(canvas, CV_32FC1, cv::Scalar(0));
  const cv::Rect to =
      cv::Rect(at, image.size()) & cv::Rect(cv::Point(), canvas);
  const cv::Rect from(to.tl() - at, to.size());
  image(from).copyTo(layer.colour(to));
  matte(from).copyTo(layer.alpha(to));
  layer.nearness = layer.nearness_bottom = nearness;
  return layer;
}

// Where foreground k of `count` sits in a frame of `size`, with a canvas
// margin: spread along the frame's width, at varying heights.
cv::Point ForegroundPlace(int k, int count, cv::Size size, cv::Size object,
                          int margin, cv::RNG& rng) {
  const double u = (k + 0.5) / count;
  const int x = static_cast<int>(u * size.width - object.width / 2.0) +
                rng.uniform(-size.width / 20, size.width / 20 + 1);
  const int y = static_cast<int>(
      (0.3 + 0.4 * rng.uniform(0.0, 1.0)) * size.height - object.height / 2.0);
  return {x + margin, y + margin};
}

// Nearness of the foregrounds: nearer than the background, spread over the
// near half of the focus range.
double ForegroundNearness(int k, int count) {
  return count == 1 ? 0.8 : 0.55 + 0.45 * k / (count - 1);
}

cv::Mat DiscKernel(double radius) {
  const int half = static_cast<int>(std::ceil(radius + 0.5));
  cv::Mat k(2 * half + 1, 2 * half + 1, CV_32F);
  for (int y = -half; y <= half; ++y)
    for (int x = -half; x <= half; ++x)
      k.at<float>(y + half, x + half) = static_cast<float>(
          std::clamp(radius + 0.5 - std::hypot(x, y), 0.0, 1.0));
  return k / cv::sum(k)[0];
}

cv::Mat DiscBlur(const cv::Mat& image, double radius) {
  if (radius < 0.25) return image.clone();
  cv::Mat out;
  cv::filter2D(image, out, -1, DiscKernel(radius), cv::Point(-1, -1), 0,
               cv::BORDER_REFLECT);
  return out;
}

// The image blurred per pixel by a disc of the radius in `radius`,
// interpolated between a ladder of radii.
cv::Mat VaryingDiscBlur(const cv::Mat& image, const cv::Mat& radius,
                        double largest) {
  std::vector<double> ladder = {0};
  for (double r = 0.5; r < largest + 0.5 || ladder.size() < 2; r *= 1.3)
    ladder.push_back(r);
  // Two rungs at a time, so that memory stays at a few images however large
  // the frame: pixels whose radius lies between rungs k and k + 1 (the
  // first interval from 0) interpolate between the two blurs.
  cv::Mat out(image.size(), CV_32FC3), below = DiscBlur(image, ladder[0]);
  for (size_t k = 0; k + 1 < ladder.size(); ++k) {
    const cv::Mat above = DiscBlur(image, ladder[k + 1]);
    const double lo = ladder[k], hi = ladder[k + 1];
    for (int y = 0; y < image.rows; ++y) {
      const float* rr = radius.ptr<float>(y);
      const cv::Vec3f* b = below.ptr<cv::Vec3f>(y);
      const cv::Vec3f* a = above.ptr<cv::Vec3f>(y);
      cv::Vec3f* o = out.ptr<cv::Vec3f>(y);
      for (int x = 0; x < image.cols; ++x) {
        const double r = std::clamp<double>(rr[x], 0, ladder.back());
        if (r > hi || (k > 0 && r <= lo)) continue;
        const float t = static_cast<float>((r - lo) / (hi - lo));
        o[x] = b[x] * (1 - t) + a[x] * t;
      }
    }
    below = above;
  }
  return out;
}

// A layer of the canvas seen through `to_canvas` (frame pixel -> canvas
// pixel) in a frame of `size`.
cv::Mat Seen(const cv::Mat& plane, const cv::Matx23d& to_canvas,
             cv::Size size) {
  cv::Mat out;
  cv::warpAffine(plane, out, cv::Mat(to_canvas), size,
                 cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT);
  return out;
}

// 1 - m, per channel.
cv::Mat Complement(const cv::Mat& m) {
  cv::Mat out;
  cv::subtract(cv::Scalar::all(1), m, out);
  return out;
}

// The background's nearness over the canvas: linear from top to bottom.
cv::Mat NearnessMap(const Layer& layer) {
  cv::Mat map(layer.alpha.size(), CV_32F);
  for (int y = 0; y < map.rows; ++y)
    map.row(y).setTo(layer.nearness + (layer.nearness_bottom - layer.nearness) *
                                          y / std::max(1, map.rows - 1));
  return map;
}

cv::Matx23d Inverse(const cv::Matx23d& m) {
  cv::Matx33d h(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), 0, 0, 1);
  const cv::Matx33d i = h.inv();
  return cv::Matx23d(i(0, 0), i(0, 1), i(0, 2), i(1, 0), i(1, 1), i(1, 2));
}

cv::Matx23d Then(const cv::Matx23d& second, const cv::Matx23d& first) {
  cv::Matx33d a(second(0, 0), second(0, 1), second(0, 2), second(1, 0),
                second(1, 1), second(1, 2), 0, 0, 1);
  cv::Matx33d b(first(0, 0), first(0, 1), first(0, 2), first(1, 0), first(1, 1),
                first(1, 2), 0, 0, 1);
  const cv::Matx33d c = a * b;
  return cv::Matx23d(c(0, 0), c(0, 1), c(0, 2), c(1, 0), c(1, 1), c(1, 2));
}

}  // namespace

Scene ProceduralScene(cv::Size size, int foregrounds, unsigned seed) {
  Scene scene;
  scene.margin = std::max(size.width, size.height) / 5;
  const cv::Size canvas(size.width + 2 * scene.margin,
                        size.height + 2 * scene.margin);
  Layer back;
  back.colour = SrgbToLinear(ProceduralTexture(canvas, seed) * 255);
  back.alpha = cv::Mat(canvas, CV_32F, cv::Scalar(1));
  back.nearness = 0;
  back.nearness_bottom = 0.45;
  scene.layers.push_back(back);
  cv::RNG rng(seed * 7 + 3);
  for (int k = 0; k < foregrounds; ++k) {
    const int side = std::min(size.width, size.height) * 2 / 5;
    const cv::Size object(side + rng.uniform(0, side / 3), side);
    cv::Mat texture =
        SrgbToLinear(ProceduralTexture(object, seed * 31 + k) * 255);
    scene.layers.push_back(
        Placed(texture, BlobMatte(object, seed * 13 + k), canvas,
               ForegroundPlace(k, foregrounds, size, object, scene.margin, rng),
               ForegroundNearness(k, foregrounds)));
  }
  return scene;
}

Scene PhotographScene(const std::string& dir, cv::Size size, int foregrounds,
                      unsigned seed) {
  Scene scene;
  scene.margin = std::max(size.width, size.height) / 5;
  const cv::Size canvas(size.width + 2 * scene.margin,
                        size.height + 2 * scene.margin);
  const std::vector<std::string> behind = {
      "motorcycle_left.png", "rocket.jpg", "astronaut.png",
      "coffee.png",          "ihc.png",    "retina.jpg"};
  std::vector<cv::Mat> photos;
  for (const std::string& name : behind) {
    cv::Mat p = cv::imread(dir + "/" + name, cv::IMREAD_COLOR);
    if (p.empty()) return Scene();
    photos.push_back(p);
  }
  // The mosaic: cells of about 480 pixels, each a photograph reduced or
  // enlarged just enough to fill it.
  const int columns = std::max(1, (canvas.width + 240) / 480);
  const int rows = std::max(1, (canvas.height + 240) / 480);
  cv::Mat mosaic(canvas, CV_8UC3);
  for (int gy = 0; gy < rows; ++gy)
    for (int gx = 0; gx < columns; ++gx) {
      const cv::Rect cell(
          gx * canvas.width / columns, gy * canvas.height / rows,
          (gx + 1) * canvas.width / columns - gx * canvas.width / columns,
          (gy + 1) * canvas.height / rows - gy * canvas.height / rows);
      const cv::Mat& p = photos[(gy * columns + gx + seed) % photos.size()];
      const double s =
          std::max(double(cell.width) / p.cols, double(cell.height) / p.rows);
      cv::Mat fitted;
      cv::resize(p, fitted, cv::Size(), s, s,
                 s < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
      fitted(cv::Rect((fitted.cols - cell.width) / 2,
                      (fitted.rows - cell.height) / 2, cell.width, cell.height))
          .copyTo(mosaic(cell));
    }
  Layer back;
  back.colour = SrgbToLinear(mosaic);
  back.alpha = cv::Mat(canvas, CV_32F, cv::Scalar(1));
  back.nearness = 0;
  back.nearness_bottom = 0.45;
  scene.layers.push_back(back);
  // The cut-outs: the horse's silhouette, then soft blobs, each filled with
  // a photograph.
  const cv::Mat horse = cv::imread(dir + "/horse.png", cv::IMREAD_GRAYSCALE);
  const std::vector<std::string> fills = {"chelsea.png", "coffee.png",
                                          "astronaut.png"};
  cv::RNG rng(seed * 7 + 3);
  for (int k = 0; k < foregrounds; ++k) {
    const int side = std::min(size.width, size.height) * 1 / 2;
    cv::Mat matte;
    if (k == 0 && !horse.empty()) {
      cv::Mat h;
      horse.convertTo(h, CV_32F, -1.0 / 255, 1.0);
      cv::resize(h, matte, cv::Size(side * horse.cols / horse.rows, side), 0, 0,
                 cv::INTER_AREA);
    } else {
      matte = BlobMatte(cv::Size(side * 5 / 4, side), seed * 13 + k);
    }
    cv::Mat fill = cv::imread(dir + "/" + fills[k % fills.size()]);
    if (fill.empty()) return Scene();
    const double s = std::max(double(matte.cols) / fill.cols,
                              double(matte.rows) / fill.rows);
    cv::resize(fill, fill, cv::Size(), s, s,
               s < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
    fill = fill(cv::Rect(0, 0, matte.cols, matte.rows));
    scene.layers.push_back(Placed(
        SrgbToLinear(fill), matte, canvas,
        ForegroundPlace(k, foregrounds, size, matte.size(), scene.margin, rng),
        ForegroundNearness(k, foregrounds)));
  }
  return scene;
}

Stack RenderStack(const Scene& scene, const StackOptions& o) {
  Stack stack;
  const int n = o.frames;
  const double blur = o.blur > 0 ? o.blur : o.size.width / 80.0;
  const cv::Point2d centre((o.size.width - 1) / 2.0, (o.size.height - 1) / 2.0);
  // The camera of each frame: a pixel of a still camera (frame 0's lens at
  // unit magnification, no jitter) -> the frame's pixel.
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<cv::Matx23d> camera(n);
  for (int i = 0; i < n; ++i) {
    const double m = std::pow(1 + o.breathing, i);
    const double a = unit(rng) * o.rotation * CV_PI / 180;
    const double tx = unit(rng) * o.jitter, ty = unit(rng) * o.jitter;
    const double c = m * std::cos(a), s = m * std::sin(a);
    camera[i] = cv::Matx23d(c, -s, centre.x - c * centre.x + s * centre.y + tx,
                            s, c, centre.y - s * centre.x - c * centre.y + ty);
  }
  const cv::Matx23d shift(1, 0, scene.margin, 0, 1, scene.margin);
  const cv::Matx23d reference_camera = camera[o.reference];
  for (int i = 0; i < n; ++i)
    stack.to_frame.push_back(Then(camera[i], Inverse(reference_camera)));

  const cv::Mat nearness = NearnessMap(scene.layers[0]);
  // Frames are rendered with a border as wide as the largest blur, so that
  // what lies beyond a frame's edge blurs into it, and then cropped.
  const int pad = static_cast<int>(std::ceil(blur)) + 2;
  const cv::Size padded(o.size.width + 2 * pad, o.size.height + 2 * pad);
  const cv::Matx23d unpad(1, 0, -pad, 0, 1, -pad);
  for (int i = 0; i < n; ++i) {
    const double focus = n > 1 ? double(i) / (n - 1) : 0.0;
    const cv::Matx23d to_canvas = Then(Then(shift, Inverse(camera[i])), unpad);
    const Layer& back = scene.layers[0];
    cv::Mat radius = cv::abs(Seen(nearness, to_canvas, padded) - focus) * blur;
    cv::Mat image = VaryingDiscBlur(
        Clamp01(Seen(back.colour, to_canvas, padded)), radius, blur);
    for (size_t l = 1; l < scene.layers.size(); ++l) {
      const Layer& layer = scene.layers[l];
      const double r = std::fabs(layer.nearness - focus) * blur;
      const cv::Mat alpha = Clamp01(Seen(layer.alpha, to_canvas, padded));
      cv::Mat alpha3;
      cv::merge(std::vector<cv::Mat>(3, alpha), alpha3);
      const cv::Mat colour =
          Clamp01(Seen(layer.colour, to_canvas, padded)).mul(alpha3);
      image = DiscBlur(colour, r) + image.mul(Complement(DiscBlur(alpha3, r)));
    }
    image = image(cv::Rect(cv::Point(pad, pad), o.size)).clone();
    if (o.full_well > 0) {
      // Photon noise (Poisson, as a Gaussian of the signal's variance) and
      // the sensor's read noise, in electrons.
      cv::Mat electrons = Clamp01(image) * o.full_well, sigma, noise;
      cv::sqrt(electrons + cv::Scalar::all(o.read_noise * o.read_noise), sigma);
      noise.create(image.size(), CV_32FC3);
      cv::RNG(o.seed * 1009 + i).fill(noise, cv::RNG::NORMAL, 0, 1);
      image = (electrons + noise.mul(sigma)) / o.full_well;
    }
    stack.frames.push_back(LinearToSrgb8(image));
  }

  // Truth, index and band, in the reference's geometry.
  const cv::Matx23d to_canvas = Then(shift, Inverse(reference_camera));
  cv::Mat truth = Clamp01(Seen(scene.layers[0].colour, to_canvas, o.size));
  cv::Mat near = Seen(nearness, to_canvas, o.size);
  cv::Mat covered(o.size, CV_8U, cv::Scalar(0));
  std::vector<cv::Mat> silhouettes;
  for (size_t l = scene.layers.size(); l-- > 1;) {
    // Front to back for what is hidden; composited back to front below.
    const cv::Mat alpha =
        Clamp01(Seen(scene.layers[l].alpha, to_canvas, o.size));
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
    const cv::Mat alpha =
        Clamp01(Seen(scene.layers[l].alpha, to_canvas, o.size));
    cv::Mat alpha3;
    cv::merge(std::vector<cv::Mat>(3, alpha), alpha3);
    truth =
        Clamp01(Seen(scene.layers[l].colour, to_canvas, o.size)).mul(alpha3) +
        truth.mul(Complement(alpha3));
  }
  stack.truth = LinearToSrgb8(truth);
  near.convertTo(stack.index, CV_8U, n - 1);  // rounds to the nearest frame
  cv::Mat edges(o.size, CV_8U, cv::Scalar(0)), distance;
  for (const cv::Mat& e : silhouettes) edges |= e;
  cv::distanceTransform(edges == 0, distance, cv::DIST_L2, 5);
  stack.band = distance <= kBandRadius;
  return stack;
}

}  // namespace edof_tools
