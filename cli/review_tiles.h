// SPDX-License-Identifier: Apache-2.0
// The review page's tiles: squares of a layer at a level of detail (level
// l shows every 2^l x 2^l pixels as one), as PNG for the browser.
#ifndef EDOF_CLI_REVIEW_TILES_H_
#define EDOF_CLI_REVIEW_TILES_H_

#include <opencv2/core.hpp>
#include <vector>

namespace edof_cli {

// Side of a tile, in its level's pixels.
constexpr int kTileSide = 256;

// The area of the image (of `size`) that tile (`x`, `y`) of `level` shows;
// empty if the tile lies outside.
cv::Rect TileArea(cv::Size size, int level, int x, int y);

// `area` pixels (of a frame's type, 8 or 16 bits, 1, 3 or 4 channels)
// shrunk by 2^level (the mean of each square, or with `nearest` its first
// pixel) and encoded as 8-bit PNG.
std::vector<unsigned char> TilePng(const cv::Mat& area, int level,
                                   bool nearest);

// `area` of a map of 0 .. 255 (CV_8UC1) shrunk by 2^level (the mean of
// each square) and coloured from dark to bright (OpenCV's inferno scale,
// which the page's legend repeats), as 8-bit PNG.
std::vector<unsigned char> HeatTilePng(const cv::Mat& area, int level);

}  // namespace edof_cli

#endif  // EDOF_CLI_REVIEW_TILES_H_
