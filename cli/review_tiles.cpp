// SPDX-License-Identifier: Apache-2.0
#include "review_tiles.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace edof_cli {

// Cuts a layer into tiles and makes the PNG of one. TileArea gives the rectangle to cut out,
// Shrunk brings that cutout down to its level, and Png encodes what TilePng or HeatTilePng made of
// it.
cv::Rect TileArea(cv::Size size, int level, int x, int y) {
  const int side = kTileSide << level;
  return cv::Rect(x * side, y * side, side, side) & cv::Rect(cv::Point(), size);
}

namespace {

cv::Mat Shrunk(const cv::Mat& area, int level, bool nearest) {
  if (level == 0) return area;
  const int shrink = 1 << level;
  // Rounded up, so a tile cut by the image's edge keeps its last pixels: 950 columns at level 2
  // give (950 + 3) / 4 = 238, not 237.
  const cv::Size size((area.cols + shrink - 1) / shrink,
                      (area.rows + shrink - 1) / shrink);
  cv::Mat shown;
  cv::resize(area, shown, size, 0, 0,
             nearest ? cv::INTER_NEAREST : cv::INTER_AREA);
  return shown;
}

std::vector<unsigned char> Png(const cv::Mat& shown) {
  std::vector<unsigned char> png;
  cv::imencode(".png", shown, png, {cv::IMWRITE_PNG_COMPRESSION, 1});
  return png;
}

}  // namespace

std::vector<unsigned char> TilePng(const cv::Mat& area, int level,
                                   bool nearest) {
  cv::Mat shown = Shrunk(area, level, nearest);
  // 65535 / 257 = 255, so the full 16-bit range fits 8 bits.
  if (shown.depth() == CV_16U) shown.convertTo(shown, CV_8U, 1 / 257.0);
  return Png(shown);
}

std::vector<unsigned char> HeatTilePng(const cv::Mat& area, int level) {
  cv::Mat coloured;
  cv::applyColorMap(Shrunk(area, level, false), coloured, cv::COLORMAP_INFERNO);
  return Png(coloured);
}

}  // namespace edof_cli
