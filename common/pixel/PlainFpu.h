// Floating point of the plain (generic) kernels, the same bit for bit in
// both builds. Internal linkage; for plain files only.
//
// The 64-bit build does its double and float arithmetic in SSE2, IEEE
// rounded to nearest at each operation, and converts to integers by
// truncation. Plain 32-bit code uses the x87 instead, whose results follow
// the thread's control word (a host may run at 64-bit precision, or round
// otherwise), and which converts each value to an integer by loading a
// truncating control word and loading the old one back: two slow loads a
// value. So each generic kernel sets the precision of its arithmetic and
// rounding to nearest once, on entry, restores the caller's control word on
// return, and converts with the nearest-rounding store corrected toward zero.
#pragma once
#include <stdint.h>

namespace {

enum FpuPrecision : uint16_t {
  kFpuDouble = 0x0200,  // 53-bit significands: IEEE double
  kFpuFloat = 0x0000,   // 24-bit significands: IEEE float
};

#if defined(__i386__) && !defined(__SSE_MATH__)

// The control word for one kernel call: the given precision, rounding to
// nearest, the caller's exception masks kept.
class FpuScope {
 public:
  explicit FpuScope(FpuPrecision precision) {
    asm volatile("fnstcw %0" : "=m"(saved_));
    const uint16_t cw = static_cast<uint16_t>((saved_ & ~0x0F00u) | precision);
    asm volatile("fldcw %0" ::"m"(cw));
  }
  ~FpuScope() { asm volatile("fldcw %0" ::"m"(saved_)); }
  FpuScope(const FpuScope&) = delete;
  FpuScope& operator=(const FpuScope&) = delete;

 private:
  uint16_t saved_;
};

// static_cast<int32_t>(v) for |v| < 2^31, not-a-number included (both give
// 0x80000000), under whatever rounding the control word holds: the stored
// integer is the floor or the ceiling of v, and is moved back toward zero.
static inline __attribute__((always_inline)) int32_t TruncInt(double v) {
  int32_t i;
  asm("fistpl %0" : "=m"(i) : "t"(v) : "st");
  const double back = i;
  i -= (v > 0 && back > v);
  i += (v < 0 && back < v);
  return i;
}

#else

class FpuScope {
 public:
  explicit FpuScope(FpuPrecision) {}
  FpuScope(const FpuScope&) = delete;
  FpuScope& operator=(const FpuScope&) = delete;
};

static inline __attribute__((always_inline)) int32_t TruncInt(double v) { return static_cast<int32_t>(v); }

#endif

}  // namespace
