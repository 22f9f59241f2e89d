// SPDX-License-Identifier: Apache-2.0
// The library's correlation of rows, which its 3x3 rows fall back on, over
// whole matrices with a zero border (plane_functions.h): border handling,
// orientation, in-place use, and agreement with the reference for any kernel
// up to 3x3 on every target.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "bit_exact.h"
#include "guarded_rows.h"
#include "kernels.h"
#include "plane_functions.h"
#include "reference.h"
#include "targets.h"

namespace {

struct Matrix {
  int rows, cols;
  std::vector<float> values;
  CvMat header;
  Matrix(int r, int c, float fill = 0.0f)
      : rows(r), cols(c), values(r * c, fill) {
    header = cvMat(r, c, CV_32FC1, values.data());
  }
  float At(int r, int c) const { return values[r * cols + c]; }
};

TEST(ApplyKernel, AllOnesKernelCountsTheNeighboursInside) {
  const float ones[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  CvMat kernel = cvMat(3, 3, CV_32FC1, const_cast<float*>(ones));
  for (auto [rows, cols] : {std::pair{2, 2}, {5, 7}, {9, 3}}) {
    Matrix src(rows, cols, 1.0f), dst(rows, cols, 123.0f);
    edof_test::ApplyKernel(&src.header, &dst.header, &kernel);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const bool row_edge = r == 0 || r == rows - 1;
        const bool col_edge = c == 0 || c == cols - 1;
        const float want = row_edge && col_edge   ? 4
                           : row_edge || col_edge ? 6
                                                  : 9;
        EXPECT_EQ(dst.At(r, c), want)
            << rows << "x" << cols << " at " << r << "," << c;
      }
  }
  // One row or one column: the padded rows are 3 high or 3 wide.
  Matrix row(1, 4, 1.0f), column(4, 1, 1.0f);
  edof_test::ApplyKernel(&row.header, &row.header, &kernel);
  edof_test::ApplyKernel(&column.header, &column.header, &kernel);
  EXPECT_EQ(row.values, (std::vector<float>{2, 3, 3, 2}));
  EXPECT_EQ(column.values, (std::vector<float>{2, 3, 3, 2}));
}

TEST(ApplyKernel, UpperLeftElementShiftsDownAndRight) {
  const float corner[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
  CvMat kernel = cvMat(3, 3, CV_32FC1, const_cast<float*>(corner));
  Matrix src(4, 5), dst(4, 5, -1.0f);
  for (int i = 0; i < 20; ++i) src.values[i] = static_cast<float>(i + 1);
  edof_test::ApplyKernel(&src.header, &dst.header, &kernel);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 5; ++c)
      EXPECT_EQ(dst.At(r, c), r == 0 || c == 0 ? 0.0f : src.At(r - 1, c - 1))
          << r << "," << c;
}

TEST(ApplyKernel, SingleElementGivesTheCentreTimesIt) {
  const float k[9] = {5, 5, 5, 5, 0.3f, 5, 5, 5, 5};
  CvMat kernel = cvMat(3, 3, CV_32FC1, const_cast<float*>(k));
  Matrix one(1, 1, 0.7f);
  edof_test::ApplyKernel(&one.header, &one.header, &kernel);
  EXPECT_EQ(one.values[0],
            static_cast<float>(0.7f * static_cast<double>(0.3f)));
}

// Random sources and kernels of every size up to 3x3, in place and not, with
// garbage in the destination: always the reference's bits.
TEST(ApplyKernel, MatchesReferenceInPlaceOrNot) {
  ForEachTarget([&] {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    for (int krows = 1; krows <= 3; ++krows)
      for (int kcols = 1; kcols <= 3; ++kcols)
        for (auto [rows, cols] :
             {std::pair{1, 1}, {1, 9}, {9, 1}, {6, 17}, {23, 5}}) {
          SCOPED_TRACE(testing::Message() << "kernel " << krows << "x" << kcols
                                          << " source " << rows << "x" << cols);
          std::vector<float> k(krows * kcols);
          for (float& x : k) x = value(rng);
          CvMat kernel = cvMat(krows, kcols, CV_32FC1, k.data());
          Matrix src(rows, cols);
          for (float& x : src.values) x = value(rng);
          const std::vector<float> want = reference::Correlate(
              src.values, rows, cols, k.data(), krows, kcols);

          Matrix dst(rows, cols);
          for (float& x : dst.values) x = value(rng) * 1e30f;
          edof_test::ApplyKernel(&src.header, &dst.header, &kernel);
          EXPECT_TRUE(BitExact(want, dst.values.data(), cols));

          edof_test::ApplyKernel(&src.header, &src.header, &kernel);
          EXPECT_TRUE(BitExact(want, src.values.data(), cols)) << "in place";
        }
  });
}

// The destination is addressed with the source's step, whatever its own
// header says; a kernel with a longer step is read by its step.
TEST(ApplyKernel, UsesTheSourceStepAndTheKernelStep) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  const int rows = 5, cols = 6, stride = 9;
  std::vector<float> storage(rows * stride, -9.0f);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) storage[r * stride + c] = value(rng);
  CvMat src = cvMat(rows, cols, CV_32FC1, storage.data());
  src.step = stride * 4;
  float kstore[3 * 4] = {0.1f, 0.2f, 0.3f, 99,   0.4f, 0.5f,
                         0.6f, 99,   0.7f, 0.8f, 0.9f, 99};
  CvMat kernel = cvMat(3, 3, CV_32FC1, kstore);
  kernel.step = 16;
  const float dense_kernel[9] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f,
                                 0.6f, 0.7f, 0.8f, 0.9f};

  std::vector<float> dense(rows * cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      dense[r * cols + c] = storage[r * stride + c];
  const std::vector<float> want =
      reference::Correlate(dense, rows, cols, dense_kernel, 3, 3);

  std::vector<float> out(rows * stride, 77.0f);
  CvMat dst = cvMat(1, 1, CV_8UC1, out.data());  // its header is not consulted
  edof_test::ApplyKernel(&src, &dst, &kernel);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < stride; ++c) {
      if (c < cols)
        EXPECT_EQ(out[r * stride + c], want[r * cols + c]) << r << "," << c;
      else
        EXPECT_EQ(out[r * stride + c], 77.0f) << r << "," << c;
    }
}

// Source rows are read, and destination rows written, no further than their
// last element: both lie in memory where every row ends at a guard page.
TEST(ApplyKernel, TouchesNothingAfterARowsLastElement) {
  const float* const kernel_values = edof::kEdgeKernel;
  CvMat kernel = cvMat(3, 3, CV_32FC1, const_cast<float*>(kernel_values));
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  for (auto [rows, cols] :
       {std::pair{1, 1}, {1, 9}, {9, 1}, {6, 17}, {3, 1100}}) {
    SCOPED_TRACE(testing::Message() << rows << "x" << cols);
    const size_t row_bytes = sizeof(float) * cols;
    GuardedRows src_rows(GuardedRows::kEachRowGuarded, row_bytes, rows);
    GuardedRows dst_rows(GuardedRows::kEachRowGuarded, row_bytes, rows);
    std::vector<float> dense(static_cast<size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        dense[r * cols + c] = value(rng);
        std::memcpy(src_rows.Row(r) + sizeof(float) * c, &dense[r * cols + c],
                    sizeof(float));
      }
    CvMat src = cvMat(rows, cols, CV_32FC1, src_rows.data());
    src.step = static_cast<int>(src_rows.stride());
    CvMat dst = cvMat(rows, cols, CV_32FC1, dst_rows.data());
    edof_test::ApplyKernel(&src, &dst, &kernel);
    std::vector<float> got(dense.size());
    for (int r = 0; r < rows; ++r)
      std::memcpy(&got[static_cast<size_t>(r) * cols], dst_rows.Row(r),
                  row_bytes);
    EXPECT_TRUE(
        BitExact(reference::Correlate(dense, rows, cols, kernel_values, 3, 3),
                 got.data(), cols));
  }
}

}  // namespace
