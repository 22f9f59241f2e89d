// SPDX-License-Identifier: Apache-2.0
#include "realistic_scene.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "realistic_depth.h"
#include "realistic_image.h"

namespace edof_tools {

namespace {

// Octaves of smooth colour noise with hard shapes, in sRGB [0, 1].
cv::Mat ProceduralTexture(cv::Size size, unsigned seed) {
  // The generator is local and every later draw comes from it in sequence, so adding, removing or
  // reordering a draw changes everything drawn after it for the same seed.
  cv::RNG rng(seed);
  cv::Mat image(size, CV_32FC3, cv::Scalar::all(0.45));
  const cv::Scalar tint(rng.uniform(0.6, 1.4), rng.uniform(0.6, 1.4),
                        rng.uniform(0.6, 1.4));
  for (int octave = 0; octave < 6; ++octave) {
    // Cells shrink from 64 pixels to 2 over the six octaves.
    const int cell = std::max(2, 64 >> octave);
    // Two spare cells keep the enlarged noise at least as large as the image, so the crop below
    // stays in range: 800 pixels at cell 64 give 12 + 2 cells, or 896 pixels.
    cv::Mat coarse(size.height / cell + 2, size.width / cell + 2, CV_32FC3);
    rng.fill(coarse, cv::RNG::NORMAL, cv::Scalar::all(0),
             cv::Scalar::all(0.2 / (1 + 0.4 * octave)));
    cv::Mat up;
    cv::resize(coarse, up, cv::Size(coarse.cols * cell, coarse.rows * cell), 0,
               0, cv::INTER_CUBIC);
    image += up(cv::Rect(cv::Point(), size));
  }
  // Tinted before the shapes are drawn, so that they keep their own colours.
  image = image.mul(cv::Mat(size, CV_32FC3, tint));
  for (int i = 0; i < 24; ++i) {
    const cv::Scalar colour(rng.uniform(0.0, 1.0), rng.uniform(0.0, 1.0),
                            rng.uniform(0.0, 1.0));
    const cv::Point p(rng.uniform(0, size.width), rng.uniform(0, size.height));
    // Drawn for every shape though only lines use it, which keeps the sequence of draws
    // independent of that use.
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
  // The outline's radius stays between 0.26 r and r: the sines add at most a1 + a2, which the
  // constant term has already taken off, and at worst take off 2 * (0.25 + 0.12) = 0.74. So the
  // blob never leaves its image nor crosses its centre.
  const double r = 0.42 * std::min(big.cols, big.rows);
  const double a1 = rng.uniform(0.1, 0.25), a2 = rng.uniform(0.05, 0.12);
  // Whole numbers of waves per turn, 2 to 4 and 5 to 8 (the upper bound is excluded), make the
  // outline meet itself where it closes.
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
  // Converted to float before the reduction, so that the averaged coverage is not rounded to 8
  // bits.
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
  // Clips the part that hangs over the canvas. A 240x240 image at (-20, 30) fills 220x240 pixels
  // at (0, 30), read from (20, 0) in the image. The same rectangle cuts the matte, which must
  // therefore have the image's size.
  const cv::Rect to =
      cv::Rect(at, image.size()) & cv::Rect(cv::Point(), canvas);
  const cv::Rect from(to.tl() - at, to.size());
  // The colour is not multiplied by the matte: a half-covered pixel keeps its full colour.
  image(from).copyTo(layer.colour(to));
  matte(from).copyTo(layer.alpha(to));
  layer.nearness = layer.nearness_bottom = nearness;
  return layer;
}

// Where foreground k of `count` sits in a frame of `size`, with a canvas
// margin: spread along the frame's width, at varying heights.
cv::Point ForegroundPlace(int k, int count, cv::Size size, cv::Size object,
                          int margin, cv::RNG& rng) {
  // The centre of the k-th of `count` equal slots: 0.25 and 0.75 for two foregrounds.
  const double u = (k + 0.5) / count;
  // Up to a twentieth of the width to either side of the slot's centre, so 40 pixels in a frame
  // 800 wide.
  const int x = static_cast<int>(u * size.width - object.width / 2.0) +
                rng.uniform(-size.width / 20, size.width / 20 + 1);
  const int y = static_cast<int>(
      (0.3 + 0.4 * rng.uniform(0.0, 1.0)) * size.height - object.height / 2.0);
  // From frame to canvas coordinates.
  return {x + margin, y + margin};
}

// Nearness of the foregrounds: nearer than the background, spread over the
// near half of the focus range.
double ForegroundNearness(int k, int count) {
  // A single foreground needs its own case, as count - 1 would be zero. Three get 0.55, 0.775 and
  // 1: nearness grows with k, so appending them in order keeps the layers back to front.
  return count == 1 ? 0.8 : 0.55 + 0.45 * k / (count - 1);
}

}  // namespace

Scene ProceduralScene(cv::Size size, int foregrounds, unsigned seed) {
  Scene scene;
  // An 800x600 frame gets a margin of 160 and a canvas of 1120x920.
  scene.margin = std::max(size.width, size.height) / 5;
  const cv::Size canvas(size.width + 2 * scene.margin,
                        size.height + 2 * scene.margin);
  Layer back;
  // SrgbToLinear is given values on the 0 to 255 scale here, as with the 8-bit photographs, hence
  // the factor.
  back.colour = SrgbToLinear(ProceduralTexture(canvas, seed) * 255);
  back.alpha = cv::Mat(canvas, CV_32F, cv::Scalar(1));
  // These values belong to the canvas's outer rows, margins included, whereas SetBackgroundDepth
  // takes them at the frame's.
  back.nearness = 0;
  back.nearness_bottom = 0.45;
  scene.layers.push_back(back);
  // Sizes and places have a generator apart from the textures' and mattes', so changing how those
  // are drawn moves no foreground.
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
    // IMREAD_COLOR yields three 8-bit channels whatever the file holds. The mosaic needs that:
    // copyTo into a region of another type would allocate a new image and leave the mosaic
    // unwritten.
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
      // Sizes are differences of rounded edges, so neighbours meet without gap or overlap: a width
      // of 1121 in two columns splits into 560 and 561.
      const cv::Rect cell(
          gx * canvas.width / columns, gy * canvas.height / rows,
          (gx + 1) * canvas.width / columns - gx * canvas.width / columns,
          (gy + 1) * canvas.height / rows - gy * canvas.height / rows);
      // Runs through the list row by row, starting at an offset set by the seed and wrapping
      // round.
      const cv::Mat& p = photos[(gy * columns + gx + seed) % photos.size()];
      // The larger ratio covers the cell both ways. A 512x512 photograph in a 560x460 cell scales
      // by 1.094 to 560x560, and the crop drops 50 rows above and below.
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
    // A missing silhouette is no error: the first foreground then becomes a blob like the others.
    if (k == 0 && !horse.empty()) {
      cv::Mat h;
      // Inverts the picture: black becomes coverage 1, white 0.
      horse.convertTo(h, CV_32F, -1.0 / 255, 1.0);
      cv::resize(h, matte, cv::Size(side * horse.cols / horse.rows, side), 0, 0,
                 cv::INTER_AREA);
    } else {
      matte = BlobMatte(cv::Size(side * 5 / 4, side), seed * 13 + k);
    }
    cv::Mat fill = cv::imread(dir + "/" + fills[k % fills.size()]);
    // Gives up the layers already built, since callers recognise failure by a scene without
    // layers.
    if (fill.empty()) return Scene();
    const double s = std::max(double(matte.cols) / fill.cols,
                              double(matte.rows) / fill.rows);
    cv::resize(fill, fill, cv::Size(), s, s,
               s < 1 ? cv::INTER_AREA : cv::INTER_CUBIC);
    // Cut to exactly the matte's size, as Placed requires, from the top left rather than the
    // centre.
    fill = fill(cv::Rect(0, 0, matte.cols, matte.rows));
    scene.layers.push_back(Placed(
        SrgbToLinear(fill), matte, canvas,
        ForegroundPlace(k, foregrounds, size, matte.size(), scene.margin, rng),
        ForegroundNearness(k, foregrounds)));
  }
  return scene;
}

// The scene must already have its background as layer 0; Make checks for an empty scene first.
// Only depth changes, not colour or coverage.
void SetBackgroundDepth(Scene* scene, double top, double bottom, double relief,
                        unsigned seed) {
  // `top` and `bottom` hold at the frame's top and bottom rows; the margins
  // above and below carry the slope on, beyond them.
  Layer& back = scene->layers[0];
  const int rows = back.alpha.rows, frame_rows = rows - 2 * scene->margin;
  // A frame of n rows has n - 1 steps. With 600 rows, a margin of 160 and nearness 0 to 0.45, the
  // canvas runs from about -0.12 to 0.57, so the ends may lie outside the values asked for.
  const double per_row = (bottom - top) / std::max(1, frame_rows - 1);
  back.nearness = top - per_row * scene->margin;
  back.nearness_bottom = top + per_row * (rows - 1 - scene->margin);
  // Drops the relief of an earlier call, so that a relief of 0 leaves a plain slope.
  back.relief = cv::Mat();
  if (relief > 0)
    back.relief = ReliefMap(back.alpha.size(),
                            back.alpha.cols - 2 * scene->margin, relief, seed);
}

}  // namespace edof_tools
