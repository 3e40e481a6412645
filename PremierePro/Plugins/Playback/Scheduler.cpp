#include "Scheduler.h"

#include <cstring>
#include <new>

#include "CardContext.h"
#include "MediaReader.h"
#include "FrameSource.h"
#include "PlaybackInstance.h"
#include "PlaybackSeams.h"
#include "PlaybackTiming.h"

namespace {

// Every frame that can await a host render, and the numbers of the
// requests: a render the host completes late, after its frame gave up on
// it or asked again, or after the frame is gone, is told apart by its
// number and never taken for another request.
struct RenderBook {
  RenderBook() { InitializeCriticalSection(&lock); }
  CRITICAL_SECTION lock;
  PlaybackFrame* head = nullptr;
  uintptr_t lastTicket = 0;
};

RenderBook& Book() {
  static RenderBook book;
  return book;
}

struct Locked {
  explicit Locked(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~Locked() { LeaveCriticalSection(cs_); }
  CRITICAL_SECTION* cs_;
};

void GiveBack(void* hostFrame) {
  const HostPPixSuite* ppix = ActivePPixSuite;
  if (hostFrame && ppix && ppix->dispose) ppix->dispose(hostFrame);
}

}  // namespace

PlaybackFrame::PlaybackFrame(uint8_t frameId, BufferPool* sourcePool, BufferPool* outputPool)
    : source(nullptr), frameA(0), frameB(0), progress(0), node(nullptr), time(0), hostFrame(nullptr),
      renderPending(0), scheduledTime(0), prerolled(false), conversion(0), hostFrameSlot(nullptr), renderTicket_(0),
      nextLive_(nullptr), prevLive_(nullptr) {
  std::memset(&outFormat, 0, sizeof outFormat);
  pools[0] = pools[1] = sourcePool;
  pools[2] = outputPool;
  bufferNumber[0] = bufferNumber[1] = 0;
  bufferNumber[2] = frameId;
  buffers[0] = buffers[1] = buffers[2] = nullptr;
  std::memset(overlapped, 0, sizeof overlapped);
  readPending[0] = readPending[1] = 0;
  overlapped[0].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  overlapped[1].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  RenderBook& book = Book();
  Locked hold(&book.lock);
  nextLive_ = book.head;
  if (nextLive_) nextLive_->prevLive_ = this;
  book.head = this;
}

void PlaybackFrame::Bind(FrameSource* s, uint32_t a) {
  source = s;
  frameA = a;
  buffers[0] = nullptr;
}

void PlaybackFrame::Bind(FrameSource* s, uint32_t a, uint32_t b, float p) {
  source = s;
  frameA = a;
  frameB = b;
  progress = p;
  buffers[0] = buffers[1] = nullptr;
}

void PlaybackFrame::BindHostRender(FrameSource* s, const SegmentNode* n, int64_t t) {
  source = s;
  node = n;
  time = t;
  Locked hold(&Book().lock);
  Disarm();
}

void PlaybackFrame::Disarm() {
  InterlockedExchange(&renderPending, 0);
  renderTicket_ = 0;
}

int32_t PlaybackFrame::ClaimOutputBuffer(uint32_t index, uintptr_t owner) {
  if (index > 2 || !pools[index]) return int32_t(0x80000002u);
  return pools[index]->Claim(&buffers[index], bufferNumber[index], owner) == 0 ? 0 : int32_t(0x80000002u);
}

int32_t PlaybackFrame::ClaimBufferOfSize(uint32_t index, uintptr_t owner, uint32_t bytes) {
  if (index > 2 || !pools[index]) return int32_t(0x80000002u);
  if (pools[index]->Size() < bytes) return 99;
  return ClaimOutputBuffer(index, owner);
}

namespace {
// A read waits this long for a rewrite of its movie (the importer's
// metadata write) to end; it fails after that.
const DWORD kWriteWaitMs = 2000;

// Holds the reader's file lock: no close and reopen of its file (a movie
// moved to another volume) comes between sizing a read and making it. It
// comes before the reader's own lock (MediaReader states the order) and is
// held only while the read is issued: never while a read is waited for.
struct FileHold {
  explicit FileHold(MediaReader* r) : cs_(&r->fileLock) { EnterCriticalSection(cs_); }
  ~FileHold() { LeaveCriticalSection(cs_); }
  CRITICAL_SECTION* cs_;
};
}  // namespace

int32_t PlaybackFrame::BeginSourceRead(MediaReader* reader, uint32_t index, uintptr_t owner) {
  if (!reader || index > 2) return 99;
  if (ClaimOutputBuffer(index, owner) != 0) return int32_t(0x80000002u);
  const uint32_t use = index == 1 ? 1 : 0;
  HRESULT hr;
  const DWORD started = GetTickCount();
  for (;;) {
    // Waited for with no lock held; a write that began in between refuses
    // the read, which then waits again.
    const DWORD spent = GetTickCount() - started;
    if (spent >= kWriteWaitMs || reader->WaitForWrite(kWriteWaitMs - spent) != 0) return 99;
    FileHold hold(reader);
    // Opened first: a reopen on a volume of larger sectors needs a larger
    // buffer than the pools were sized for, and the read is refused then.
    if (reader->OpenFile(false, false) != 0) return 99;
    if (pools[index]->Size() < reader->ReadBufferSize()) return 99;
    OVERLAPPED& o = overlapped[use];
    const HANDLE event = o.hEvent;
    std::memset(&o, 0, sizeof o);
    o.hEvent = event;
    ResetEvent(event);
    hr = reader->BeginRead(use ? frameB : frameA, buffers[index], &o);
    if (hr != kRefusedByWrite) break;
  }
  if (hr < 0) return 99;
  readPending[use] = hr == 1 ? 1 : 0;
  return 0;
}

int32_t PlaybackFrame::EndSourceRead(MediaReader* reader, uint32_t index) {
  if (!reader || index > 2) return 99;
  const uint32_t use = index == 1 ? 1 : 0;
  void* buffer = buffers[index];
  // No lock: the wait for the read must not stall the file's other users.
  const HRESULT hr = reader->EndRead(use ? frameB : frameA, buffer, &buffers[index],
                                     readPending[use] ? &overlapped[use] : nullptr);
  readPending[use] = 0;
  return hr < 0 ? 99 : 0;
}

void PlaybackFrame::CancelSourceRead(MediaReader* reader, uint32_t index) {
  const uint32_t use = index == 1 ? 1 : 0;
  if (!readPending[use]) return;
  // The read must end before its OVERLAPPED record and buffer are reused.
  if (reader) EndSourceRead(reader, index);
  readPending[use] = 0;
}

int32_t PlaybackFrame::WaitForRender() {
  return WaitForSingleObject(overlapped[0].hEvent, timing::kRenderWaitMs) == WAIT_OBJECT_0 ? 0 : 99;
}

void* PlaybackFrame::ArmRender() {
  ResetEvent(overlapped[0].hEvent);
  hostFrameSlot = nullptr;
  RenderBook& book = Book();
  Locked hold(&book.lock);
  if (++book.lastTicket == 0) ++book.lastTicket;
  renderTicket_ = book.lastTicket;
  InterlockedExchange(&renderPending, 1);
  return reinterpret_cast<void*>(renderTicket_);
}

void PlaybackFrame::CompleteRender(void* ticket, void* frame) {
  const uintptr_t number = reinterpret_cast<uintptr_t>(ticket);
  void* old = nullptr;
  {
    RenderBook& book = Book();
    Locked hold(&book.lock);
    PlaybackFrame* f = book.head;
    while (f && !(number && f->renderTicket_ == number && f->renderPending)) f = f->nextLive_;
    if (f) {
      f->Disarm();
      old = InterlockedExchangePointer(const_cast<void**>(&f->hostFrame), frame);
      frame = nullptr;
      SetEvent(f->overlapped[0].hEvent);
    }
  }
  // Nobody waits for it (a render that came after its time-out): give it back.
  GiveBack(old);
  GiveBack(frame);
}

void PlaybackFrame::ReleaseHostFrame() {
  void* held;
  {
    Locked hold(&Book().lock);
    Disarm();
    held = InterlockedExchangePointer(const_cast<void**>(&hostFrame), nullptr);
  }
  GiveBack(held);
  node = nullptr;
  ResetEvent(overlapped[0].hEvent);
}

PlaybackFrame::~PlaybackFrame() {
  ReleaseHostFrame();
  {
    RenderBook& book = Book();
    Locked hold(&book.lock);
    if (prevLive_) prevLive_->nextLive_ = nextLive_;
    else book.head = nextLive_;
    if (nextLive_) nextLive_->prevLive_ = prevLive_;
  }
  for (OVERLAPPED& o : overlapped)
    if (o.hEvent) CloseHandle(o.hEvent);
}

Scheduler::Scheduler(CardContext* context)
    : freeList("Adobe Premiere Pro scheduler free list", kFrameCount),
      scheduledList("Adobe Premiere Pro scheduler scheduled list", kFrameCount),
      output(context ? &context->output : nullptr),
      state(kIdle),
      startTime(0),
      nextTime(0),
      lastPosition(0),
      context_(context),
      lane_(-1),
      made_(0),
      cardStopped_(false),
      shownThrough_(0) {
  InitializeCriticalSection(&lock);
  for (PlaybackFrame*& s : slots) s = nullptr;
  if (!context) return;
  lane_ = context->OpenLane(this);
  if (lane_ < 0) return;
  for (uint32_t id = 0; id < kFrameCount; ++id) {
    PlaybackFrame* f =
        new (std::nothrow) PlaybackFrame(uint8_t(id), context->SourcePool(lane_), context->OutputPool(lane_));
    if (!f) break;
    if (!f->Valid() || !freeList.PushBack(f)) {
      delete f;
      break;
    }
    ++made_;
  }
}

Scheduler::~Scheduler() {
  // Frames still with the card keep their buffers in the lane until the
  // card gives them back.
  if (context_) context_->CloseLane(lane_, this);
  while (scheduledList.Count() != 0) delete static_cast<PlaybackFrame*>(scheduledList.PopFront());
  while (freeList.Count() != 0) delete static_cast<PlaybackFrame*>(freeList.PopFront());
  for (PlaybackFrame*& s : slots) {
    delete s;
    s = nullptr;
  }
  DeleteCriticalSection(&lock);
}


int32_t Scheduler::TakeFreeFrame(uint32_t slot, PlaybackFrame** out) {
  if (slot >= kSlotCount) return 99;
  Locked hold(&lock);
  PlaybackFrame* f = static_cast<PlaybackFrame*>(freeList.PopFront());
  slots[slot] = f;
  if (out) *out = f;
  return f ? 0 : 99;
}

void Scheduler::ToFree(PlaybackFrame* f) {
  f->ReleaseHostFrame();
  f->source = nullptr;
  freeList.PushBack(f);  // a node from the pool: the population is fixed
}

void Scheduler::ReturnFrame(uint32_t slot) {
  if (slot >= kSlotCount) return;
  PlaybackFrame* f = slots[slot];
  if (!f) return;
  if (f->source) f->source->CancelFrame(f);
  Locked hold(&lock);
  ToFree(f);
  slots[slot] = nullptr;
}

int32_t Scheduler::ScheduleSlot(uint32_t slot, bool* inTime) {
  if (slot >= kSlotCount || !slots[slot]) return 99;
  PlaybackFrame* f = slots[slot];
  int32_t result = f->source ? f->source->ProduceFrame(f, reinterpret_cast<uintptr_t>(this)) : 99;
  // A failed frame may still have reads in flight.
  if (result != 0 && f->source) f->source->AbandonFailedFrame(f);
  Locked hold(&lock);
  if (state == kStopping) {
    ToFree(f);
    slots[slot] = nullptr;
    return 99;
  }
  // A frame that fails keeps its time as a gap on the card: the frames after
  // it stay at their own times, and the play position, which follows the
  // frames given to the card, still reaches the out point.
  if (result != 0) {
    ToFree(f);
    slots[slot] = nullptr;
    nextTime += 100;
    return result;
  }
  f->scheduledTime = nextTime;
  const HRESULT hr = Schedule(f);
  slots[slot] = nullptr;
  if (hr < 0) {
    ToFree(f);
    nextTime += 100;
    return 99;
  }
  if (inTime) *inTime = hr == 0;
  if (state == kRunning && hr != 0) startTime = nextTime;
  f->prerolled = state != kRunning;
  nextTime += 100;
  scheduledList.PushBack(f);
  return 0;
}

HRESULT Scheduler::Schedule(PlaybackFrame* f) {
  if (!context_) return E_POINTER;
  return context_->ScheduleFrame(lane_, f->FrameId(), f->outFormat.rowBytes, &f->outFormat.format, f->buffers[2],
                                 f->scheduledTime);
}

void Scheduler::CollectCompleted(PreviewWindow* preview) {
  uint8_t ids[kFrameCount];
  uint32_t length = kFrameCount;
  // Only this scheduler's own frames: the card's other ids go to their lanes.
  if (!context_ || !context_->TakeCompleted(lane_, ids, &length)) return;
  if (length > kFrameCount) length = kFrameCount;
  PlaybackFrame* kept = nullptr;
  {
    Locked hold(&lock);
    for (uint32_t k = 0; k < length; ++k) {
      PtrNode* n = scheduledList.Head();
      while (n && static_cast<PlaybackFrame*>(n->data)->FrameId() != ids[k]) n = n->next;
      if (!n) continue;
      PlaybackFrame* f = static_cast<PlaybackFrame*>(scheduledList.Remove(n));
      if (f->scheduledTime + 100 > shownThrough_) shownThrough_ = f->scheduledTime + 100;
      if (preview && k + 1 == length) {
        kept = f;
      } else {
        ToFree(f);
      }
    }
  }
  if (kept) {
    preview->DrawFrame(kept->buffers[2], &kept->outFormat.format, kept->outFormat.rowBytes);
    Locked hold(&lock);
    ToFree(kept);
  }
}

void Scheduler::Flush() {
  // A card left running for another instance keeps this one's frames to
  // show in their own time; they come back later, not waited for here.
  CollectCompleted(nullptr);
  for (uint32_t round = 0; cardStopped_ && round < timing::kFlushRounds && !IsEmpty(); ++round) {
    Sleep(timing::kFlushRoundMs);
    CollectCompleted(nullptr);
  }
  Locked hold(&lock);
  lastPosition = nextTime = startTime = shownThrough_ = 0;
  state = kIdle;
}

uint32_t Scheduler::ClockTick(PreviewWindow* preview) {
  const uint32_t s = state;
  if (s == kStopping) {
    Flush();
    return 0;
  }
  if (s != kRunning) return 0;
  CollectCompleted(preview);
  uint32_t position = 0;
  if (!output) return 0;
  const bool answered = output->GetPosition(&position) == 0;
  Locked hold(&lock);
  // A card that does not say where it is has still shown what it gave
  // back: the play position follows that, or it would never reach the end.
  if (!answered) position = shownThrough_;
  // A card that has run dry runs on past the frames it was given; the play
  // position stays with the last of them. Else it would lead the card by the
  // frames it waited, the card's restart at a late frame would not take
  // that back, and playback would reach its out point that many frames early.
  if (position > nextTime) position = nextTime;
  const uint32_t frames = position / 100;
  if (frames > lastPosition) {
    const uint32_t n = frames - lastPosition;
    lastPosition = frames;
    return n;
  }
  return 0;
}

int32_t Scheduler::SkipFrameTime() {
  Locked hold(&lock);
  if (state == kStopping) return 99;
  nextTime += 100;
  return 0;
}

bool Scheduler::CardReached(uint32_t ahead) {
  Locked hold(&lock);
  return uint64_t(lastPosition) * 100 >= uint64_t(nextTime) + uint64_t(ahead) * 100;
}

HRESULT Scheduler::Start() {
  Locked hold(&lock);
  if (state == kStopping) return E_FAIL;
  if (!context_) return 0;
  const bool starting = state != kRunning;
  uint8_t back[kFrameCount];
  uint32_t count = kFrameCount;
  // Prerolled frames the card gave back before this play (another
  // instance's stop flushed them, or its clock was past their times) have
  // not been shown for it: they go to the card again after the start.
  if (!starting || !context_->TakeCompleted(lane_, back, &count)) count = 0;
  context_->StartFor(lane_, this, startTime);
  for (uint32_t k = 0; k < count; ++k) {
    for (PtrNode* n = scheduledList.Head(); n; n = n->next) {
      PlaybackFrame* f = static_cast<PlaybackFrame*>(n->data);
      if (f->FrameId() != back[k]) continue;
      // A frame of an earlier run that came back late is not shown again.
      if (!f->prerolled || Schedule(f) < 0) {
        scheduledList.Remove(n);
        ToFree(f);
      }
      break;
    }
  }
  cardStopped_ = false;
  state = kRunning;
  return 0;
}

void Scheduler::Stop() {
  Locked hold(&lock);
  state = kStopping;
  // One card serves every instance: an instance that never started it
  // must not stop it under the one that plays.
  cardStopped_ = context_ ? context_->StopFor(lane_, this) : true;
}

void Scheduler::RequestStop(bool clockThreadRunning) {
  state = kStopping;
  if (!clockThreadRunning) {
    Flush();
    return;
  }
  // The clock thread's flush takes up to its rounds and one tick.
  const uint32_t limit = timing::kFlushRounds * timing::kFlushRoundMs * 3 + timing::kClockTickMs * 4;
  for (uint32_t waited = 0; state != kIdle && waited < limit; waited += timing::kFlushRoundMs)
    Sleep(timing::kFlushRoundMs);
}

bool Scheduler::ReclaimScheduled() {
  CollectCompleted(nullptr);
  Locked hold(&lock);
  if (!cardStopped_ && context_ && context_->LaneOnCard(lane_)) return scheduledList.Count() == 0;
  while (scheduledList.Count() != 0) {
    PlaybackFrame* f = static_cast<PlaybackFrame*>(scheduledList.PopFront());
    if (context_) context_->Forget(lane_, f->FrameId());
    ToFree(f);
  }
  return true;
}

bool Scheduler::AwaitCardFrames(uint32_t limitMs) {
  for (uint32_t waited = 0;; waited += timing::kFlushRoundMs) {
    if (ReclaimScheduled()) return true;
    if (waited >= limitMs) return false;
    Sleep(timing::kFlushRoundMs);
  }
}

bool Scheduler::IsEmpty() {
  Locked hold(&lock);
  return scheduledList.Count() == 0;
}

bool Scheduler::HasNoFreeFrame() {
  Locked hold(&lock);
  return freeList.Count() == 0;
}

uint32_t Scheduler::FramesAccounted() {
  Locked hold(&lock);
  uint32_t n = freeList.Count() + scheduledList.Count();
  for (PlaybackFrame* s : slots) n += s != nullptr;
  return n;
}

uint32_t Scheduler::FreeCount() {
  EnterCriticalSection(&lock);
  const uint32_t n = freeList.Count();
  LeaveCriticalSection(&lock);
  return n;
}

uint32_t Scheduler::ScheduledCount() {
  EnterCriticalSection(&lock);
  const uint32_t n = scheduledList.Count();
  LeaveCriticalSection(&lock);
  return n;
}

namespace {
int32_t StopThread(HANDLE* thread, HANDLE* stopEvent) {
  if (!*thread) return 0;
  if (*stopEvent) SetEvent(*stopEvent);
  if (WaitForSingleObject(*thread, timing::kThreadStopWaitMs) != WAIT_OBJECT_0) return 0;
  CloseHandle(*thread);
  if (*stopEvent) CloseHandle(*stopEvent);
  *thread = nullptr;
  *stopEvent = nullptr;
  return 0;
}
}  // namespace

int32_t StopRenderAheadThread(PlaybackInstance* instance) {
  if (!instance) return 0;
  return StopThread(&instance->renderAheadThread, &instance->renderAheadStop);
}

int32_t StopOutputClockThread(PlaybackInstance* instance) {
  if (!instance) return 0;
  return StopThread(&instance->outputClockThread, &instance->outputClockStop);
}

void HOST_API OnRenderComplete(void* ticket, int32_t, void* hostFrame) {
  PlaybackFrame::CompleteRender(ticket, hostFrame);
}
