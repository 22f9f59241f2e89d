// SPDX-License-Identifier: Apache-2.0
#include "frame_input.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "srgb.h"

namespace edof_stack {

namespace {

// Where red, green and blue lie among a pixel's samples.
struct Order {
  int red, green, blue;
};

// Grey is tested first: its three entries all point at sample 0, so one grey value fills red,
// green and blue, and `bgr` has no effect on it. For a blue-first frame red is sample 2 and blue
// sample 0.
Order OrderOf(const FrameView& frame) {
  if (frame.pixels.channels() == 1) return {0, 0, 0};
  return frame.bgr ? Order{2, 1, 0} : Order{0, 1, 2};
}

// The channel count is a template argument, so the step between pixels is a constant in the inner
// loop. `out` runs on from row to row and is never repositioned, so the caller passes the address
// where row `begin` goes and room for 3 * cols * (end - begin) bytes.
template <typename Sample, int kChannels, typename ToByte>
void MeasureRowsOf(const FrameView& frame, const ToByte& to_byte, int begin,
                   int end, uint8_t* out) {
  const Order order = OrderOf(frame);
  const int cols = frame.pixels.cols;
  for (int r = begin; r < end; ++r) {
    const Sample* in = frame.pixels.ptr<Sample>(r);
    for (int x = 0; x < cols; ++x, in += kChannels, out += 3) {
      out[0] = to_byte(in[order.red]);
      out[1] = to_byte(in[order.green]);
      out[2] = to_byte(in[order.blue]);
    }
  }
}

template <typename Sample, typename ToByte>
void MeasureRowsOf(const FrameView& frame, const ToByte& to_byte, int begin,
                   int end, uint8_t* out) {
  // Turns the run-time channel count into the template argument. The default stands for 4 and is
  // right only because CheckFrame accepts no counts but 1, 3 and 4.
  switch (frame.pixels.channels()) {
    case 1:
      return MeasureRowsOf<Sample, 1>(frame, to_byte, begin, end, out);
    case 3:
      return MeasureRowsOf<Sample, 3>(frame, to_byte, begin, end, out);
    default:
      return MeasureRowsOf<Sample, 4>(frame, to_byte, begin, end, out);
  }
}

// Whether pixel `col` of a four-channel row is transparent.
bool Transparent(const FrameView& frame, const uint8_t* row, int col) {
  if (frame.pixels.depth() == CV_8U) return row[4 * col + 3] == 0;
  // The index counts samples, not bytes, so the row pointer has to be cast before indexing: pixel
  // 2's alpha is sample 11, at byte 22.
  return reinterpret_cast<const uint16_t*>(row)[4 * col + 3] == 0;
}

std::string SizeText(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Why the description cannot be read ("" if it can).
std::string DescriptionProblem(const EdofFrame& frame) {
  // The order matters: the stride check below multiplies width, channels and bits, so these must
  // already be known to be in range. The first problem found is the one reported.
  if (frame.data == nullptr) return "no pixel data (null pointer)";
  if (frame.width <= 0 || frame.height <= 0)
    return "size " + SizeText(frame.width, frame.height) +
           ": a frame needs at least one pixel";
  if (frame.channels != 1 && frame.channels != 3 && frame.channels != 4)
    return std::to_string(frame.channels) +
           " channels: a frame has 1 (grey), 3 (colour) or 4 (colour and "
           "alpha)";
  if (frame.bits != 8 && frame.bits != 16)
    return std::to_string(frame.bits) + " bits a sample: a frame has 8 or 16";
  if (frame.layout != EDOF_LAYOUT_RGB && frame.layout != EDOF_LAYOUT_BGR)
    return "layout " + std::to_string(frame.layout) +
           ": neither EDOF_LAYOUT_RGB nor EDOF_LAYOUT_BGR";
  // The width is widened before multiplying, so the product is not computed in int. A 16-bit
  // colour frame 1000 pixels wide needs 1000 * 3 * 2 = 6000 bytes; a larger stride is padding,
  // while a smaller or negative one is refused.
  const ptrdiff_t row_bytes =
      static_cast<ptrdiff_t>(frame.width) * frame.channels * (frame.bits / 8);
  if (frame.stride < row_bytes)
    return "stride " + std::to_string(frame.stride) +
           " is smaller than a row of " + std::to_string(row_bytes) + " bytes";
  // The rows are read through uint16_t pointers, so the start of every row must be aligned; an
  // even start and an even stride together give that.
  if (frame.bits == 16 &&
      (frame.stride % 2 != 0 ||
       reinterpret_cast<uintptr_t>(frame.data) % alignof(uint16_t) != 0))
    return "16-bit samples need an even address and an even stride";
  return "";
}

const char* OrderName(int layout) {
  return layout == EDOF_LAYOUT_BGR ? "BGR" : "RGB";
}

// How the frame differs from the stack's `kind` ("" if it does not); the
// channel order counts for colour frames only.
std::string KindProblem(const EdofFrame& frame, const EdofFrame& kind) {
  if (frame.width != kind.width || frame.height != kind.height)
    return "size " + SizeText(frame.width, frame.height) +
           " differs from the stack's " + SizeText(kind.width, kind.height);
  if (frame.channels != kind.channels)
    return std::to_string(frame.channels) +
           (frame.channels == 1 ? " channel" : " channels") +
           ", the stack's frames have " + std::to_string(kind.channels);
  if (frame.bits != kind.bits)
    return std::to_string(frame.bits) +
           " bits a sample, the stack's frames have " +
           std::to_string(kind.bits);
  if (frame.channels != 1 && frame.layout != kind.layout)
    return std::string("channel order ") + OrderName(frame.layout) +
           ", the stack's frames are " + OrderName(kind.layout);
  return "";
}

}  // namespace

// The frame's own description is checked before the comparison, so a malformed frame gets
// EDOF_STACK_INVALID_ARGUMENT even if it also differs from `kind`. `code` keeps its default
// EDOF_STACK_OK exactly when `what` ends up empty.
FrameProblem CheckFrame(const EdofFrame& frame, const EdofFrame* kind) {
  FrameProblem problem;
  problem.what = DescriptionProblem(frame);
  if (!problem.what.empty()) {
    problem.code = EDOF_STACK_INVALID_ARGUMENT;
  } else if (kind != nullptr) {
    problem.what = KindProblem(frame, *kind);
    if (!problem.what.empty()) problem.code = EDOF_STACK_MISMATCH;
  }
  return problem;
}

// The Mat does not own the samples: the host's buffer must outlive the view and all copies of its
// header. The cast drops const only because Mat's constructor takes a plain void pointer. `valid`
// stays empty, so only alpha can mark missing data here.
FrameView ViewOf(const EdofFrame& frame) {
  FrameView view;
  const int depth = frame.bits == 8 ? CV_8U : CV_16U;
  view.pixels =
      cv::Mat(frame.height, frame.width, CV_MAKETYPE(depth, frame.channels),
              const_cast<void*>(frame.data), static_cast<size_t>(frame.stride));
  view.bgr = frame.layout == EDOF_LAYOUT_BGR;
  return view;
}

// Reads uint16_t, so it is for 16-bit frames only. Pixels with alpha 0 are skipped, since colour
// left under them would widen the range for the whole stack. The result is 0 if no pixel counts,
// which MeasureRange turns into 255.
int LargestSample(const FrameView& frame, int begin, int end) {
  const int channels = frame.pixels.channels();
  const int colours = channels == 4 ? 3 : channels;
  int largest = 0;
  for (int r = begin; r < end; ++r) {
    const uint16_t* in = frame.pixels.ptr<uint16_t>(r);
    for (int x = 0; x < frame.pixels.cols; ++x, in += channels) {
      if (channels == 4 && in[3] == 0) continue;
      for (int c = 0; c < colours; ++c) largest = std::max<int>(largest, in[c]);
    }
  }
  return largest;
}

int MeasureRange(int largest) {
  // Doubling and adding 1 appends a one bit: 255, 511, 1023 and so on. A largest sample of 1000
  // gives 1023, while 255 stays 255; 65535 is the most a 16-bit sample can lead to.
  int range = 255;
  while (range < largest) range = 2 * range + 1;
  return range;
}

// The table has an entry for every uint16_t, so the lookup needs no bounds check; entries above
// `range` keep the initial 255. `range` must lie in 1 to 65535, or the loop would divide by zero
// or write past the table.
SampleScale::SampleScale(int range, bool linear_light)
    : range_(range), table_(65536, 255) {
  const uint32_t m = static_cast<uint32_t>(range);
  // Adding m before dividing by 2 * m rounds to nearest. With m = 1023 and v = 512 it is (261120 +
  // 1023) / 2046 = 128, where the exact value is 127.6. The largest numerator, 511 * 65535, fits
  // in 32 bits.
  for (uint32_t v = 0; v <= m; ++v)
    table_[v] = linear_light ? static_cast<uint8_t>(std::lround(
                                   255 * LinearToSrgb(double(v) / m)))
                             : static_cast<uint8_t>((510 * v + m) / (2 * m));
}

void MeasureRows(const FrameView& frame, const SampleScale& scale, int begin,
                 int end, uint8_t* out) {
  if (frame.pixels.depth() == CV_8U)
    MeasureRowsOf<uint8_t>(
        frame, [](uint8_t v) { return v; }, begin, end, out);
  else
    MeasureRowsOf<uint16_t>(frame, scale, begin, end, out);
}

bool MayLackData(const FrameView& frame) {
  return !frame.valid.empty() || frame.pixels.channels() == 4;
}

bool HasData(const FrameView& frame, int row, int col) {
  // Both sources are consulted: a pixel needs a nonzero mask entry, if there is a mask, and a
  // nonzero alpha, if there is an alpha channel.
  if (!frame.valid.empty() && frame.valid.ptr<uint8_t>(row)[col] == 0)
    return false;
  return frame.pixels.channels() != 4 ||
         !Transparent(frame, frame.pixels.ptr<uint8_t>(row), col);
}

void MarkNoData(const FrameView& frame, int row, float* score) {
  // Written without branches, so that the compiler vectorises them.
  const float none = -std::numeric_limits<float>::infinity();
  const int cols = frame.pixels.cols;
  if (!frame.valid.empty()) {
    const uint8_t* valid = frame.valid.ptr<uint8_t>(row);
    for (int x = 0; x < cols; ++x) score[x] = valid[x] == 0 ? none : score[x];
  }
  // A second pass over the same scores: a pixel the mask has already set to -infinity keeps it,
  // because an opaque pixel's score is written back unchanged.
  if (frame.pixels.channels() == 4) {
    if (frame.pixels.depth() == CV_8U) {
      const uint8_t* pixels = frame.pixels.ptr<uint8_t>(row);
      for (int x = 0; x < cols; ++x)
        score[x] = pixels[4 * x + 3] == 0 ? none : score[x];
    } else {
      const uint16_t* pixels = frame.pixels.ptr<uint16_t>(row);
      for (int x = 0; x < cols; ++x)
        score[x] = pixels[4 * x + 3] == 0 ? none : score[x];
    }
  }
}

// `mask` must already be allocated; only the given rows are written, so separate ranges do not
// touch each other's rows.
void DataMaskRows(const FrameView& frame, int begin, int end, cv::Mat* mask) {
  for (int r = begin; r < end; ++r) {
    uint8_t* out = mask->ptr<uint8_t>(r);
    for (int x = 0; x < frame.pixels.cols; ++x)
      out[x] = HasData(frame, r, x) ? 255 : 0;
  }
}

}  // namespace edof_stack
