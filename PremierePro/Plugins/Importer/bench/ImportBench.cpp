// Frame import speed: every frame of a movie as host "bgra" at full size and
// as a quarter-size thumbnail, next to what bounds it in the same run (the
// reads alone, and a memcpy of each host frame).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "BenchClock.h"
#include "ImportEntry.h"
#include "MediaReader.h"
#include "PixelLib.h"
#include "SimImporterHost.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: importer_bench <movie.avi> [passes]\n");
    return 2;
  }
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
  MediaReader* reader = static_cast<MediaReader*>(file.Reader());
  const uint32_t frames = reader->frameCount;
  const int32_t w = file.Info().width, h = file.Info().height;
  std::printf("%s: %u frames of %dx%d, SSE2 %s\n", argv[1], frames, w, h, Sse2Flag == 4 ? "on" : "off");

  std::vector<uint8_t> pixels;
  // A first pass warms the system's file cache.
  for (uint32_t f = 0; f < frames; ++f) file.Frame(f, kHostPixBgra, w, h, &pixels, nullptr);

  auto rate = [&](const char* what, auto body) {
    double best = 0;
    for (int p = 0; p < passes; ++p) {
      const double t0 = BenchNow();
      for (uint32_t f = 0; f < frames; ++f)
        if (!body(f)) {
          std::printf("%s: failed at frame %u\n", what, f);
          return;
        }
      const double fps = frames / (BenchNow() - t0);
      if (fps > best) best = fps;
    }
    std::printf("  %-44s %8.1f frames/s\n", what, best);
  };
  void* buffer = VirtualAlloc(nullptr, reader->ReadBufferSize(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  rate("reads alone (ReadFrame into one buffer)", [&](uint32_t f) {
    void* data;
    return reader->ReadFrame(f, buffer, &data) == 0;
  });
  rate("reads into a fresh buffer each", [&](uint32_t f) {
    void* fresh = VirtualAlloc(nullptr, reader->ReadBufferSize(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    void* data;
    bool ok = reader->ReadFrame(f, fresh, &data) == 0;
    VirtualFree(fresh, 0, MEM_RELEASE);
    return ok;
  });
  const size_t hostBytes = size_t(HostRowBytes(kHostPixBgra, w)) * h;
  std::vector<uint8_t> a(hostBytes, 1), b(hostBytes);
  rate("memcpy of one host bgra frame", [&](uint32_t) {
    std::memcpy(b.data(), a.data(), hostBytes);
    return b[hostBytes / 2] == 1;
  });
  {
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
  rate("import as host bgra, quarter-size thumbnail", [&](uint32_t f) { return import(f, w / 4, h / 4); });
  VirtualFree(buffer, 0, MEM_RELEASE);
  return 0;
}
