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
// return, and converts with the nearest-rounding store corrected toward zero,
// or stores a run of values computed beforehand under one truncating control
// word (TruncRun), the cheapest where a row's values can wait in a buffer.
#pragma once
#include <stdint.h>

// Doubles live in the x87: plain 32-bit code, or any build made with
// -mfpmath=387.
#if (defined(__i386__) || defined(__x86_64__)) && !defined(__SSE_MATH__)
#define VYR_X87_MATH 1
#endif

namespace {

#if defined(VYR_X87_MATH)
// Whether a kernel computes a run of values before it converts them
// (TruncRun), the cheapest on the x87; SSE2 converts each value at once.
const bool kTruncInRuns = true;
#else
const bool kTruncInRuns = false;
#endif

enum FpuPrecision : uint16_t {
  kFpuDouble = 0x0200,  // 53-bit significands: IEEE double
  kFpuFloat = 0x0000,   // 24-bit significands: IEEE float
};

enum FpuRounding : uint16_t {
  kFpuNearest = 0x0000,
  // Only where every operation of the kernel is exact (or its rounding can
  // change no result): the x87 then converts by truncation with one store.
  kFpuTowardZero = 0x0C00,
};

#if defined(VYR_X87_MATH)

// The control word for one kernel call: the given precision and rounding
// (to nearest unless asked), the caller's exception masks kept.
class FpuScope {
 public:
  explicit FpuScope(FpuPrecision precision, FpuRounding rounding = kFpuNearest) {
    asm volatile("fnstcw %0" : "=m"(saved_));
    const uint16_t cw = static_cast<uint16_t>((saved_ & ~0x0F00u) | precision | rounding);
    asm volatile("fldcw %0" ::"m"(cw) : "memory");
  }
  ~FpuScope() { asm volatile("fldcw %0" ::"m"(saved_) : "memory"); }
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

// static_cast<int32_t>(v) under an FpuScope of kFpuTowardZero: one store.
static inline __attribute__((always_inline)) int32_t TruncIntRz(double v) {
  int32_t i;
  asm("fistpl %0" : "=m"(i) : "t"(v) : "st");
  return i;
}

// static_cast<int32_t> of n values computed beforehand under an FpuScope
// rounding to nearest: the whole run is stored under one truncating control
// word, loaded and given back once. The clobbers keep every value's
// arithmetic before the switch.
static inline void TruncRun(const double* v, int32_t* out, int32_t n) {
  uint16_t saved;
  asm volatile("fnstcw %0" : "=m"(saved)::"memory");
  const uint16_t rz = static_cast<uint16_t>(saved | kFpuTowardZero);
  asm volatile("fldcw %0" ::"m"(rz) : "memory");
  for (int32_t k = 0; k < n; ++k) asm volatile("fistpl %0" : "=m"(out[k]) : "t"(v[k]) : "st");
  asm volatile("fldcw %0" ::"m"(saved) : "memory");
}

#else

class FpuScope {
 public:
  explicit FpuScope(FpuPrecision, FpuRounding = kFpuNearest) {}
  FpuScope(const FpuScope&) = delete;
  FpuScope& operator=(const FpuScope&) = delete;
};

static inline __attribute__((always_inline)) int32_t TruncInt(double v) { return static_cast<int32_t>(v); }
static inline __attribute__((always_inline)) int32_t TruncIntRz(double v) { return static_cast<int32_t>(v); }
static inline void TruncRun(const double* v, int32_t* out, int32_t n) {
  for (int32_t k = 0; k < n; ++k) out[k] = static_cast<int32_t>(v[k]);
}

#endif

// For items 0 to count - 1 of K values each, on the x87: fill(item,
// double[K]) computes a run of items, which is converted at once
// (TruncRun) and handed to put(item, const int32_t[K]).
template <int K, class Fill, class Put>
static inline __attribute__((always_inline)) void TruncInRuns(int32_t count, Fill fill, Put put) {
  const int32_t kValues = 252;
  const int32_t perRun = kValues / K;
  double values[kValues];
  int32_t ints[kValues];
  for (int32_t first = 0; first < count; first += perRun) {
    const int32_t n = count - first < perRun ? count - first : perRun;
    for (int32_t j = 0; j < n; ++j) fill(first + j, values + K * j);
    TruncRun(values, ints, K * n);
    for (int32_t j = 0; j < n; ++j) put(first + j, static_cast<const int32_t*>(ints + K * j));
  }
}

}  // namespace
