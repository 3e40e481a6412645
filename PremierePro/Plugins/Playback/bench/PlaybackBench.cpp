// Plays a v210 timeline (a straight cut, or a cross dissolve) on the
// simulated card running at 1x, 2x or 4x its real rate and reports frames
// shown, late and dropped and CPU per frame, next to limits measured in the
// same run: one thread producing the same frames alone, a plain copy of the
// frame, and the card's frame period.
//
// Two plays: the first right after the pools are made, the second with
// every buffer used once (on these virtual machines the first read into a
// buffer costs several milliseconds more than later ones).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CardContext.h"
#include "CardTestDevices.h"
#include "FrameSource.h"
#include "PlayEntry.h"
#include "PlaybackInstance.h"
#include "Scheduler.h"
#include "SegmentList.h"
#include "SimCard.h"
#include "SimPlayback.h"

namespace {
double Seconds(const FILETIME& f) { return double((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7; }
double Cpu() {
  FILETIME c, e, k, u;
  GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
  return Seconds(k) + Seconds(u);
}
double WallMs() {
  LARGE_INTEGER c, f;
  QueryPerformanceCounter(&c);
  QueryPerformanceFrequency(&f);
  return double(c.QuadPart) * 1000.0 / double(f.QuadPart);
}
std::string Load() {
  char text[64] = "?";
  if (FILE* f = std::fopen("Z:/proc/loadavg", "r")) {
    if (!std::fgets(text, sizeof text, f)) text[0] = 0;
    std::fclose(f);
  }
  std::string s(text);
  const size_t cut = s.find(' ', s.find(' ', s.find(' ') + 1) + 1);
  return cut == std::string::npos ? s : s.substr(0, cut);
}

using Preroll = SimPreroll;

struct Run {
  uint32_t shown, late, dropped, scheduled, reported;
  double cpuPerFrame, seconds, prerollMs;
};

Run Play(SimCard& card, SimHost& host, PlaybackInstance* instance, int64_t length, double seconds,
         double cardRate) {
  Run r = {};
  Preroll p = {0, length, 0, 1, 1.0f, 0, 0, 0};
  const double preroll0 = WallMs();
  if (xPlayEntry(60, host.StdParms(), instance, &p) != 0) return r;
  r.prerollMs = WallMs() - preroll0;
  const size_t before = card.ScheduledFrames().size();
  const uint32_t shown0 = card.ShownCount();
  uint8_t play[0x40] = {};
  const double cpu0 = Cpu(), wall0 = WallMs();
  const uint64_t card0 = card.Now();
  xPlayEntry(55, host.StdParms(), instance, play);
  SimStatus status = {};
  while (WallMs() - wall0 < seconds * 1000) {
    Sleep(5);
    xPlayEntry(57, host.StdParms(), instance, &status);
  }
  const uint64_t card1 = card.Now();
  r.shown = card.ShownCount() - shown0;
  r.reported = uint32_t(instance->droppedCount.load());
  xPlayEntry(10, host.StdParms(), instance, nullptr);
  const double cpu = Cpu() - cpu0;
  const auto frames = card.ScheduledFrames();
  for (size_t k = before; k < frames.size(); ++k) r.late += frames[k].late;
  r.scheduled = uint32_t(frames.size() - before);
  // Output periods the card had no new frame for.
  const double periods = double(card1 - card0) * cardRate / double(SimCard::kTicksPerSecond);
  r.dropped = periods > r.shown ? uint32_t(periods - r.shown + 0.5) : 0;
  r.cpuPerFrame = r.scheduled ? cpu * 1000 / r.scheduled : 0;
  r.seconds = (WallMs() - wall0) / 1000;
  return r;
}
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
  // The torn-frame check samples a few bytes of each row, as a check
  // should: hashing every byte twice a frame would cost the simulator more
  // than the playback it watches.
  card.SetHashStride(509);
  SimHost host(800);
  SimPlaybackHost sim(host);
  sim.SetSequence(1920, 1080, num, den, 0x30313276);
  sim.SetTimebase(num, den);
  sim.SetFileRect(a, 1920, 1080);
  sim.SetFileRect(b, 1920, 1080);
  // Start-up first, as the host sends it: it starts the pixel library.
  if (host.StartUp(xPlayEntry) != 0) return 1;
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
  const int32_t on[2] = {1, 0};
  xPlayEntry(62, host.StdParms(), instance, const_cast<int32_t*>(on));
  card.UseRealTime(cardSpeed);
  // The card's clock runs cardSpeed times real time.
  const double cardRate = double(num) / double(den), fps = cardRate * cardSpeed;
  const Run cold = Play(card, host, instance, length, seconds, cardRate);
  const Run warm = Play(card, host, instance, length, seconds, cardRate);

  // Limits. One thread preparing and producing the same frames back to
  // back into one pool buffer, no card and no other thread.
  CardContext* ctx = instance->cardContext;
  double produceCpu = 0, produceWall = 0;
  {
    PlaybackFrame frame(0, &ctx->sourcePool, &ctx->outputPool);
    SegmentNode* node = instance->segments->FindSegment(0);
    const int n = 30;
    for (int pass = 0; pass < 2; ++pass) {  // the first pass warms the buffer
      const double c0 = Cpu(), w0 = WallMs();
      for (int k = 0; k < n; ++k) {
        node->source->PrepareFrame(&frame, node, k * d, d, 0, 1);
        node->source->ProduceFrame(&frame, 1);
      }
      produceCpu = (Cpu() - c0) * 1000 / n;
      produceWall = (WallMs() - w0) / n;
    }
  }
  // One plain copy of a frame of the same size.
  const size_t bytes = size_t(FrameBytes(1920, 1080, 20));
  std::vector<uint8_t> x(bytes, 1), y(bytes);
  std::memcpy(y.data(), x.data(), bytes);
  const double w0 = WallMs();
  int copies = 0;
  while (WallMs() - w0 < 300) {
    std::memcpy(y.data(), x.data(), bytes);
    x[copies % bytes] ^= y[(copies * 7) % bytes];
    ++copies;
  }
  const double copyMs = (WallMs() - w0) / copies;

  std::printf("%s %d/%d at %gx card speed (frame period %.2f ms), load %s\n", dissolve ? "dissolve" : "cut", num, den,
              cardSpeed, 1000.0 / fps, Load().c_str());
  std::printf("  limits: produce alone %.2f ms wall %.2f ms CPU per frame; memcpy of the frame %.2f ms\n", produceWall,
              produceCpu, copyMs);
  const Run* runs[2] = {&cold, &warm};
  const char* names[2] = {"first play", "next play "};
  for (int k = 0; k < 2; ++k) {
    const Run& r = *runs[k];
    std::printf("  %s %.1f s: %u shown, %u late, %u dropped (%u scheduled, %u late reported); %.2f ms CPU per frame; "
                "preroll %.0f ms\n",
                names[k], r.seconds, r.shown, r.late, r.dropped, r.scheduled, r.reported, r.cpuPerFrame, r.prerollMs);
  }
  xPlayEntry(12, host.StdParms(), instance, nullptr);
  cardtest::RemoveCards();
  SimCard::Uninstall();
  return 0;
}
