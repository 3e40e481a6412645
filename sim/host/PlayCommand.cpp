// vyrhost play: the shipped VYRPlayer.prm beside the program plays a
// timeline out through the simulated card in real time, as the host drives
// it: two clips with a cross dissolve between them, then a gap; preroll,
// play, the status polled until the end, stop. Prints what a user checks
// (frames shown, late, dropped) and writes what the card and the desktop
// preview showed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CardOutput.h"
#include "CardTestDevices.h"
#include "ImportPatch.h"
#include "SimCard.h"
#include "SimPlayback.h"
#include "host/HostSegment.h"

namespace {

const uint32_t kAvi = 0x41564956;    // 'AVIV'
const uint32_t kBlack = 0x424C414B;  // 'BLAK'
const uint32_t kV210 = 0x30313276;   // "v210"

using Preroll = SimPreroll;
using Status = SimStatus;
struct WindowRecord {
  uint32_t window;
  int32_t top, left, width, height;
};

bool WriteFile(const std::string& path, const void* data, size_t bytes, const char* mode = "wb") {
  FILE* f = std::fopen(path.c_str(), mode);
  const bool ok = f && std::fwrite(data, 1, bytes, f) == bytes;
  if (f) std::fclose(f);
  if (!ok) std::fprintf(stderr, "cannot write %s\n", path.c_str());
  return ok;
}

// A clip node showing its movie from the movie's first frame at `at`.
void* Clip(SimPlaybackHost& sim, const std::string& path, int32_t num, int32_t den, int64_t at) {
  void* n = sim.File(path, kAvi, kV210, num, den);
  hostseg::Put<int64_t>(n, hostseg::kSourceTime, 0);
  hostseg::Put<int64_t>(n, hostseg::kTimelineTime, at);
  return n;
}

// What the window shows now, as top-down BGRA.
std::vector<uint8_t> Grab(HWND window, int w, int h) {
  std::vector<uint8_t> pixels(size_t(w) * h * 4);
  HDC dc = GetDC(window);
  HDC mem = CreateCompatibleDC(dc);
  HBITMAP bmp = CreateCompatibleBitmap(dc, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, dc, 0, 0, SRCCOPY);
  SelectObject(mem, old);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  GetDIBits(mem, bmp, 0, h, pixels.data(), &bi, DIB_RGB_COLORS);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(window, dc);
  return pixels;
}

void Pump() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
}

int Play(const char* a, const char* b, const char* sizeText, const char* rateText, const char* partText,
         const std::string& out) {
  int32_t w = 0, h = 0, num = 0, den = 1, part = 0;
  if (std::sscanf(sizeText, "%dx%d", &w, &h) != 2 || std::sscanf(rateText, "%d/%d", &num, &den) < 1 ||
      (part = std::atoi(partText)) < 4 || w <= 0 || h <= 0 || num <= 0 || den <= 0) {
    std::fprintf(stderr, "size is WxH, rate N/D, frames a part at least 4\n");
    return 2;
  }
  SimCard::Uninstall();
  SimCard card;
  if (!card.Attach(cardtest::DevicePath(0).c_str()) || !cardtest::RegisterCards(1)) {
    std::fprintf(stderr, "no simulated card device in this prefix\n");
    return 1;
  }
  card.SetCapabilityFlags(kCardCapHdNeedsYuv);
  card.SetHashStride(61);
  card.KeepShownFrames(10);

  SimHost host(800);
  SimPlaybackHost sim(host);
  sim.SetSequence(w, h, num, den, kV210);
  sim.SetTimebase(num, den);
  sim.SetFileRect(a, w, h);
  sim.SetFileRect(b, w, h);
  LoadedPlugin plugin;
  const std::string prm = PathBesideProgram("VYRPlayer.prm");
  if (!plugin.Load(prm.c_str(), "xPlayEntry") ||
      !PatchModuleImport(plugin.module, "kernel32.dll", "DeviceIoControl",
                         reinterpret_cast<void*>(SimCard::DriverEntry()))) {
    std::fprintf(stderr, "cannot load %s (error %lu)\n", prm.c_str(), GetLastError());
    return 1;
  }
  PlayEntryFn entry = plugin.entry;
  HostStdParms* p = host.StdParms();
  // The host starts the module before anything else.
  if (host.StartUp(entry) != 0) {
    std::fprintf(stderr, "the player's start-up failed\n");
    return 1;
  }

  // The project's playback settings as a user sets them: real-time
  // transitions on, keep playing past a dropped frame, GDI preview.
  uint8_t* settings = static_cast<uint8_t*>(host.Tables()->memory->allocate(12));
  const uint8_t block[12] = {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::memcpy(settings, block, sizeof block);

  // Clip A, a dissolve of `part` frames, clip B, a gap of `part` frames.
  const int32_t total = 4 * part;
  std::vector<uint8_t> rec = sim.TimelineRecord(num, den, total, 1, 1, reinterpret_cast<char**>(settings));
  void* instance = nullptr;
  if (entry(21, p, &instance, rec.data()) != 0 || !instance) {
    std::fprintf(stderr, "the player made no timeline instance\n");
    return 1;
  }
  const int64_t d = SimPlaybackHost::TicksPerFrame(num, den);
  const int64_t t1 = part * d, t2 = 2 * part * d, t3 = 3 * part * d, t4 = total * d;
  void* clipA = Clip(sim, a, num, den, 0);
  void* clipB = Clip(sim, b, num, den, t1);  // B runs on from the dissolve
  void* dissolve = sim.Transition("ADBE Cross Dissolve", Clip(sim, a, num, den, 0), Clip(sim, b, num, den, t1), t1,
                                  t2 - t1);
  void* gap = sim.File("", kBlack, 0, num, den);
  const struct {
    int64_t start, end;
    void* node;
    const char* what;
  } parts[] = {{0, t1, clipA, "clip A"}, {t1, t2, dissolve, "cross dissolve"}, {t2, t3, clipB, "clip B"},
               {t3, t4, gap, "gap"}};
  for (const auto& s : parts) {
    std::vector<uint8_t> seg = sim.SegmentRecord(s.start, s.end, s.node);
    const int32_t r = entry(31, p, instance, seg.data());
    std::printf("segment %-14s frames %3lld to %3lld: %s\n", s.what, (long long)(s.start / d),
                (long long)(s.end / d - 1), r == 0 ? "set" : "refused");
  }

  // The host's preview window.
  const int pw = w / 2, ph = h / 2;
  RECT frame = {0, 0, pw, ph};
  AdjustWindowRect(&frame, WS_OVERLAPPEDWINDOW, FALSE);
  HWND window = CreateWindowExA(0, "STATIC", "vyrhost preview", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr,
                                GetModuleHandleA(nullptr), nullptr);
  Pump();
  WindowRecord wr = {uint32_t(reinterpret_cast<uintptr_t>(window)), 0, 0, pw, ph};
  entry(5, p, instance, &wr);
  entry(66, p, instance, reinterpret_cast<void*>(intptr_t(1)));
  const int32_t on[2] = {1, 0};
  entry(62, p, instance, const_cast<int32_t*>(on));

  card.UseRealTime(1.0);
  Preroll pre = {0, t4 - d, 0, 0, 1.0f, 0, 0, 0};
  if (entry(60, p, instance, &pre) != 0) {
    std::fprintf(stderr, "preroll failed\n");
    return 1;
  }
  uint8_t play[0x40] = {};
  const DWORD t0 = GetTickCount();
  if (entry(55, p, instance, play) != 0) {
    std::fprintf(stderr, "play failed\n");
    return 1;
  }
  // Poll as the host does until the range has played (bounded).
  Status status = {};
  // What the preview shows halfway through clip B.
  const int64_t grabAt = t2 + (part / 2) * d;
  std::vector<uint8_t> drawn;
  int64_t grabbedAt = -1;
  const DWORD limit = DWORD(double(total) * den / num * 1000.0) * 2 + 5000;
  int polls = 0;
  do {
    Sleep(10);
    Pump();
    entry(57, p, instance, &status);
    ++polls;
    if (grabbedAt < 0 && status.position >= grabAt) {
      grabbedAt = status.position;
      drawn = Grab(window, pw, ph);
    }
    // The host ends the play when the position reaches the range's end.
  } while (status.playing && status.position < pre.out && GetTickCount() - t0 < limit);
  const DWORD took = GetTickCount() - t0;
  if (grabbedAt < 0) {
    grabbedAt = status.position;
    drawn = Grab(window, pw, ph);
  }
  entry(10, p, instance, nullptr);

  uint32_t shown = 0, late = 0;
  std::string lateFrames;
  std::vector<bool> seen(size_t(total), false);
  for (const auto& s : card.ScheduledFrames()) {
    if (s.late) {
      ++late;
      lateFrames += " " + std::to_string(s.time / 100);
      continue;
    }
    const uint32_t k = s.time / 100;
    if (k < seen.size() && !seen[k]) {
      seen[k] = true;
      ++shown;
    }
  }
  const uint32_t dropped = uint32_t(total) - shown;
  std::printf("played %d frames of %dx%d v210 at %d/%d in %.2f s (%d status polls)\n", total, w, h, num, den,
              took / 1000.0, polls);
  std::printf("frames shown %u, late %u, dropped %u\n", shown, late, dropped);
  // What the card put on screen in time, the frames the stop flushed left out.
  std::printf("frames the card showed in time: %u\n", card.ShownCount());
  if (late) std::printf("late frames:%s\n", lateFrames.c_str());
  for (const std::string& e : sim.ErrorsReported()) std::printf("the host was told: %s\n", e.c_str());

  const auto shots = card.ShownFrames();
  std::string sheet = out + "\\shown.v210";
  DeleteFileA(sheet.c_str());
  for (const auto& s : shots) WriteFile(sheet, s.pixels.data(), s.pixels.size(), "ab");
  std::printf("card frames kept (every 10th): %zu, %u bytes a row\n", shots.size(),
              shots.empty() ? 0u : shots[0].bytesPerLine);
  WriteFile(out + "\\preview.bgra", drawn.data(), drawn.size());
  std::printf("preview window %dx%d at frame %lld written\n", pw, ph, (long long)(grabbedAt / d));

  entry(12, p, instance, nullptr);
  host.Tables()->memory->free(settings);
  DestroyWindow(window);
  cardtest::RemoveCards();
  return 0;
}

}  // namespace

void PlayUsage() {
  std::printf(
      "       vyrhost play <movie A> <movie B> <WxH> <rate N/D> <frames a part> <out folder>\n"
      "  play      load VYRPlayer.prm from beside vyrhost, play clip A, a cross\n"
      "            dissolve to clip B, clip B and a gap on the simulated card in\n"
      "            real time; writes every 10th frame the card showed and what the\n"
      "            preview window showed at the end\n");
}

// -1 when argv holds no play command.
int RunPlayCommand(int argc, char** argv) {
  if (argc >= 8 && std::strcmp(argv[1], "play") == 0) return Play(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]);
  return -1;
}
