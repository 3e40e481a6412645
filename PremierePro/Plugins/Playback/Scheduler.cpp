#include "Scheduler.h"

#include <cstring>
#include <new>

#include "CardContext.h"
#include "PlaybackInstance.h"
#include "PlaybackTiming.h"

PlaybackFrame::PlaybackFrame(uint8_t frameId, BufferPool* sourcePool, BufferPool* outputPool)
    : source(nullptr), frameA(0), frameB(0), progress(0), node(nullptr), time(0), hostFrame(nullptr),
      renderPending(0), scheduledTime(0) {
  pools[0] = pools[1] = sourcePool;
  pools[2] = outputPool;
  bufferNumber[0] = bufferNumber[1] = 0;
  bufferNumber[2] = frameId;
  buffers[0] = buffers[1] = buffers[2] = nullptr;
  std::memset(overlapped, 0, sizeof overlapped);
  readPending[0] = readPending[1] = 0;
  overlapped[0].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  overlapped[1].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

PlaybackFrame::~PlaybackFrame() {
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
      made_(0) {
  InitializeCriticalSection(&lock);
  for (PlaybackFrame*& s : slots) s = nullptr;
  if (!context) return;
  for (uint32_t id = 0; id < kFrameCount; ++id) {
    PlaybackFrame* f = new (std::nothrow) PlaybackFrame(uint8_t(id), &context->sourcePool, &context->outputPool);
    if (!f) break;
    if (!f->Valid() || !freeList.PushBack(f)) {
      delete f;
      break;
    }
    ++made_;
  }
}

Scheduler::~Scheduler() {
  while (scheduledList.Count() != 0) delete static_cast<PlaybackFrame*>(scheduledList.PopFront());
  while (freeList.Count() != 0) delete static_cast<PlaybackFrame*>(freeList.PopFront());
  for (PlaybackFrame*& s : slots) {
    delete s;
    s = nullptr;
  }
  DeleteCriticalSection(&lock);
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

void HOST_API OnRenderComplete(void* frame, int32_t, void* hostFrame) {
  PlaybackFrame* f = static_cast<PlaybackFrame*>(frame);
  if (f && f->renderPending) {
    f->hostFrame = hostFrame;
    SetEvent(f->overlapped[0].hEvent);
    return;
  }
  // Nobody waits for it: give it back rather than leak it.
  const HostPPixSuite* ppix = ActivePPixSuite;
  if (hostFrame && ppix && ppix->dispose) ppix->dispose(hostFrame);
}
