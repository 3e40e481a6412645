// The card and frame buffers all playback instances of the process share,
// with the black frame that stands for every gap in a timeline.
#pragma once
#include <windows.h>

#include <cstdint>

#include "CardOutput.h"
#include "FrameFormat.h"
#include "host/HostRecords.h"

class FrameSource;

// A fixed number of equal page-granular buffers that only ever grow.
class BufferPool {
 public:
  explicit BufferPool(uint32_t count);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  HRESULT Resize(uint32_t bytes);
  HRESULT Claim(void** out, uint8_t index, uintptr_t owner);
  int HasSize(uint32_t bytes) const { return size_ >= bytes ? 1 : 0; }
  uint32_t Count() const { return count_; }
  uint32_t Size() const { return size_; }
  uintptr_t Owner() const { return owner_; }
  const void* Buffer(uint32_t index) const { return index < count_ ? buffers_[index] : nullptr; }

 private:
  void FreeAll();

  uint32_t count_;
  uint32_t size_;
  void** buffers_;
  uintptr_t owner_;
};

// One instance's share of the card: its own buffers, and its frames' ids on
// the card, which no other instance ever writes or takes back.
struct CardLane {
  static const uint32_t kFrames = 30;
  BufferPool* still;
  BufferPool* output;
  BufferPool* source;
  const void* user;  // the scheduler; null when the lane is free
  bool closing;      // its user is gone, the card still holds some of its frames
  bool running;      // its user has started the card and not stopped since
  uint32_t onCard;   // bit n: frame n is with the card
  uint8_t done[kFrames];  // frames the card gave back, not yet collected
  uint32_t doneCount;
};

struct CardContext {
  static const uint32_t kLaneCount = 8;
  explicit CardContext(const HostStdParms* host);
  ~CardContext();
  CardContext(const CardContext&) = delete;
  CardContext& operator=(const CardContext&) = delete;

  int32_t MakeBlackFrame();

  // The card lock guards the lanes, the runner and every request that
  // starts, stops or schedules on the card or collects from it. It is the
  // innermost lock: taken after a scheduler's own lock, never held while
  // taking another (the reader cache lock, a reader's file lock or its own
  // lock) and never across a wait; only driver requests run under it.

  // A lane for a new instance: its index, or -1 when all are taken.
  int32_t OpenLane(const void* user);
  // The user is gone: the lane is free again once the card has given back
  // its frames (their buffers stay until then). A card the user ran is
  // handed to another lane that plays, else stopped.
  void CloseLane(int32_t lane, const void* user);
  static uint8_t CardId(int32_t lane, uint32_t frame) { return uint8_t(uint32_t(lane) * CardLane::kFrames + frame); }
  // Schedules frame `frame` of the lane; the driver's answer.
  HRESULT ScheduleFrame(int32_t lane, uint32_t frame, uint32_t pitch, const FrameFormat* format, const void* data,
                        uint32_t time);
  // Collects what the card has given back and hands the lane its own, in
  // the card's order: false when the driver refused.
  bool TakeCompleted(int32_t lane, uint8_t* frames, uint32_t* count);
  // The frame is no longer with the card (it stopped): its id is not waited for.
  void Forget(int32_t lane, uint32_t frame);
  // Starts the card's scheduled playback for the lane.
  HRESULT StartFor(int32_t lane, const void* user, uint32_t startTime);
  // Stops the card for the lane when it may: true when the card stopped and
  // so holds none of the lane's frames. A card another lane runs is left
  // alone; one the lane ran goes on for another lane that plays.
  bool StopFor(int32_t lane, const void* user);
  bool LaneOnCard(int32_t lane);
  BufferPool* StillPool(int32_t lane);
  BufferPool* OutputPool(int32_t lane);
  BufferPool* SourcePool(int32_t lane);

  FrameFormat sequenceFormat;
  uint8_t palDv;
  HostStdParms host;  // a copy: the creating call's record need not outlive it
  CardOutput output;
  BufferPool stillPool;
  BufferPool outputPool;
  BufferPool sourcePool;
  FrameSource* black;
  void* blackFrame;
  int32_t result;  // of the construction
  // Frames of every instance's scheduler now with the card.
  volatile LONG framesOnCard;
  // The scheduler that started the card's scheduled playback and has not
  // stopped it since; null when none.
  const void* volatile cardRunner;
  CRITICAL_SECTION cardLock;
  // Lane 0 uses the three pools above.
  CardLane lanes[kLaneCount];

 private:
  void Route(const uint8_t* ids, uint32_t count);  // under the card lock
  void ReleaseLane(CardLane& lane);               // under the card lock
  int32_t RunningLaneOtherThan(int32_t lane);     // under the card lock
};

// 0, or 99 (no out pointer, no memory, or no black frame); *out receives the
// shared context or null.
int32_t AcquireCardContext(const HostStdParms* host, CardContext** out);
// Counts one user off; the last one destroys the context. Never below 0.
void ReleaseCardContext();
CardContext* CurrentCardContext();
int32_t CardContextUsers();
