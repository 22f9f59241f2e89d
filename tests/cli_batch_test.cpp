// SPDX-License-Identifier: Apache-2.0
// edof batch on a card's folder: stacks told apart by the capture times in
// their EXIF (and by focus distance running back), one broken stack failing
// alone, the summary on screen and as CSV and JSON, and a second run that
// skips the finished stacks and replaces nothing unless asked.
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <exiv2/exiv2.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cli_fixture.h"
#include "dng_writer.h"

namespace {

using namespace cli_test;

// Gives `path` a capture time of `seconds` after 2026:05:01 10:00:00 (with
// hundredths), and a focus distance if `focus` > 0, in its EXIF.
void SetCapture(const std::string& path, double seconds, double focus = 0) {
  Exiv2::Image::AutoPtr image = Exiv2::ImageFactory::open(path);
  image->readMetadata();
  Exiv2::ExifData exif = image->exifData();
  const int whole = static_cast<int>(seconds);
  char when[32], sub[8];
  std::snprintf(when, sizeof when, "2026:05:01 10:%02d:%02d", whole / 60,
                whole % 60);
  std::snprintf(sub, sizeof sub, "%02d",
                static_cast<int>(std::lround((seconds - whole) * 100)));
  exif["Exif.Photo.DateTimeOriginal"] = std::string(when);
  exif["Exif.Photo.SubSecTimeOriginal"] = std::string(sub);
  if (focus > 0)
    exif["Exif.Photo.SubjectDistance"] =
        Exiv2::URational(static_cast<uint32_t>(std::lround(focus * 100)), 100);
  image->setExifData(exif);
  image->writeMetadata();
}

class CliBatch : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    card_ = Path("card");
    out_ = Path("out");
    ASSERT_EQ(mkdir(card_.c_str(), 0755), 0);
  }
  std::string Frame(int n, const char* ext) const {
    char name[32];
    std::snprintf(name, sizeof name, "/IMG_%04d.%s", n, ext);
    return card_ + name;
  }
  // Three stacks of three frames, 30 seconds apart: sample frames; sample
  // frames with one of another size, which cannot be stacked; DNG frames.
  void MakeCard() {
    for (int i = 0; i < 3; ++i) {
      const std::string a = Frame(1 + i, "png"), b = Frame(4 + i, "png");
      ASSERT_TRUE(WriteBytes(a, ReadBytes(cli_test::Frame(i))));
      if (i == 1)
        ASSERT_TRUE(
            cv::imwrite(b, cv::Mat(50, 60, CV_8UC3, cv::Scalar::all(9))));
      else
        ASSERT_TRUE(WriteBytes(b, ReadBytes(cli_test::Frame(i))));
      const std::string c = Frame(7 + i, "dng");
      ASSERT_TRUE(dng_test::WriteDng(c, dng_test::TestPicture(64, 48)));
      SetCapture(a, 0.25 * i);
      SetCapture(b, 30 + 0.25 * i);
      SetCapture(c, 60 + 0.25 * i);
    }
  }
  std::string Output(int first, int last) const {
    char name[48];
    std::snprintf(name, sizeof name, "/IMG_%04d-IMG_%04d.tif", first, last);
    return out_ + name;
  }
  static struct timespec ModifiedAt(const std::string& path) {
    struct stat info = {};
    stat(path.c_str(), &info);
    return info.st_mtim;
  }
  static bool Same(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }
  std::string card_, out_;
};

TEST_F(CliBatch, SplitsByCaptureTimeAndGoesOnPastABrokenStack) {
  MakeCard();
  const Result r = RunEdof("batch -q -o " + out_ + " --summary " +
                           Path("summary.csv") + " " + card_);
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(Files(out_), (std::set<std::string>{"IMG_0001-IMG_0003.tif",
                                                "IMG_0007-IMG_0009.tif"}));
  // The broken stack is told once, naming its odd frame.
  EXPECT_NE(r.output.find("edof: " + Frame(5, "png") + ": size 60x50"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("1 of 3 stacks failed"), std::string::npos);
  // The RAW stack is a 16-bit composite of the frames' active area.
  const cv::Mat raw = cv::imread(Output(7, 9), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(raw.type(), CV_16UC3);
  EXPECT_EQ(raw.size(), cv::Size(64, 48));

  const std::string csv = ReadBytes(Path("summary.csv"));
  std::vector<std::string> rows;
  std::istringstream lines(csv);
  for (std::string line; std::getline(lines, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 4u) << csv;
  EXPECT_EQ(rows[0],
            "stack,frames,reference,aligned,motion_px,seconds,output,status,"
            "error");
  EXPECT_EQ(rows[1].rfind("IMG_0001-IMG_0003,3,", 0), 0u) << rows[1];
  EXPECT_NE(rows[1].find(",done,"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find(",failed,"), std::string::npos) << rows[2];
  EXPECT_NE(rows[2].find("size 60x50"), std::string::npos) << rows[2];
  EXPECT_NE(rows[3].find(",done,"), std::string::npos) << rows[3];
}

TEST_F(CliBatch, SubSecondsCountInTheGap) {
  MakeCard();
  // Frames a quarter of a second apart are stacks of their own under a gap
  // of a fifth; the times of whole seconds alone could not tell.
  const Result r = RunEdof("batch -q --gap 0.2 -o " + out_ + " --summary " +
                           Path("s.json") + " " + card_);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Files(out_).size(), 9u);
  const std::string json = ReadBytes(Path("s.json"));
  EXPECT_EQ(json.front(), '[');
  EXPECT_NE(json.find("{\"stack\": \"IMG_0001\", \"frames\": 1,"),
            std::string::npos)
      << json;
}

TEST_F(CliBatch, RerunSkipsFinishedStacksAndReplacesOnlyWhenAsked) {
  MakeCard();
  ASSERT_EQ(RunEdof("batch -q -o " + out_ + " " + card_).status, 1);
  const struct timespec first = ModifiedAt(Output(1, 3));
  const struct timespec raw = ModifiedAt(Output(7, 9));
  const Result again = RunEdof("batch -q -o " + out_ + " " + card_);
  EXPECT_EQ(again.status, 1);  // the broken stack still fails
  EXPECT_TRUE(Same(ModifiedAt(Output(1, 3)), first));
  EXPECT_TRUE(Same(ModifiedAt(Output(7, 9)), raw));
  EXPECT_NE(again.output.find("skipped"), std::string::npos) << again.output;

  // A frame changed after its composite: the composite is kept, and said
  // to be out of date, unless --overwrite.
  struct utimbuf later = {first.tv_sec + 100, first.tv_sec + 100};
  ASSERT_EQ(utime(Frame(2, "png").c_str(), &later), 0);
  const Result stale = RunEdof("batch -q -o " + out_ + " " + card_);
  EXPECT_EQ(stale.status, 1);
  EXPECT_NE(stale.output.find(Output(1, 3) + ": exists and is older than its "
                                             "frames"),
            std::string::npos)
      << stale.output;
  EXPECT_TRUE(Same(ModifiedAt(Output(1, 3)), first));
  const Result replaced =
      RunEdof("batch -q --overwrite -o " + out_ + " " + card_);
  EXPECT_EQ(replaced.status, 1);
  EXPECT_FALSE(Same(ModifiedAt(Output(1, 3)), first));
}

TEST_F(CliBatch, FocusRunningBackStartsAStack) {
  // One burst, no gap in time: the focus distance climbs, returns, climbs.
  const double focus[] = {0.30, 0.31, 0.32, 0.30, 0.31, 0.32};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(WriteBytes(Frame(1 + i, "png"), ReadBytes(cli_test::Frame(i))));
    SetCapture(Frame(1 + i, "png"), 0.1 * i, focus[i]);
  }
  const Result r = RunEdof("batch -q -o " + out_ + " " + card_);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(Files(out_), (std::set<std::string>{"IMG_0001-IMG_0003.tif",
                                                "IMG_0004-IMG_0006.tif"}));
}

TEST_F(CliBatch, FoldersOfStacksAndUsageErrors) {
  // A folder of folders: each folder one stack (no times to split by).
  for (const char* sub : {"/bee", "/fly"}) {
    const std::string dir = card_ + sub;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(WriteBytes(dir + "/f" + std::to_string(i) + ".png",
                             ReadBytes(cli_test::Frame(i))));
  }
  // The composites go into the card itself: the second run does not take
  // them for a stack.
  const std::string inside = card_ + "/stacks";
  for (int run = 0; run < 2; ++run) {
    const Result r = RunEdof("batch -q -o " + inside + " " + card_);
    EXPECT_EQ(r.status, 0) << r.output;
    // Quiet: only the table, a header and two rows.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 3)
        << r.output;
  }
  // Both stacks are f0-f1: the second takes a number.
  EXPECT_EQ(Files(inside), (std::set<std::string>{"f0-f1.tif", "f0-f1-2.tif"}));

  const struct {
    std::string args, says;
  } cases[] = {
      {"batch " + card_, "edof: batch needs -o FOLDER"},
      {"batch -o " + out_, "edof: batch needs at least one folder of frames"},
      {"batch --depth d.png -o " + out_ + " " + card_,
       "edof: batch writes composites only"},
      {"batch --summary s.txt -o " + out_ + " " + card_,
       "edof: --summary needs a .csv or .json file"},
      {"batch --gap soon -o " + out_ + " " + card_, "edof: --gap needs"},
      {"stack --gap 3 -o x.tif a.png",
       "edof: --gap does not apply to edof "
       "stack"},
      {"stack --raw-wb tungsten -o x.tif a.png",
       "edof: --raw-wb needs camera, daylight or auto"},
      {"stack --raw-output log -o x.tif a.png",
       "edof: --raw-output needs srgb or linear"},
  };
  for (const auto& c : cases) {
    const Result u = RunEdof(c.args);
    EXPECT_EQ(u.status, 2) << c.args;
    EXPECT_EQ(u.output.rfind(c.says, 0), 0u) << c.args << ": " << u.output;
  }
  const Result missing = RunEdof("batch -o " + out_ + " " + Path("nowhere"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.output, "edof: " + Path("nowhere") +
                                ": cannot read folder (no such file or "
                                "directory)\n");
}

}  // namespace
