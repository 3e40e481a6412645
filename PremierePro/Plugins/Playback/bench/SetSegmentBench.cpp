// SetSegment over a 500-segment timeline of real files (cuts between two
// v210 movies and cross dissolves between them), against the limit that
// matters: opening and releasing the same files through the reader cache as
// often as the analysis does.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CardContext.h"
#include "MediaReader.h"
#include "PlayEntry.h"
#include "PlaybackInstance.h"
#include "ReaderCache.h"
#include "SegmentList.h"
#include "SimPlayback.h"

namespace {
double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return double(c.QuadPart) / double(f.QuadPart);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("usage: playback_setsegment_bench <movie A> <movie B> [segments]\n");
    return 2;
  }
  const std::string a = argv[1], b = argv[2];
  const int segments = argc > 3 ? std::atoi(argv[3]) : 500;
  SimHost host(800);
  SimPlaybackHost sim(host);
  sim.SetSequence(1920, 1080, 30000, 1001, 0x30313276);
  sim.SetTimebase(30000, 1001);
  sim.SetFileRect(a, 1920, 1080);
  sim.SetFileRect(b, 1920, 1080);
  // Start-up first, as the host sends it.
  if (host.StartUp(xPlayEntry) != 0) return 1;
  PlaybackInstance* instance = nullptr;
  std::vector<uint8_t> rec = sim.TimelineRecord(30000, 1001, segments * 30, 1, 1);
  if (xPlayEntry(21, host.StdParms(), &instance, rec.data()) != 0) {
    std::printf("instance creation failed\n");
    return 1;
  }
  instance->settings[kSettingRealTimeTransitions] = 1;
  const int64_t d = instance->frameDuration;
  void* fa = sim.File(a, 0x41564956, 0x30313276, 30000, 1001);
  void* fb = sim.File(b, 0x41564956, 0x30313276, 30000, 1001);
  void* t = sim.Transition("ADBE Cross Dissolve", fa, fb, 0, 10 * d);
  std::vector<void*> nodes;
  for (int i = 0; i < segments; ++i) nodes.push_back(i % 3 == 2 ? t : (i % 3 ? fb : fa));

  // The limit: the opens and releases the analysis makes (a file segment
  // opens its file twice, a dissolve four times), alone.
  // The timeline's segments keep both files open, so these opens find them
  // in the cache as the analysis does; one reference each is held here.
  ReaderCache* cache = PlayerReaderCache();
  MediaReader* heldA = nullptr;
  MediaReader* heldB = nullptr;
  const double c0 = Now();
  cache->OpenReader(a.c_str(), 0x41564956, false, &heldA);
  cache->OpenReader(b.c_str(), 0x41564956, false, &heldB);
  const double coldOpen = (Now() - c0) / 2;
  int opens = 0;
  const double t0 = Now();
  for (int i = 0; i < segments; ++i) {
    const int n = i % 3 == 2 ? 4 : 2;
    for (int k = 0; k < n; ++k, ++opens) {
      MediaReader* r = nullptr;
      cache->OpenReader((k % 2 ? b : a).c_str(), 0x41564956, false, &r);
      cache->ReleaseReader(r);
    }
  }
  const double openTime = Now() - t0;
  cache->ReleaseReader(heldA);
  cache->ReleaseReader(heldB);

  const double t1 = Now();
  int failures = 0;
  for (int i = 0; i < segments; ++i) {
    std::vector<uint8_t> seg = sim.SegmentRecord(i * 30 * d, (i + 1) * 30 * d, nodes[i]);
    failures += xPlayEntry(31, host.StdParms(), instance, seg.data()) != 0;
  }
  const double setTime = Now() - t1;
  int realTime = 0;
  for (SegmentNode* n = instance->segments->Head(); n; n = n->next) realTime += n->analysisCode == 0;
  std::printf("SetSegment: %d segments (%d real time, %d failed), %.3f ms per segment\n", segments, realTime - 1,
              failures, setTime * 1000 / segments);
  std::printf("limit: the same %d cached opens and releases alone, %.3f ms per segment (%.4f ms per open)\n", opens,
              openTime * 1000 / segments, openTime * 1000 / opens);
  std::printf("first open of a movie (parsing it): %.3f ms\n", coldOpen * 1000);
  xPlayEntry(12, host.StdParms(), instance, nullptr);
  return failures ? 1 : 0;
}
