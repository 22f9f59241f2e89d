// SPDX-License-Identifier: Apache-2.0
// End-to-end tests of the edof command line on real image files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "reference.h"

namespace {

using namespace cli_test;

// Fusion as such, on frames taken as they are: that a still stack comes out
// the same with alignment on is CliAlign.AStillStackIsNotResampled.
TEST_F(Cli, SampleStackIsSharpAndItsDepthFollowsTheTruth) {
  const Result r =
      RunEdof("stack --quiet --no-align -o " + Path("fused.png") + " --depth " +
              Path("depth.png") + " " + SampleFrames());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");  // --quiet
  const cv::Mat fused = cv::imread(Path("fused.png"), cv::IMREAD_UNCHANGED);
  const cv::Mat depth = cv::imread(Path("depth.png"), cv::IMREAD_UNCHANGED);
  const cv::Mat sharp = cv::imread(kSample + "/sharp.png", cv::IMREAD_COLOR);
  const cv::Mat truth =
      cv::imread(kSample + "/depth.png", cv::IMREAD_GRAYSCALE);
  ASSERT_EQ(fused.type(), CV_8UC3);
  ASSERT_EQ(depth.type(), CV_16UC1);
  EXPECT_GT(cv::PSNR(fused, sharp), 32.0);

  // Every fused pixel is the pixel of the frame that the depth map names;
  // the true depth is a picture of 0 for the first frame to 255 for the
  // last, in steps of 51.
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 6; ++i)
    frames.push_back(cv::imread(Frame(i), cv::IMREAD_COLOR));
  size_t foreign = 0, textured = 0, near = 0;
  cv::Mat grey, gx, gy, energy;
  cv::cvtColor(sharp, grey, cv::COLOR_BGR2GRAY);
  cv::Sobel(grey, gx, CV_32F, 1, 0);
  cv::Sobel(grey, gy, CV_32F, 0, 1);
  cv::boxFilter(cv::abs(gx) + cv::abs(gy), energy, CV_32F, cv::Size(5, 5));
  for (int r = 0; r < fused.rows; ++r)
    for (int c = 0; c < fused.cols; ++c) {
      const int d = depth.at<uint16_t>(r, c);
      ASSERT_LT(d, 6) << "frame numbers of 6 frames";
      foreign += fused.at<cv::Vec3b>(r, c) != frames[d].at<cv::Vec3b>(r, c);
      if (energy.at<float>(r, c) >= 40) {
        ++textured;
        near += std::abs(51 * d - truth.at<uchar>(r, c)) <= 51 / 2 + 1;
      }
    }
  EXPECT_EQ(foreign, 0u);
  EXPECT_GT(static_cast<double>(near) / textured, 0.9);
}

TEST_F(Cli, ThreadsDoNotChangeTheResult) {
  ASSERT_EQ(RunEdof("stack --quiet --threads 1 -o " + Path("one.png") +
                    " --depth " + Path("one-depth.png") + " " + SampleFrames())
                .status,
            0);
  ASSERT_EQ(RunEdof("stack --quiet --threads 6 -o " + Path("six.png") +
                    " --depth " + Path("six-depth.png") + " " + SampleFrames())
                .status,
            0);
  for (const char* kind : {"", "-depth"}) {
    const cv::Mat a = cv::imread(Path(std::string("one") + kind + ".png"),
                                 cv::IMREAD_UNCHANGED);
    const cv::Mat b = cv::imread(Path(std::string("six") + kind + ".png"),
                                 cv::IMREAD_UNCHANGED);
    EXPECT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0) << kind;
  }
}

TEST_F(Cli, MapToTiffHoldsTheLibrarysExactValues) {
  ASSERT_EQ(RunEdof("map -o " + Path("map.tif") + " " + Frame(2)).status, 0);
  const cv::Mat map = cv::imread(Path("map.tif"), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(map.type(), CV_32FC1);
  const cv::Mat bgr = cv::imread(Frame(2), cv::IMREAD_COLOR);
  const std::vector<float> want = reference::FocusMap(
      bgr.data, bgr.rows, bgr.cols, static_cast<int>(bgr.step[0]));
  ASSERT_TRUE(map.isContinuous());
  EXPECT_EQ(0, std::memcmp(want.data(), map.data, want.size() * sizeof(float)));

  ASSERT_EQ(RunEdof("map -o " + Path("map.png") + " " + Frame(2)).status, 0);
  const cv::Mat picture = cv::imread(Path("map.png"), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(picture.type(), CV_8UC1);
  double lo, hi;
  cv::minMaxLoc(picture, &lo, &hi);
  EXPECT_EQ(hi, 255.0);  // scaled to its robust maximum, not washed out
  EXPECT_GT(cv::mean(picture)[0], 5.0);
}

// 16-bit frames fuse at 16 bits, grey stays grey, alpha is kept; the focus
// measure sees the same 8-bit colour image in every case. (Frames as they
// are, as above.)
TEST_F(Cli, DepthsAndChannelsAreKeptThroughFusion) {
  struct Variant {
    const char* name;
    std::function<cv::Mat(const cv::Mat&)> convert;
    int type;
  } variants[] = {
      {"16-bit",
       [](const cv::Mat& m) {
         cv::Mat o;
         m.convertTo(o, CV_16U, 257);
         return o;
       },
       CV_16UC3},
      {"grey",
       [](const cv::Mat& m) {
         cv::Mat o;
         cv::cvtColor(m, o, cv::COLOR_BGR2GRAY);
         return o;
       },
       CV_8UC1},
      {"alpha",
       [](const cv::Mat& m) {
         cv::Mat o;
         cv::cvtColor(m, o, cv::COLOR_BGR2BGRA);
         return o;
       },
       CV_8UC4},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    std::string inputs;
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 3; ++i) {
      frames.push_back(v.convert(cv::imread(Frame(i * 2), cv::IMREAD_COLOR)));
      const std::string p =
          Path(std::string(v.name) + std::to_string(i) + ".png");
      ASSERT_TRUE(cv::imwrite(p, frames.back()));
      inputs += p + " ";
    }
    const std::string out = Path(std::string(v.name) + "-fused.png");
    const std::string depth = Path(std::string(v.name) + "-depth.png");
    const Result r = RunEdof("stack --quiet --no-align -o " + out +
                             " --depth " + depth + " " + inputs);
    ASSERT_EQ(r.status, 0) << r.output;
    const cv::Mat fused = cv::imread(out, cv::IMREAD_UNCHANGED);
    const cv::Mat index = cv::imread(depth, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(fused.type(), v.type);
    ASSERT_EQ(index.type(), CV_16UC1);
    size_t foreign = 0;
    for (int r2 = 0; r2 < fused.rows; ++r2)
      for (int c = 0; c < fused.cols; ++c) {
        const cv::Mat& from = frames[index.at<uint16_t>(r2, c)];
        foreign += std::memcmp(fused.ptr(r2, c), from.ptr(r2, c),
                               fused.elemSize()) != 0;
      }
    EXPECT_EQ(foreign, 0u);
  }
}

// A single frame is a stack: the composite is the frame, whatever the
// options, and the depth map 0 throughout (as edof.stack has it).
TEST_F(Cli, ASingleFrameIsItsOwnComposite) {
  const cv::Mat frame = cv::imread(Frame(3), cv::IMREAD_UNCHANGED);
  const struct {
    const char* name;
    std::string options;
  } cases[] = {
      {"aligned", ""},
      {"as it is", "--no-align"},
      {"affine, unmatched, first frame the reference",
       "--align affine --no-match --reference 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = RunEdof("stack " + c.options + " -o " + Path("one.png") +
                             " --depth " + Path("depth.png") + " " + Frame(3));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(MessageLines(r.output).empty()) << r.output;
    const cv::Mat fused = cv::imread(Path("one.png"), cv::IMREAD_UNCHANGED);
    const cv::Mat depth = cv::imread(Path("depth.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(fused.type(), frame.type());
    ASSERT_EQ(fused.size(), frame.size());
    EXPECT_EQ(cv::norm(fused, frame, cv::NORM_INF), 0.0);
    ASSERT_EQ(depth.type(), CV_16UC1);
    EXPECT_EQ(cv::countNonZero(depth), 0);
  }
}

// Each failure: one line naming the file and the reason, a non-zero status,
// and nothing left behind in the output directory.
TEST_F(Cli, ErrorsNameTheFileAndLeaveNothingBehind) {
  ASSERT_TRUE(cv::imwrite(Path("small.png"),
                          cv::Mat(10, 12, CV_8UC3, cv::Scalar::all(9))));
  ASSERT_TRUE(cv::imwrite(Path("grey.png"),
                          cv::Mat(240, 320, CV_8UC1, cv::Scalar::all(9))));
  ASSERT_TRUE(cv::imwrite(Path("deep.png"),
                          cv::Mat(240, 320, CV_16UC3, cv::Scalar::all(999))));
  ASSERT_TRUE(WriteBytes(Path("garbage.png"), "this is not an image"));
  // Detail of its own, none that the stack's frames share.
  cv::Mat noise(240, 320, CV_8UC3);
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
  ASSERT_TRUE(cv::imwrite(Path("noise.png"), noise));
  const std::string frame = ReadBytes(Frame(1));
  // libpng says "Read Error" when a file ends early.
  ASSERT_TRUE(WriteBytes(Path("cut.png"), frame.substr(0, frame.size() / 2)));
  ASSERT_TRUE(WriteBytes(Path("in.png"), frame));
  ASSERT_EQ(symlink("in.png", Path("alias.png").c_str()), 0);
  ASSERT_EQ(link(Path("in.png").c_str(), Path("hard.png").c_str()), 0);
  ASSERT_TRUE(WriteBytes(Path("locked.png"), frame));
  ASSERT_EQ(chmod(Path("locked.png").c_str(), 0), 0);
  ASSERT_EQ(mkdir(Path("readonly").c_str(), 0555), 0);
  // Root reads and writes anything: permissions are tried as nobody.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  const std::string as_user =
      geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups"
                     : "";
  // Nobody may not reach the program (a checkout under /root): then those
  // cases cannot be tried.
  const bool other_user_runs =
      as_user.empty() || RunEdof("--help > /dev/null", as_user).status == 0;
  // Out of memory: the program's own needs are about 210 MB of address
  // space; 600 MB leaves too little to decode a 512 MB frame, or to hold a
  // 240 MB frame with its 320 MB map, or a stack's running state of 720 MB.
  const std::string short_of_memory = "ulimit -v 600000;";
  // 1.1 GB: room for two 240 MB frames, not for their stack of 2.6 GB,
  // nor for two 512 MB frames.
  const std::string room_for_frames = "ulimit -v 1100000;";
  ASSERT_TRUE(cv::imwrite(Path("huge.png"),
                          cv::Mat(8000, 8000, CV_16UC4, cv::Scalar::all(999))));
  ASSERT_TRUE(cv::imwrite(Path("wide.png"),
                          cv::Mat(8000, 10000, CV_8UC3, cv::Scalar::all(99))));
  const std::string out = Path("out.png");
  const std::string two = Frame(0) + " " + Frame(1);
  struct Case {
    const char* name;
    std::string args, prefix;
    int status;
    std::vector<std::string> says;
  } cases[] = {
      {"missing image",
       "stack -o " + out + " " + Frame(0) + " " + Path("none.png"),
       "",
       1,
       {Path("none.png"), "no such file"}},
      {"unreadable image",
       "stack -o " + out + " " + Frame(0) + " " + Path("garbage.png"),
       "",
       1,
       {Path("garbage.png"), "cannot read image"}},
      {"different sizes",
       "stack -o " + out + " " + Frame(0) + " " + Path("small.png"),
       "",
       1,
       {Path("small.png"), "12x10", "320x240"}},
      {"a grey frame among colour ones",
       "stack -o " + out + " " + two + " " + Path("grey.png"),
       "",
       1,
       {Path("grey.png") + ": 1 channel, the stack's frames have 3"}},
      {"a 16-bit frame among 8-bit ones",
       "stack -o " + out + " " + Frame(0) + " " + Path("deep.png"),
       "",
       1,
       {Path("deep.png") + ": 16 bits a sample, the stack's frames have 8"}},
      {"no frames",
       "stack -o " + out,
       "",
       2,
       {"stack needs at least one frame, got 0"}},
      {"reference beyond a single frame",
       "stack --reference 1 -o " + out + " " + Frame(0),
       "",
       2,
       {"--reference 1", "frames are 0 to 0"}},
      {"unwritable output",
       "stack -o " + Path("no/such/dir/out.png") + " " + SampleFrames(),
       "",
       1,
       {Path("no/such/dir/out.png"), "cannot write"}},
      {"unknown format",
       "stack -o " + Path("out.xyz") + " " + SampleFrames(),
       "",
       1,
       {Path("out.xyz"), "no image format for extension .xyz"}},
      {"output is a directory",
       "stack -o " + dir_ + " " + SampleFrames(),
       "",
       1,
       {dir_, "is a directory"}},
      {"map format",
       "map -o " + Path("map.jpg") + " " + Frame(0),
       "",
       2,
       {".tif, .tiff or .png"}},
      {"library not found",
       "map --library /nonexistent/libedof.so -o " + Path("m.tif") + " " +
           Frame(0),
       "",
       1,
       {"/nonexistent/libedof.so", "cannot load"}},
      {"library from the environment",
       "map -o " + Path("m.tif") + " " + Frame(0),
       "EDOF_LIBRARY=/nonexistent/env.so",
       1,
       {"/nonexistent/env.so", "cannot load"}},
      {"library without the export",
       "map --library libm.so.6 -o " + Path("m.tif") + " " + Frame(0),
       "",
       1,
       {"libm.so.6", "no ExtendDeepOfField"}},
      {"unknown option",
       "stack --bogus -o " + out + " " + SampleFrames(),
       "",
       2,
       {"unknown option --bogus"}},
      {"no output", "stack " + SampleFrames(), "", 2, {"needs -o"}},
      {"option without its value",
       "stack " + two + " -o",
       "",
       2,
       {"-o needs a value"}},
      {"option of another command",
       "map --window 3 -o " + Path("m.tif") + " " + Frame(0),
       "",
       2,
       {"--window does not apply to edof map"}},
      {"command option before the command",
       "--window=3 stack -o " + out + " " + two,
       "",
       2,
       {"--window is an option of edof stack"}},
      {"no command",
       "-o " + out + " " + two,
       "",
       2,
       {"no command given: edof stack ... or edof map ... (see edof --help)"}},
      {"no command and only global options",
       "--quiet",
       "",
       2,
       {"no command given: edof stack ... or edof map ..."}},
      {"alignment on and off",
       "stack --align affine --no-align -o " + out + " " + two,
       "",
       2,
       {"--align and --no-align contradict each other"}},
      {"alignment off and on",
       "stack --no-align --align=similarity -o " + out + " " + two,
       "",
       2,
       {"--align and --no-align contradict each other"}},
      {"unknown command",
       "blend -o " + out + " " + two,
       "",
       2,
       {"unknown command blend"}},
      {"frame numbers into a lossy format",
       "stack -o " + out + " --depth " + Path("d.jpg") + " " + two,
       "",
       2,
       {"--depth " + Path("d.jpg"), "16-bit .png, .tif or .tiff"}},
      {"fuse without its index",
       "fuse -o " + out + " " + two,
       "",
       2,
       {"fuse needs --index FILE"}},
      {"fuse with an option of stack",
       "fuse --window 5 --index " + Path("i.png") + " -o " + out + " " + two,
       "",
       2,
       {"--window does not apply to edof fuse"}},
      {"quality without JPEG or WebP",
       "stack --quality 90 -o " + out + " " + two,
       "",
       2,
       {"--quality applies to JPEG and WebP"}},
      {"unknown compression",
       "stack --compression=zip -o " + Path("o.tif") + " " + two,
       "",
       2,
       {"--compression needs none, lzw or deflate"}},
      {"depth map and composite in one file",
       "stack -o " + out + " --depth " + dir_ + "/./out.png " + two,
       "",
       2,
       {"-o " + out, "--depth " + dir_ + "/./out.png", "same file"}},
      {"output is an input through a link",
       "stack -o " + Path("alias.png") + " " + Path("in.png") + " " + Frame(0),
       "",
       2,
       {"-o " + Path("alias.png"), "overwrite the input " + Path("in.png")}},
      {"depth map is an input by a hard link",
       "stack -o " + out + " --depth " + Path("hard.png") + " " +
           Path("in.png") + " " + Frame(0),
       "",
       2,
       {"--depth " + Path("hard.png"), "overwrite the input"}},
      {"reference beyond the stack",
       "stack --reference 2 -o " + out + " " + two,
       "",
       2,
       {"--reference 2", "frames are 0 to 1"}},
      {"unknown motion model",
       "stack --align=projective -o " + out + " " + two,
       "",
       2,
       {"--align needs similarity or affine"}},
      {"transforms into a directory",
       "stack -o " + out + " --transforms " + Path("readonly") + " " + two,
       "",
       1,
       {Path("readonly"), "is a directory"}},
      {"frames without common detail",
       "stack -o " + out + " " + Frame(0) + " " + Path("noise.png"),
       "",
       1,
       {Path("noise.png") + ": ", "with " + Frame(0)}},
      {"output is not a regular file",
       "stack -o /dev/null " + two,
       "",
       1,
       {"/dev/null", "not a regular file"}},
      {"name too long for the file system",
       "stack -o " + Path(std::string(300, 'n') + ".png") + " " + two,
       "",
       1,
       {"cannot write (file name too long)"}},
      {"damaged image",
       "stack -o " + out + " " + Frame(0) + " " + Path("cut.png"),
       "",
       1,
       {Path("cut.png"), "damaged image (the file ends early)"}},
      {"image without permission",
       "stack -o " + out + " " + Path("in.png") + " " + Path("locked.png"),
       as_user,
       1,
       {Path("locked.png"), "permission denied"}},
      {"directory without permission",
       "stack -o " + Path("readonly/out.png") + " " + Path("in.png") + " " +
           Path("in.png"),
       as_user,
       1,
       {Path("readonly/out.png"), "cannot write (permission denied)"}},
      {"directory without permission, JPEG",
       "stack -o " + Path("readonly/out.jpg") + " " + Path("in.png") + " " +
           Path("in.png"),
       as_user,
       1,
       {Path("readonly/out.jpg"), "cannot write (permission denied)"}},
      // Without a limit of its own the program tries, and the decoder's
      // allocation fails.
      {"short of memory decoding",
       "stack --memory-limit 0 -o " + out + " " + Path("huge.png") + " " +
           Path("huge.png"),
       short_of_memory,
       1,
       {Path("huge.png") + ": not enough memory"}},
      // By default it knows the room beforehand: the header of a frame
      // after the first says too much.
      {"frames too large for the memory left",
       "stack -o " + out + " " + Frame(0) + " " + Path("huge.png"),
       room_for_frames,
       1,
       {Path("huge.png") + ": image too large for the memory: 8000 x 8000 "
                           "pixels decode to about 488.3 MiB, 2 frames "
                           "decoded at once to 976.6 MiB, ",
        " MiB available"}},
      {"short of memory for the map",
       "map -o " + Path("m.tif") + " " + Path("wide.png"),
       short_of_memory,
       1,
       {Path("wide.png") + ": not enough memory"}},
      {"short of memory for the stack",
       "stack --memory-limit 0 --threads 2 -o " + out + " " + Path("wide.png") +
           " " + Path("wide.png"),
       short_of_memory,
       1,
       {"not enough memory"}},
      {"stack too large for the memory left",
       "stack --threads 2 -o " + out + " " + Path("wide.png") + " " +
           Path("wide.png"),
       room_for_frames,
       1,
       {Path("wide.png") + ": the stack needs about ",
        " MiB for frames of 10000x8000, ", " MiB available"}},
      {"stack above its memory limit",
       "stack --memory-limit 1000 -o " + out + " " + Path("wide.png") + " " +
           Path("wide.png"),
       "",
       1,
       {Path("wide.png") + ": the stack needs about ",
        " MiB for frames of 10000x8000, more than its memory limit of "
        "1000.0 MiB"}},
      {"frames above the memory limit",
       "stack --memory-limit 400M -o " + out + " " + Frame(0) + " " +
           Path("wide.png"),
       "",
       1,
       {Path("wide.png") + ": image too large for the memory: 10000 x 8000 "
                           "pixels decode to about 228.9 MiB, 2 frames "
                           "decoded at once to 457.8 MiB, more than the "
                           "memory limit of 400.0 MiB"}},
  };
  const std::set<std::string> before = Files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves terabytes of address space: no limit works.
    if (c.prefix == short_of_memory || c.prefix == room_for_frames) continue;
#endif
    if (!as_user.empty() && c.prefix == as_user && !other_user_runs) {
      std::printf("skipped \"%s\": user nobody cannot run %s\n", c.name,
                  kEdof.c_str());
      continue;
    }
    const Result r = RunEdof(c.args, c.prefix);
    EXPECT_EQ(r.status, c.status) << r.output;
    // Progress lines may come first; then one line says what went wrong,
    // and no library adds its own.
    const std::vector<std::string> lines = MessageLines(r.output);
    ASSERT_EQ(lines.size(), 1u) << r.output;
    EXPECT_EQ(lines[0].rfind("edof: ", 0), 0u) << r.output;
    for (const std::string& s : c.says)
      EXPECT_NE(r.output.find(s), std::string::npos) << r.output;
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(Cli, HelpVersionAndProgress) {
  const Result help = RunEdof("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("edof stack [options] -o FUSED IMAGE..."),
            std::string::npos);
  // The program's version, then the library it loaded: by default the one
  // beside it, else the one named by --library or $EDOF_LIBRARY.
  const std::string built = EDOF_LIBRARY_DIR "/" EDOF_SONAME;
  // A copy, another file, as a user's own build of the library would be.
  const std::string chosen = Path("chosen.so");
  ASSERT_TRUE(WriteBytes(chosen, ReadBytes(built)));
  const struct {
    std::string args, env, path;
  } loads[] = {{"", "", built},
               {"--library " + chosen, "", chosen},
               {"", "EDOF_LIBRARY=" + chosen, chosen}};
  // Before the command or after it, as the synopsis has it; a command's
  // other arguments need not be there.
  for (const char* asked : {"--version", "stack --version", "map --version",
                            "stack --window 5 --version -o out.png"})
    for (const auto& load : loads) {
      SCOPED_TRACE(std::string(asked) + " " + load.args + " " + load.env);
      const Result version =
          RunEdof(std::string(asked) + " " + load.args, load.env);
      EXPECT_EQ(version.status, 0);
      EXPECT_EQ(version.output, std::string("edof ") + EDOF_VERSION_TEXT +
                                    "\nlibrary " + load.path + " (SONAME " +
                                    EDOF_SONAME + ")\n");
    }
  const Result unloadable = RunEdof("--version --library " + Path("none.so"));
  EXPECT_EQ(unloadable.status, 1);
  EXPECT_NE(unloadable.output.find(Path("none.so") + ": cannot load"),
            std::string::npos)
      << unloadable.output;
  // Not a terminal: plain lines, up to the outputs written.
  const Result progress =
      RunEdof("stack -o " + Path("p.png") + " " + Frame(0) + " " + Frame(5));
  EXPECT_EQ(progress.status, 0);
  EXPECT_TRUE(MessageLines(progress.output).empty()) << progress.output;
  EXPECT_NE(progress.output.find("% adding frames 1/2\n"), std::string::npos)
      << progress.output;
  EXPECT_EQ(progress.output.substr(progress.output.size() - 23),
            "edof: 100% writing 2/2\n");
}

// The stacking engine takes the focus map of the library that the program
// loaded and opens none of its own: one libedof in the process, the one
// chosen. The dynamic loader lists every library it starts.
TEST_F(Cli, StacksWithTheOneLibedofChosen) {
  const std::string built = EDOF_LIBRARY_DIR "/" EDOF_SONAME;
  ASSERT_EQ(mkdir(Path("mine").c_str(), 0755), 0);
  const std::string chosen = Path("mine/" EDOF_SONAME);
  ASSERT_TRUE(WriteBytes(chosen, ReadBytes(built)));
  const struct {
    std::string args, env, path;
  } loads[] = {{"", "", built},
               {"--library " + chosen, "", chosen},
               {"", "EDOF_LIBRARY=" + chosen, chosen}};
  for (const auto& load : loads) {
    SCOPED_TRACE(load.args + " " + load.env);
    const std::string log = Path("loader");
    const Result r =
        RunEdof("stack --quiet " + load.args + " -o " + Path("out.png") + " " +
                    Frame(0) + " " + Frame(1),
                load.env + " LD_DEBUG=files LD_DEBUG_OUTPUT=" + log);
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> started;
    for (const std::string& name : Files()) {
      if (name.rfind("loader.", 0) != 0) continue;
      std::istringstream lines(ReadBytes(Path(name)));
      for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("calling init: ");
        if (at != std::string::npos &&
            line.find("/libedof.so") != std::string::npos)
          started.push_back(line.substr(at + 14));
      }
      std::remove(Path(name).c_str());
    }
    EXPECT_EQ(started, std::vector<std::string>{load.path});
  }
}

// The habits of command lines: --option=value, global options before the
// command, -- before names that start with a dash, help per command.
TEST_F(Cli, OptionsFollowTheUsualConventions) {
  ASSERT_TRUE(WriteBytes(Path("-first.png"), ReadBytes(Frame(0))));
  std::string rest;
  for (int i = 1; i < 6; ++i) rest += " " + Frame(i);
  const Result usual = RunEdof("stack --quiet --window 13 --consistency 9 -o " +
                               Path("usual.png") + " " + SampleFrames());
  ASSERT_EQ(usual.status, 0) << usual.output;
  const Result other = RunEdof(
      "--quiet stack --window=13 --consistency=9 --output=other.png "
      "-- -first.png" +
          rest,
      "cd " + dir_ + " &&");
  ASSERT_EQ(other.status, 0) << other.output;
  EXPECT_EQ(other.output, "");
  EXPECT_TRUE(ReadBytes(Path("other.png")) == ReadBytes(Path("usual.png")));

  const struct {
    std::string args;
    const char* has;
    const char* lacks;
  } helps[] = {
      {"stack --help", "usage: edof stack [options]", "edof map [options]"},
      {"stack -h", "--window N", "--library PATH-"},
      {"help stack", "--consistency N", "a .tif or .tiff file"},
      {"map -h", "usage: edof map [options]", "--window"},
      {"--help", "edof map [options]",
       "usage: edof stack [options] -o FUSED "
       "IMAGE...\n\n"},
  };
  for (const auto& h : helps) {
    SCOPED_TRACE(h.args);
    const Result r = RunEdof(h.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find(h.has), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(h.lacks), std::string::npos) << r.output;
  }
}

// The parser and the help are made from one table: every option that a
// command's help lists is one that the command takes, with its value, in
// each place the help puts it (common options before the command too).
TEST_F(Cli, EveryOptionThatTheHelpListsIsTaken) {
  int tried = 0;
  for (const char* command : {"stack", "map"}) {
    const Result help = RunEdof(std::string(command) + " --help");
    std::istringstream lines(help.output);
    bool common = false;
    for (std::string line; std::getline(lines, line);) {
      if (line == "common options:") common = true;
      if (line.rfind("  -", 0) != 0) continue;
      // "  -o, --output FILE    the composite..." -> "--output FILE"
      std::istringstream words(line.substr(2, line.find("  ", 2) - 2));
      std::string word, option, value;
      while (words >> word)
        if (word.rfind("--", 0) == 0)
          option = word;
        else if (word[0] != '-')
          value = word;
      ASSERT_FALSE(option.empty()) << line;
      // The option, then --help, which ends the parse with status 0 if the
      // option before it was taken.
      std::vector<std::string> placements = {std::string(command) + " " +
                                             option + " " + value + " --help"};
      if (common)
        placements.push_back(option + " " + value + " " + command + " --help");
      for (const std::string& args : placements) {
        SCOPED_TRACE(args);
        const Result r = RunEdof(args);
        EXPECT_EQ(r.output.find("unknown option"), std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("does not apply"), std::string::npos)
            << r.output;
        EXPECT_EQ(r.output.find("is an option of"), std::string::npos)
            << r.output;
        ++tried;
      }
    }
  }
  EXPECT_GT(tried, 20);
}

// The manual page is rendered from the help text: it formats without
// warnings and shows every option that --help lists.
TEST_F(Cli, TheManualPageHasEveryOptionOfTheHelp) {
  if (std::system("command -v groff > /dev/null") != 0)
    GTEST_SKIP() << "groff is not installed";
  const std::string rendered = Path("edof.txt"), warnings = Path("warnings");
  // Plain text: no bold or underline by overstriking.
  ASSERT_EQ(
      std::system(("groff -man -Tascii -P-bcou -ww " EDOF_MAN_PAGE " 2> " +
                   warnings + " > " + rendered)
                      .c_str()),
      0);
  EXPECT_EQ(ReadBytes(warnings), "");
  const std::string page = ReadBytes(rendered);
  for (const char* command : {"", "stack", "map", "batch"}) {
    const Result help = RunEdof(std::string(command) + " --help");
    std::istringstream lines(help.output);
    int options = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("  -", 0) != 0) continue;
      // "  -o, --output FILE    the composite..." -> "-o, --output FILE"
      const std::string flags = line.substr(2, line.find("  ", 2) - 2);
      EXPECT_NE(page.find(flags), std::string::npos) << flags;
      ++options;
    }
    EXPECT_GT(options, 2) << command;
  }
}

}  // namespace
