// The frames in flight between the render-ahead thread, the card and the
// output-clock thread.
#pragma once
#include <windows.h>

#include <cstdint>

#include "FrameFormat.h"
#include "PtrList.h"
#include "host/HostRecords.h"

class BufferPool;
class FrameSource;
class MediaReader;
struct CardContext;
struct SegmentNode;
class CardOutput;
class PreviewWindow;

class PlaybackFrame {
 public:
  // frameId: the frame's output buffer number.
  PlaybackFrame(uint8_t frameId, BufferPool* sourcePool, BufferPool* outputPool);
  ~PlaybackFrame();
  PlaybackFrame(const PlaybackFrame&) = delete;
  PlaybackFrame& operator=(const PlaybackFrame&) = delete;

  bool Valid() const { return overlapped[0].hEvent && overlapped[1].hEvent; }
  void Bind(FrameSource* s, uint32_t a);
  void Bind(FrameSource* s, uint32_t a, uint32_t b, float p);
  void BindHostRender(FrameSource* s, const SegmentNode* n, int64_t t);
  // 0, or 0x80000002 when the pool has no buffer to give.
  int32_t ClaimOutputBuffer(uint32_t index, uintptr_t owner);
  // 99 when the pool's buffers are smaller than bytes.
  int32_t ClaimBufferOfSize(uint32_t index, uintptr_t owner, uint32_t bytes);
  // Index 0 source A, 1 source B, 2 straight into the output buffer.
  int32_t BeginSourceRead(MediaReader* reader, uint32_t index, uintptr_t owner);
  int32_t EndSourceRead(MediaReader* reader, uint32_t index);
  void CancelSourceRead(MediaReader* reader, uint32_t index);
  int32_t WaitForRender();
  // Gives a delivered host frame back and clears the render state.
  void ReleaseHostFrame();
  // Arms the render-pending word before a render request and answers the
  // request's own number, which the host hands back with its completion.
  void* ArmRender();
  // The host's completion of request `ticket`: stored only when this frame
  // still awaits that very request; any other frame goes back to the host.
  static void CompleteRender(void* ticket, void* frame);
  void SetSourceBuffers(uint8_t a, uint8_t b) {
    bufferNumber[0] = a;
    bufferNumber[1] = b;
  }
  void SetSource(FrameSource* s) { source = s; }
  uint8_t FrameId() const { return bufferNumber[2]; }

  BufferPool* pools[3];
  uint8_t bufferNumber[3];  // source A, source B, output (the frame id)
  FrameSource* source;
  uint32_t frameA;
  uint32_t frameB;
  float progress;
  void* buffers[3];
  OVERLAPPED overlapped[2];
  uint8_t readPending[2];
  const SegmentNode* node;
  int64_t time;
  void* volatile hostFrame;
  volatile LONG renderPending;
  uint32_t scheduledTime;
  bool prerolled;  // given to the card before its play started
  // What this frame goes to the card as: set by ProduceFrame, so a source
  // shared by two threads never has its format rewritten under the other.
  FrameFormatSlot outFormat;
  uintptr_t conversion;  // the routine used for it, for tests
  void* hostFrameSlot;   // where the host puts a frame rendered at once

 private:
  void Disarm();  // under the render lock

  uintptr_t renderTicket_;  // the request awaited, 0 for none
  PlaybackFrame* nextLive_;
  PlaybackFrame* prevLive_;
};

class Scheduler {
 public:
  static const uint32_t kFrameCount = 30;
  static const uint32_t kSlotCount = 4;
  enum State : uint32_t { kRunning = 0, kStopping = 1, kIdle = 2 };

  // Takes a lane of the context's card: its own buffers and frame ids.
  explicit Scheduler(CardContext* context);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // True when all 30 frames were made.
  bool Complete() const { return made_ == kFrameCount; }

  int32_t TakeFreeFrame(uint32_t slot, PlaybackFrame** out);
  // Cancels the slot's frame and puts it back on the free list.
  void ReturnFrame(uint32_t slot);
  // Produces the slot's frame and hands it to the card: 0, 99 or the
  // produce error; inTime (optional) tells whether the card took it in time.
  int32_t ScheduleSlot(uint32_t slot, bool* inTime);
  void CollectCompleted(PreviewWindow* preview);
  // Frames the card advanced since the last tick.
  uint32_t ClockTick(PreviewWindow* preview);
  // A frame that could not be made keeps its time as a gap on the card:
  // 0, or 99 while stopping (nothing is scheduled then).
  int32_t SkipFrameTime();
  // Whether the card has shown every frame it was given and `ahead` more
  // frame times: a frame due there can wait no longer.
  bool CardReached(uint32_t ahead);
  HRESULT Start();
  void Stop();
  // Waits for the clock to flush; flushes here when no clock thread runs.
  void RequestStop(bool clockThreadRunning);
  // What the card still holds comes back when this scheduler stopped it
  // (a stopped card holds nothing); frames on a card another instance runs
  // stay until the card gives them back. True when none is left out.
  bool ReclaimScheduled();
  // Collects the frames the card gives back, for up to limitMs: true when
  // none of this scheduler's frames is left with the card.
  bool AwaitCardFrames(uint32_t limitMs);
  int32_t Lane() const { return lane_; }
  bool IsEmpty();
  bool HasNoFreeFrame();
  // Free, scheduled and in slots: 30 whenever nothing is in flight.
  uint32_t FramesAccounted();
  uint32_t FreeCount();
  uint32_t ScheduledCount();

  PtrList freeList;
  PtrList scheduledList;
  PlaybackFrame* slots[kSlotCount];
  CardOutput* output;
  volatile uint32_t state;
  uint32_t startTime;
  uint32_t nextTime;
  uint32_t lastPosition;
  // Taken before the card context's card lock, never under it, and never
  // held across a wait for the card.
  CRITICAL_SECTION lock;

 private:
  void ToFree(PlaybackFrame* f);  // under the lock
  void Flush();
  HRESULT Schedule(PlaybackFrame* f);  // under the lock

  CardContext* context_;
  int32_t lane_;
  uint32_t made_;
  // This stop reached the card: what it held comes back as completions.
  bool cardStopped_;
  // The end of the latest frame the card reported shown: its position when
  // it does not answer the position request.
  uint32_t shownThrough_;
};

struct PlaybackInstance;

// Thread stops: set the stop event and wait a bounded time; a thread that
// does not end keeps its handles.
int32_t StopRenderAheadThread(PlaybackInstance* instance);
int32_t StopOutputClockThread(PlaybackInstance* instance);

// The render suite's completion callback (any host thread).
// The host hands back the request's number that ArmRender gave.
void HOST_API OnRenderComplete(void* ticket, int32_t unused, void* hostFrame);
