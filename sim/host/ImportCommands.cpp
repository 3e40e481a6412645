// vyrhost's import commands: load the player (for its reader cache) and the
// importer beside the program, and drive the importer as the host does.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SimImporterHost.h"

namespace {

// Shows a four-byte code as its bytes in memory order, quoted, with each unprintable byte as '?'.
// Zero prints as a bare 0.
std::string Chars(uint32_t v) {
  if (v == 0) return "0";
  std::string s(reinterpret_cast<const char*>(&v), 4);
  for (char& c : s)
    if (c < 32 || c > 126) c = '?';
  return "\"" + s + "\"";
}

// The player is loaded and started first. The importer is then loaded directly and its entry stays
// null if either the module or the export is missing.
struct Plugins {
  LoadedPlugin player;
  LoadedPlugin importer;
  ImportEntryFn entry = nullptr;
  // On a failure it returns false at once, with the reason and GetLastError printed.
  bool Load(SimHost& host) {
    std::string p = PathBesideProgram("VYRPlayer.prm"), i = PathBesideProgram("VYRImporter.prm");
    if (!player.Load(p.c_str(), "xPlayEntry")) {
      std::fprintf(stderr, "cannot load %s (error %lu)\n", p.c_str(), GetLastError());
      return false;
    }
    // The host starts the player before anything else.
    host.StartUp(player.entry);
    importer.module = LoadLibraryA(i.c_str());
    if (importer.module)
      entry = reinterpret_cast<ImportEntryFn>(reinterpret_cast<void*>(GetProcAddress(importer.module, "xImportEntry")));
    if (!entry) {
      std::fprintf(stderr, "cannot load %s (error %lu)\n", i.c_str(), GetLastError());
      return false;
    }
    return true;
  }
};

// A nonzero open result is fatal only when no reader came back. Otherwise the result is printed
// and the command goes on, returning 0.
int OpenOrSay(SimImportedFile& file, const char* path) {
  int32_t r = file.Open(path);
  if (r != 0 && !file.Reader()) {
    std::fprintf(stderr, "cannot import %s: result %d\n", path, r);
    return 1;
  }
  if (r != 0) std::printf("file information: result %d\n", r);
  return 0;
}

// Both plug-ins loaded, a host whose importer has started, one movie open.
struct Session {
  Plugins plugins;
  SimHost host{800};
  std::unique_ptr<SimImportedFile> file;
  // The order matters: the plug-ins load (which starts the player), the importer's suites are
  // added, the importer gets selector 0 with a zeroed 0x60-byte block, and only then is the movie
  // opened. The result of selector 0 is not checked.
  bool Open(const char* path) {
    if (!plugins.Load(host)) return false;
    AddImporterSuites(host);
    uint8_t info[0x60] = {};
    plugins.entry(0, host.StdParms(), info, nullptr);
    file.reset(new SimImportedFile(host, plugins.entry));
    return OpenOrSay(*file, path) == 0;
  }
};

int Describe(const char* path) {
  Session session;
  if (!session.Open(path)) return 1;
  SimImportedFile& file = *session.file;
  const ImpFileInfo& i = file.Info();
  std::printf("video %u, audio %u\n", i.hasVideo, i.hasAudio);
  std::printf("size %d x %d, depth %u, codec %s, layout class %u, field order %u, still %u\n", i.width, i.height,
              i.depth, Chars(i.codec).c_str(), i.layoutClass, i.fieldOrder, i.still);
  std::printf("pixel aspect %d:%d, rate %d / scale %d, duration %d\n", i.aspectNumerator, i.aspectDenominator,
              i.rate, i.scale, i.duration);
  if (i.hasAudio)
    std::printf("sound: %d channels at %.0f Hz, %lld sample frames\n", i.channels, double(i.sampleRate),
                static_cast<long long>(i.sampleFrames));
  std::printf("pixel formats:");
  for (uint32_t f : file.PixelFormats()) std::printf(" %s", Chars(f).c_str());
  std::printf("\n");
  ImpTimeInfo t = {};
  // Each precision stops the print at that many characters, so a field that fills its width
  // without a terminator still prints safely.
  if (file.Call(10, file.Reader(), &t) == 0)
    std::printf("timecode '%.18s', user timecode '%.18s', reel '%.40s', user reel '%.40s', comment '%.256s'\n",
                t.timecode, t.userTimecode, t.reelName, t.userReelName, t.comment);
  // A zeroed 4096-byte buffer is handed over with its size in the record. The text is printed only
  // when selector 12 returns 0.
  std::vector<char> text(4096, '\0');
  ImpTextRecord rec = {};
  rec.size = static_cast<uint32_t>(text.size());
  rec.buffer = text.data();
  if (file.Call(12, file.Reader(), &rec) == 0) std::printf("details:%s", text.data());
  return 0;
}

// Returns 2 for bad arguments and 1 when the import or the write fails. A size of "full" keeps the
// movie's own width and height.
int WriteFrame(const char* path, const char* frameText, const char* formatName, const char* sizeText,
               const char* out) {
  Session session;
  if (!session.Open(path)) return 1;
  SimImportedFile& file = *session.file;
  const uint32_t format = HostPixelFormatFromName(formatName);
  if (!format) {
    std::fprintf(stderr, "unknown host format %s (bgra, Bgra, v210, v211, uyvy, uyv7)\n", formatName);
    return 2;
  }
  int w = file.Info().width, h = file.Info().height;
  // If sscanf reads only the width, w may already be changed, but the command returns 2 anyway.
  if (std::strcmp(sizeText, "full") != 0 && std::sscanf(sizeText, "%dx%d", &w, &h) != 2) {
    std::fprintf(stderr, "size is WxH or full\n");
    return 2;
  }
  std::vector<uint8_t> pixels;
  int32_t rowBytes = 0;
  // strtoul turns a non-numeric frame text into frame 0.
  int32_t r = file.Frame(static_cast<uint32_t>(std::strtoul(frameText, nullptr, 10)), format, w, h, &pixels, &rowBytes);
  if (r != 0) {
    std::fprintf(stderr, "frame import: result %d\n", r);
    return 1;
  }
  FILE* f = std::fopen(out, "wb");
  if (!f || std::fwrite(pixels.data(), 1, pixels.size(), f) != pixels.size()) {
    std::fprintf(stderr, "cannot write %s\n", out);
    if (f) std::fclose(f);
    return 1;
  }
  std::fclose(f);
  std::printf("%s %dx%d, %d bytes a row, %s first: %zu bytes\n", formatName, w, h, rowBytes,
              format == kHostPixBgra || format == kHostPixBgra16 ? "bottom row" : "top row", pixels.size());
  return 0;
}

int WriteSound(const char* path, const char* firstText, const char* countText, const char* out) {
  Session session;
  if (!session.Open(path)) return 1;
  SimImportedFile& file = *session.file;
  if (!file.Info().hasAudio) {
    std::fprintf(stderr, "%s has no sound the importer delivers\n", path);
    return 1;
  }
  std::vector<std::vector<float>> channels;
  const uint32_t count = static_cast<uint32_t>(std::strtoul(countText, nullptr, 10));
  int32_t r = file.Audio(std::strtoll(firstText, nullptr, 10), count, &channels);
  if (r != 0) {
    std::fprintf(stderr, "sound import: result %d\n", r);
    return 1;
  }
  std::vector<int16_t> pcm;
  // The samples are interleaved one sample frame at a time: L0 R0 L1 R1 and so on. This reads
  // count samples from every channel.
  for (uint32_t i = 0; i < count; ++i)
    for (auto& c : channels) {
      // Samples are scaled by 32768 and clamped. For example, 0.5 gives 16384, 1.0 gives 32768 and
      // is clamped to 32767, and -1.0 gives -32768.
      long v = std::lround(c[i] * 32768.0f);
      pcm.push_back(static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v));
    }
  FILE* f = std::fopen(out, "wb");
  if (!f || std::fwrite(pcm.data(), 2, pcm.size(), f) != pcm.size()) {
    std::fprintf(stderr, "cannot write %s\n", out);
    if (f) std::fclose(f);
    return 1;
  }
  std::fclose(f);
  std::printf("%u sample frames of %zu channels as 16-bit PCM\n", count, channels.size());
  return 0;
}

// Selector 35 as the host asks it: the range in the movie's own frames, the
// sound in sample frames when the video is dropped.
int32_t HOST_API TrimProgress(int32_t, int32_t, void* user) {
  // The user pointer is the caller's call counter. Every tenth call prints it, and every call
  // returns 1.
  long* calls = static_cast<long*>(user);
  if (++*calls % 10 == 0) std::printf("%ld chunks\n", *calls);
  return 1;
}

int TrimMovie(const char* path, const char* firstText, const char* countText, const char* out, const char* keep) {
  Session session;
  if (!session.Open(path)) return 1;
  SimImportedFile& file = *session.file;
  const ImpFileInfo& i = file.Info();
  bool video = std::strcmp(keep, "sound") != 0, sound = std::strcmp(keep, "video") != 0;
  if (std::strcmp(keep, "both") != 0 && std::strcmp(keep, "video") != 0 && std::strcmp(keep, "sound") != 0) {
    std::fprintf(stderr, "keep is both, video or sound\n");
    return 2;
  }
  char* end = nullptr;
  long long first = std::strtoll(firstText, &end, 10);
  // The count is parsed only if the first text was a whole number with nothing after it. Otherwise
  // count is -1, which fails the check below. After the second parse, `end` must sit on the
  // count's terminator.
  long long count = end && !*end ? std::strtoll(countText, &end, 10) : -1;
  if (first < 0 || count <= 0 || !end || *end) {
    std::fprintf(stderr, "first frame and count are whole numbers\n");
    return 2;
  }
  // Ticks: rate a second and scale a frame, as the file describes itself.
  long long tps = i.rate, tpf = i.scale, start = first * tpf, duration = count * tpf;
  // For sound alone, one tick is one sample frame and frames convert through the movie's rate,
  // truncated. At 48000 Hz, 30000/1001 and first = 30, start = 30 × 1001 × 48000 / 30000 = 48048.
  if (!video) {
    // These settings make the host answer queries 11 and 12 with the movie's scale and rate.
    session.host.SetQuery(11, static_cast<uint32_t>(i.scale));
    session.host.SetQuery(12, static_cast<uint32_t>(i.rate));
    tps = std::llround(i.sampleRate);
    tpf = 1;
    start = first * i.scale * tps / i.rate;
    duration = count * i.scale * tps / i.rate;
  }
  // Start and duration cannot be negative here because first ≥ 0 and count > 0, so only the upper
  // bound of 32-bit ticks is checked.
  if (tps <= 0 || tpf <= 0 || start > INT32_MAX || duration > INT32_MAX) {
    std::fprintf(stderr, "the range does not fit the host's 32-bit ticks\n");
    return 2;
  }
  ImpFileRecord record = {};
  record.fileType = 0x41564956;  // 'AVIV'
  // lstrcpynA cuts the path to the field's size and always ends it with a terminator.
  lstrcpynA(record.path, path, sizeof record.path);
  record.reader = file.Reader();
  ImpTrimDestination destination = {};
  lstrcpynA(destination.path, out, sizeof destination.path);
  ImpTrimRequest request = {};
  long calls = 0;
  request.start = static_cast<int32_t>(start);
  request.duration = static_cast<int32_t>(duration);
  request.keepSound = sound;
  request.keepVideo = video;
  request.destination = &destination;
  request.ticksPerSecond = static_cast<int32_t>(tps);
  request.ticksPerFrame = static_cast<int32_t>(tpf);
  request.progress = TrimProgress;
  request.userData = &calls;
  // The timing covers only the trim call, so the rate below excludes loading and opening.
  const ULONGLONG t0 = GetTickCount64();
  int32_t r = file.Call(35, &record, &request);
  const double took = double(GetTickCount64() - t0) / 1000.0;
  if (r != 0) {
    std::fprintf(stderr, "trim: result %d after %ld chunks\n", r, calls);
    return 1;
  }
  std::printf("trimmed %lld frames from %lld into %s (%ld chunks)\n", count, first, out, calls);
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (GetFileAttributesExA(out, GetFileExInfoStandard, &a)) {
    // The file size is put together from its two 32-bit halves and given in millions of bytes.
    const double mb = double((uint64_t(a.nFileSizeHigh) << 32) | a.nFileSizeLow) / 1e6;
    std::printf("trim: %.1f MB in %.2f s, %.1f MB/s\n", mb, took, took > 0 ? mb / took : 0.0);
  }
  return 0;
}

}  // namespace

void ImportUsage() {
  std::printf(
      "       vyrhost import-describe <movie>\n"
      "       vyrhost import-frame <movie> <frame> <bgra|Bgra|v210|v211|uyvy|uyv7> <WxH|full> <out>\n"
      "       vyrhost import-sound <movie> <first sample frame> <count> <out.s16le>\n"
      "       vyrhost import-trim <movie> <first frame> <frames> <out.avi> [both|video|sound]\n"
      "  import-*  load VYRPlayer.prm and VYRImporter.prm from beside vyrhost and\n"
      "            import through the importer: describe the movie, write one frame\n"
      "            as the host's buffer holds it, write sound as 16-bit PCM, or\n"
      "            trim the movie into a new movie of the kept range\n");
}

// -1 when argv holds no import command.
int RunImportCommand(int argc, char** argv) {
  // A known command with too few arguments also gives -1, the same as an unknown one. For
  // import-trim, a missing keep argument means both.
  if (argc < 2) return -1;
  std::string c = argv[1];
  if (c == "import-describe" && argc >= 3) return Describe(argv[2]);
  if (c == "import-frame" && argc >= 7) return WriteFrame(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (c == "import-sound" && argc >= 6) return WriteSound(argv[2], argv[3], argv[4], argv[5]);
  if (c == "import-trim" && argc >= 6)
    return TrimMovie(argv[2], argv[3], argv[4], argv[5], argc >= 7 ? argv[6] : "both");
  return -1;
}
