// Frame-read speed of the AVI reader against a plain loop of the same
// unbuffered overlapped reads, both with four reads in flight as playback
// keeps them. Usage: media_avi_bench movie.avi [rounds]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "AviReader.h"

namespace {

// Reads kept in flight at once. Each slot owns one buffer and one OVERLAPPED, and every fourth
// frame reuses them.
const int kSlots = 4;

// Seconds from the performance counter. Only the difference between two calls is used.
double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return double(c.QuadPart) / double(f.QuadPart);
}

// VirtualAlloc hands back page-aligned buffers, which unbuffered reads need. Each event is
// manual-reset, so both passes call ResetEvent before issuing a read into the slot.
struct Slots {
  std::vector<uint8_t*> buffers;
  OVERLAPPED ov[kSlots] = {};
  explicit Slots(uint32_t size) {
    for (int i = 0; i < kSlots; ++i) {
      buffers.push_back(static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)));
      ov[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
  }
  ~Slots() {
    for (int i = 0; i < kSlots; ++i) {
      VirtualFree(buffers[i], 0, MEM_RELEASE);
      CloseHandle(ov[i].hEvent);
    }
  }
};

// The reader, as playback drives it.
double ReaderPass(AviReader& r, Slots& s, uint64_t* bytes) {
  double start = Now();
  HRESULT begun[kSlots];
  *bytes = 0;
  // Frame f is begun in slot f % 4 and finished four iterations later, just before that slot is
  // reused. With 10 frames, f 0-3 only begin. f 4-9 finish frames 0-5 and begin 4-9. f 10-13 only
  // finish 6-9.
  for (uint32_t f = 0; f < r.frameCount + kSlots; ++f) {
    int slot = f % kSlots;
    if (f >= uint32_t(kSlots)) {
      void* data;
      // EndRead gets the slot's OVERLAPPED only when BeginRead answered 1. Any other non-negative
      // answer passes nullptr.
      if (r.EndRead(f - kSlots, s.buffers[slot], &data, begun[slot] == 1 ? &s.ov[slot] : nullptr) != 0) return -1;
      *bytes += r.format.format.biSizeImage;
    }
    if (f < r.frameCount) {
      ResetEvent(s.ov[slot].hEvent);
      begun[slot] = r.BeginRead(f, s.buffers[slot], &s.ov[slot]);
      if (begun[slot] < 0) return -1;
    }
  }
  return Now() - start;
}

// The same reads issued straight on an unbuffered overlapped handle.
double PlainPass(HANDLE h, const std::vector<uint64_t>& offsets, const std::vector<uint32_t>& lengths, Slots& s) {
  double start = Now();
  size_t n = offsets.size();
  for (size_t f = 0; f < n + kSlots; ++f) {
    int slot = f % kSlots;
    if (f >= size_t(kSlots)) {
      DWORD got;
      // Blocks until the read issued into this slot four iterations earlier has completed.
      if (!GetOverlappedResult(h, &s.ov[slot], &got, TRUE)) return -1;
    }
    if (f < n) {
      ResetEvent(s.ov[slot].hEvent);
      // The 64-bit file offset is split into the two DWORD halves that the OVERLAPPED carries.
      s.ov[slot].Offset = DWORD(offsets[f]);
      s.ov[slot].OffsetHigh = DWORD(offsets[f] >> 32);
      DWORD got;
      // ERROR_IO_PENDING is the normal answer for an overlapped read still running. Only other
      // errors end the pass.
      if (!ReadFile(h, s.buffers[slot], lengths[f], &got, &s.ov[slot]) && GetLastError() != ERROR_IO_PENDING)
        return -1;
    }
  }
  return Now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s movie.avi [rounds]\n", argv[0]);
    return 2;
  }
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  AviReader r(argv[1]);
  if (r.Open() != 0 || r.frameCount == 0) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  Slots s(r.ReadBufferSize());
  uint64_t bytes = 0;
  ReaderPass(r, s, &bytes);  // opens the handle and warms the cache
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> lengths;
  for (uint32_t f = 0; f < r.frameCount; ++f) {
    uint64_t at;
    uint32_t length;
    r.LocateFrame(f, &at, &length);
    // Unbuffered reads must start on a sector and span whole sectors, so the start moves back by
    // lead and the length is rounded up. With 512-byte sectors, lead 276 and length 1000, the read
    // covers (276 + 1000 + 511) / 512 * 512 = 1536 bytes.
    uint32_t lead = r.SectorOffset(at);
    offsets.push_back(at - lead);
    lengths.push_back((lead + length + r.sectorSize - 1) / r.sectorSize * r.sectorSize);
  }
  HANDLE h = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  // Within each round the two passes alternate on the same Slots, and each keeps its fastest time.
  double bestReader = 1e9, bestPlain = 1e9;
  for (int i = 0; i < rounds; ++i) {
    double p = PlainPass(h, offsets, lengths, s);
    double q = ReaderPass(r, s, &bytes);
    if (p < 0 || q < 0) {
      std::fprintf(stderr, "read failed\n");
      return 1;
    }
    bestPlain = std::min(bestPlain, p);
    bestReader = std::min(bestReader, q);
  }
  CloseHandle(h);
  // bytes holds a single reader pass's total, because ReaderPass zeroes it on every call.
  double mb = double(bytes) / 1e6;
  std::printf("%u frames of %u bytes, best of %d rounds\n", r.frameCount, unsigned(r.format.format.biSizeImage), rounds);
  std::printf("plain loop: %8.1f frames/s %8.1f MB/s\n", r.frameCount / bestPlain, mb / bestPlain);
  // The percentage is bestPlain / bestReader. A plain time of 0.8 s against a reader time of 1.0 s
  // prints 80%.
  std::printf("reader:     %8.1f frames/s %8.1f MB/s (%.0f%% of the plain loop)\n", r.frameCount / bestReader,
              mb / bestReader, 100.0 * bestPlain / bestReader);
  return 0;
}
