// SPDX-License-Identifier: Apache-2.0
// edof fuse on real files: the index and registration that edof stack
// wrote give its composite bit for bit (still, moved, matched, cropped,
// 16-bit); an edited index takes the painted region from its frame; and a
// bad index or registration is refused in one line, with no output.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli_fixture.h"

namespace {

using namespace cli_test;

// Each test gets six input frames, runs edof stack to produce a composite, its index and in some
// cases a registration, then gives those files to edof fuse and compares pixels or checks the
// refusal. All results pass through files in the test's own directory, so stack has to run first.
// Fuse must be given the frames in the order stack had them, because an index value is a frame's
// position on the command line.
class CliFuse : public Cli {
 protected:
  // The sample's frames written as `ext` files, frame i moved right by
  // i * dx pixels, frame `dark` with its light multiplied by 0.7 (-1: none),
  // 16-bit when `wide`.
  std::string Frames(double dx, int dark, bool wide, const std::string& ext) {
    // The paths are joined by spaces and not quoted for the shell, so none may hold a space. File
    // names depend only on i and `ext`, so a later call with the same extension overwrites the
    // earlier frames.
    std::string all;
    for (int i = 0; i < 6; ++i) {
      cv::Mat frame = cv::imread(Frame(i), cv::IMREAD_COLOR);
      // warpAffine takes this matrix as source to destination, so column x lands at x + i * dx:
      // with dx 1.5, frame 5 moves 7.5 pixels. Reflection fills the strip left bare at the edge.
      // With dx 0 the pixels are not touched at all.
      if (dx != 0)
        cv::warpAffine(frame, frame, cv::Matx23d(1, 0, i * dx, 0, 1, 0),
                       frame.size(), cv::INTER_LANCZOS4, cv::BORDER_REFLECT);
      if (i == dark) frame.convertTo(frame, -1, 0.7);
      // 257 maps 255 to 65535, the full 16-bit range. This follows the darkening, so a sample of
      // 100 in the dark frame becomes 70 and then 17990.
      if (wide) frame.convertTo(frame, CV_16U, 257);
      const std::string path = Path("frame" + std::to_string(i) + ext);
      EXPECT_TRUE(cv::imwrite(path, frame));
      all += path + " ";
    }
    return all;
  }
};

testing::AssertionResult SamePixels(const std::string& a,
                                    const std::string& b) {
  const cv::Mat x = cv::imread(a, cv::IMREAD_UNCHANGED);
  const cv::Mat y = cv::imread(b, cv::IMREAD_UNCHANGED);
  // imread gives an empty matrix for a file it cannot read, so without this test two missing files
  // could pass for equal.
  if (x.empty() || y.empty()) return testing::AssertionFailure() << "unread";
  // cv::norm needs matrices of the same size and type; checking first turns a mismatch into a test
  // failure instead of an exception.
  if (x.size() != y.size() || x.type() != y.type())
    return testing::AssertionFailure() << "size or type differs";
  const double worst = cv::norm(x, y, cv::NORM_INF);
  if (worst == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "pixels differ by up to " << worst;
}

// Stacked, then fused from the files stack wrote: the same composite.
TEST_F(CliFuse, StackIndexAndTransformsGiveItsComposite) {
  struct Case {
    const char* name;
    double dx;
    int dark;
    bool wide;
    const char* ext;
    std::string stack_options;
    bool with_transforms;
  } cases[] = {
      {"still, as they are", 0, -1, false, ".png", "--no-align --no-match",
       false},
      {"still, registered", 0, -1, false, ".png", "", true},
      {"moved and matched", 1.5, 3, false, ".png", "", true},
      {"moved, matched, 16-bit TIFF, cropped", 2, 2, true, ".tif",
       "--crop --reference 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string frames = Frames(c.dx, c.dark, c.wide, c.ext);
    const std::string stacked = Path("stacked.tif"), fused = Path("fused.tif");
    const std::string depth = Path("depth.png"), json = Path("t.json");
    Result r =
        RunEdof("stack --quiet " + c.stack_options + " -o " + stacked +
                " --depth " + depth + " --transforms " + json + " " + frames);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string text = ReadBytes(json);
    // Resampling is expected exactly in the cases whose frames were moved.
    EXPECT_EQ(text.find("\"resampled\": true") != std::string::npos, c.dx != 0);
    // The reference keeps gains of 1; with a darkened frame, the others
    // are matched.
    int unmatched = 0;
    // Each search starts one character past the last hit, so every frame whose gains are all 1 is
    // counted once.
    for (size_t at = 0;
         (at = text.find("\"gain\": [1, 1, 1]}", at)) != std::string::npos;
         ++at)
      ++unmatched;
    // Without a darkened frame all six keep gains of 1; with one, only the reference does.
    EXPECT_EQ(unmatched, c.dark >= 0 ? 1 : 6) << text;
    r = RunEdof("fuse --index " + depth +
                (c.with_transforms ? " --transforms " + json : "") + " -o " +
                fused + " " + frames);
    ASSERT_EQ(r.status, 0) << r.output;
    // Fuse runs without --quiet here, so this also rules out progress lines.
    EXPECT_EQ(r.output, "");
    EXPECT_TRUE(SamePixels(stacked, fused));
  }
}

// frame 4 painted over a rectangle of the index: there the composite is
// frame 4's pixels, elsewhere the stack's.
TEST_F(CliFuse, AnEditedIndexTakesThePaintedFrame) {
  const std::string frames = SampleFrames();
  ASSERT_EQ(RunEdof("stack --quiet --no-align -o " + Path("s.png") +
                    " --depth " + Path("d.png") + " " + frames)
                .status,
            0);
  // IMREAD_UNCHANGED keeps the 16-bit single channel; the default mode would convert it to 8-bit
  // colour.
  cv::Mat index = cv::imread(Path("d.png"), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(index.type(), CV_16UC1);
  const cv::Rect painted(40, 30, 100, 60);
  // `index(painted)` is a view on the same pixels, so this writes into `index` itself: columns 40
  // to 139 of rows 30 to 89.
  index(painted).setTo(4);
  ASSERT_TRUE(cv::imwrite(Path("edited.png"), index));
  const Result r = RunEdof("fuse --index " + Path("edited.png") + " -o " +
                           Path("f.png") + " " + frames);
  ASSERT_EQ(r.status, 0) << r.output;
  cv::Mat fused = cv::imread(Path("f.png"), cv::IMREAD_UNCHANGED);
  cv::Mat stacked = cv::imread(Path("s.png"), cv::IMREAD_UNCHANGED);
  const cv::Mat frame4 = cv::imread(Frame(4), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(cv::norm(fused(painted), frame4(painted), cv::NORM_INF), 0);
  // Had the stack already taken frame 4 all over the rectangle, the check above would prove
  // nothing about the edit.
  EXPECT_GT(cv::norm(stacked(painted), frame4(painted), cv::NORM_INF), 0)
      << "the stack took other frames there";
  // Blanking the rectangle in both images leaves only the outside to compare. It overwrites
  // pixels, so it must follow the checks inside the rectangle.
  fused(painted).setTo(0);
  stacked(painted).setTo(0);
  EXPECT_EQ(cv::norm(fused, stacked, cv::NORM_INF), 0);
}

// Each failure: one line naming the file and the reason, a non-zero
// status, and no output.
TEST_F(CliFuse, BadIndexOrRegistrationIsRefused) {
  const std::string frames = SampleFrames();
  ASSERT_EQ(
      RunEdof("stack --quiet --no-align -o " + Path("s.png") + " --depth " +
              Path("d.png") + " --transforms " + Path("t.json") + " " + frames)
          .status,
      0);
  const cv::Mat index = cv::imread(Path("d.png"), cv::IMREAD_UNCHANGED);
  cv::Mat beyond = index.clone(), picture;
  // Six frames are numbered 0 to 5, so 6 is the first value out of range; at() takes row, then
  // column, as the expected message does.
  beyond.at<uint16_t>(5, 7) = 6;
  // Index values 0 to 5 become 0 to 255 in 8 bits, an ordinary grey picture.
  index.convertTo(picture, CV_8U, 51);
  ASSERT_TRUE(cv::imwrite(Path("beyond.png"), beyond));
  ASSERT_TRUE(cv::imwrite(Path("picture.png"), picture));
  ASSERT_TRUE(cv::imwrite(Path("small.png"), index(cv::Rect(0, 0, 20, 10))));
  ASSERT_TRUE(WriteBytes(Path("broken.json"), "{\"frames\": [1, 2"));
  const std::string out = Path("out.png");
  const struct {
    const char* name;
    std::string args;
    int status;
    std::vector<std::string> says;
  } cases[] = {
      {"index beyond the frames",
       "--index " + Path("beyond.png") + " -o " + out + " " + frames,
       1,
       {Path("beyond.png") + ": index value 6 at row 5, column 7"}},
      {"a picture, not frame numbers",
       "--index " + Path("picture.png") + " -o " + out + " " + frames,
       1,
       {Path("picture.png") + ": not an index of frame numbers"}},
      {"index of another size",
       "--index " + Path("small.png") + " -o " + out + " " + frames,
       1,
       {Path("small.png") + ": 20x10, but the frames are"}},
      {"no such index",
       "--index " + Path("none.png") + " -o " + out + " " + frames,
       1,
       {Path("none.png") + ": No such file"}},
      {"registration of other frames",
       "--index " + Path("d.png") + " --transforms " + Path("t.json") + " -o " +
           out + " " + Frame(0) + " " + Frame(1),
       2,
       {Path("t.json") + ": the registration of 6 frames, but 2 are given"}},
      {"registration that is no JSON",
       "--index " + Path("d.png") + " --transforms " + Path("broken.json") +
           " -o " + out + " " + frames,
       1,
       {Path("broken.json") + ": not JSON (line 1: "}},
      {"output over the index",
       "--index " + Path("d.png") + " -o " + Path("d.png") + " " + frames,
       2,
       {"would overwrite the input " + Path("d.png")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = RunEdof("fuse " + c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    const std::vector<std::string> lines = MessageLines(r.output);
    // MessageLines drops progress lines, so only real messages count. The assertion stops the test
    // before lines[0] is read from an empty list.
    ASSERT_EQ(lines.size(), 1u) << r.output;
    for (const std::string& part : c.says)
      EXPECT_NE(lines[0].find(part), std::string::npos) << lines[0];
    EXPECT_EQ(Files().count("out.png"), 0u);
  }
}

}  // namespace
