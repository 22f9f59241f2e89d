// SPDX-License-Identifier: Apache-2.0
// The map of contested choices: high where two frames far apart in the
// stack are both sharp and show different things, low where one frame alone
// is sharp; the same for any number of threads; zero for stacks too short
// to hold a contender; and bad requests refused without output, as fusion
// refuses them.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "stack_fixture.h"

namespace {

// Where frames 0 and 4 are both sharp, each with a texture of its own (a
// bristle over the background, say); everywhere else frame 2 alone is.
const cv::Rect kSquare(32, 24, 32, 32);

// Five frames of 96 x 80, `channels` of `bits` whose largest sample is
// `largest`.
std::vector<cv::Mat> TwoLayerStack(int channels, int bits, int largest) {
  const cv::Size size(96, 80);
  cv::Mat background(size, CV_32FC3), near(size, CV_32FC3), far(size, CV_32FC3);
  cv::RNG rng(7);
  rng.fill(background, cv::RNG::UNIFORM, 0.0, 1.0);
  rng.fill(near, cv::RNG::UNIFORM, 0.0, 1.0);
  rng.fill(far, cv::RNG::UNIFORM, 0.0, 1.0);
  const auto blurred = [](const cv::Mat& m) {
    cv::Mat out;
    cv::GaussianBlur(m, out, cv::Size(), 3.0);
    return out;
  };
  std::vector<cv::Mat> frames;
  for (int k = 0; k < 5; ++k) {
    cv::Mat frame = k == 2 ? background.clone() : blurred(background);
    cv::Mat square = k == 0   ? near(kSquare)
                     : k == 4 ? far(kSquare)
                              : blurred(near)(kSquare);
    square.copyTo(frame(kSquare));
    if (channels == 1) cv::cvtColor(frame, frame, cv::COLOR_RGB2GRAY);
    cv::Mat out;
    frame.convertTo(out, bits == 8 ? CV_8U : CV_16U, largest);
    frames.push_back(out);
  }
  return frames;
}

struct MapOutput {
  int code = -1;
  std::string message;
  cv::Mat map;
  SourceData source{nullptr, false, {}, {}, -1};
};

// EdofStackDisagreement of `index` over `frames` (gains and transforms as
// `transforms`, none if empty), into a map filled with 77 beforehand.
MapOutput Contested(const std::vector<cv::Mat>& frames, const cv::Mat& index,
                    const std::vector<EdofTransform>& transforms,
                    int threads = 3, bool with_source = true,
                    int fail_at = -1) {
  MapOutput out;
  out.source.frames = &frames;
  out.source.given.assign(frames.size(), 0);
  out.source.released.assign(frames.size(), 0);
  out.source.fail_at = fail_at;
  out.map = cv::Mat(frames[0].size(), CV_8UC1, cv::Scalar(77));
  EdofDisagreementRequest request{};
  request.fuse.kind = Describe(frames[0], false);
  request.fuse.frames = static_cast<int>(frames.size());
  request.fuse.index = index.ptr<uint16_t>();
  request.fuse.index_stride = static_cast<ptrdiff_t>(index.step[0]);
  request.fuse.transforms = transforms.empty() ? nullptr : transforms.data();
  request.fuse.threads = threads;
  request.window = 13;
  out.code = EdofStackDisagreement(
      &request, with_source ? GiveFrame : nullptr, ReleaseFrame, &out.source,
      out.map.ptr<uint8_t>(), static_cast<ptrdiff_t>(out.map.step[0]));
  out.message = EdofStackDisagreementMessage();
  return out;
}

struct Kind {
  const char* name;
  int channels, bits, largest;
};

class TwoLayers : public testing::TestWithParam<Kind> {};

// The square is contested (frame 0 or 4 chosen, the other as sharp and
// unlike it); elsewhere frame 2 wins clearly and the far frames are blurred.
// Each frame is read once, and released.
TEST_P(TwoLayers, HotInTheSquareColdElsewhere) {
  const Kind& kind = GetParam();
  const std::vector<cv::Mat> frames =
      TwoLayerStack(kind.channels, kind.bits, kind.largest);
  const EngineOutput stacked = RunEngine(frames, false, Options(13, 9, 3));
  ASSERT_EQ(stacked.code, EDOF_STACK_OK) << stacked.message;
  const MapOutput out = Contested(frames, stacked.index, stacked.transforms);
  ASSERT_EQ(out.code, EDOF_STACK_OK) << out.message;
  // Away from the square's edge by the focus window, where the scores mix.
  const cv::Rect inside(kSquare.x + 7, kSquare.y + 7, kSquare.width - 14,
                        kSquare.height - 14);
  cv::Mat outside_mask(frames[0].size(), CV_8UC1, cv::Scalar(255));
  outside_mask(cv::Rect(kSquare.x - 7, kSquare.y - 7, kSquare.width + 14,
                        kSquare.height + 14))
      .setTo(0);
  const double hot = cv::mean(out.map(inside))[0];
  const double cold = cv::mean(out.map, outside_mask)[0];
  EXPECT_GT(hot, 150) << kind.name;
  EXPECT_LT(cold, 40) << kind.name;
  cv::Mat square_index = stacked.index(inside);
  EXPECT_EQ(cv::countNonZero((square_index != 0) & (square_index != 4)), 0)
      << kind.name << ": the square is taken from frame 0 or 4";
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(out.source.given[i], 1) << "frame " << i;
    EXPECT_EQ(out.source.released[i], 1) << "frame " << i;
  }
  // An index edited to frame 2 over the square: frames 0 and 4 both
  // contest it.
  cv::Mat edited = stacked.index.clone();
  edited(kSquare).setTo(2);
  const MapOutput retouched = Contested(frames, edited, stacked.transforms);
  ASSERT_EQ(retouched.code, EDOF_STACK_OK) << retouched.message;
  EXPECT_GT(cv::mean(retouched.map(inside))[0], 200) << kind.name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, TwoLayers,
                         testing::Values(Kind{"Rgb8", 3, 8, 255},
                                         Kind{"Grey8", 1, 8, 255},
                                         Kind{"Rgb16Of12Bits", 3, 16, 4095}),
                         [](const testing::TestParamInfo<Kind>& info) {
                           return info.param.name;
                         });

// Bands and threads do not change the map; nor do a shift and a darkening
// of the rival frame that its registration and gains undo exactly.
TEST(Map, SameForAnyThreadsAndRegistered) {
  // 16-bit, linear: even samples, so that halving and a gain of 2 give the
  // frame back exactly.
  std::vector<cv::Mat> frames = TwoLayerStack(3, 16, 4095);
  for (cv::Mat& frame : frames) frame *= 2;
  const EngineOutput stacked = RunEngine(frames, false, Options(13, 9, 3));
  ASSERT_EQ(stacked.code, EDOF_STACK_OK) << stacked.message;
  const MapOutput one = Contested(frames, stacked.index, {}, 1);
  const MapOutput many = Contested(frames, stacked.index, {}, 7);
  ASSERT_EQ(one.code, EDOF_STACK_OK) << one.message;
  ASSERT_EQ(many.code, EDOF_STACK_OK) << many.message;
  EXPECT_TRUE(SameMat(one.map, many.map));
  // Frame 4, the rival in the square and a contender outside it, shifted
  // by two pixels and halved; outside the columns that the shift
  // uncovers, the map comes out as for the frames as they were.
  std::vector<cv::Mat> moved = frames;
  cv::warpAffine(frames[4] / 2, moved[4], cv::Matx23d(1, 0, 2, 0, 1, 0),
                 frames[4].size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
                 cv::BORDER_REPLICATE);
  std::vector<EdofTransform> transforms(
      5, EdofTransform{{1, 0, 0, 0, 1, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}});
  transforms[4].to_frame[2] = -2;
  for (int c = 0; c < 3; ++c) transforms[4].gain[c] = 2;
  const MapOutput registered = Contested(moved, stacked.index, transforms);
  ASSERT_EQ(registered.code, EDOF_STACK_OK) << registered.message;
  const cv::Rect away(16, 0, 64, 80);
  EXPECT_TRUE(SameMat(one.map(away), registered.map(away)));
  const MapOutput unregistered = Contested(moved, stacked.index, {});
  ASSERT_EQ(unregistered.code, EDOF_STACK_OK) << unregistered.message;
  EXPECT_FALSE(SameMat(one.map(away), unregistered.map(away)));
}

// With one or two frames no frame lies two places from the chosen one:
// nothing is contested, and no frame is read.
TEST(Map, ShortStacksContestNothing) {
  const std::vector<cv::Mat> all = TwoLayerStack(3, 8, 255);
  for (int n : {1, 2}) {
    const std::vector<cv::Mat> frames(all.begin(), all.begin() + n);
    const cv::Mat index(frames[0].size(), CV_16UC1, cv::Scalar(n - 1));
    const MapOutput out = Contested(frames, index, {});
    ASSERT_EQ(out.code, EDOF_STACK_OK) << out.message;
    EXPECT_EQ(cv::countNonZero(out.map), 0) << n << " frames";
    EXPECT_EQ(out.source.given, std::vector<int>(n, 0));
  }
}

// Bad requests fail with a code and a one-line message and leave the map as
// it was.
TEST(Errors, FailWithoutOutput) {
  const std::vector<cv::Mat> frames = TwoLayerStack(3, 8, 255);
  const cv::Mat index(frames[0].size(), CV_16UC1, cv::Scalar(2));
  const cv::Mat untouched(frames[0].size(), CV_8UC1, cv::Scalar(77));
  cv::Mat beyond = index.clone();
  beyond.at<uint16_t>(7, 5) = 5;
  std::vector<EdofTransform> flat(
      5, EdofTransform{{1, 0, 0, 0, 1, 0}, {0, 0, 0, 0}, {1, 1, 1, 1}});
  flat[1].to_frame[0] = flat[1].to_frame[4] = 0;
  std::vector<cv::Mat> unlike = frames;
  unlike[3] = cv::Mat(80, 96, CV_8UC1, cv::Scalar(0));
  struct Failure {
    const char* name;
    MapOutput out;
    int code;
    const char* says;
  };
  const Failure failures[] = {
      {"index beyond the frames", Contested(frames, beyond, {}),
       EDOF_STACK_INVALID_ARGUMENT, "index value 5 at row 7, column 5"},
      {"transform onto a line", Contested(frames, index, flat),
       EDOF_STACK_INVALID_ARGUMENT, "frame 1: its transform"},
      {"threads below 0", Contested(frames, index, {}, -1),
       EDOF_STACK_INVALID_ARGUMENT, "threads -1"},
      {"no source", Contested(frames, index, {}, 3, false),
       EDOF_STACK_NO_SOURCE, "frame 0: needed again"},
      {"source fails", Contested(frames, index, {}, 3, true, 2),
       EDOF_STACK_SOURCE_FAILED, "the file went away"},
      {"frame unlike the others", Contested(unlike, index, {}),
       EDOF_STACK_SOURCE_FAILED, "frame 3: as the host's source gave it again"},
  };
  for (const Failure& f : failures) {
    EXPECT_EQ(f.out.code, f.code) << f.name << ": " << f.out.message;
    EXPECT_NE(f.out.message.find(f.says), std::string::npos)
        << f.name << ": " << f.out.message;
    EXPECT_EQ(f.out.message.find('\n'), std::string::npos) << f.name;
    EXPECT_TRUE(SameMat(untouched, f.out.map)) << f.name;
  }
  // The request's own fields: the window, the map, the frames' kind.
  EdofDisagreementRequest request{};
  request.fuse.kind = Describe(frames[0], false);
  request.fuse.frames = 5;
  request.fuse.index = index.ptr<uint16_t>();
  request.fuse.index_stride = static_cast<ptrdiff_t>(index.step[0]);
  request.window = 13;
  cv::Mat map = untouched.clone();
  const auto run = [&](const EdofDisagreementRequest& r, uint8_t* out,
                       ptrdiff_t stride) {
    SourceData data{&frames, false, std::vector<int>(5), std::vector<int>(5),
                    -1};
    return EdofStackDisagreement(&r, GiveFrame, ReleaseFrame, &data, out,
                                 stride);
  };
  struct Field {
    const char* name;
    EdofDisagreementRequest request;
    uint8_t* map;
    ptrdiff_t stride;
    const char* says;
  };
  EdofDisagreementRequest even = request, wide = request, grey16 = request;
  even.window = 12;
  wide.fuse.kind.channels = 2;
  grey16.fuse.kind.bits = 12;
  const Field fields[] = {
      {"even window", even, map.data, 96, "window 12"},
      {"no map", request, nullptr, 96, "no map"},
      {"map stride too small", request, map.data, 95, "map: stride 95"},
      {"two channels", wide, map.data, 96, "2 channels"},
      {"twelve bits", grey16, map.data, 96, "12 bits"},
  };
  for (const Field& f : fields) {
    EXPECT_EQ(run(f.request, f.map, f.stride), EDOF_STACK_INVALID_ARGUMENT)
        << f.name;
    EXPECT_NE(std::string(EdofStackDisagreementMessage()).find(f.says),
              std::string::npos)
        << f.name << ": " << EdofStackDisagreementMessage();
    EXPECT_TRUE(SameMat(untouched, map)) << f.name;
  }
  EXPECT_EQ(
      EdofStackDisagreement(nullptr, GiveFrame, nullptr, nullptr, map.data, 96),
      EDOF_STACK_INVALID_ARGUMENT);
  EXPECT_STREQ(EdofStackDisagreementMessage(), "no request (null pointer)");
}

}  // namespace
