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

struct CardContext {
  explicit CardContext(const HostStdParms* host);
  ~CardContext();
  CardContext(const CardContext&) = delete;
  CardContext& operator=(const CardContext&) = delete;

  int32_t MakeBlackFrame();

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
  // Frames of every instance's scheduler now with the card: the pools must
  // not be replaced under them.
  volatile LONG framesOnCard;
  // The scheduler that started the card's scheduled playback and has not
  // stopped it since; null when none.
  const void* volatile cardRunner;
};

// 0, or 99 (no out pointer, no memory, or no black frame); *out receives the
// shared context or null.
int32_t AcquireCardContext(const HostStdParms* host, CardContext** out);
// Counts one user off; the last one destroys the context. Never below 0.
void ReleaseCardContext();
CardContext* CurrentCardContext();
int32_t CardContextUsers();
