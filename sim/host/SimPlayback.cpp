#include "SimPlayback.h"

#include "FrameFormat.h"

#include <cstring>

namespace {

// Shared by every SimPlaybackHost and by the suite functions. The constructor resets it, and the
// Hold lock guards it together with RenderState and the call and error globals.
struct PlaybackState {
  CRITICAL_SECTION lock;
  HostSuiteFuncs funcs;
  std::map<std::pair<std::string, int32_t>, const void*> suites;
  std::vector<SimPlaybackHost::SuiteEvent> events;
  // For each suite name and version, successful acquires minus releases.
  std::map<std::pair<std::string, int32_t>, int32_t> balance;
  int32_t acquireCount = 0;
  // The acquire number that will fail. The count starts at 1, so 0 means none fail.
  int32_t failAt = 0;
  int32_t callbacks = 0;
  HostRenderCallback lastCallback = nullptr;
  std::map<std::string, HostRect> rects;
  int32_t fileInfoCalls = 0;
  int32_t scale = 25, sampleSize = 1;
  int32_t items = 0;
  int32_t propertyReads = 0;
  std::vector<SimPlaybackHost::Refresh> refreshes;
  PlaybackState() { InitializeCriticalSection(&lock); }
};

PlaybackState& S() {
  static PlaybackState s;
  return s;
}

struct Hold {
  Hold() { EnterCriticalSection(&S().lock); }
  ~Hold() { LeaveCriticalSection(&S().lock); }
};

// The counter counts every attempt, including failed ones. With failAt 2, the first acquire
// succeeds, the second fails even for a registered suite, and the third succeeds. Each attempt is
// logged with its outcome.
int32_t HOST_API Acquire(const char* name, int32_t version, const void** suite) {
  Hold h;
  if (!name || !suite) return -1;
  const int32_t n = ++S().acquireCount;
  auto it = S().suites.find({name, version});
  const bool ok = it != S().suites.end() && n != S().failAt;
  S().events.push_back({true, name, version, ok});
  if (!ok) return -1;
  *suite = it->second;
  ++S().balance[{name, version}];
  return 0;
}

// Accepts any name, including one never acquired, so the balance can go negative.
int32_t HOST_API Release(const char* name, int32_t version) {
  Hold h;
  if (!name) return -1;
  S().events.push_back({false, name, version, true});
  --S().balance[{name, version}];
  return 0;
}

// Always hands out the table, whatever SimHost::SuitesAvailable says.
HostSuiteFuncs* HOST_API Getter() { return &S().funcs; }

int32_t HOST_API TicksPerFrame(int32_t scale, int32_t sampleSize, int64_t* ticks) {
  if (!ticks) return -1;
  *ticks = SimPlaybackHost::TicksPerFrame(scale, sampleSize);
  return 0;
}

// Only the most recent callback is kept. Late renders deliver through whichever callback is
// current when they finish.
int32_t HOST_API RegisterCallback(int32_t, HostRenderCallback callback) {
  Hold h;
  ++S().callbacks;
  S().lastCallback = callback;
  return 0;
}

// Every call is counted, even one with null arguments. The path is read from 256 bytes starting at
// offset 8 of the request and terminated here. An unknown path gets a zero rect and -1.
int32_t HOST_API FileInfo(void* request, HostRect* out) {
  Hold h;
  ++S().fileInfoCalls;
  if (!request || !out) return -1;
  char path[257];
  std::memcpy(path, static_cast<char*>(request) + 8, 256);
  path[256] = 0;
  auto it = S().rects.find(path);
  if (it == S().rects.end()) {
    *out = {0, 0, 0, 0};
    return -1;
  }
  *out = it->second;
  return 0;
}

int32_t HOST_API Timebase(int32_t, int32_t* scale, int32_t* sampleSize) {
  Hold h;
  if (scale) *scale = S().scale;
  if (sampleSize) *sampleSize = S().sampleSize;
  return 0;
}
// Items are numbered from 0. With 3 items, FirstItem gives 0, NextItem gives 1 and then 2, and
// after that -1.
int32_t HOST_API FirstItem(int32_t) {
  Hold h;
  return S().items > 0 ? 0 : -1;
}
int32_t HOST_API NextItem(int32_t, int32_t item) {
  Hold h;
  return item + 1 < S().items ? item + 1 : -1;
}
// Writes 8 zero bytes as the property's value.
int32_t HOST_API ItemProperty(int32_t, int32_t, void* out) {
  Hold h;
  ++S().propertyReads;
  if (out) std::memset(out, 0, 8);
  return 0;
}
int32_t HOST_API TimelineRefresh(int32_t timeline, int32_t a, int32_t b, int32_t c) {
  Hold h;
  S().refreshes.push_back({timeline, a, b, c});
  return 0;
}

// The render suite's mode and record. The threads and the held renders outlive a SimPlaybackHost
// constructor, which does not reset them.
struct RenderState {
  SimPlaybackHost::RenderMode mode = SimPlaybackHost::kRenderAtOnce;
  uint32_t delayMs = 0;
  std::vector<uint32_t> preferred;
  std::vector<uint32_t> offered;
  HostRect rect = {};
  int32_t requests = 0, cancels = 0, disposed = 0, live = 0;
  std::vector<HANDLE> threads;
  std::deque<std::pair<void*, void*>> held;  // the request's context, its frame
};
RenderState& R() {
  static RenderState r;
  return r;
}

// Bits per pixel for the rows a render request lays out. Formats not listed get 16.
uint32_t BitsOf(uint32_t format) {
  switch (format) {
    case 0x61726742: case 0x61797556: return 64;  // "Bgra", "Vuya": 16 bits a channel
    case 0x61726762: return 32;  // "bgra""
    case 0x30313276: case 0x31313276: return 20;
    default: return 16;
  }
}

// Manual-reset and created non-signalled once for the process. ReleaseHang sets it, and SetRender
// with kRenderHang clears it again.
HANDLE HangEvent() {
  static HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  return e;
}

// Allocated by whoever starts the thread and deleted by LateRenderThread when it finishes.
struct LateRender {
  void* frame;
  SimPlaybackHost::Frame* hostFrame;
  uint32_t delayMs;
};

// The host renders one frame at a time.
CRITICAL_SECTION* RenderLine() {
  // Initialized once without depending on static-init order across threads. The first caller moves
  // made from 0 to 1, initializes, then sets 2, and other callers spin until they see 2.
  static CRITICAL_SECTION cs;
  static LONG made = 0;
  if (InterlockedCompareExchange(&made, 1, 0) == 0) {
    InitializeCriticalSection(&cs);
    InterlockedExchange(&made, 2);
  }
  while (made != 2) Sleep(0);
  return &cs;
}

DWORD WINAPI LateRenderThread(void* p) {
  LateRender* r = static_cast<LateRender*>(p);
  // The delay is taken inside RenderLine, so late renders run one after another. Three requests
  // with a 50 ms delay finish at least 50 ms apart. The callback itself runs outside the lock.
  EnterCriticalSection(RenderLine());
  Sleep(r->delayMs);
  LeaveCriticalSection(RenderLine());
  HostRenderCallback cb;
  {
    Hold h;
    // The callback is read at delivery time, so one registered after the request was made is the
    // one called.
    cb = S().lastCallback;
  }
  if (cb) cb(r->frame, 0, r->hostFrame);
  delete r;
  return 0;
}

// Mode and delay are copied under the lock, which is released before any wait, so ReleaseHang and
// the test's queries are not blocked by a hanging request.
int32_t HOST_API RenderRequest(int32_t, const int64_t*, void* frame, volatile uint32_t*, void** hostFrame,
                               const uint32_t* formats, int32_t count, const HostRect* rect, int32_t, int32_t,
                               int32_t, int32_t, int32_t) {
  SimPlaybackHost::RenderMode mode;
  uint32_t chosen = 0x61726762, delay;
  HostRect r = rect ? *rect : HostRect{0, 0, 0, 0};
  {
    Hold h;
    RenderState& s = R();
    ++s.requests;
    s.offered.assign(formats, formats + (count > 0 ? count : 0));
    s.rect = r;
    mode = s.mode;
    delay = s.delayMs;
    bool found = false;
    // Takes the first preferred format that was offered. For example, preferred {A, B} and offered
    // {B, C} choose B. With no preferred list, the value from the declaration is kept.
    for (uint32_t p : s.preferred) {
      bool offered = false;
      for (uint32_t f : s.offered) offered = offered || f == p;
      if (offered) {
        chosen = p;
        found = true;
        break;
      }
    }
    // A host may answer in a format it was not offered.
    if (!found && !s.preferred.empty()) chosen = s.preferred[0];
  }
  if (mode == SimPlaybackHost::kRenderFail) return -1;
  // Waits at most 30 seconds. Both hang and never then report pending (1) with no frame, and
  // nothing is ever delivered.
  if (mode == SimPlaybackHost::kRenderHang) WaitForSingleObject(HangEvent(), 30000);
  if (mode == SimPlaybackHost::kRenderNever || mode == SimPlaybackHost::kRenderHang) return 1;
  const int32_t w = r.right - r.left, hgt = r.bottom - r.top;
  // Rows as the layout lays them out (v210 in groups of 48 pixels in 128
  // bytes), padded to 128 bytes as the host pads them.
  const int32_t rowBytes = int32_t((FrameBytes(w, 1, BitsOf(chosen)) + 127) & ~127u);
  SimPlaybackHost::Frame* f = SimPlaybackHost::NewFrame(chosen, w, hgt, rowBytes);
  if (mode == SimPlaybackHost::kRenderAtOnce) {
    if (hostFrame) *hostFrame = f;
    return 0;
  }
  // Parked frames wait for DeliverHeldRender. The destructor frees any never delivered.
  if (mode == SimPlaybackHost::kRenderHeld) {
    Hold h;
    R().held.push_back({frame, f});
    return 1;
  }
  // The thread handle is kept so WaitForLateRenders can join it. The frame reaches the module only
  // through the registered callback.
  HANDLE t = CreateThread(nullptr, 0, LateRenderThread, new LateRender{frame, f, delay}, 0, nullptr);
  Hold h;
  if (t) R().threads.push_back(t);
  return 1;
}

int32_t HOST_API RenderCancel(int32_t) {
  Hold h;
  ++R().cancels;
  return 0;
}

SimPlaybackHost::Frame* AsFrame(void* f) { return static_cast<SimPlaybackHost::Frame*>(f); }
// Deleting the Frame runs its destructor, which releases the pages. Frames made by RenderNow come
// from SimHost::NewFrame instead.
int32_t HOST_API PPixDispose(void* f) {
  if (!f) return -1;
  delete AsFrame(f);
  Hold h;
  ++R().disposed;
  --R().live;
  return 0;
}
int32_t HOST_API PPixPixels(void* f, void** out) {
  if (!f || !out) return -1;
  *out = AsFrame(f)->pixels;
  return 0;
}
int32_t HOST_API PPixBounds(void* f, HostRect* out) {
  if (!f || !out) return -1;
  *out = AsFrame(f)->bounds;
  return 0;
}
int32_t HOST_API PPixRowBytes(void* f, int32_t* out) {
  if (!f || !out) return -1;
  *out = AsFrame(f)->rowBytes;
  return 0;
}
int32_t HOST_API PPixFormat(void* f, uint32_t* out) {
  if (!f || !out) return -1;
  *out = AsFrame(f)->format;
  return 0;
}

SimHost* g_simHost = nullptr;
int32_t Count(const char* name);

// A still rendered at once, as a host frame of the host's frame functions:
// the render area's size (the sequence's when it has none), 32-bit, its top
// half 0x11 bytes and its bottom half 0xEE.
int32_t HOST_API RenderNow(int32_t, const int64_t*, void** hostFrame, const uint32_t* type, int32_t,
                           const int32_t* area, int32_t, int32_t, int32_t, int32_t, int32_t) {
  // The call is counted before any argument check. A negative answer set with SetAnswer is
  // returned without making a frame.
  const int32_t answer = Count("render now");
  if (!hostFrame || !type || *type != 0x61726762 || answer < 0) return answer < 0 ? answer : -1;
  int32_t w = area ? area[2] - area[0] : 0, h = area ? area[3] - area[1] : 0;
  const HostUtilityFuncs* u = g_simHost ? g_simHost->Tables()->utility : nullptr;
  // With no usable area, the size falls back to queries 1 and 2 of the SimHost's utility table,
  // which SetSequence sets. If neither source gives a positive size, the answer is -1.
  if ((w <= 0 || h <= 0) && u && u->query) {
    w = int32_t(u->query(1));
    h = int32_t(u->query(2));
  }
  if (w <= 0 || h <= 0) return -1;
  const int32_t rowBytes = w * 4;
  // This frame is host memory, so it counts in SimHost::LiveBlocks and must be freed with the host
  // frame functions.
  SimHostFrame* f = SimHost::NewFrame(w, h, rowBytes);
  if (!f) return -1;
  // Splits at h / 2 rows. With h = 5, 2 rows get 0x11 and 3 get 0xEE.
  std::memset(f->pixels, 0x11, size_t(rowBytes) * size_t(h / 2));
  std::memset(static_cast<uint8_t*>(f->pixels) + size_t(rowBytes) * size_t(h / 2), 0xEE, size_t(rowBytes) * size_t(h - h / 2));
  *hostFrame = f;
  return answer;
}

HostLegacySuite g_legacy = {TicksPerFrame};
HostRenderSuite g_render = {RenderNow, RenderRequest, RegisterCallback, RenderCancel};
HostPPixSuite g_ppix = {PPixDispose, PPixPixels, PPixBounds, PPixRowBytes, nullptr, PPixFormat};
std::map<std::string, int32_t> g_calls;
std::map<std::string, int32_t> g_answers;
int32_t g_failDeviceStart = 0;
// Calls are counted by name, and the answer is whatever SetAnswer stored, or 0.
int32_t Count(const char* name) {
  Hold h;
  ++g_calls[name];
  auto it = g_answers.find(name);
  return it == g_answers.end() ? 0 : it->second;
}
int32_t HOST_API AudioPrepare(int32_t, int32_t, int32_t, int32_t, int32_t) { return Count("audio prepare"); }
int32_t HOST_API AudioPlay(int32_t, const AudioPlayRange*, float, int32_t, int32_t) { return Count("audio play"); }
int32_t HOST_API AudioSetPosition(int32_t, const int64_t*, const int64_t*) { return Count("audio position"); }
int32_t HOST_API AudioPlayRangeOnce(int32_t, const AudioPlayRange*, int32_t) { return Count("audio range"); }
int32_t HOST_API AudioSetSpeed(int32_t, float) { return Count("audio speed"); }
int32_t HOST_API AudioStop(int32_t) { return Count("audio stop"); }
int32_t HOST_API DevicePrepare1(int32_t) { return Count("device prepare 1"); }
int32_t HOST_API DevicePrepare2(int32_t) { return Count("device prepare 2"); }
// Counted even when failing. The failure flag takes precedence over any answer set for the name.
int32_t HOST_API DeviceStart(int32_t) {
  const int32_t answer = Count("device start");
  Hold h;
  return g_failDeviceStart ? -1 : answer;
}
int32_t HOST_API DeviceStop(int32_t) { return Count("device stop"); }
HostAudioSuite g_audio = {AudioPrepare, nullptr, AudioPlay, nullptr, AudioSetPosition, nullptr,
                          AudioPlayRangeOnce, AudioSetSpeed, AudioStop};
HostDeviceControlSuite g_deviceControl = {DevicePrepare1, DevicePrepare2, DeviceStart, DeviceStop};
std::vector<std::string> g_errors;
// A null message is recorded as an empty string.
int32_t HOST_API ErrorReport(const char* message, int32_t) {
  Hold h;
  g_errors.push_back(message ? message : "");
  return 0;
}
HostErrorSuite g_error = {ErrorReport};
// One shared zeroed array, handed out for the suites whose functions this host does not supply.
int g_opaqueSuite[4] = {};

}  // namespace

// Must be built after the SimHost whose tables it takes over. It replaces the suite getter and the
// file-info and timeline entries, so SimHost's own getter and its availability switch no longer
// apply. All suites are registered afresh and the recorded calls cleared, while live frames, held
// renders and threads are kept.
SimPlaybackHost::SimPlaybackHost(SimHost& h) : host(h) {
  Hold hold;
  g_simHost = &h;
  PlaybackState& s = S();
  s.funcs.acquire = Acquire;
  s.funcs.release = Release;
  s.suites.clear();
  s.suites[{VYR_SUITE_ERROR, 1}] = &g_error;
  s.suites[{VYR_SUITE_AUDIO, 1}] = &g_audio;
  s.suites[{VYR_SUITE_TIME, 1}] = g_opaqueSuite;
  s.suites[{VYR_SUITE_LEGACY, 1}] = &g_legacy;
  s.suites[{VYR_SUITE_RENDER_1, 1}] = &g_render;
  // Both render suite names and versions hand out the same table.
  s.suites[{VYR_SUITE_RENDER_2, 2}] = &g_render;
  s.suites[{VYR_SUITE_PPIX_CREATOR, 1}] = g_opaqueSuite;
  s.suites[{VYR_SUITE_PPIX, 1}] = &g_ppix;
  s.suites[{VYR_SUITE_DEVICE_CONTROL, 1}] = &g_deviceControl;
  s.events.clear();
  s.balance.clear();
  s.acquireCount = s.failAt = s.callbacks = 0;
  s.lastCallback = nullptr;
  s.rects.clear();
  s.fileInfoCalls = 0;
  s.scale = 25;
  s.sampleSize = 1;
  s.items = 0;
  s.propertyReads = 0;
  s.refreshes.clear();
  g_errors.clear();
  g_calls.clear();
  g_answers.clear();
  g_failDeviceStart = 0;
  g_deviceControl.prepare2 = DevicePrepare2;
  R().mode = kRenderAtOnce;
  R().delayMs = 0;
  R().preferred.clear();
  R().offered.clear();
  R().requests = R().cancels = R().disposed = 0;
  HostFunctionTables* t = host.Tables();
  t->utility->suiteGetter = Getter;
  t->utility->fileInfo = FileInfo;
  t->timeline->timebase = Timebase;
  t->timeline->firstItem = FirstItem;
  t->timeline->nextItem = NextItem;
  t->timeline->itemProperty = ItemProperty;
  t->timeline->refresh = TimelineRefresh;
}

SimPlaybackHost::~SimPlaybackHost() {
  // Late threads are joined first, so none is still running when the held frames are freed.
  WaitForLateRenders();
  Hold hold;
  // Renders never delivered go with the host.
  for (auto& r : R().held) {
    delete AsFrame(r.second);
    --R().live;
  }
  R().held.clear();
  if (g_simHost == &host) g_simHost = nullptr;
}

SimPlaybackHost::Frame::~Frame() {
  if (base) VirtualFree(base, 0, MEM_RELEASE);
}

namespace {
volatile LONG g_frameOffset = 0;
}

// Only the low three bits are kept: 13 becomes 5. Later frames start that many bytes past 8-byte
// alignment.
void SimPlaybackHost::SetFrameOffset(uint32_t bytes) { InterlockedExchange(&g_frameOffset, LONG(bytes & 7)); }

SimPlaybackHost::Frame* SimPlaybackHost::NewFrame(uint32_t format, int32_t width, int32_t height, int32_t rowBytes) {
  Frame* f = new Frame;
  f->format = format;
  f->bounds = {0, 0, width, height};
  f->rowBytes = rowBytes;
  const size_t bytes = size_t(rowBytes > 0 ? rowBytes : 0) * size_t(height > 0 ? height : 0);
  const size_t page = 4096;
  // Enough whole pages for the pixels plus 16 bytes. One more page is reserved after them and
  // never committed, so a write past the end faults.
  const size_t committed = (bytes + 16 + page - 1) / page * page;
  f->base = VirtualAlloc(nullptr, committed + page, MEM_RESERVE, PAGE_NOACCESS);
  if (f->base) VirtualAlloc(f->base, committed, MEM_COMMIT, PAGE_READWRITE);
  // Fewer than 16 bytes between the last row and the page after it.
  const uintptr_t end = reinterpret_cast<uintptr_t>(f->base) + committed;
  // For 100 bytes on a page-aligned base, committed is 4096, and end - 108 rounded down to 8 gives
  // base + 3984. The pixels therefore end 12 bytes before the inaccessible page, or as few as 5
  // with an offset of 7.
  f->pixels = reinterpret_cast<uint8_t*>(((end - bytes - 8) & ~uintptr_t(7)) + uintptr_t(g_frameOffset));
  std::memset(f->pixels, 0x11, bytes);
  // The same pattern as RenderNow: the top rows are 0x11 and the bottom height - height / 2 rows
  // are 0xEE.
  if (height > 1) std::memset(f->pixels + size_t(rowBytes) * size_t(height / 2), 0xEE, size_t(rowBytes) * size_t(height - height / 2));
  Hold h;
  ++R().live;
  return f;
}

void SimPlaybackHost::ReleaseHang() { SetEvent(HangEvent()); }

// Delivers the oldest held render through the same thread path with no delay. It still waits its
// turn on RenderLine, and the callback has run by the time this returns.
void* SimPlaybackHost::DeliverHeldRender() {
  LateRender* r = nullptr;
  {
    Hold h;
    if (R().held.empty()) return nullptr;
    r = new LateRender{R().held.front().first, AsFrame(R().held.front().second), 0};
    R().held.pop_front();
  }
  void* delivered = r->hostFrame;
  HANDLE t = CreateThread(nullptr, 0, LateRenderThread, r, 0, nullptr);
  if (!t) {
    delete r;
    return nullptr;
  }
  WaitForSingleObject(t, INFINITE);  // the completion only stores the frame and sets an event
  CloseHandle(t);
  return delivered;
}

size_t SimPlaybackHost::HeldRenders() const {
  Hold h;
  return R().held.size();
}

void SimPlaybackHost::SetRender(RenderMode mode, uint32_t delayMs, std::vector<uint32_t> preferred) {
  // The event is cleared before the mode changes, so a hang request waits even after an earlier
  // ReleaseHang.
  if (mode == kRenderHang) ResetEvent(HangEvent());
  Hold h;
  R().mode = mode;
  R().delayMs = delayMs;
  R().preferred = preferred;
}
std::vector<uint32_t> SimPlaybackHost::LastOfferedFormats() const {
  Hold h;
  return R().offered;
}
HostRect SimPlaybackHost::LastRenderRect() const {
  Hold h;
  return R().rect;
}
int32_t SimPlaybackHost::Calls(const std::string& name) const {
  Hold h;
  auto it = g_calls.find(name);
  return it == g_calls.end() ? 0 : it->second;
}
void SimPlaybackHost::SetAnswer(const std::string& name, int32_t answer) {
  Hold h;
  g_answers[name] = answer;
}
void SimPlaybackHost::OfferSecondDevicePrepare(bool offer) {
  Hold h;
  g_deviceControl.prepare2 = offer ? DevicePrepare2 : nullptr;
}
void SimPlaybackHost::FailDeviceStart(bool fail) {
  Hold h;
  g_failDeviceStart = fail ? 1 : 0;
}
std::vector<std::string> SimPlaybackHost::ErrorsReported() const {
  Hold h;
  return g_errors;
}
int32_t SimPlaybackHost::RenderRequests() const {
  Hold h;
  return R().requests;
}
int32_t SimPlaybackHost::RenderCancels() const {
  Hold h;
  return R().cancels;
}
int32_t SimPlaybackHost::FramesDisposed() const {
  Hold h;
  return R().disposed;
}
int32_t SimPlaybackHost::FramesLive() const {
  Hold h;
  return R().live;
}
// Handles are taken out under the lock and waited on outside it, because the threads need Hold to
// read the callback. Each thread gets at most 10 seconds.
void SimPlaybackHost::WaitForLateRenders() {
  std::vector<HANDLE> threads;
  {
    Hold h;
    threads.swap(R().threads);
  }
  for (HANDLE t : threads) {
    WaitForSingleObject(t, 10000);
    CloseHandle(t);
  }
}

// Counts acquires from the last construction, failed ones included.
void SimPlaybackHost::FailAcquire(int32_t nth) {
  Hold h;
  S().failAt = nth;
}

// Removes every version registered under that name.
void SimPlaybackHost::RemoveSuite(const std::string& name) {
  Hold h;
  for (auto it = S().suites.begin(); it != S().suites.end();)
    it = it->first.first == name ? S().suites.erase(it) : std::next(it);
}

std::vector<SimPlaybackHost::SuiteEvent> SimPlaybackHost::SuiteEvents() const {
  Hold h;
  return S().events;
}

std::map<std::pair<std::string, int32_t>, int32_t> SimPlaybackHost::SuiteBalance() const {
  Hold h;
  return S().balance;
}

int32_t SimPlaybackHost::RegisteredCallbacks() const {
  Hold h;
  return S().callbacks;
}

HostRenderCallback SimPlaybackHost::LastCallback() const {
  Hold h;
  return S().lastCallback;
}

void SimPlaybackHost::SetSequence(int32_t width, int32_t height, int32_t rateNum, int32_t rateDen, uint32_t codec,
                                  int32_t aspectNum, int32_t aspectDen) {
  // Queries 1 and 2 are the width and height RenderNow falls back to.
  host.SetQuery(1, uint32_t(width));
  host.SetQuery(2, uint32_t(height));
  host.SetQuery(21, uint32_t(aspectNum));
  host.SetQuery(22, uint32_t(aspectDen));
  host.SetQuery(24, codec);
  host.SetQuery(25, uint32_t(rateNum));
  host.SetQuery(26, uint32_t(rateDen));
}

void SimPlaybackHost::SetFileRect(const std::string& path, int32_t width, int32_t height) {
  Hold h;
  S().rects[path] = {0, 0, width, height};
}

int32_t SimPlaybackHost::FileInfoCalls() const {
  Hold h;
  return S().fileInfoCalls;
}

void SimPlaybackHost::SetTimebase(int32_t scale, int32_t sampleSize) {
  Hold h;
  S().scale = scale;
  S().sampleSize = sampleSize;
}

void SimPlaybackHost::SetTimelineItems(int32_t count) {
  Hold h;
  S().items = count;
}

std::vector<SimPlaybackHost::Refresh> SimPlaybackHost::Refreshes() const {
  Hold h;
  return S().refreshes;
}

int32_t SimPlaybackHost::PropertyReads() const {
  Hold h;
  return S().propertyReads;
}

void* SimPlaybackHost::Node(int32_t kind) {
  // The outer vector may reallocate, but moving an inner vector keeps its buffer. Node pointers
  // handed out earlier therefore stay valid for this object's lifetime.
  nodes_.emplace_back(hostseg::kNodeBytes, 0);
  uint8_t* n = nodes_.back().data();
  hostseg::Put<int32_t>(n, hostseg::kSize, int32_t(hostseg::kNodeBytes));
  hostseg::Put<int32_t>(n, hostseg::kVersion, 700);
  hostseg::Put<int32_t>(n, hostseg::kKind, kind);
  return n;
}

namespace {
void PutName(void* node, const std::string& name) {
  char* p = static_cast<char*>(node) + hostseg::kName;
  // Names are truncated to leave room for the terminator.
  const size_t n = name.size() < hostseg::kPathBytes - 1 ? name.size() : hostseg::kPathBytes - 1;
  std::memcpy(p, name.data(), n);
  p[n] = 0;
}
}  // namespace

void* SimPlaybackHost::File(const std::string& path, uint32_t type, uint32_t subtype, int32_t rateNum,
                            int32_t rateDen, bool still) {
  using namespace hostseg;
  void* n = Node(kFile);
  PutName(n, path);
  Put<uint32_t>(n, kFileType, type);
  Put<uint32_t>(n, kSubtype, subtype);
  Put<uint32_t>(n, kStill, still ? 1 : 0);
  // Speed 1.0 and a 1:1 aspect ratio are fixed for every file node.
  Put<double>(n, kSpeed, 1.0);
  Put<int32_t>(n, kRateNum, rateNum);
  Put<int32_t>(n, kRateDen, rateDen);
  Put<int32_t>(n, kAspectNum, 1);
  Put<int32_t>(n, kAspectDen, 1);
  return n;
}

void* SimPlaybackHost::Filter(const std::string& matchName, const void* input) {
  void* n = Node(hostseg::kFilter);
  PutName(n, matchName);
  // Nodes are linked by raw pointers, so an input must come from this same host to outlive the
  // filter.
  hostseg::SetPointerAt(n, hostseg::kInputAt, input);
  return n;
}

void* SimPlaybackHost::Transition(const std::string& matchName, const void* outgoing, const void* incoming,
                                  int64_t start, int64_t length, int32_t begin, int32_t end) {
  using namespace hostseg;
  void* n = Node(kTransition);
  PutName(n, matchName);
  SetPointerAt(n, kIncoming, incoming);
  SetPointerAt(n, kOutgoingAt, outgoing);
  Put<int32_t>(n, kProgressBegin, begin);
  Put<int32_t>(n, kProgressEnd, end);
  Put<int64_t>(n, kTransitionStart, start);
  Put<int64_t>(n, kTransitionLength, length);
  return n;
}

void* SimPlaybackHost::Layer(const void* foreground, const void* background) {
  void* n = Node(hostseg::kLayer);
  hostseg::SetPointerAt(n, hostseg::kForeground, foreground);
  hostseg::SetPointerAt(n, hostseg::kBackgroundAt, background);
  return n;
}

std::vector<uint8_t> SimPlaybackHost::SegmentRecord(int64_t start, int64_t end, const void* node) {
  // Bytes 0 to 7 stay zero, start is at 8, end at 16, and the node pointer at 24.
  std::vector<uint8_t> r(24 + sizeof(void*), 0);
  std::memcpy(&r[8], &start, 8);
  std::memcpy(&r[16], &end, 8);
  std::memcpy(&r[24], &node, sizeof node);
  return r;
}

std::vector<uint8_t> SimPlaybackHost::TimelineRecord(int32_t scale, int32_t sampleSize, int32_t length,
                                                     int32_t playmodId, int32_t timelineId, char** settings) {
  std::vector<uint8_t> r(0x40, 0);
  std::memcpy(&r[0], &scale, 4);
  std::memcpy(&r[4], &sampleSize, 4);
  std::memcpy(&r[8], &length, 4);
  std::memcpy(&r[0x20], &playmodId, 4);
  std::memcpy(&r[0x24], &timelineId, 4);
  // The settings handle is stored as a raw pointer at 0x2c. The other bytes, apart from the fields
  // above, stay zero.
  std::memcpy(&r[0x2c], &settings, sizeof settings);
  return r;
}

std::vector<uint8_t> SimPlaybackHost::ClipRecord(const std::string& path, uint32_t type, uint32_t subtype,
                                                 int32_t scale, int32_t sampleSize, int32_t length, int32_t playmodId,
                                                 int32_t aspectNum, int32_t aspectDen) {
  std::vector<uint8_t> r(0x160, 0);
  // At most 255 path bytes. The byte at 0x11b is never written, so the name is always
  // zero-terminated before the scale at 0x11c.
  std::memcpy(&r[0x1c], path.c_str(), path.size() < 255 ? path.size() : 255);
  std::memcpy(&r[0x11c], &scale, 4);
  std::memcpy(&r[0x120], &sampleSize, 4);
  std::memcpy(&r[0x124], &length, 4);
  std::memcpy(&r[0x128], &type, 4);
  std::memcpy(&r[0x12c], &subtype, 4);
  std::memcpy(&r[0x130], &playmodId, 4);
  std::memcpy(&r[0x148], &aspectNum, 4);
  std::memcpy(&r[0x14c], &aspectDen, 4);
  return r;
}
