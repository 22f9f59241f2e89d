// SPDX-License-Identifier: Apache-2.0
// The command line's alignment options: registration on by default, its
// estimates in --transforms, --reference, --crop, --no-align, --align.
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli_fixture.h"

namespace {

using namespace cli_test;

// The numbers after `key` in `json`, up to the closing bracket of its value.
std::vector<double> Numbers(const std::string& json, const std::string& key,
                            size_t from = 0) {
  std::vector<double> out;
  size_t at = json.find("\"" + key + "\"", from);
  if (at == std::string::npos) return out;
  at = json.find(':', at) + 1;
  int depth = 0;
  for (const char* p = json.c_str() + at; *p; ++p) {
    if (*p == '[' || *p == '{') ++depth;
    if (*p == ']' || *p == '}') --depth;
    if (depth < 0 || (depth == 0 && *p == ',')) break;
    if (*p == '-' || (*p >= '0' && *p <= '9')) {
      char* end;
      out.push_back(std::strtod(p, &end));
      p = end - 1;
    }
    if (depth == 0 && *p == ']') break;
  }
  return out;
}

// The "frames" entry of frame `i`.
size_t FrameEntry(const std::string& json, int i) {
  return json.find("{\"index\": " + std::to_string(i) + ",");
}

class CliAlign : public Cli {
 protected:
  // The sample's frames, frame i moved right by i * dx and down by i * dy
  // pixels (Lanczos; the edges reflected).
  std::string MovedFrames(double dx, double dy) {
    std::string all;
    for (int i = 0; i < 6; ++i) {
      const cv::Mat frame = cv::imread(Frame(i), cv::IMREAD_COLOR);
      const cv::Matx23d shift(1, 0, i * dx, 0, 1, i * dy);
      cv::Mat moved;
      cv::warpAffine(frame, moved, shift, frame.size(), cv::INTER_LANCZOS4,
                     cv::BORDER_REFLECT);
      const std::string path = Path("moved" + std::to_string(i) + ".png");
      EXPECT_TRUE(cv::imwrite(path, moved));
      all += path + " ";
    }
    return all;
  }
};

TEST_F(CliAlign, TransformsRecoverAKnownMotion) {
  const double dx = 1.5, dy = -1.25;
  const std::string frames = MovedFrames(dx, dy);
  const std::string json = Path("t.json");
  const Result r = RunEdof("stack --quiet --reference 2 -o " + Path("f.png") +
                           " --transforms " + json + " " + frames);
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string text = ReadBytes(json);
  EXPECT_EQ(Numbers(text, "reference"), std::vector<double>{2}) << text;
  EXPECT_EQ(text.find("\"resampled\": true") != std::string::npos, true);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const size_t entry = FrameEntry(text, i);
    ASSERT_NE(entry, std::string::npos) << text;
    EXPECT_NE(text.find(Path("moved" + std::to_string(i) + ".png"), entry),
              std::string::npos);
    // A pixel of the result (frame 2's geometry) lies in frame i moved by
    // (i - 2) (dx, dy). The engine's own tests hold it to its accuracy;
    // here the estimate must reach the file.
    const std::vector<double> m = Numbers(text, "reference_to_frame", entry);
    ASSERT_EQ(m.size(), 6u);
    const double want[6] = {1, 0, (i - 2) * dx, 0, 1, (i - 2) * dy};
    for (int k = 0; k < 6; ++k)
      EXPECT_NEAR(m[k], want[k], k == 2 || k == 5 ? 0.25 : 2e-3) << k;
    const std::vector<double> corners = Numbers(text, "corner_motion", entry);
    ASSERT_EQ(corners.size(), 4u);
    for (const double c : corners)
      EXPECT_NEAR(c, std::hypot((i - 2) * dx, (i - 2) * dy), 0.25);
    // The other matrix is the inverse: the two compose to the identity.
    const std::vector<double> b = Numbers(text, "frame_to_reference", entry);
    ASSERT_EQ(b.size(), 6u);
    const double both[6] = {
        b[0] * m[0] + b[1] * m[3],        b[0] * m[1] + b[1] * m[4],
        b[0] * m[2] + b[1] * m[5] + b[2], b[3] * m[0] + b[4] * m[3],
        b[3] * m[1] + b[4] * m[4],        b[3] * m[2] + b[4] * m[5] + b[5]};
    const double identity[6] = {1, 0, 0, 0, 1, 0};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(both[k], identity[k], 1e-9) << k;
  }
}

TEST_F(CliAlign, CropKeepsWhatEveryFrameCovers) {
  const std::string frames = MovedFrames(2, 1);
  const std::string json = Path("t.json");
  const Result r = RunEdof("stack --quiet --crop --reference 0 -o " +
                           Path("f.png") + " --depth " + Path("d.png") +
                           " --transforms " + json + " " + frames);
  ASSERT_EQ(r.status, 0) << r.output;
  const std::vector<double> covered = Numbers(ReadBytes(json), "covered");
  ASSERT_EQ(covered.size(), 4u);
  // Frame 5 is 10 px right and 5 px down of frame 0, the reference: the
  // area all cover loses about that much at the right and bottom.
  EXPECT_NEAR(covered[2], 320 - 10, 2);
  EXPECT_NEAR(covered[3], 240 - 5, 2);
  for (const char* name : {"f.png", "d.png"}) {
    const cv::Mat out = cv::imread(Path(name), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(out.cols, covered[2]) << name;
    EXPECT_EQ(out.rows, covered[3]) << name;
  }
}

// A stack that does not move comes out as without alignment, bit for bit,
// whichever model.
TEST_F(CliAlign, AStillStackIsNotResampled) {
  std::string outputs[3];
  const char* options[3] = {"--no-align", "", "--align affine"};
  for (int k = 0; k < 3; ++k) {
    const std::string out = Path("f" + std::to_string(k) + ".png");
    const Result r =
        RunEdof("stack --quiet " + std::string(options[k]) + " -o " + out +
                " --transforms " + out + ".json " + SampleFrames());
    ASSERT_EQ(r.status, 0) << r.output;
    outputs[k] = ReadBytes(out);
    EXPECT_NE(ReadBytes(out + ".json").find("\"resampled\": false"),
              std::string::npos)
        << options[k];
  }
  EXPECT_TRUE(outputs[1] == outputs[0]) << "similarity differs";
  EXPECT_TRUE(outputs[2] == outputs[0]) << "affine differs";
}

}  // namespace
