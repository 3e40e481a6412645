// Plays a v210 timeline (a straight cut, or a cross dissolve) on the
// simulated card running at 1x, 2x or 4x its real rate and reports frames
// shown, late frames and CPU per frame, next to the cost of a plain copy of
// the frame measured in the same run.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CardContext.h"
#include "CardTestDevices.h"
#include "PlayEntry.h"
#include "PlaybackInstance.h"
#include "Scheduler.h"
#include "SimCard.h"
#include "SegmentList.h"
#include "FrameSource.h"
#include "SimPlayback.h"

namespace {
double Seconds(const FILETIME& f) {
  return double((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7;
}
double Cpu() {
  FILETIME c, e, k, u;
  GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
  return Seconds(k) + Seconds(u);
}

struct Preroll {
  int64_t in, out, start;
  int32_t loop;
  float speed;
  int32_t deviceControl, parameter, extra;
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::printf("usage: playback_bench <movie A> <movie B> <cut|dissolve> <rate num> <rate den> [card speed] [seconds]\n");
    return 2;
  }
  const std::string a = argv[1], b = argv[2];
  const bool dissolve = std::strcmp(argv[3], "dissolve") == 0;
  const int32_t num = std::atoi(argv[4]), den = std::atoi(argv[5]);
  const double cardSpeed = argc > 6 ? std::atof(argv[6]) : 1.0;
  const double seconds = argc > 7 ? std::atof(argv[7]) : 3.0;

  SimCard::Install();
  SimCard card;
  if (!card.Attach(cardtest::DevicePath(0).c_str()) || !cardtest::RegisterCards(1)) {
    std::printf("no simulated card device (run card_devices first)\n");
    return 1;
  }
  card.SetCapabilityFlags(kCardCapHdNeedsYuv);
  // The simulator's torn-frame check samples: its full hash of every frame
  // costs more than the playback it watches.
  card.SetHashStride(61);
  SimHost host(800);
  SimPlaybackHost sim(host);
  sim.SetSequence(1920, 1080, num, den, 0x30313276);
  sim.SetTimebase(num, den);
  sim.SetFileRect(a, 1920, 1080);
  sim.SetFileRect(b, 1920, 1080);
  PlaybackInstance* instance = nullptr;
  std::vector<uint8_t> rec = sim.TimelineRecord(num, den, 100000, 1, 1);
  if (xPlayEntry(21, host.StdParms(), &instance, rec.data()) != 0) return 1;
  instance->settings[kSettingRealTimeTransitions] = 1;
  const int64_t d = instance->frameDuration;
  void* fa = sim.File(a, 0x41564956, 0x30313276, num, den);
  void* fb = sim.File(b, 0x41564956, 0x30313276, num, den);
  const int64_t length = 100000 * d;
  void* root = dissolve ? sim.Transition("ADBE Cross Dissolve", fa, fb, 0, length) : fa;
  std::vector<uint8_t> seg = sim.SegmentRecord(0, length, root);
  if (xPlayEntry(31, host.StdParms(), instance, seg.data()) != 0) return 1;

  // One thread preparing and producing frames back to back, no card.
  {
    CardContext* ctx = instance->cardContext;
    ctx->outputPool.Resize(instance->requiredBufferBytes);
    ctx->sourcePool.Resize(instance->requiredBufferBytes);
    PlaybackFrame frame(0, &ctx->sourcePool, &ctx->outputPool);
    SegmentNode* node = instance->segments->FindSegment(0);
    const double c0 = Cpu();
    const DWORD w0 = GetTickCount();
    const int n = 30;
    for (int k = 0; k < n; ++k) {
      node->source->PrepareFrame(&frame, node, k * d, d, 0, 1);
      node->source->ProduceFrame(&frame, 1);
    }
    std::printf("produce alone: %.2f ms CPU, %.2f ms wall per frame\n", (Cpu() - c0) * 1000 / n,
                double(GetTickCount() - w0) / n);
  }
  const int32_t on[2] = {1, 0};
  xPlayEntry(62, host.StdParms(), instance, const_cast<int32_t*>(on));
  card.UseRealTime(cardSpeed);
  Preroll p = {0, length, 0, 1, 1.0f, 0, 0, 0};
  if (xPlayEntry(60, host.StdParms(), instance, &p) != 0) return 1;
  uint8_t play[0x40] = {};
  const uint32_t before = uint32_t(card.ScheduledFrames().size());
  const double cpu0 = Cpu();
  const DWORD t0 = GetTickCount();
  xPlayEntry(55, host.StdParms(), instance, play);
  struct Status {
    int64_t position;
    int32_t playing;
  } status = {};
  while (GetTickCount() - t0 < DWORD(seconds * 1000)) {
    Sleep(5);
    xPlayEntry(57, host.StdParms(), instance, &status);
  }
  const int32_t late = instance->droppedCount.load();
  const uint32_t shown = instance->cardContext->output.CompletedTotal();
  xPlayEntry(10, host.StdParms(), instance, nullptr);
  const double cpu = Cpu() - cpu0;
  const uint32_t scheduled = uint32_t(card.ScheduledFrames().size()) - before;

  // The limit: one plain copy of a frame of the same size.
  const size_t bytes = size_t(FrameBytes(1920, 1080, 20));
  std::vector<uint8_t> x(bytes, 1), y(bytes);
  const double c0 = Cpu();
  const DWORD w0 = GetTickCount();
  int copies = 0;
  while (GetTickCount() - w0 < 500) {
    std::memcpy(y.data(), x.data(), bytes);
    x[copies % bytes] ^= y[(copies * 7) % bytes];
    ++copies;
  }
  const double copyCpu = (Cpu() - c0) / copies;
  std::printf("%s %d/%d at %.0fx card speed, %.1f s: %u frames shown, %u scheduled, %d late; %.2f ms CPU per frame "
              "(a memcpy of the frame: %.2f ms)\n",
              dissolve ? "dissolve" : "cut", num, den, cardSpeed, seconds, shown, scheduled, late,
              scheduled ? cpu * 1000 / scheduled : 0.0, copyCpu * 1000);
  xPlayEntry(12, host.StdParms(), instance, nullptr);
  cardtest::RemoveCards();
  SimCard::Uninstall();
  return 0;
}
