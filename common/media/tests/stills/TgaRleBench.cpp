// Run-length Targa decode speed: one 1920x1080 32-bit frame on one thread.
// A benchmark, not a test: prints frames per second. An optional argument
// names a run-length Targa file to decode instead of the built-in frame.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "TgaRle.h"

namespace {

// Encodes pixels the way a Targa writer does: runs of equal pixels, raw
// packets for the rest, at most 128 pixels a packet.
std::vector<uint8_t> Encode(const std::vector<uint32_t>& px) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < px.size()) {
    size_t run = 1;
    while (i + run < px.size() && run < 128 && px[i + run] == px[i]) ++run;
    if (run >= 2) {
      out.push_back(uint8_t(0x80 | (run - 1)));
      const uint8_t* v = reinterpret_cast<const uint8_t*>(&px[i]);
      out.insert(out.end(), v, v + 4);
      i += run;
      continue;
    }
    size_t raw = 1;
    while (i + raw < px.size() && raw < 128 && !(i + raw + 1 < px.size() && px[i + raw] == px[i + raw + 1])) ++raw;
    out.push_back(uint8_t(raw - 1));
    const uint8_t* v = reinterpret_cast<const uint8_t*>(&px[i]);
    out.insert(out.end(), v, v + 4 * raw);
    i += raw;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t w = 1920, h = 1080;
  std::vector<uint8_t> rle;
  uint32_t bpp = 4;
  if (argc > 1) {
    std::ifstream f(argv[1], std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (file.size() < 18 || (file[2] != 10 && file[2] != 11)) {
      fprintf(stderr, "not a run-length Targa file\n");
      return 1;
    }
    bpp = file[16] / 8;
    rle.assign(file.begin() + 18 + file[0], file.end());
  } else {
    // Colour bars with a noisy band, like a test picture.
    std::vector<uint32_t> px(size_t(w) * h);
    uint32_t seed = 1;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t v = 0xFF000000u | ((x / 240) * 0x1F2F3Fu);
        if (y > h * 2 / 3 && y < h * 5 / 6) {
          seed = seed * 1103515245u + 12345u;
          v = 0xFF000000u | (seed >> 8);
        }
        px[size_t(y) * w + x] = v;
      }
    rle = Encode(px);
  }
  std::vector<uint8_t> frame(size_t(w) * h * bpp);
  LARGE_INTEGER f0, t0, t1;
  QueryPerformanceFrequency(&f0);
  const int frames = 300;
  QueryPerformanceCounter(&t0);
  for (int i = 0; i < frames; ++i)
    TgaDecodeRle(rle.data(), uint32_t(rle.size()), frame.data(), uint32_t(frame.size()), bpp, uint64_t(w) * h);
  QueryPerformanceCounter(&t1);
  const double s = double(t1.QuadPart - t0.QuadPart) / double(f0.QuadPart);
  printf("run-length Targa decode, %ux%u, %u bits, %zu bytes of packets: %.0f frames per second\n", w, h,
         bpp * 8, rle.size(), frames / s);
  return 0;
}
