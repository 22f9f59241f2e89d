// SPDX-License-Identifier: Apache-2.0
// Rows of bytes placed so that a read or a write past their end touches a
// page that is neither readable nor writable, and the test dies with SIGSEGV:
// on every SIMD target and under qemu, where no sanitizer watches. (libyuv
// tests its row functions the same way.)
#ifndef EDOF_TESTS_GUARDED_ROWS_H_
#define EDOF_TESTS_GUARDED_ROWS_H_

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

class GuardedRows {
 public:
  enum Layout {
    kLastRowGuarded,  // rows `stride` bytes apart; the last one ends at a page
                      // guard, so only its own bytes lie after the one before
    kEachRowGuarded,  // every row ends at a guard page of its own
  };

  // `rows` rows of `row_bytes` bytes. kLastRowGuarded takes rows `stride`
  // bytes apart (at least row_bytes); kEachRowGuarded chooses the stride.
  GuardedRows(Layout layout, size_t row_bytes, int rows, size_t stride = 0) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const auto pages_for = [&](size_t bytes) {
      return (bytes + page - 1) / page * page;
    };
    if (layout == kLastRowGuarded) {
      const size_t span = stride * (rows - 1) + row_bytes;
      const size_t readable = pages_for(span);
      Map(readable + page);
      Guard(base_ + readable, page);
      data_ = base_ + readable - span;
      stride_ = static_cast<ptrdiff_t>(stride);
    } else {
      const size_t readable = pages_for(row_bytes);
      const size_t row_span = readable + page;
      Map(row_span * rows);
      for (int r = 0; r < rows; ++r)
        Guard(base_ + r * row_span + readable, page);
      data_ = base_ + readable - row_bytes;
      stride_ = static_cast<ptrdiff_t>(row_span);
    }
  }
  ~GuardedRows() { munmap(base_, size_); }
  GuardedRows(const GuardedRows&) = delete;
  GuardedRows& operator=(const GuardedRows&) = delete;

  uint8_t* data() const { return data_; }
  uint8_t* Row(int r) const { return data_ + r * stride_; }
  ptrdiff_t stride() const { return stride_; }

 private:
  void Map(size_t size) {
    size_ = size;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap of guarded rows");
    base_ = static_cast<uint8_t*>(p);
  }
  static void Guard(uint8_t* page_start, size_t page) {
    if (mprotect(page_start, page, PROT_NONE) != 0)
      throw std::runtime_error("mprotect of a guard page");
  }

  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  uint8_t* data_ = nullptr;
  ptrdiff_t stride_ = 0;
};

#endif  // EDOF_TESTS_GUARDED_ROWS_H_
