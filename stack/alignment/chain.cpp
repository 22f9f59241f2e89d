// SPDX-License-Identifier: Apache-2.0
// Frames far apart in focus are never compared: where one is sharp and the
// other blurred, an estimate takes the change of detail for motion, and by
// more the more their focus differs. Measured on moving sweeps over
// continuous depth (tilted planes, relief, 50 frames), refining the chain's
// estimates directly against the reference left them 0.17-0.23 px RMS from
// the truth at the corners, the chain alone 0.10-0.19; on layered scenes the
// two are within 0.02 px.
#include "alignment/chain.h"

#include <algorithm>
#include <cmath>

#include "alignment/geometry.h"
#include "alignment/pair_fit.h"

namespace edof_stack {
namespace alignment {

namespace {

// A stack whose neighbours all agree to within this (pixels, at every
// corner, in the pixels that estimation sees) is registered already. What
// registered stacks measure, at 800 x 600 and 320 x 240: up to 0.019 with
// defocus in linear light, 0.034 with a full well of 500 electrons and JPEG
// 70, 0.052 (in encoded values) with defocus applied to encoded values.
constexpr double kStillLinkMotion = 0.08;
// A link is motion only if the residual (after the best gain and offset) of
// the frames as they are is more than this many times the residual at the
// link, one level coarser than the finest: there the frames' differences in
// fine detail, which focus makes, weigh less against motion. Defocus biases
// the links of registered stacks by up to 0.2 pixels at 320 x 240, yet
// lowers their residual by a factor of at most 1.037; in moved stacks, down
// to jitter of a twentieth of a pixel, some link lowers it by 1.108 or more.
constexpr double kMotionResidualRatio = 1.07;
// The reference chosen by the engine is covered by the other frames over at
// least this share of the largest covered area that any frame has.
constexpr double kCoveredShare = 0.98;

// Whether `link`, registered again on the frames' encoded values (from its
// similarity), moves no corner by more than kStillLinkMotion.
bool StillInEncodedValues(const FramePyramid& a, const FramePyramid& b,
                          const cv::Matx23d& link, cv::Size working) {
  const cv::Mat none;
  cv::Matx23d encoded_link = NearestSimilarity(link, working);
  return std::isfinite(RegisterLevel<uchar>(
             a.encoded, a.valid.empty() ? none : a.valid[0], b.encoded,
             b.valid.empty() ? none : b.valid[0], Motion::kSimilarity,
             &encoded_link)) &&
         LinkMotion(encoded_link, working) <= kStillLinkMotion;
}

// Whether `link` explains the differences between its frames better than
// leaving them as they are (by kMotionResidualRatio): what defocus biases a
// link by is no motion.
bool ExplainsItsFrames(const FramePyramid& a, const FramePyramid& b,
                       const cv::Matx23d& link, cv::Size working, int top) {
  const cv::Mat none;
  const int level = std::min(1, top);
  const cv::Mat &a_valid = a.valid.empty() ? none : a.valid[level],
                &b_valid = b.valid.empty() ? none : b.valid[level];
  cv::Matx23d as_is(1, 0, 0, 0, 1, 0);
  cv::Matx23d moved = NearestSimilarity(link, working);
  if (level > 0) moved = ToCoarser(moved);
  const double r_as_is =
      RegisterLevel<uint16_t>(a.pyramid[level], a_valid, b.pyramid[level],
                              b_valid, Motion::kSimilarity, &as_is, 1);
  const double r_moved =
      RegisterLevel<uint16_t>(a.pyramid[level], a_valid, b.pyramid[level],
                              b_valid, Motion::kSimilarity, &moved, 1);
  // The residual after the best gain and offset is the template's
  // variance times 1 - r^2.
  return !(std::isfinite(r_as_is) && std::isfinite(r_moved) &&
           1 - r_as_is * r_as_is <=
               kMotionResidualRatio * (1 - r_moved * r_moved));
}

}  // namespace

double LinkMotion(const cv::Matx23d& link, cv::Size size) {
  return LargestCornerChange(NearestSimilarity(link, size),
                             cv::Matx23d(1, 0, 0, 0, 1, 0), size);
}

bool LinkIsStill(const FramePyramid& a, const FramePyramid& b,
                 const cv::Matx23d& link, cv::Size working, int top) {
  // What the chain would add up to in a registered stack is the estimates'
  // own error. Defocus moves no edge only in the encoding in which it
  // blurred: linear light for a camera, but a stack may have been blurred
  // in encoded values (or be linear data taken as encoded); the other
  // encoding shows registered frames moving by up to a tenth of a pixel.
  // So a link is still if it is in either encoding, or if its motion
  // explains nothing that leaving the frames as they are does not.
  const double motion = LinkMotion(link, working);
  if (motion <= kStillLinkMotion) return true;
  if (!(motion <= kNearlyStillLinkMotion)) return false;
  return StillInEncodedValues(a, b, link, working) ||
         !ExplainsItsFrames(a, b, link, working, top);
}

std::vector<cv::Matx23d> ChainFromFirst(const std::vector<cv::Matx23d>& links) {
  std::vector<cv::Matx23d> from_first{cv::Matx23d(1, 0, 0, 0, 1, 0)};
  // `link` maps frame i to frame i + 1, from_first.back() frame 0 to frame i.
  for (const cv::Matx23d& link : links)
    from_first.push_back(Compose(link, from_first.back()));
  return from_first;
}

std::vector<cv::Matx23d> Relative(const std::vector<cv::Matx23d>& from_first,
                                  int r) {
  std::vector<cv::Matx23d> m(from_first.size());
  const cv::Matx23d back = Invert(from_first[r]);
  for (size_t i = 0; i < m.size(); ++i) m[i] = Compose(from_first[i], back);
  m[r] = cv::Matx23d(1, 0, 0, 0, 1, 0);
  return m;
}

int ChooseReference(int asked, bool still,
                    const std::vector<cv::Matx23d>& from_first,
                    cv::Size working) {
  if (asked >= 0) return asked;
  if (still) return 0;
  const int frames = static_cast<int>(from_first.size());
  std::vector<long long> area(frames);
  for (int c = 0; c < frames; ++c) {
    std::vector<FrameTransform> t(frames);
    const std::vector<cv::Matx23d> m = Relative(from_first, c);
    for (int i = 0; i < frames; ++i) t[i].to_frame = m[i];
    area[c] = Aligner::Covered(t, working).area();
  }
  const long long best = *std::max_element(area.begin(), area.end());
  const double middle = (frames - 1) / 2.0;
  int r = asked;
  for (int c = 0; c < frames; ++c)
    if (area[c] >= kCoveredShare * best &&
        (r < 0 || std::fabs(c - middle) < std::fabs(r - middle)))
      r = c;
  return r;
}

FrameTransform FullSize(cv::Matx23d m, Motion motion, cv::Size working,
                        cv::Size size) {
  if (motion == Motion::kSimilarity) m = NearestSimilarity(m, working);
  // Working pixel centres sit at (x + 0.5) * reduce - 0.5.
  const double sx = double(working.width) / size.width;
  const double sy = double(working.height) / size.height;
  const cv::Matx23d to_working(sx, 0, 0.5 * sx - 0.5, 0, sy, 0.5 * sy - 0.5);
  FrameTransform t;
  t.to_frame = Compose(Invert(to_working), Compose(m, to_working));
  const std::vector<cv::Point2d> corners = Corners(size);
  for (int k = 0; k < 4; ++k)
    t.corner_motion[k] = cv::norm(Apply(t.to_frame, corners[k]) - corners[k]);
  return t;
}

}  // namespace alignment
}  // namespace edof_stack
