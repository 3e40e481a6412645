// Trim benchmark (not a test): trims frames of a movie through selector 35
// and reports MB/s next to CopyFile of the trimmed file and next to a plain
// loop that reads the same frames and sound from the source and writes the
// same bytes with the same unbuffered sector-aligned writes, in one run.
// Usage: importer_trim_bench <movie> <scratch folder> [frames] [rounds]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "AviReader.h"
#include "BenchClock.h"
#include "ImportEntry.h"
#include "SimImporterHost.h"
#include "Trim.h"

namespace {


// File size in bytes, joined from its two 32-bit halves, or 0 when the attributes cannot be read.
uint64_t SizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a)) return 0;
  return (uint64_t(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
}

// Rounds x up to a multiple of s, so Up(5529624, 512) is 5530112.
uint64_t Up(uint64_t x, uint64_t s) { return (x + s - 1) / s * s; }

// The plain loop: per frame one unbuffered read of the frame's sectors and
// one of a sound chunk's, each written at once with one unbuffered write of
// the span the trim writes for it.
bool PlainLoop(AviReader& source, const std::string& out, uint32_t first, uint32_t frames, uint32_t soundBytes,
               uint64_t* written) {
  const uint32_t S = 512;
  uint32_t frameBytes = source.format.format.biSizeImage;
  // The spans follow the writer's rule: a chunk takes its bytes plus 16, and when that is not a
  // whole number of sectors it needs at least 8 more for a filler, rounded up to the sector. A
  // 1920x1080 v210 frame of 5529600 bytes gives 5529616, which is 16 past a boundary, so its span
  // is Up(5529624, 512) = 5530112.
  uint64_t vspan = (frameBytes + 16) % S ? Up(frameBytes + 24, S) : frameBytes + 16;
  uint64_t aspan = (soundBytes + 16) % S ? Up(soundBytes + 24, S) : soundBytes + 16;
  uint32_t room = static_cast<uint32_t>(std::max(vspan, aspan) + 2 * S);
  uint8_t* buffer = static_cast<uint8_t*>(VirtualAlloc(nullptr, room, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  HANDLE in = CreateFileA(source.path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_NO_BUFFERING, nullptr);
  HANDLE o = CreateFileA(out.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_NO_BUFFERING, nullptr);
  // A failed allocation or open makes the loop do nothing and the call return false. Below, the
  // handles and the buffer are released only if they were obtained.
  bool ok = buffer && in != INVALID_HANDLE_VALUE && o != INVALID_HANDLE_VALUE;
  *written = 0;
  for (uint32_t f = 0; ok && f < frames; ++f) {
    uint64_t offset;
    uint32_t length;
    // If the reader cannot locate a frame, ok turns false and the inner loop breaks before using
    // that frame's offset and length.
    if (source.LocateFrame(first + f, &offset, &length) != 0) ok = false;
    struct {
      uint64_t at, span;
    } parts[2] = {{offset / S * S, vspan}, {(offset + length) / S * S, aspan}};
    for (auto& p : parts) {
      if (!ok) break;
      LARGE_INTEGER to;
      to.QuadPart = static_cast<LONGLONG>(p.at);
      DWORD got = 0, put = 0;
      // A write shorter than the span fails the loop. written adds what each write put, so this
      // count is of bytes written, like the other two measures.
      ok = SetFilePointerEx(in, to, nullptr, FILE_BEGIN) &&
           ReadFile(in, buffer, static_cast<DWORD>(p.span), &got, nullptr) &&
           WriteFile(o, buffer, static_cast<DWORD>(p.span), &put, nullptr) && put == p.span;
      *written += put;
    }
  }
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (o != INVALID_HANDLE_VALUE) CloseHandle(o);
  if (buffer) VirtualFree(buffer, 0, MEM_RELEASE);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: importer_trim_bench <movie> <scratch folder> [frames] [rounds]\n");
    return 2;
  }
  std::string movie = argv[1], dir = argv[2];
  uint32_t frames = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 200;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  LoadLibraryA("VYRPlayer.prm");
  SimHost host;
  AddImporterSuites(host);
  SimImportedFile file(host, xImportEntry);
  if (file.Open(movie) != 0) {
    std::fprintf(stderr, "cannot import %s\n", movie.c_str());
    return 1;
  }
  const ImpFileInfo& info = file.Info();
  AviReader* reader = AsAviReader(file.Reader());
  // The trim starts five frames in, so the source needs frames + 5 frames. A file with no AVI
  // reader is refused too.
  if (!reader || reader->frameCount < frames + 5) {
    std::fprintf(stderr, "%s needs at least %u frames\n", movie.c_str(), frames + 5);
    return 1;
  }
  const uint32_t first = 5;
  std::string trimmed = dir + "\\trim.avi", copied = dir + "\\copy.avi", looped = dir + "\\loop.avi";
  // Each measure keeps its shortest time over the rounds, starting from 1e9 seconds so the first
  // round always replaces it.
  double best[3] = {1e9, 1e9, 1e9};
  uint64_t bytes[3] = {};
  for (int r = 0; r < rounds; ++r) {
    DeleteFileA(trimmed.c_str());
    ImpFileRecord record = {};
    record.fileType = kFileTypeAviv;
    lstrcpynA(record.path, movie.c_str(), sizeof record.path);
    record.reader = file.Reader();
    ImpTrimDestination dest = {};
    lstrcpynA(dest.path, trimmed.c_str(), sizeof dest.path);
    ImpTrimRequest q = {};
    // Start and duration are in ticks, frame counts times ticks per frame: 5 frames at a scale of
    // 1001 start at 5005.
    q.start = static_cast<int32_t>(first * info.scale);
    q.duration = static_cast<int32_t>(frames * info.scale);
    q.keepSound = q.keepVideo = 1;
    q.destination = &dest;
    q.ticksPerSecond = info.rate;
    q.ticksPerFrame = info.scale;
    double t0 = BenchNow();
    int32_t result = file.Call(35, &record, &q);
    double t1 = BenchNow();
    if (result != 0) {
      std::fprintf(stderr, "trim: result %d\n", result);
      return 1;
    }
    bytes[0] = SizeOf(trimmed);
    best[0] = std::min(best[0], t1 - t0);

    DeleteFileA(copied.c_str());
    t0 = BenchNow();
    if (!CopyFileA(trimmed.c_str(), copied.c_str(), FALSE)) return 1;
    t1 = BenchNow();
    bytes[1] = SizeOf(copied);
    best[1] = std::min(best[1], t1 - t0);

    // One frame's sound in bytes is the sample frames per video frame, rounded up, times the block
    // size. 48000 Hz at 1/25 gives 1920 sample frames, 7680 bytes in 4-byte blocks. At 1001/30000
    // it gives 1601.6, rounded up to 1602, or 6408 bytes.
    uint32_t soundBytes = static_cast<uint32_t>(reader->audioFormat.nBlockAlign *
                                                ((uint64_t(reader->audioFormat.nSamplesPerSec) * info.scale + info.rate - 1) /
                                                 info.rate));
    t0 = BenchNow();
    // Without a sound stream the loop is given 0 bytes of sound. It still makes a second read and
    // write per frame, of the one sector that 0 bytes plus 24 rounds up to.
    if (!PlainLoop(*reader, looped, first, frames, reader->audioStreams ? soundBytes : 0, &bytes[2])) return 1;
    t1 = BenchNow();
    best[2] = std::min(best[2], t1 - t0);
  }
  const char* names[3] = {"trim", "CopyFile of the trimmed file", "plain unbuffered read/write loop"};
  double rate[3];
  for (int i = 0; i < 3; ++i) {
    // A rate is bytes over the best time, in MB/s. The percentages compare the trim with the plain
    // loop and with CopyFile.
    rate[i] = bytes[i] / best[i] / 1e6;
    std::printf("%-34s %8.1f MB/s  (%llu bytes in %.3f s, best of %d)\n", names[i], rate[i],
                static_cast<unsigned long long>(bytes[i]), best[i], rounds);
  }
  std::printf("trim / plain loop: %.0f%% (goal: at least 90%%); trim / CopyFile: %.0f%%\n", 100 * rate[0] / rate[2],
              100 * rate[0] / rate[1]);
  DeleteFileA(trimmed.c_str());
  DeleteFileA(copied.c_str());
  DeleteFileA(looped.c_str());
  return 0;
}
