#include "CardContext.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "FrameSource.h"

namespace {
CardContext* g_context = nullptr;
int32_t g_users = 0;

// Instances are created and disposed on several host threads at once. Held
// only to count users and build or destroy the context, never with another
// of this module's locks.
CRITICAL_SECTION& UsersLock() {
  static CRITICAL_SECTION* lock = [] {
    static CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    return &cs;
  }();
  return *lock;
}

struct Held {
  explicit Held(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~Held() { LeaveCriticalSection(cs_); }
  CRITICAL_SECTION* cs_;
};

const uint32_t kPageBytes = 4096;  // the smallest page Windows uses
const uint32_t kCodecDvNtsc = 0x64737664;  // 'dsvd'
const uint32_t kCodecDvn = 0x6473766E;     // 'dsvn'
const uint32_t kCodecDvp = 0x64737670;     // 'dsvp'

uint32_t RowBytesOf(const FrameFormat& f) {
  const uint32_t lines = f.biHeight < 0 ? 0u - uint32_t(f.biHeight) : uint32_t(f.biHeight);
  return lines ? f.biSizeImage / lines : 0;
}

uint32_t Query(const HostStdParms& host, int32_t number) {
  if (!host.funcs || !host.funcs->utility || !host.funcs->utility->query) return 0;
  return host.funcs->utility->query(number);
}
}  // namespace

BufferPool::BufferPool(uint32_t count) : count_(count), size_(0), buffers_(nullptr), owner_(0) {
  buffers_ = new (std::nothrow) void*[count]();
  if (!buffers_) count_ = 0;
}

BufferPool::~BufferPool() {
  FreeAll();
  delete[] buffers_;
}

void BufferPool::FreeAll() {
  for (uint32_t i = 0; i < count_; ++i) {
    if (buffers_[i]) VirtualFree(buffers_[i], 0, MEM_RELEASE);
    buffers_[i] = nullptr;
  }
}

HRESULT BufferPool::Resize(uint32_t bytes) {
  if (size_ >= bytes) return 0;
  FreeAll();
  for (uint32_t i = 0; i < count_; ++i) {
    buffers_[i] = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!buffers_[i]) {
      const DWORD e = GetLastError();
      return HRESULT(0x80070000u | (e & 0xFFFFu));
    }
    // Fault every page in now, at preroll: a first touch of a fresh HD
    // buffer costs milliseconds, which playback cannot spare.
    volatile uint8_t* page = static_cast<volatile uint8_t*>(buffers_[i]);
    for (uint32_t at = 0; at < bytes; at += kPageBytes) page[at] = 0;
  }
  size_ = bytes;
  return 0;
}

HRESULT BufferPool::Claim(void** out, uint8_t index, uintptr_t owner) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (size_ == 0 || index >= count_ || !buffers_[index]) return E_FAIL;
  if (owner_ == 0) owner_ = owner;
  *out = buffers_[index];
  return 0;
}

CardContext::CardContext(const HostStdParms* h)
    : palDv(0), stillPool(3), outputPool(30), sourcePool(8), black(nullptr), blackFrame(nullptr), result(0), framesOnCard(0), cardRunner(nullptr) {
  InitializeCriticalSection(&cardLock);
  std::memset(lanes, 0, sizeof lanes);
  lanes[0].still = &stillPool;
  lanes[0].output = &outputPool;
  lanes[0].source = &sourcePool;
  std::memset(&sequenceFormat, 0, sizeof sequenceFormat);
  std::memset(&host, 0, sizeof host);
  if (h) host = *h;
  uint32_t failure = 0;
  // Without a card the context works all the same; card calls answer E_POINTER.
  output.OpenCard(&failure);
  black = new (std::nothrow) FrameSource();
  // The context's own reference, whatever becomes of the black frame: the
  // fillers that share the source must never hold its last reference.
  if (black) black->AddRef();
  const int32_t width = int32_t(Query(host, 1));
  const int32_t height = int32_t(Query(host, 2));
  Query(host, 6);
  Query(host, 15);
  uint32_t codec = Query(host, 24);
  Query(host, 25);
  Query(host, 26);
  if (codec == kCodecDvNtsc || codec == kCodecDvn || codec == kCodecDvp) {
    codec = kFourccUYVY;
    if (height == 576) palDv = 1;
  }
  FrameFormatFromCodec(&sequenceFormat, width, height, codec);
  result = MakeBlackFrame();
}

int32_t CardContext::MakeBlackFrame() {
  if (!black || !host.funcs) return 99;
  // Black in a layout the card shows: what a frame of the sequence's layout
  // would be converted to (4:2:2 for HD on a card that needs it, RGB for
  // r210 on a card without it), made once rather than for every gap frame.
  const bool hdNeeds422 = output.HdRequiresYuv() != 0, noR210 = output.NoR210Output() != 0;
  FrameFormat format = sequenceFormat;
  {
    FrameSource probe;
    probe.SetupStill(nullptr, &sequenceFormat, RowBytesOf(sequenceFormat), hdNeeds422, noR210);
    if (probe.conversion) format = probe.outputFormat.format;
  }
  void* frame = nullptr;
  const HRESULT hr = AllocBlackFrame(host.funcs, &format, &frame);
  if (hr < 0) {
    // A block the helper made for an unknown layout is ours to free.
    if (frame && host.funcs->memory && host.funcs->memory->free) host.funcs->memory->free(frame);
    return 99;
  }
  blackFrame = frame;
  black->SetupStill(blackFrame, &format, RowBytesOf(format), false, false);
  return 0;
}

CardContext::~CardContext() {
  // Frames of a disposed instance still with the card: the card lets go of
  // them before their buffers go.
  bool held = false;
  for (const CardLane& l : lanes) held = held || l.onCard != 0;
  if (held) output.StopScheduledPlayback();
  for (uint32_t i = 1; i < kLaneCount; ++i) {
    delete lanes[i].still;
    delete lanes[i].output;
    delete lanes[i].source;
  }
  DeleteCriticalSection(&cardLock);
  if (blackFrame && host.funcs && host.funcs->memory && host.funcs->memory->free)
    host.funcs->memory->free(blackFrame);
  blackFrame = nullptr;
  if (black) {
    black->ReleaseReaders();
    DropSourceReference(black);
    black = nullptr;
  }
  output.CloseCard();
}

int32_t CardContext::OpenLane(const void* user) {
  Held hold(&cardLock);
  for (uint32_t i = 0; i < kLaneCount; ++i) {
    CardLane& l = lanes[i];
    if (l.user || l.closing) continue;
    if (!l.still) {
      l.still = new (std::nothrow) BufferPool(3);
      l.output = new (std::nothrow) BufferPool(CardLane::kFrames);
      l.source = new (std::nothrow) BufferPool(8);
      if (!l.still || !l.output || !l.source || !l.still->Count() || !l.output->Count() || !l.source->Count()) {
        delete l.still;
        delete l.output;
        delete l.source;
        l.still = l.output = l.source = nullptr;
        return -1;
      }
    }
    l.user = user;
    l.running = false;
    l.onCard = 0;
    l.doneCount = 0;
    return int32_t(i);
  }
  return -1;
}

void CardContext::ReleaseLane(CardLane& l) {
  l.user = nullptr;
  l.closing = false;
  l.running = false;
  l.doneCount = 0;
}

int32_t CardContext::RunningLaneOtherThan(int32_t lane) {
  for (uint32_t i = 0; i < kLaneCount; ++i)
    if (int32_t(i) != lane && lanes[i].user && lanes[i].running) return int32_t(i);
  return -1;
}

void CardContext::CloseLane(int32_t lane, const void* user) {
  if (lane < 0 || uint32_t(lane) >= kLaneCount) return;
  Held hold(&cardLock);
  CardLane& l = lanes[lane];
  if (l.user != user) return;
  l.running = false;
  if (cardRunner == user || (!cardRunner && l.onCard)) {
    const int32_t other = RunningLaneOtherThan(lane);
    if (other >= 0) {
      cardRunner = lanes[other].user;
    } else {
      output.StopScheduledPlayback();
      cardRunner = nullptr;
    }
  }
  uint8_t ids[256];
  uint32_t n = sizeof ids;
  if (l.onCard && output.GetCompletedFrames(ids, &n) == 0) Route(ids, n < sizeof ids ? n : sizeof ids);
  if (l.onCard == 0) {
    ReleaseLane(l);
  } else {
    l.user = nullptr;
    l.closing = true;
  }
}

void CardContext::Route(const uint8_t* ids, uint32_t count) {
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t lane = ids[k] / CardLane::kFrames, frame = ids[k] % CardLane::kFrames;
    if (lane >= kLaneCount) continue;
    CardLane& l = lanes[lane];
    const uint32_t bit = 1u << frame;
    // An id the lane no longer waits for (taken back after a stop) is old news.
    if (!(l.onCard & bit)) continue;
    l.onCard &= ~bit;
    InterlockedDecrement(&framesOnCard);
    if (l.user && l.doneCount < CardLane::kFrames) l.done[l.doneCount++] = uint8_t(frame);
    if (l.closing && l.onCard == 0) ReleaseLane(l);
  }
}

HRESULT CardContext::ScheduleFrame(int32_t lane, uint32_t frame, uint32_t pitch, const FrameFormat* format,
                                   const void* data, uint32_t time) {
  if (lane < 0 || uint32_t(lane) >= kLaneCount || frame >= CardLane::kFrames) return E_INVALIDARG;
  Held hold(&cardLock);
  // Marked with the request: a frame the card drops at once comes back in
  // the next collection, whoever makes it.
  const HRESULT hr = output.ScheduleFrame(pitch, format, data, time, 100, CardId(lane, frame));
  if (hr >= 0) {
    CardLane& l = lanes[lane];
    if (!(l.onCard & (1u << frame))) InterlockedIncrement(&framesOnCard);
    l.onCard |= 1u << frame;
  }
  return hr;
}

bool CardContext::TakeCompleted(int32_t lane, uint8_t* frames, uint32_t* count) {
  const uint32_t room = count ? *count : 0;
  if (count) *count = 0;
  if (lane < 0 || uint32_t(lane) >= kLaneCount || !frames || !count) return false;
  Held hold(&cardLock);
  uint8_t ids[256];
  uint32_t n = sizeof ids;
  const bool ok = output.GetCompletedFrames(ids, &n) == 0;
  if (ok) Route(ids, n < sizeof ids ? n : sizeof ids);
  CardLane& l = lanes[lane];
  const uint32_t take = l.doneCount < room ? l.doneCount : room;
  std::memcpy(frames, l.done, take);
  std::memmove(l.done, l.done + take, l.doneCount - take);
  l.doneCount -= take;
  *count = take;
  return ok || take != 0;
}

void CardContext::Forget(int32_t lane, uint32_t frame) {
  if (lane < 0 || uint32_t(lane) >= kLaneCount || frame >= CardLane::kFrames) return;
  Held hold(&cardLock);
  CardLane& l = lanes[lane];
  if (l.onCard & (1u << frame)) InterlockedDecrement(&framesOnCard);
  l.onCard &= ~(1u << frame);
  for (uint32_t k = 0; k < l.doneCount; ++k) {
    if (l.done[k] != frame) continue;
    std::memmove(l.done + k, l.done + k + 1, l.doneCount - k - 1);
    --l.doneCount;
    break;
  }
}

HRESULT CardContext::StartFor(int32_t lane, const void* user, uint32_t startTime) {
  if (lane < 0 || uint32_t(lane) >= kLaneCount) return E_INVALIDARG;
  Held hold(&cardLock);
  const HRESULT hr = output.StartScheduledPlayback(startTime, 100);
  cardRunner = user;
  lanes[lane].running = true;
  return hr;
}

bool CardContext::StopFor(int32_t lane, const void* user) {
  if (lane < 0 || uint32_t(lane) >= kLaneCount) return false;
  Held hold(&cardLock);
  lanes[lane].running = false;
  if (cardRunner && cardRunner != user) return false;
  // A card that runs for nobody may stop: the frames other lanes prerolled
  // come back to them, and they queue them again when they start.
  const int32_t other = RunningLaneOtherThan(lane);
  if (other >= 0) {
    cardRunner = lanes[other].user;
    return false;
  }
  output.StopScheduledPlayback();
  cardRunner = nullptr;
  return true;
}

bool CardContext::LaneOnCard(int32_t lane) {
  if (lane < 0 || uint32_t(lane) >= kLaneCount) return false;
  Held hold(&cardLock);
  return lanes[lane].onCard != 0;
}

BufferPool* CardContext::StillPool(int32_t lane) {
  return lane >= 0 && uint32_t(lane) < kLaneCount ? lanes[lane].still : nullptr;
}
BufferPool* CardContext::OutputPool(int32_t lane) {
  return lane >= 0 && uint32_t(lane) < kLaneCount ? lanes[lane].output : nullptr;
}
BufferPool* CardContext::SourcePool(int32_t lane) {
  return lane >= 0 && uint32_t(lane) < kLaneCount ? lanes[lane].source : nullptr;
}

int32_t AcquireCardContext(const HostStdParms* host, CardContext** out) {
  if (!out) return 99;
  Held hold(&UsersLock());
  if (g_users < 0) g_users = 0;
  if (g_users++ != 0 && g_context) {
    *out = g_context;
    return 0;
  }
  int32_t result = 0;
  g_context = new (std::nothrow) CardContext(host);
  if (g_context) {
    result = g_context->result;
  } else {
    g_users = 0;
    result = 99;
  }
  *out = g_context;
  return result;
}

void ReleaseCardContext() {
  Held hold(&UsersLock());
  if (g_users <= 0) return;
  if (--g_users == 0) {
    delete g_context;
    g_context = nullptr;
  }
}

CardContext* CurrentCardContext() {
  Held hold(&UsersLock());
  return g_context;
}
int32_t CardContextUsers() {
  Held hold(&UsersLock());
  return g_users;
}
