// The frames in flight between the render-ahead thread, the card and the
// output-clock thread.
#pragma once
#include <windows.h>

#include <cstdint>

#include "PtrList.h"

class BufferPool;
class FrameSource;
class MediaReader;
struct CardContext;
struct SegmentNode;
class CardOutput;

class PlaybackFrame {
 public:
  PlaybackFrame(uint8_t frameId, BufferPool* sourcePool, BufferPool* outputPool);
  ~PlaybackFrame();
  PlaybackFrame(const PlaybackFrame&) = delete;
  PlaybackFrame& operator=(const PlaybackFrame&) = delete;

  bool Valid() const { return overlapped[0].hEvent && overlapped[1].hEvent; }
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
  volatile uint32_t renderPending;
  uint32_t scheduledTime;
};

class Scheduler {
 public:
  static const uint32_t kFrameCount = 30;
  static const uint32_t kSlotCount = 4;
  enum State : uint32_t { kRunning = 0, kStopping = 1, kIdle = 2 };

  explicit Scheduler(CardContext* context);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // True when all 30 frames were made.
  bool Complete() const { return made_ == kFrameCount; }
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
  CRITICAL_SECTION lock;

 private:
  uint32_t made_;
};

struct PlaybackInstance;

// Thread stops: set the stop event and wait a bounded time; a thread that
// does not end keeps its handles.
int32_t StopRenderAheadThread(PlaybackInstance* instance);
int32_t StopOutputClockThread(PlaybackInstance* instance);
