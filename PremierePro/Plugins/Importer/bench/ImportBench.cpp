// Frame import speed: every frame of a movie as host "bgra" at full size and
// as a quarter-size thumbnail, next to what bounds it in the same run (the
// reads alone, and a memcpy of each host frame).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ImportEntry.h"
#include "MediaReader.h"
#include "PixelLib.h"
#include "SimImporterHost.h"

namespace {

// Seconds as a double: the counter's ticks divided by its ticks per second. Both are read on each
// call, so the difference of two calls times the work between them.
double Now() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / double(f.QuadPart);
}

}  // namespace

// Trim speed next to CopyFile and a plain loop of unbuffered reads and
// writes of the same bytes, in MB/s of what each writes.
int TrimBench(const char* movie, const std::string& dir, int32_t frames) {
  // Size of a file in millions of bytes, or 0 when its attributes cannot be read. The two 32-bit
  // halves are joined as high x 2^32 + low, so a high word of 1 and a low word of 0 give
  // 4294.967296.
  auto megabytes = [](const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a)) return 0.0;
    return (double(a.nFileSizeHigh) * 4294967296.0 + a.nFileSizeLow) / 1e6;
  };
  const std::string copy = dir + "\\copy.avi", loop = dir + "\\loop.bin", trimmed = dir + "\\trim.avi";
  SimHost host;
  AddImporterSuites(host);
  SimImportedFile file(host, xImportEntry);
  if (file.Open(movie) != 0) {
    std::printf("cannot import %s\n", movie);
    return 1;
  }
  ImpTrimDestination d = {};
  lstrcpynA(d.path, trimmed.c_str(), sizeof d.path);
  // The trim keeps both streams from the second frame on, since start is one frame's worth of
  // ticks. It runs for the requested number of frames and writes trim.avi in the scratch folder.
  ImpTrimRequest r = {};
  r.ticksPerSecond = file.Info().rate;
  r.ticksPerFrame = file.Info().scale;
  r.start = r.ticksPerFrame;
  r.duration = frames * r.ticksPerFrame;
  r.keepVideo = r.keepSound = 1;
  r.destination = &d;
  ImpFileRecord rec = {};
  lstrcpynA(rec.path, movie, sizeof rec.path);
  rec.fileType = 0x41564956;
  // The record hands the importer the reader the simulated host already opened, so the trim reads
  // through that open file.
  rec.reader = file.Reader();
  // The second pass runs after the first has read the movie once. Each pass deletes the old copy
  // first, so CopyFile always writes a new file.
  for (int pass = 0; pass < 2; ++pass) {
    DeleteFileA(copy.c_str());
    double t0 = Now();
    CopyFileA(movie, copy.c_str(), FALSE);
    const double copyRate = megabytes(copy) / (Now() - t0);

    // The same bytes in 5.5 MB pieces: unbuffered reads, unbuffered writes.
    const DWORD piece = 5533696;
    // VirtualAlloc returns page-aligned memory, which unbuffered reads and writes need. The piece
    // is 10808 sectors of 512 bytes, or 1351 of 4096, so it is a whole number of sectors at either
    // size.
    void* buffer = VirtualAlloc(nullptr, piece, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    HANDLE in = CreateFileA(movie, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    HANDLE out = CreateFileA(loop.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_NO_BUFFERING, nullptr);
    t0 = Now();
    uint64_t moved = 0;
    for (;;) {
      DWORD got = 0, put = 0;
      if (!ReadFile(in, buffer, piece, &got, nullptr) || got == 0) break;
      // An unbuffered write must be a whole number of sectors, so a short last read is written
      // rounded up: 1000 bytes read go out as 1024. moved counts bytes written, so this rate is
      // measured the same way as the other two.
      const DWORD whole = (got + 511) / 512 * 512;
      if (!WriteFile(out, buffer, whole, &put, nullptr)) break;
      moved += put;
    }
    const double loopRate = moved / 1e6 / (Now() - t0);
    CloseHandle(in);
    CloseHandle(out);
    VirtualFree(buffer, 0, MEM_RELEASE);

    t0 = Now();
    // The trim is timed from the call to its return, and its rate is the trimmed file's size over
    // that time. A non-zero result is printed but does not stop the run.
    const int32_t result = xImportEntry(35, host.StdParms(), &rec, &r);
    const double trimRate = megabytes(trimmed) / (Now() - t0);
    std::printf("pass %d: trim of %d frames (result %d) %7.1f MB/s; CopyFile %7.1f MB/s; plain unbuffered loop %7.1f MB/s "
                "(trim at %.0f%% of the loop)\n",
                pass + 1, frames, result, trimRate, copyRate, loopRate, 100.0 * trimRate / loopRate);
  }
  DeleteFileA(copy.c_str());
  DeleteFileA(loop.c_str());
  DeleteFileA(trimmed.c_str());
  return 0;
}

int main(int argc, char** argv) {
  // The trim mode needs the word trim, a movie and a scratch folder, with 200 frames unless a
  // fourth argument gives another count. It returns 1 when the importer module cannot be loaded.
  if (argc >= 4 && std::strcmp(argv[1], "trim") == 0) {
    if (!LoadLibraryA("VYRPlayer.prm")) return 1;
    return TrimBench(argv[2], argv[3], argc >= 5 ? std::atoi(argv[4]) : 200);
  }
  if (argc < 2) {
    std::printf("usage: importer_bench <movie.avi> [passes]\n"
                "       importer_bench trim <movie.avi> <scratch folder> [frames]\n");
    return 2;
  }
  // Two timed passes per measure unless the second argument gives another count.
  const int passes = argc > 2 ? std::atoi(argv[2]) : 2;
  if (!LoadLibraryA("VYRPlayer.prm")) {
    std::printf("VYRPlayer.prm not found beside the program\n");
    return 1;
  }
  InitPixelLibrary();
  SimHost host;
  SimImportedFile file(host, xImportEntry);
  if (file.Open(argv[1]) != 0) {
    std::printf("cannot import %s\n", argv[1]);
    return 1;
  }
  // The opened file's reader is used directly, so the read measures below do not go through the
  // import entry.
  MediaReader* reader = static_cast<MediaReader*>(file.Reader());
  const uint32_t frames = reader->frameCount;
  const int32_t w = file.Info().width, h = file.Info().height;
  std::printf("%s: %u frames of %dx%d, SSE2 %s\n", argv[1], frames, w, h, Sse2Flag == 4 ? "on" : "off");

  std::vector<uint8_t> pixels;
  // A first pass warms the system's file cache.
  for (uint32_t f = 0; f < frames; ++f) file.Frame(f, kHostPixBgra, w, h, &pixels, nullptr);

  // Runs body over every frame once per pass and prints the best frames per second of the passes.
  // A failing frame prints where it failed and returns without printing any rate for that measure.
  auto rate = [&](const char* what, auto body) {
    double best = 0;
    for (int p = 0; p < passes; ++p) {
      const double t0 = Now();
      for (uint32_t f = 0; f < frames; ++f)
        if (!body(f)) {
          std::printf("%s: failed at frame %u\n", what, f);
          return;
        }
      const double fps = frames / (Now() - t0);
      if (fps > best) best = fps;
    }
    std::printf("  %-44s %8.1f frames/s\n", what, best);
  };
  void* buffer = VirtualAlloc(nullptr, reader->ReadBufferSize(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  // One page-aligned buffer sized by the reader serves every read, so this measures the reads
  // alone.
  rate("reads alone (ReadFrame into one buffer)", [&](uint32_t f) {
    void* data;
    return reader->ReadFrame(f, buffer, &data) == 0;
  });
  // Allocating and freeing a buffer for each frame shows what a fresh buffer per read adds to the
  // read.
  rate("reads into a fresh buffer each", [&](uint32_t f) {
    void* fresh = VirtualAlloc(nullptr, reader->ReadBufferSize(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    void* data;
    bool ok = reader->ReadFrame(f, fresh, &data) == 0;
    VirtualFree(fresh, 0, MEM_RELEASE);
    return ok;
  });
  const size_t hostBytes = size_t(HostRowBytes(kHostPixBgra, w)) * h;
  std::vector<uint8_t> a(hostBytes, 1), b(hostBytes);
  // Reading the middle byte back makes use of the copy and checks that it carried the 1s from the
  // source.
  rate("memcpy of one host bgra frame", [&](uint32_t) {
    std::memcpy(b.data(), a.data(), hostBytes);
    return b[hostBytes / 2] == 1;
  });
  {
    // Frame 0 is read once and then converted over and over, so only the conversion is timed. The
    // source row size is the image size divided by its height.
    void* data = nullptr;
    reader->ReadFrame(0, buffer, &data);
    const FrameFormat fmt = reader->format.format;
    rate("conversion alone (ConvertFrameFormat)", [&](uint32_t) {
      return ConvertFrameFormat(fmt.biHeight, int32_t(fmt.biSizeImage / fmt.biHeight), uint32_t(w),
                                HostRowBytes(kHostPixBgra, w), data, b.data(), fmt.biCompression, fmt.biBitCount,
                                kHostPixBgra);
    });
  }
  // The host's buffer is the host's: one, made before the clock starts.
  auto import = [&](uint32_t f, int32_t iw, int32_t ih) {
    ImpImageRequest req = {};
    req.width = iw;
    req.height = ih;
    req.rowBytes = HostRowBytes(kHostPixBgra, iw);
    req.pixels = b.data();
    req.format = kHostPixBgra;
    req.duration = 1;
    req.time = int32_t(f);
    return xImportEntry(5, host.StdParms(), file.Reader(), &req) == 0;
  };
  rate("import as host bgra, full size", [&](uint32_t f) { return import(f, w, h); });
  // Integer division gives the thumbnail size, so 1920x1080 becomes 480x270.
  rate("import as host bgra, quarter-size thumbnail", [&](uint32_t f) { return import(f, w / 4, h / 4); });
  VirtualFree(buffer, 0, MEM_RELEASE);
  return 0;
}
