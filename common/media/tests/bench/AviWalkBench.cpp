// Time to refuse a movie whose "movi" list (size 4) is followed by 8 MB of
// zeros, next to one plain pass of large reads over the same file.
// Usage: media_avi_walk_bench folder [megabytes]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "AviReader.h"
#include "MovieBuilder.h"

namespace {
double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return double(c.QuadPart) / double(f.QuadPart);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: media_avi_walk_bench folder [megabytes]\n");
    return 2;
  }
  const uint32_t mb = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 8;
  avitest::MovieOptions o;
  o.frames = 0;
  o.audio = false;
  o.index = avitest::IndexKind::kNone;
  const std::string bytes = avitest::BuildMovie(o).Flat();
  const std::string path = std::string(argv[1]) + "\\zerotail.avi";
  {
    // Written a megabyte at a time: a 32-bit build holds no 1 GB string.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const std::string zeros(1 << 20, '\0');
    for (uint32_t i = 0; i < mb; ++i) out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    if (!out) return 1;
  }

  // Limit: the file read once in 256 KB pieces.
  double t0 = Now();
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  std::vector<char> piece(256 * 1024);
  DWORD got = 0;
  uint64_t total = 0;
  while (ReadFile(h, piece.data(), DWORD(piece.size()), &got, nullptr) && got) total += got;
  CloseHandle(h);
  double plain = Now() - t0;

  t0 = Now();
  HRESULT hr;
  {
    AviReader r(path.c_str());
    hr = r.Open();
  }
  double open = Now() - t0;
  std::printf("zero tail of %u MB: Open answered 0x%08lX in %.3f s; one pass of 256 KB reads: %.3f s (%llu bytes)\n",
              mb, static_cast<unsigned long>(hr), open, plain, static_cast<unsigned long long>(total));
  DeleteFileA(path.c_str());
  return 0;
}
