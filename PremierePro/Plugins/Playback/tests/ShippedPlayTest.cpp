// The shipped module plays a standard-definition timeline in real time on
// the simulated card, as the host drives it (a 45-frame range in a loop for
// two and a half seconds): no frame late or dropped, the
// frames the card showed are ffmpeg's stored frames in order, and once warm
// the module makes no heap call of its own (its imports of the C runtime's
// and the system's allocators are counted) and takes no host memory.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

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

namespace {

// Heap calls made from the module's own code, through its import table.
volatile LONG g_heapCalls = 0;
void*(__cdecl* g_malloc)(size_t);
void*(__cdecl* g_calloc)(size_t, size_t);
void*(__cdecl* g_realloc)(void*, size_t);
HGLOBAL(WINAPI* g_globalAlloc)(UINT, SIZE_T);
LPVOID(WINAPI* g_virtualAlloc)(LPVOID, SIZE_T, DWORD, DWORD);

void* __cdecl CountedMalloc(size_t n) {
  InterlockedIncrement(&g_heapCalls);
  return g_malloc(n);
}
void* __cdecl CountedCalloc(size_t n, size_t size) {
  InterlockedIncrement(&g_heapCalls);
  return g_calloc(n, size);
}
void* __cdecl CountedRealloc(void* p, size_t n) {
  InterlockedIncrement(&g_heapCalls);
  return g_realloc(p, n);
}
HGLOBAL WINAPI CountedGlobalAlloc(UINT flags, SIZE_T n) {
  InterlockedIncrement(&g_heapCalls);
  return g_globalAlloc(flags, n);
}
LPVOID WINAPI CountedVirtualAlloc(LPVOID at, SIZE_T n, DWORD type, DWORD protect) {
  InterlockedIncrement(&g_heapCalls);
  return g_virtualAlloc(at, n, type, protect);
}

template <typename F>
bool Patch(HMODULE module, const char* dll, const char* name, F replacement, F* previous) {
  *previous = reinterpret_cast<F>(PatchModuleImport(module, dll, name, reinterpret_cast<void*>(replacement)));
  return *previous != nullptr;
}

// Wine's own MD5, the digest ffmpeg's framemd5 prints.
std::string Md5(const uint8_t* data, size_t bytes) {
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  std::string hex;
  if (!CryptAcquireContextA(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return hex;
  if (CryptCreateHash(provider, CALG_MD5, 0, 0, &hash) && CryptHashData(hash, data, DWORD(bytes), 0)) {
    BYTE digest[16];
    DWORD length = sizeof digest;
    if (CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0)) {
      char text[3];
      for (DWORD i = 0; i < length; ++i) {
        std::snprintf(text, sizeof text, "%02x", digest[i]);
        hex += text;
      }
    }
  }
  if (hash) CryptDestroyHash(hash);
  CryptReleaseContext(provider, 0);
  return hex;
}

// The digests of a framemd5 listing, in frame order.
std::vector<std::string> FrameDigests(const std::string& path) {
  std::vector<std::string> digests;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return digests;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    if (line[0] == '#') continue;
    std::string s(line);
    const size_t comma = s.rfind(',');
    if (comma == std::string::npos) continue;
    std::string digest = s.substr(comma + 1);
    digest.erase(0, digest.find_first_not_of(' '));
    digest.erase(digest.find_last_not_of(" \r\n") + 1);
    digests.push_back(digest);
  }
  std::fclose(f);
  return digests;
}

using Preroll = SimPreroll;
using Status = SimStatus;

// Whatever fails, the instance goes and the card registry is cleaned, so
// the tests after this one start clean.
class ShippedModule : public ::testing::Test {
 protected:
  void TearDown() override {
    if (instance && plugin.entry) {
      plugin.entry(10, host.StdParms(), instance, nullptr);
      plugin.entry(12, host.StdParms(), instance, nullptr);
    }
    instance = nullptr;
    cardtest::RemoveCards();
  }
  SimCard card;
  SimHost host{800};
  SimPlaybackHost sim{host};
  LoadedPlugin plugin;
  void* instance = nullptr;
};

TEST_F(ShippedModule, PlaysStandardDefinitionInRealTime) {
  const char* refs = std::getenv("VYR_PLAYBACK_REFS");
  if (!refs) GTEST_SKIP() << "no reference files";
  const std::string dir(refs);
  const std::vector<std::string> digests = FrameDigests(dir + "/ntsc.framemd5");
  ASSERT_EQ(digests.size(), 45u);
  const std::string clip = "Z:" + dir + "/ntsc.avi";

  SimCard::Uninstall();
  ASSERT_TRUE(card.Attach(cardtest::DevicePath(0).c_str()));
  ASSERT_TRUE(cardtest::RegisterCards(1));
  card.KeepShownFrames(1);
  const int32_t num = 30000, den = 1001;
  sim.SetSequence(720, 486, num, den, 0x59565955);
  sim.SetTimebase(num, den);
  sim.SetFileRect(clip, 720, 486);
  ASSERT_TRUE(plugin.Load(PathBesideProgram("VYRPlayer.prm").c_str(), "xPlayEntry"));
  ASSERT_NE(nullptr, PatchModuleImport(plugin.module, "kernel32.dll", "DeviceIoControl",
                                       reinterpret_cast<void*>(SimCard::DriverEntry())));
  ASSERT_TRUE(Patch(plugin.module, "msvcrt.dll", "malloc", &CountedMalloc, &g_malloc));
  ASSERT_TRUE(Patch(plugin.module, "msvcrt.dll", "calloc", &CountedCalloc, &g_calloc));
  ASSERT_TRUE(Patch(plugin.module, "msvcrt.dll", "realloc", &CountedRealloc, &g_realloc));
  ASSERT_TRUE(Patch(plugin.module, "kernel32.dll", "GlobalAlloc", &CountedGlobalAlloc, &g_globalAlloc));
  ASSERT_TRUE(Patch(plugin.module, "kernel32.dll", "VirtualAlloc", &CountedVirtualAlloc, &g_virtualAlloc));
  PlayEntryFn entry = plugin.entry;
  HostStdParms* p = host.StdParms();
  ASSERT_EQ(0, host.StartUp(entry));  // the host's first call

  const int32_t frames = 45;
  std::vector<uint8_t> rec = sim.TimelineRecord(num, den, frames, 1, 1);
  ASSERT_EQ(0, entry(21, p, &instance, rec.data()));
  const int64_t d = SimPlaybackHost::TicksPerFrame(num, den);
  void* node = sim.File(clip, 0x41564956, 0x55595659, num, den);
  std::vector<uint8_t> seg = sim.SegmentRecord(0, frames * d, node);
  ASSERT_EQ(0, entry(31, p, instance, seg.data()));
  const LONG heapAtStart = g_heapCalls;

  const DWORD slow = DWORD(SimCard::RealTimeSlowdown());
  card.UseRealTime(1.0 / slow);
  // The range loops, so frames are made all through the run.
  Preroll pre = {0, frames * d, 0, 1, 1.0f, 0, 0, 0};
  ASSERT_EQ(0, entry(60, p, instance, &pre));
  uint8_t play[0x40] = {};
  const DWORD t0 = GetTickCount();
  ASSERT_EQ(0, entry(55, p, instance, play));
  // Poll as the host does for two and a half seconds; the counts are taken
  // once the first second has played.
  Status status = {};
  LONG heapWarm = -1;
  long hostWarm = -1, liveWarm = -1;
  uint32_t scheduledWarm = 0;
  while (GetTickCount() - t0 < 2500 * slow) {
    Sleep(5);
    ASSERT_EQ(0, entry(57, p, instance, &status));
    if (status.playing != 1) break;
    if (heapWarm < 0 && GetTickCount() - t0 >= 1000 * slow) {
      heapWarm = g_heapCalls;
      hostWarm = SimHost::Allocations();
      liveWarm = SimHost::LiveBlocks();
      scheduledWarm = uint32_t(card.ScheduledFrames().size());
    }
  }
  const LONG heapEnd = g_heapCalls;
  const long hostEnd = SimHost::Allocations(), liveEnd = SimHost::LiveBlocks();
  const uint32_t scheduledEnd = uint32_t(card.ScheduledFrames().size());
  const DWORD s0 = GetTickCount();
  EXPECT_EQ(0, entry(10, p, instance, nullptr));
  EXPECT_EQ(0, entry(12, p, instance, nullptr));
  instance = nullptr;
  std::printf("stop and dispose %lu ms; %ld module heap calls before play\n",
              static_cast<unsigned long>(GetTickCount() - s0), long(heapAtStart));

  ASSERT_GT(scheduledEnd, scheduledWarm + 30) << "too few frames made after warm-up";
  EXPECT_EQ(heapEnd, heapWarm) << "module heap calls while making " << scheduledEnd - scheduledWarm << " frames";
  EXPECT_EQ(hostEnd, hostWarm);
  EXPECT_EQ(liveEnd, liveWarm);

  // Every frame in time, each once, each what ffmpeg stored.
  uint32_t late = 0;
  for (const auto& s : card.ScheduledFrames()) {
    if (s.late) std::printf("late: frame %u scheduled at card position %u\n", s.time / 100, s.positionAtSchedule);
    late += s.late;
  }
  for (const std::string& e : sim.ErrorsReported()) std::printf("the host was told: %s\n", e.c_str());
  EXPECT_EQ(status.playing, 1) << "playback stopped early";
  EXPECT_EQ(late, 0u);
  EXPECT_EQ(0u, card.ReusedBuffers());
  const auto shots = card.ShownFrames();
  std::printf("the card showed %zu frames in 2.5 s, %u made after warm-up\n", shots.size(),
              scheduledEnd - scheduledWarm);
  ASSERT_GE(shots.size(), 60u);
  for (size_t k = 0; k < shots.size(); ++k) {
    EXPECT_EQ(shots[k].time, 100 * k) << "frame " << k << " missing or out of order";
    ASSERT_EQ(shots[k].pixels.size(), 720u * 2 * 486);
    const size_t source = (shots[k].time / 100) % digests.size();
    EXPECT_EQ(Md5(shots[k].pixels.data(), shots[k].pixels.size()), digests[source]) << "frame " << k;
  }
  for (const auto& bal : sim.SuiteBalance()) EXPECT_EQ(bal.second, 0) << bal.first.first;
  EXPECT_EQ(SimHost::LiveBlocks(), 0);
}

}  // namespace
