// SPDX-License-Identifier: Apache-2.0
// Failures come back as codes with one-line messages naming the frame; no
// exception, no abort, and nothing written to the outputs.
#include <gtest/gtest.h>
#include <malloc.h>
#include <opencv2/core/core_c.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>

#include "stack_fixture.h"

namespace {

// Fills every channel with uniform noise over the whole range of the depth; randu leaves out its
// upper bound, so 256 gives 0..255 and 65536 gives 0..65535. Setting the state of the thread's
// generator makes the same seed, size and type give the same image. The seed must not be 0: that
// state only ever yields 0 again.
cv::Mat Noise(int width, int height, int type, uint32_t seed) {
  cv::Mat m(height, width, type);
  cv::theRNG().state = seed;
  cv::randu(m, 0, CV_MAT_DEPTH(type) == CV_8U ? 256 : 65536);
  return m;
}

// One stack, its frames and its outputs, for a case to drive.
class Session {
 public:
  // The defaults suit cases about a single call: a window of 5, a consistency of 9, two threads
  // and three 8 x 6 RGB frames with seeds 1 to 3. EXPECT is used because the fatal ASSERT form
  // returns, which a constructor cannot do with a value.
  explicit Session(const EdofStackOptions& options = Options(5, 9, 2)) {
    EXPECT_EQ(EdofStackCreate(&options, &stack_), EDOF_STACK_OK);
    for (int i = 0; i < 3; ++i) frames.push_back(Noise(8, 6, CV_8UC3, 1 + i));
  }
  // The session owns the stack, so the cases take it by reference; a copy would destroy the same
  // handle twice.
  ~Session() { EdofStackDestroy(stack_); }

  int Add(int index, const EdofFrame& frame) {
    return EdofStackAddFrame(stack_, index, &frame);
  }
  // The index also picks the image, so it must lie within `frames`; cases that need an odd index,
  // such as -1, give their own description.
  int Add(int index) { return Add(index, Describe(frames[index], false)); }
  // Stops at the first failing frame and returns its code; the test on `code` relies on
  // EDOF_STACK_OK being 0.
  int AddAll() {
    for (int i = 0; i < static_cast<int>(frames.size()); ++i)
      if (const int code = Add(i)) return code;
    return EDOF_STACK_OK;
  }

  // Finishes into outputs filled with a mark, which must stay if it fails.
  int Finish(bool with_source = true) {
    // The source points at the member vector and not at a copy, so a case that swaps a frame after
    // adding it changes what Finish is given. The counters start afresh for each call.
    source.frames = &frames;
    source.given.assign(frames.size(), 0);
    source.released.assign(frames.size(), 0);
    // The mark is 171 in each sample of each channel, hence Scalar::all, as a plain Scalar(171)
    // would mark the first channel only. In the index it is 43947 = 171 * 256 + 171, the same byte
    // twice. Sizes come from frames[0], so `frames` must not be empty.
    composite =
        cv::Mat(frames[0].size(), frames[0].type(), cv::Scalar::all(171));
    index = cv::Mat(frames[0].size(), CV_16UC1, cv::Scalar(43947));
    // The result only borrows these buffers, which the session keeps alive; both strides are in
    // bytes.
    result.composite = composite.data;
    result.composite_stride = static_cast<ptrdiff_t>(composite.step[0]);
    result.index = index.ptr<uint16_t>();
    result.index_stride = static_cast<ptrdiff_t>(index.step[0]);
    // Set before the call, so that a failing Finish has its outputs and counters checked as well.
    finished = true;
    return EdofStackFinish(stack_, with_source ? GiveFrame : nullptr,
                           ReleaseFrame, &source, &result);
  }
  // Reshaping to one channel makes the comparison cover every sample, and gives countNonZero the
  // single channel it requires. It holds only after Finish has laid down the marks.
  bool OutputsUntouched() const {
    return cv::countNonZero(index.reshape(1) != 43947) == 0 &&
           cv::countNonZero(composite.reshape(1) != 171) == 0;
  }

  std::string Message() const { return EdofStackMessage(stack_); }
  // For cases that must call the C functions directly, with arguments that Add and Finish would
  // not pass.
  EdofStack* stack() { return stack_; }

  // Public so that a case can replace the frames before adding them, or between adding and
  // finishing.
  std::vector<cv::Mat> frames;
  SourceData source{};
  EdofStackResult result{};
  cv::Mat composite, index;
  bool finished = false;

 private:
  EdofStack* stack_ = nullptr;
};

// Starts from a correct description and lets `change` spoil it, so that a case differs from a good
// call in that one respect. The result points at the pixels of `frame`, which must outlive it.
EdofFrame Changed(const cv::Mat& frame,
                  const std::function<void(EdofFrame*)>& change) {
  EdofFrame f = Describe(frame, false);
  change(&f);
  return f;
}

// A focus map that, as libedof does when it cannot get its storage, fills
// the map with NaN.
void EDOF_CALL MapWithoutStorage(const IplImage*, CvMat* map) {
  // The callback returns nothing, so the contents of the map are its only way to tell of a
  // failure.
  std::fill_n(map->data.fl, map->rows * map->cols,
              std::numeric_limits<float>::quiet_NaN());
}

// `run` drives a fresh session and returns the code of the call under test; `says` is a part of
// the message expected with `code`, not the whole of it.
struct ErrorCase {
  const char* name;
  std::function<int(Session&)> run;
  int code;
  const char* says;
};

// gtest finds this through the namespace of ErrorCase and prints the name instead of the object's
// bytes.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

// The parameterised tests register under Table/Errors, so the plain TEST(Errors, ...) cases below
// form a suite of their own.
class Errors : public testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, CodeAndMessage) {
  const ErrorCase& c = GetParam();
  Session session;
  const int code = c.run(session);
  EXPECT_EQ(code, c.code);
  // Copied now, because the Add at the end of this test replaces the stack's message.
  const std::string message = session.Message();
  EXPECT_NE(message.find(c.says), std::string::npos) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  // Cases that fail before Finish, or call EdofStackFinish themselves, have no marked outputs to
  // look at.
  if (session.finished) {
    EXPECT_TRUE(session.OutputsUntouched());
    // Whatever the source handed out must have come back, also when the call failed halfway.
    for (size_t i = 0; i < session.frames.size(); ++i)
      EXPECT_EQ(session.source.given[i], session.source.released[i]);
  }
  // After a failure the stack takes no more calls.
  EXPECT_EQ(session.Add(0), EDOF_STACK_BAD_STATE);
  EXPECT_NE(session.Message().find("failed earlier"), std::string::npos);
}

// Six larger frames of unrelated noise make the sharpest frame jump from pixel to pixel, so the
// consistency filter has picks to change; a pixel moved to another frame must then be copied from
// that frame, which calls for the source.
const auto kNoSource = [](Session& s) {
  s.frames.clear();
  for (int i = 0; i < 6; ++i) s.frames.push_back(Noise(30, 20, CV_8UC3, 9 + i));
  if (const int code = s.AddAll()) return code;
  return s.Finish(false);
};

INSTANTIATE_TEST_SUITE_P(
    Table, Errors,
    testing::Values(
        ErrorCase{"SizeDiffers",
                  [](Session& s) {
                    // The first frame added sets the size, channels, depth and channel order that
                    // the next is held to.
                    s.Add(0);
                    // The temporary image lives until the end of the whole expression, so its
                    // pixels are still there during the call.
                    return s.Add(1, Describe(Noise(9, 6, CV_8UC3, 2), false));
                  },
                  EDOF_STACK_MISMATCH,
                  "frame 1: size 9x6 differs from the stack's 8x6"},
        ErrorCase{"ChannelsDiffer",
                  [](Session& s) {
                    s.Add(0);
                    return s.Add(1, Describe(Noise(8, 6, CV_8UC1, 2), false));
                  },
                  EDOF_STACK_MISMATCH,
                  "frame 1: 1 channel, the stack's frames have 3"},
        ErrorCase{"BitsDiffer",
                  [](Session& s) {
                    s.Add(0);
                    return s.Add(1, Describe(Noise(8, 6, CV_16UC3, 2), false));
                  },
                  EDOF_STACK_MISMATCH,
                  "frame 1: 16 bits a sample, the stack's frames have 8"},
        ErrorCase{"LayoutDiffers",
                  [](Session& s) {
                    s.Add(0);
                    // The same pixels as an acceptable frame; only the stated channel order
                    // differs.
                    return s.Add(1, Describe(s.frames[1], true));
                  },
                  EDOF_STACK_MISMATCH,
                  "frame 1: channel order BGR, the stack's frames are RGB"},
        ErrorCase{"NullData",
                  [](Session& s) {
                    return s.Add(0, Changed(s.frames[0], [](EdofFrame* f) {
                                   f->data = nullptr;
                                 }));
                  },
                  EDOF_STACK_INVALID_ARGUMENT, "frame 0: no pixel data"},
        ErrorCase{"StrideBelowARow",
                  [](Session& s) {
                    return s.Add(2, Changed(s.frames[2], [](EdofFrame* f) {
                                   // A row holds 8 pixels of 3 bytes, 24 in all, so 23 is the
                                   // largest stride that is too small.
                                   f->stride = 23;
                                 }));
                  },
                  EDOF_STACK_INVALID_ARGUMENT,
                  "frame 2: stride 23 is smaller than a row of 24 bytes"},
        ErrorCase{"TwoChannels",
                  [](Session& s) {
                    return s.Add(0, Changed(s.frames[0], [](EdofFrame* f) {
                                   f->channels = 2;
                                 }));
                  },
                  EDOF_STACK_INVALID_ARGUMENT, "frame 0: 2 channels"},
        ErrorCase{"TwelveBits",
                  [](Session& s) {
                    return s.Add(0, Changed(s.frames[0], [](EdofFrame* f) {
                                   f->bits = 12;
                                 }));
                  },
                  EDOF_STACK_INVALID_ARGUMENT, "frame 0: 12 bits a sample"},
        ErrorCase{"WidthZero",
                  [](Session& s) {
                    return s.Add(0, Changed(s.frames[0], [](EdofFrame* f) {
                                   f->width = 0;
                                 }));
                  },
                  EDOF_STACK_INVALID_ARGUMENT, "frame 0: size 0x6"},
        ErrorCase{"OddSixteenBitStride",
                  [](Session& s) {
                    // A row takes 8 * 3 * 2 = 48 bytes: a stride of 49 is long enough, so it can
                    // only be refused for being odd.
                    const cv::Mat wide = Noise(8, 6, CV_16UC3, 3);
                    return s.Add(
                        0, Changed(wide, [](EdofFrame* f) { f->stride = 49; }));
                  },
                  EDOF_STACK_INVALID_ARGUMENT,
                  "even address and an even stride"},
        ErrorCase{"UnknownLayout",
                  [](Session& s) {
                    return s.Add(0, Changed(s.frames[0], [](EdofFrame* f) {
                                   f->layout = 5;
                                 }));
                  },
                  EDOF_STACK_INVALID_ARGUMENT, "frame 0: layout 5"},
        ErrorCase{
            "NullFrame",
            [](Session& s) { return EdofStackAddFrame(s.stack(), 0, nullptr); },
            EDOF_STACK_INVALID_ARGUMENT, "frame 0: no frame"},
        ErrorCase{
            "NegativeIndex",
            [](Session& s) { return s.Add(-1, Describe(s.frames[0], false)); },
            EDOF_STACK_INVALID_ARGUMENT,
            "frame -1: a stack holds at most 65535 frames"},
        ErrorCase{"MoreFramesThanTheIndexHolds",
                  [](Session& s) {
                    // Index 65534 is the last one allowed and has to be accepted, even as the
                    // first frame added. Were it refused, its code would be returned, but the
                    // message would name frame 65534 and the case would still fail.
                    if (const int code = s.Add(EDOF_STACK_MAX_FRAMES - 1,
                                               Describe(s.frames[0], false)))
                      return code;
                    return s.Add(EDOF_STACK_MAX_FRAMES,
                                 Describe(s.frames[1], false));
                  },
                  EDOF_STACK_INVALID_ARGUMENT,
                  "frame 65535: a stack holds at most 65535 frames"},
        ErrorCase{"AddedTwice",
                  [](Session& s) {
                    s.Add(1);
                    return s.Add(1);
                  },
                  EDOF_STACK_INVALID_ARGUMENT, "frame 1: added twice"},
        ErrorCase{"IndexMissing",
                  [](Session& s) {
                    // Frames may come in any order, so a gap is no error while adding; it can only
                    // be told at Finish.
                    s.Add(0);
                    s.Add(2);
                    return s.Finish();
                  },
                  EDOF_STACK_INVALID_ARGUMENT, "frame 1: was not added"},
        ErrorCase{"NoFrames", [](Session& s) { return s.Finish(); },
                  EDOF_STACK_BAD_STATE, "no frame was added"},
        ErrorCase{"FinishWithoutTheSourceItNeeds", kNoSource,
                  EDOF_STACK_NO_SOURCE,
                  "needed again to copy the pixels the consistency filter "
                  "gives it, but "
                  "the host gave no source"},
        ErrorCase{"SixteenBitRangeWidenedWithoutSource",
                  [](Session& s) {
                    // Dividing by 256 leaves frame 0 with samples of at most 256, while frame 1
                    // reaches towards 65535. Frame 0 is thus scored over a narrow range that frame
                    // 1 then widens, and its scores no longer compare until it is scored again.
                    s.frames = {Noise(8, 6, CV_16UC3, 1) / 256,
                                Noise(8, 6, CV_16UC3, 2)};
                    if (const int code = s.AddAll()) return code;
                    // Adding must go through; the lack of a source matters only once Finish needs
                    // frame 0 again.
                    return s.Finish(false);
                  },
                  EDOF_STACK_NO_SOURCE,
                  "frame 0: needed again to score it again with the stack's "
                  "final 16-bit range"},
        ErrorCase{"SourceCannotGiveAFrame",
                  [](Session& s) {
                    s.frames = {Noise(8, 6, CV_16UC3, 1) / 256,
                                Noise(8, 6, CV_16UC3, 2)};
                    // Finish resets the counters of the source but not this field, so it can be
                    // set ahead of the call.
                    s.source.fail_at = 1;
                    if (const int code = s.AddAll()) return code;
                    return s.Finish();
                  },
                  EDOF_STACK_SOURCE_FAILED,
                  "frame 1: the host's source could not give it again: the "
                  "file went away"},
        ErrorCase{"SourceGivesAFrameUnlikeTheOneAdded",
                  [](Session& s) {
                    s.frames = {Noise(8, 6, CV_16UC3, 1) / 256,
                                Noise(8, 6, CV_16UC3, 2)};
                    if (const int code = s.AddAll()) return code;
                    // Swapped after adding: the stack has seen 8 x 6, and the source now gives 9 x
                    // 6. Frame 0 keeps its size, so the outputs that Finish makes still fit the
                    // stack.
                    s.frames[1] = Noise(9, 6, CV_16UC3, 2);
                    return s.Finish();
                  },
                  EDOF_STACK_SOURCE_FAILED,
                  "frame 1: as the host's source gave it again, size 9x6 "
                  "differs from the stack's 8x6"},
        ErrorCase{"ResultStrideTooSmall",
                  [](Session& s) {
                    s.AddAll();
                    s.composite.release();
                    s.source.frames = &s.frames;
                    // Session::Finish would fill in correct strides, so the result is built by
                    // hand. The index is the only output asked for; its rows take 8 * 2 = 16
                    // bytes, and 14 is one pixel short.
                    EdofStackResult r{};
                    cv::Mat index(6, 8, CV_16UC1);
                    r.index = index.ptr<uint16_t>();
                    r.index_stride = 14;
                    return EdofStackFinish(s.stack(), GiveFrame, ReleaseFrame,
                                           &s.source, &r);
                  },
                  EDOF_STACK_INVALID_ARGUMENT,
                  "index stride 14 is smaller than a row of 16 bytes"},
        ErrorCase{"NoRoomForTransforms",
                  [](Session& s) {
                    s.AddAll();
                    EdofTransform two[2];
                    EdofStackResult r{};
                    // The capacity given is the true size of the array, one less than the three
                    // frames, so the call must be refused before a third transform is written.
                    r.transforms = two;
                    r.transforms_capacity = 2;
                    return EdofStackFinish(s.stack(), nullptr, nullptr, nullptr,
                                           &r);
                  },
                  EDOF_STACK_INVALID_ARGUMENT,
                  "room for 2 transforms, but the stack has 3 frames"},
        ErrorCase{"FinishedTwice",
                  [](Session& s) {
                    s.AddAll();
                    if (const int code = s.Finish()) return code;
                    // The second call gets freshly marked outputs and zeroed counters, so the
                    // checks afterwards concern this refused call and not the first one, which did
                    // write its result.
                    return s.Finish();
                  },
                  EDOF_STACK_BAD_STATE, "the stack is finished"}),
    [](const testing::TestParamInfo<ErrorCase>& info) {
      // gtest needs these names to be unique and made of letters, digits and underscores, as they
      // become part of the test's name.
      return info.param.name;
    });

// `change` spoils one field of otherwise good options, and `says` is the field's name and value as
// the message must give them.
struct OptionCase {
  const char* name;
  std::function<void(EdofStackOptions*)> change;
  const char* says;
};

TEST(Errors, OptionsOutOfRange) {
  // The window of 257 is odd on purpose: it can then be refused only for its width, not for being
  // even.
  const OptionCase cases[] = {
      {"even window", [](EdofStackOptions* o) { o->window = 4; }, "window 4"},
      {"window too wide", [](EdofStackOptions* o) { o->window = 257; },
       "window 257"},
      {"no consistency", [](EdofStackOptions* o) { o->consistency = 0; },
       "consistency 0"},
      {"even consistency", [](EdofStackOptions* o) { o->consistency = 10; },
       "consistency 10"},
      {"alignment", [](EdofStackOptions* o) { o->align = 3; }, "align 3"},
      {"reference", [](EdofStackOptions* o) { o->reference = -2; },
       "reference -2"},
      {"threads", [](EdofStackOptions* o) { o->threads = -1; }, "threads -1"},
  };
  for (const OptionCase& c : cases) {
    EdofStackOptions options = Options();
    c.change(&options);
    // A non-null start value, never followed, shows that a failed create sets the handle to null
    // itself and does not merely leave it alone.
    EdofStack* stack = reinterpret_cast<EdofStack*>(&options);
    EXPECT_EQ(EdofStackCreate(&options, &stack), EDOF_STACK_INVALID_ARGUMENT)
        << c.name;
    EXPECT_EQ(stack, nullptr) << c.name;
    // A failed create leaves no stack to ask, so its message is read through a null handle.
    EXPECT_NE(std::string(EdofStackMessage(nullptr)).find(c.says),
              std::string::npos)
        << c.name << ": " << EdofStackMessage(nullptr);
  }
  EdofStack* stack = nullptr;
  // Null options and a null stack must come back as codes too, not as a crash.
  EXPECT_EQ(EdofStackCreate(nullptr, &stack), EDOF_STACK_INVALID_ARGUMENT);
  EXPECT_EQ(EdofStackAddFrame(nullptr, 0, nullptr),
            EDOF_STACK_INVALID_ARGUMENT);
}

// A memory limit below what the first frame shows the stack needs fails
// before any work, saying how much it needs; a limit above it does not.
TEST(Errors, MemoryLimit) {
  const auto frames = MakeStack(3, 200, 150, StackKind(), 1);
  EdofStackOptions options = Options();
  // 100000 bytes are 0.095 MiB, which the message rounds to 0.1.
  options.memory_limit = 100000;
  const EngineOutput small = RunEngine(frames, false, options);
  EXPECT_EQ(small.code, EDOF_STACK_NO_MEMORY);
  EXPECT_NE(small.message.find("frame 0: the stack needs about "),
            std::string::npos)
      << small.message;
  EXPECT_NE(small.message.find("more than its memory limit of 0.1 MiB"),
            std::string::npos)
      << small.message;
  options.memory_limit = 64 << 20;
  EXPECT_EQ(RunEngine(frames, false, options).code, EDOF_STACK_OK);
}

// Alignment holds a few frames and pyramids at a time, each frame's pyramid
// let go once both its links are in: what the limit counts grows by far less
// than a pyramid a frame, and the limit that a long stack needs is barely
// more than a short one's. Frames added out of order wait with their
// pyramids for neighbours not added yet, and the limit counts those as they
// come: the same stack, its even frames first, runs into it.
TEST(Errors, MemoryLimitCountsAlignmentPyramids) {
  constexpr int kWidth = 320, kHeight = 240, kFrames = 40;
  const auto frames = MakeStack(kFrames, kWidth, kHeight, StackKind(), 1);
  EdofStackOptions options = Options();
  options.align = EDOF_ALIGN_SIMILARITY;
  // Only a description: with no pixels and a stride of 0, it is enough for asking how much memory
  // such frames would need.
  const EdofFrame kind{nullptr, 0, kWidth, kHeight, 3, 8, EDOF_LAYOUT_RGB};
  EdofStack* asked = nullptr;
  ASSERT_EQ(EdofStackCreate(&options, &asked), EDOF_STACK_OK);
  // Both figures include what does not depend on the number of frames, so their difference is the
  // growth over 36 more frames. It must stay below a quarter byte a pixel for each: 320 * 240 / 4
  // = 19200 bytes a frame, 691200 in all, where one pyramid takes over 230400.
  const size_t four = EdofStackMemoryNeeded(asked, &kind, 4);
  const size_t all = EdofStackMemoryNeeded(asked, &kind, kFrames);
  EdofStackDestroy(asked);
  // A pyramid of these frames takes more than three bytes a pixel.
  EXPECT_LT(all - four, size_t(kFrames - 4) * kWidth * kHeight / 4);

  // The limit is exactly the need reported, so this run also checks that the estimate covers what
  // an orderly stack really uses.
  options.memory_limit = all;
  const EngineOutput in_order = RunEngine(frames, false, options);
  EXPECT_EQ(in_order.code, EDOF_STACK_OK) << in_order.message;

  // Gives 0, 2, ..., 38 and then 1, 3, ..., 39. No two neighbours meet during the first half, so
  // no pyramid can be let go there.
  std::vector<int> evens_first;
  for (int start : {0, 1})
    for (int i = start; i < kFrames; i += 2) evens_first.push_back(i);
  const EngineOutput apart = RunEngine(frames, false, options, evens_first);
  EXPECT_EQ(apart.code, EDOF_STACK_NO_MEMORY);
  int frame = -1, count = 0;
  ASSERT_EQ(std::sscanf(apart.message.c_str(), "frame %d: with %d frames",
                        &frame, &count),
            2)
      << apart.message;
  // An even frame number and a count below 20 place the failure among the even frames, before any
  // odd one came; a count above 1 shows that the pyramids piled up, rather than the first frame
  // alone being too much.
  EXPECT_EQ(frame % 2, 0) << apart.message;
  EXPECT_GT(count, 1) << apart.message;
  EXPECT_LT(count, kFrames / 2) << apart.message;
  EXPECT_NE(apart.message.find("alignment pyramids the stack needs about "),
            std::string::npos)
      << apart.message;
}

// A focus map that could not get its storage (NaN throughout) is short
// memory, not a result.
TEST(Errors, FocusMapWithoutStorage) {
  const auto frames = MakeStack(2, 30, 20, StackKind(), 1);
  EdofStackOptions options = Options();
  options.focus_map = MapWithoutStorage;
  const EngineOutput got = RunEngine(frames, false, options);
  EXPECT_EQ(got.code, EDOF_STACK_NO_MEMORY);
  // The whole message is compared, so nothing may be added about NaN or the focus map.
  EXPECT_EQ(got.message, "frame 0: not enough memory");
}

// Bytes of address space in use now, from /proc/self/statm.
rlim_t AddressSpaceInUse() {
  // The first number in statm is the total size of the process in pages, the same quantity that
  // RLIMIT_AS limits.
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  return static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE);
}

// Adds a 3000 x 2000 frame (54 MB of running state) in a child process
// whose address space is capped at what it uses plus `room` bytes; the
// child's status says what came back: 0 for "not enough memory".
int AddUnderCap(const cv::Mat& frame, rlim_t room) {
  // The limit holds for a whole process, and a lowered hard limit cannot be raised again without
  // privileges, so a child takes it and the other tests stay unaffected.
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Large blocks from fresh mappings, not from room the parent's freed
    // blocks left in the heap: the cap then holds for them.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    EdofStackOptions options = Options(13, 9, 4);
    EdofStack* stack = nullptr;
    // The stack is made before the cap, so that only adding the frame runs short. The child leaves
    // through _exit, which skips the exit handlers and the buffered output inherited from the test
    // program.
    if (EdofStackCreate(&options, &stack) != EDOF_STACK_OK) _exit(4);
    // Measured as late as possible, so that `room` is what the add itself has left to use.
    const rlim_t cap = AddressSpaceInUse() + room;
    const rlimit limit{cap, cap};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    const EdofFrame f = Describe(frame, false);
    // Success counts as a wrong answer here as well: the room is chosen to be too small.
    if (EdofStackAddFrame(stack, 0, &f) != EDOF_STACK_NO_MEMORY) _exit(1);
    if (std::string(EdofStackMessage(stack)) != "frame 0: not enough memory") {
      std::fprintf(stderr, "%s\n", EdofStackMessage(stack));
      _exit(2);
    }
    // Destroying the failed stack is part of the test, as it too happens under the cap.
    EdofStackDestroy(stack);
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  // A signal is moved above 128 to keep it apart from the exit codes 0 to 4; an abort, signal 6,
  // gives 134.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Short of address space for the running state, and then for the workers'
// threads and buffers: a code and "not enough memory", never an abort.
TEST(Errors, ShortOfAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator serves from reserved memory";
#endif
  // Made in the parent, so the child's use already includes these 18 MB when the cap is worked
  // out.
  const cv::Mat frame = Noise(3000, 2000, CV_8UC3, 4);
  // Nine bytes a pixel: 6000000 * 9 = 54000000 bytes.
  const rlim_t state = 3000 * 2000 * (3 + 4 + 2);
  // The first room, 16 MiB, is well below the 54 MB of state, so that allocation fails. The second
  // holds the state and leaves 4 MiB over, so the shortage comes later, at the threads and their
  // buffers.
  for (rlim_t room : {rlim_t(16) << 20, state + (rlim_t(4) << 20)})
    EXPECT_EQ(AddUnderCap(frame, room), 0)
        << "room " << room << " bytes; 1: another code; 2: another message; "
        << "3: setrlimit failed; 4: no stack; above 128: a signal";
}

}  // namespace
