// Frames for the pixel tests: 16-byte aligned buffers with a guard area
// after the last row, filled with a known byte.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PixelKernels.h"

namespace pixeltest {

const uint8_t kFill = 0xA5;

struct Buffer {
  // offset: bytes past a 16-byte boundary where the frame starts.
  Buffer(size_t bytes, size_t offset = 0, uint8_t fill = kFill)
      : store(bytes + offset + 64 + 16, fill), size(bytes), fillByte(fill) {
    uintptr_t p = reinterpret_cast<uintptr_t>(store.data());
    data = reinterpret_cast<uint8_t*>(((p + 15) & ~uintptr_t(15)) + offset);
  }
  std::vector<uint8_t> store;
  uint8_t* data;
  size_t size;
  uint8_t fillByte;
  // True when nothing after the frame was written.
  bool GuardIntact() const {
    for (size_t i = 0; i < 64; ++i)
      if (data[size + i] != fillByte) return false;
    return true;
  }
};

inline PixelOpDesc Desc(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                        int32_t dstRowBytes, int32_t height) {
  PixelOpDesc d;
  InitPixelOpDesc(&d, src, dst, kPixelNoFourcc, width, srcRowBytes, dstRowBytes, height);
  return d;
}

inline void RunKernel(PixelKernel k, const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                int32_t dstRowBytes, int32_t height) {
  PixelOpDesc d = Desc(src, dst, width, srcRowBytes, dstRowBytes, height);
  k(&d);
}

// Sets the library's SSE2 flag for one scope.
struct FlagScope {
  explicit FlagScope(int32_t v) : old(Sse2Flag) { Sse2Flag = v; }
  ~FlagScope() { Sse2Flag = old; }
  int32_t old;
};

inline uint32_t V210Field(const uint8_t* row, uint32_t sampleIndex) {
  uint32_t word;
  memcpy(&word, row + (sampleIndex / 3) * 4, 4);
  return (word >> (10 * (sampleIndex % 3))) & 1023;
}

// The v210 sample order of one block: Cb0 Y0 Cr0 Y1 Cb1 Y2 Cr1 Y3 Cb2 Y4 Cr2 Y5.
inline uint32_t V210Y(const uint8_t* row, uint32_t x) {
  static const int kY[6] = {1, 3, 5, 7, 9, 11};
  return V210Field(row + (x / 6) * 16, kY[x % 6]);
}
inline uint32_t V210Cb(const uint8_t* row, uint32_t pair) {
  static const int kCb[3] = {0, 4, 8};
  return V210Field(row + (pair / 3) * 16, kCb[pair % 3]);
}
inline uint32_t V210Cr(const uint8_t* row, uint32_t pair) {
  static const int kCr[3] = {2, 6, 10};
  return V210Field(row + (pair / 3) * 16, kCr[pair % 3]);
}

inline std::string WinPath(const std::string& unixPath) {
  std::string p = "Z:" + unixPath;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

inline std::string RefDir() {
  const char* b = getenv("VYR_BINARY_DIR");
  return WinPath(std::string(b ? b : "") + "/pixel_refs/");
}

inline bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  out->resize(n);
  size_t got = fread(out->data(), 1, n, f);
  fclose(f);
  return got == size_t(n);
}

inline bool WriteFile(const std::string& path, const void* data, size_t n) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  size_t put = fwrite(data, 1, n, f);
  fclose(f);
  return put == n;
}

}  // namespace pixeltest

namespace pixeltest {
inline uint32_t Load32W(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
}  // namespace pixeltest
