// The render-ahead and output-clock threads, each written as one pass that
// tests can run on their own thread.
#include <cmath>

#include "CardContext.h"
#include "FrameSource.h"
#include "PlaybackInstance.h"
#include "PlaybackSeams.h"
#include "PlaybackTiming.h"
#include "Scheduler.h"
#include "SegmentList.h"

int32_t FillSlot(uint32_t slot, PlaybackInstance* instance) {
  Scheduler* s = instance ? instance->scheduler : nullptr;
  SegmentList* list = instance ? instance->segments : nullptr;
  if (!s || !list) return 99;
  SegmentNode* node = list->FindSegment(instance->renderPosition.load());
  if (!node || !node->source) return 99;
  PlaybackFrame* frame = nullptr;
  if (s->TakeFreeFrame(slot, &frame) != 0) return 99;
  frame->SetSourceBuffers(uint8_t(slot), uint8_t(slot + 4));
  const int32_t r = node->source->PrepareFrame(frame, node, instance->renderPosition.load(), instance->frameDuration,
                                               instance->renderFlags, reinterpret_cast<uintptr_t>(s));
  if (r != 0) s->ReturnFrame(slot);
  return r;
}

int32_t AdvancePosition(uint32_t frames, PlaybackInstance* instance, std::atomic<int64_t>* position) {
  if (!instance || !position) return 99;
  const float speed = instance->speed.load();
  const int64_t duration = instance->frameDuration;
  const int64_t step = static_cast<int64_t>(static_cast<double>(int64_t(frames) * duration) * double(speed));
  int64_t p = position->load();
  int32_t result = 0;
  if (instance->loop.load()) {
    p += step;
    if (speed > 0 && p >= instance->outPoint.load()) p = instance->inPoint.load();
    if (speed < 0 && p < instance->inPoint.load()) p = instance->outPoint.load() - duration;
  } else if ((speed > 0 && p < instance->outPoint.load()) || (speed < 0 && p > instance->inPoint.load())) {
    p += step;
  } else {
    result = 99;
  }
  if (p < 0) p = 0;
  position->store(p);
  return result;
}

namespace {

void ReportLate(PlaybackInstance* instance) {
  const int32_t count = ++instance->droppedCount;
  const HostPlaybackCallbacks* cb = instance->host.playback ? instance->host.playback->callbacks : nullptr;
  if (cb && cb->droppedFrames) cb->droppedFrames(instance->playmodId, count);
}

// A frame that never reaches the card is a dropped frame: counted and
// reported, and it stops playback (through the status call, which tells the
// user) where a late one would, or when frames keep failing, so that a
// movie gone from under the player does not play on as gaps.
void DropFrame(PlaybackInstance* instance, RenderAheadState* st) {
  ReportLate(instance);
  ++st->failedRun;
  const bool abort = instance->settings[kSettingAbortOnDrop] != 0;
  if (instance->deviceControlActive.load() || (abort && !instance->resyncRequested.load() && !st->unsteady) ||
      st->failedRun >= timing::kFailedFramesToStop)
    instance->droppedFlag = 1;
}

}  // namespace

void ReturnUnscheduled(PlaybackInstance* instance, RenderAheadState* st) {
  for (uint32_t k = st->scheduleNext; k < st->filled; ++k) {
    instance->scheduler->ReturnFrame(k);
    st->failed[k] = 0;
  }
  st->scheduleNext = st->filled;
}

bool RenderAheadPass(PlaybackInstance* instance, RenderAheadState* st) {
  Scheduler* s = instance->scheduler;
  if (!s || !instance->playing.load()) return false;
  // Every frame out on a running card and none coming back: the driver no
  // longer answers, and nothing more can be played.
  if (s->state == Scheduler::kRunning && s->HasNoFreeFrame()) {
    if (++st->silentPasses == timing::kSilentCardPasses) instance->droppedFlag = 1;
  } else {
    st->silentPasses = 0;
  }
  // Fill. A frame that cannot be made is tried again while the card has
  // frames to show before it; then it goes as a gap and the next one is made.
  int32_t retry = 0;
  while (st->filled < Scheduler::kSlotCount && !st->endReached && !instance->resyncRequested.load() &&
         !s->HasNoFreeFrame()) {
    const int32_t r = FillSlot(st->filled, instance);
    if (r != 0 && ++st->attempts < timing::kFrameAttempts && !s->CardReached(st->filled - st->scheduleNext)) {
      retry = r;
      break;
    }
    st->attempts = 0;
    st->failed[st->filled] = r;
    ++st->filled;
    if (AdvancePosition(1, instance, &instance->renderPosition) != 0) st->endReached = true;
    if (r != 0) break;
  }
  // Schedule, the frames ahead of a failed one included.
  bool inTime = true;
  st->err = 0;
  while (st->scheduleNext < st->filled && inTime) {
    const uint32_t k = st->scheduleNext++;
    const int32_t failed = st->failed[k];
    st->failed[k] = 0;
    int32_t r;
    bool dropped;
    if (failed != 0) {
      dropped = s->SkipFrameTime() == 0;  // else stopping: nothing was due
      r = dropped ? failed : 99;
    } else {
      r = s->ScheduleSlot(k, &inTime);
      dropped = r != 0 && s->state != Scheduler::kStopping;
    }
    if (r == 0) {
      st->failedRun = 0;
      continue;
    }
    st->err = r;
    if (dropped) DropFrame(instance, st);
    break;
  }
  if (st->scheduleNext >= Scheduler::kSlotCount) st->scheduleNext = st->filled = 0;
  if (st->err == 0 && !inTime && instance->playing.load()) {
    ReportLate(instance);
    const bool abort = instance->settings[kSettingAbortOnDrop] != 0;
    if (instance->deviceControlActive.load()) {
      instance->droppedFlag = 1;
    } else if (abort && !instance->resyncRequested.load() && !st->unsteady) {
      instance->droppedFlag = 1;
    } else {
      s->Start();  // the card's clock restarts at the late frame
    }
  }
  if (st->err == 0) st->err = retry;
  if (instance->resyncRequested.load()) {
    instance->resyncRequested = 0;
    st->unsteady = true;
    ReturnUnscheduled(instance, st);
    st->scheduleNext = st->filled = 0;
    st->attempts = 0;
    instance->renderPosition.store(instance->playPosition.load());
    st->endReached = false;
    s->RequestStop(instance->outputClockThread != nullptr);
    s->Start();
    st->err = 0;
  }
  return instance->playing.load() && st->err == 0 && !s->HasNoFreeFrame() && !st->endReached;
}

namespace {

DWORD WINAPI RenderAheadThread(void* arg) {
  PlaybackInstance* instance = static_cast<PlaybackInstance*>(arg);
  if (!instance) return 1;
  RenderAheadState st;
  st.unsteady = instance->speed.load() != 1.0f;
  for (;;) {
    // A thread that can always make progress still hears its stop.
    if (WaitForSingleObject(instance->renderAheadStop, 0) != WAIT_TIMEOUT) break;
    if (RenderAheadPass(instance, &st)) continue;
    const DWORD w = WaitForSingleObject(instance->renderAheadStop, timing::kRenderAheadPassMs);
    if (w != WAIT_TIMEOUT) break;
    st.err = 0;
  }
  ReturnUnscheduled(instance, &st);
  return 0;
}

DWORD WINAPI OutputClockThread(void* arg) {
  PlaybackInstance* instance = static_cast<PlaybackInstance*>(arg);
  if (!instance) return 1;
  while (WaitForSingleObject(instance->outputClockStop, timing::kClockTickMs) == WAIT_TIMEOUT) {
    if (!instance->scheduler) continue;
    const uint32_t n = instance->scheduler->ClockTick(instance->preview);
    if (instance->playing.load() && n) AdvancePosition(n, instance, &instance->playPosition);
  }
  return 0;
}

bool StartOne(HANDLE* thread, HANDLE* stop, LPTHREAD_START_ROUTINE proc, PlaybackInstance* instance) {
  if (*thread) return true;
  if (!*stop) *stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!*stop) return false;
  ResetEvent(*stop);
  *thread = CreateThread(nullptr, 0, proc, instance, 0, nullptr);
  return *thread != nullptr;
}

}  // namespace

int32_t StartPlaybackThreads(const HostStdParms*, PlaybackInstance* instance) {
  if (!instance) return E_FAIL;
  const bool a = StartOne(&instance->renderAheadThread, &instance->renderAheadStop, RenderAheadThread, instance);
  const bool b = StartOne(&instance->outputClockThread, &instance->outputClockStop, OutputClockThread, instance);
  return a && b ? 0 : E_FAIL;
}
