// Frames and runners shared by the effect and transition tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "FxKernels.h"
#include "PixelEffects.h"

namespace fxtest {

const uint32_t kBgra = 0;
const uint32_t kUyvy = 0x59565955u;  // "UYVY"
const uint32_t kHdyc = 0x43594448u;  // "HDYC"
const uint32_t kV210 = 0x30313276u;  // "v210"
const uint32_t kR210 = 0x30313272u;  // "r210"
const uint32_t kYuy2 = 0x32595559u;  // "YUY2"

// A byte buffer whose data starts `offset` bytes past a 16-byte boundary,
// filled with a marker so untouched bytes can be told apart.
class Buffer {
 public:
  explicit Buffer(size_t size, size_t offset = 0, uint8_t fill = 0xA5)
      : store_(size + 64, fill), size_(size) {
    uintptr_t p = reinterpret_cast<uintptr_t>(store_.data());
    data_ = store_.data() + ((16 - (p & 15)) & 15) + offset;
  }
  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(data_, data_ + size_); }
  void fill(uint8_t v) { memset(data_, v, size_); }
  void copyFrom(const std::vector<uint8_t>& v) { memcpy(data_, v.data(), v.size()); }
  uint32_t word(size_t i) const {
    uint32_t w;
    memcpy(&w, data_ + 4 * i, 4);
    return w;
  }
  void setWord(size_t i, uint32_t w) { memcpy(data_ + 4 * i, &w, 4); }

 private:
  std::vector<uint8_t> store_;
  uint8_t* data_;
  size_t size_;
};

inline uint32_t V210Word(uint32_t f0, uint32_t f1, uint32_t f2) {
  return (f0 & 0x3FF) | (f1 & 0x3FF) << 10 | (f2 & 0x3FF) << 20;
}
inline uint32_t Field(uint32_t word, int j) { return (word >> (10 * j)) & 0x3FF; }

// True when field j of word i of a v210 row is chroma.
inline bool V210IsChroma(size_t i, int j) { return (i & 1) ? j == 1 : j != 1; }

// Random legal-range content for a layout (v210 rows as whole words).
inline void FillLegal(Buffer& b, uint32_t fourcc, std::mt19937& rng) {
  if (fourcc == kV210) {
    for (size_t i = 0; i + 4 <= b.size(); i += 4) {
      uint32_t f[3];
      for (int j = 0; j < 3; ++j) {
        bool c = V210IsChroma(i / 4, j);
        f[j] = c ? 64 + rng() % 897 : 64 + rng() % 877;
      }
      b.setWord(i / 4, V210Word(f[0], f[1], f[2]));
    }
  } else if (fourcc == kUyvy || fourcc == kHdyc) {
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = static_cast<uint8_t>((i & 1) ? 16 + rng() % 220 : 16 + rng() % 225);
  } else {
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(rng());
  }
}

typedef void (*Kernel)(PixelOpDesc*);
typedef void (*TransitionEntry)(const void*, const void*, void*, uint32_t, uint32_t, int32_t,
                                int32_t, int32_t, int32_t, float, float, float, int32_t);
typedef void (*EffectEntry)(const void*, void*, uint32_t, uint32_t, int32_t, int32_t, int32_t);

struct TArgs {
  const void* a;
  const void* b;
  void* d;
  uint32_t fourcc;
  uint32_t width;
  int32_t ra, rb, rd, h;
  float p, p1, p2;
  int32_t mode;
};

inline void RunKernel(Kernel k, const TArgs& t) {
  PixelOpDesc desc;
  InitTransitionDesc(&desc, t.a, t.b, t.d, t.fourcc, t.width, t.ra, t.rb, t.rd, t.h, t.p, t.p1,
                     t.p2, t.mode);
  k(&desc);
}

inline void RunEntry(TransitionEntry e, const TArgs& t) {
  e(t.a, t.b, t.d, t.fourcc, t.width, t.ra, t.rb, t.rd, t.h, t.p, t.p1, t.p2, t.mode);
}

inline void RunEffectKernel(Kernel k, const void* s, void* d, uint32_t fourcc, uint32_t width,
                            int32_t rs, int32_t rd, int32_t h, int32_t mode = 0) {
  PixelOpDesc desc;
  InitTransitionDesc(&desc, s, nullptr, d, fourcc, width, rs, 0, rd, h, 0.0f, 0.0f, 0.0f, mode);
  k(&desc);
}

// Sets the library's SSE2 flag for one scope.
class FlagScope {
 public:
  explicit FlagScope(int32_t v) : old_(Sse2Flag) { Sse2Flag = v; }
  ~FlagScope() { Sse2Flag = old_; }

 private:
  int32_t old_;
};

}  // namespace fxtest
