// SPDX-License-Identifier: Apache-2.0
// The running state's update in SIMD for every target that Highway
// compiles, chosen at run time by the CPU.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "selection.cpp"
#include "selection.h"

#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <limits>

HWY_BEFORE_NAMESPACE();
namespace edof_stack {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Pixels at a time: their flags of a win stay in the first-level cache
// between the choice and the copy of the pixels.
constexpr int kChunk = 1024;

// Runs body(d, x) over [begin, end) in lanes of tag D's type: whole
// vectors, then single lanes.
template <class T, class Body>
void ForLanes(int begin, int end, const Body& body) {
  const hn::ScalableTag<T> d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  int x = begin;
  for (; x + lanes <= end; x += lanes) body(d, x);
  const hn::CappedTag<T, 1> d1;
  for (; x < end; ++x) body(d1, x);
}

// Where `score` beats `best` (a tie to the lower index), frame `frame`
// takes best and index; won[x] is then 1, else 0 (if `won` is not null).
void ChooseRow(int frame, int begin, int end, const float* score, float* best,
               uint16_t* index, uint8_t* won) {
  ForLanes<float>(begin, end, [&](auto df, int x) {
    const hn::RebindToSigned<decltype(df)> di;
    const hn::Rebind<uint16_t, decltype(df)> d16;
    const auto mine = hn::Set(di, frame);
    const auto s = hn::LoadU(df, score + x);
    const auto b = hn::LoadU(df, best + x);
    const auto held = hn::PromoteTo(di, hn::LoadU(d16, index + x));
    const auto wins = hn::RebindMask(
        di,
        hn::Or(hn::Gt(s, b),
               hn::And(hn::Eq(s, b), hn::RebindMask(df, hn::Lt(mine, held)))));
    if (won != nullptr) {
      const hn::Rebind<uint8_t, decltype(df)> d8;
      hn::StoreU(hn::DemoteTo(d8, hn::IfThenElseZero(wins, hn::Set(di, 1))), d8,
                 won + x - begin);
    }
    // Most pixels are won by no frame after the first few: their state is
    // left alone, which spares its cache lines the write back.
    if (hn::AllFalse(di, wins)) return;
    hn::StoreU(hn::IfThenElse(hn::RebindMask(df, wins), s, b), df, best + x);
    hn::StoreU(hn::DemoteTo(d16, hn::IfThenElse(wins, mine, held)), d16,
               index + x);
  });
}

// Lanes of type T where the pixel was won, from `won` (0 or 1 a pixel).
template <class D>
hn::Mask<D> WonLanes(D d, const uint8_t* won) {
  if constexpr (sizeof(hn::TFromD<D>) == 1) {
    return hn::Ne(hn::LoadU(d, won), hn::Zero(d));
  } else {
    const hn::Rebind<uint8_t, D> d8;
    return hn::Ne(hn::PromoteTo(d, hn::LoadU(d8, won)), hn::Zero(d));
  }
}

// composite's pixels [begin, end), `kChannels` samples of T each, from
// `pixels` where won[x - begin] is 1.
template <class T, int kChannels>
void CopyWon(const uint8_t* won, int begin, int end, const uint8_t* pixels,
             uint8_t* composite) {
  const T* from = reinterpret_cast<const T*>(pixels) + kChannels * begin;
  T* to = reinterpret_cast<T*>(composite) + kChannels * begin;
  ForLanes<T>(0, end - begin, [&](auto d, int x) {
    const auto m = WonLanes(d, won + x);
    if (hn::AllFalse(d, m)) return;
    const T* p = from + kChannels * x;
    T* c = to + kChannels * x;
    if constexpr (kChannels == 1) {
      hn::StoreU(hn::IfThenElse(m, hn::LoadU(d, p), hn::LoadU(d, c)), d, c);
    } else if constexpr (kChannels == 3) {
      hn::Vec<decltype(d)> p0, p1, p2, c0, c1, c2;
      hn::LoadInterleaved3(d, p, p0, p1, p2);
      hn::LoadInterleaved3(d, c, c0, c1, c2);
      hn::StoreInterleaved3(hn::IfThenElse(m, p0, c0),
                            hn::IfThenElse(m, p1, c1),
                            hn::IfThenElse(m, p2, c2), d, c);
    } else {
      hn::Vec<decltype(d)> p0, p1, p2, p3, c0, c1, c2, c3;
      hn::LoadInterleaved4(d, p, p0, p1, p2, p3);
      hn::LoadInterleaved4(d, c, c0, c1, c2, c3);
      hn::StoreInterleaved4(
          hn::IfThenElse(m, p0, c0), hn::IfThenElse(m, p1, c1),
          hn::IfThenElse(m, p2, c2), hn::IfThenElse(m, p3, c3), d, c);
    }
  });
}

// The row's update, a chunk of pixels at a time: the small box's choice,
// the window's, and the won pixels copied.
void UpdateRowImpl(int frame, int cols, size_t pixel_bytes, const float* score,
                   const float* small, const uint8_t* pixels, float* best,
                   uint16_t* index, float* small_best, uint16_t* small_index,
                   uint8_t* composite) {
  uint8_t won[kChunk];
  for (int begin = 0; begin < cols; begin += kChunk) {
    const int end = std::min(cols, begin + kChunk);
    ChooseRow(frame, begin, end, small, small_best, small_index, nullptr);
    ChooseRow(frame, begin, end, score, best, index, won);
    switch (pixel_bytes) {
      case 1:
        CopyWon<uint8_t, 1>(won, begin, end, pixels, composite);
        break;
      case 2:
        CopyWon<uint16_t, 1>(won, begin, end, pixels, composite);
        break;
      case 3:
        CopyWon<uint8_t, 3>(won, begin, end, pixels, composite);
        break;
      case 4:
        CopyWon<uint8_t, 4>(won, begin, end, pixels, composite);
        break;
      case 6:
        CopyWon<uint16_t, 3>(won, begin, end, pixels, composite);
        break;
      default:
        CopyWon<uint16_t, 4>(won, begin, end, pixels, composite);
    }
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace edof_stack
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace edof_stack {

HWY_EXPORT(UpdateRowImpl);

RunningState::RunningState(int rows, int cols, int type, int band_rows)
    : composite_(rows, cols, type),
      best_(rows, cols, CV_32FC1),
      index_(rows, cols, CV_16UC1),
      small_best_(rows, cols, CV_32FC1),
      small_index_(rows, cols, CV_16UC1),
      band_rows_(band_rows),
      locks_(new std::mutex[(rows + band_rows - 1) / band_rows]) {
  Reset();
}

size_t RunningState::Bytes(int rows, int cols, size_t pixel_bytes) {
  return static_cast<size_t>(rows) * cols *
         (pixel_bytes + 2 * (sizeof(float) + sizeof(uint16_t)));
}

void RunningState::Reset() {
  composite_.setTo(cv::Scalar::all(0));
  best_.setTo(-std::numeric_limits<float>::infinity());
  index_.setTo(0);
  small_best_.setTo(-std::numeric_limits<float>::infinity());
  small_index_.setTo(0);
}

void RunningState::Update(int frame, int row, const float* score,
                          const float* small, const uint8_t* pixels) {
  std::lock_guard<std::mutex> lock(locks_[row / band_rows_]);
  HWY_DYNAMIC_DISPATCH(UpdateRowImpl)
  (frame, composite_.cols, composite_.elemSize(), score, small, pixels,
   best_.ptr<float>(row), index_.ptr<uint16_t>(row),
   small_best_.ptr<float>(row), small_index_.ptr<uint16_t>(row),
   composite_.ptr<uint8_t>(row));
}

}  // namespace edof_stack
#endif  // HWY_ONCE
