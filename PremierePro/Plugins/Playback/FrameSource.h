// The producer of one segment's frames in a layout the card takes: a still
// in memory, one file reader, two readers blended by a transition, or the
// host's own renders.
#pragma once
#include <windows.h>

#include <cstdint>

#include "FrameFormat.h"
#include "SupportLists.h"
#include "host/HostRecords.h"

class MediaReader;
class ReaderCache;
class PlaybackFrame;
struct SegmentNode;

enum FrameSourceKind : int32_t {
  kSourceStill = 0,
  kSourceFile = 1,
  kSourceTwoInputs = 2,
  kSourceHostRender = 5,
};

typedef void (*ConversionRoutine)(const void* src, void* dst, uint32_t width, int32_t srcRowBytes,
                                  int32_t dstRowBytes, int32_t height);

class FrameSource {
 public:
  FrameSource();
  explicit FrameSource(ReaderCache* cache);
  // Releases the readers first.
  ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  HRESULT SetupFile(MediaReader* reader, bool hdNeeds422, bool noR210);
  HRESULT SetupStill(const void* data, const FrameFormat* format, uint32_t rowBytes, bool hdNeeds422,
                     bool noR210);
  // The blend runs in the inputs' layout; an HD RGB blend for a card that
  // shows only 4:2:2 there is converted after it.
  HRESULT SetupTransition(MediaReader* a, MediaReader* b, const char* matchName, bool hdNeeds422 = false);
  HRESULT SetupHostRender(const HostFunctionTables* tables, const void* renderSuite, const void* ppixSuite,
                          int32_t playmodId, const FrameFormat* format, bool hdNeeds422, bool noR210,
                          bool palDv);
  // Conversion of the host's 32-bit frames, from sourceFormatA.
  void ChooseConversion(bool hdNeeds422, bool noR210, bool sdUyvy);
  // True when frames of this layout can be brought to one a card shows;
  // the host renders segments of any other.
  static bool HasCardLayout(const FrameFormat& format);

  int32_t PrepareFrame(PlaybackFrame* frame, const SegmentNode* node, int64_t time, int64_t duration,
                       uint32_t renderFlags, uintptr_t owner);
  int32_t ProduceFrame(PlaybackFrame* frame, uintptr_t owner);
  void CancelFrame(PlaybackFrame* frame);
  // After a failed ProduceFrame: reads still in flight are ended; a host
  // render is only let go, never cancelled for the whole instance (that
  // would drop the other slots' requests).
  void AbandonFailedFrame(PlaybackFrame* frame);

  // Bytes the buffer pools must offer for this source's frames.
  // open: a closed file is opened first (its volume's sector size counts);
  // else what the readers last knew.
  uint32_t RequiredBufferBytes(bool open = true) const;
  // Gives the readers back to the cache they came from.
  void ReleaseReaders();

  // Reference count of the segment nodes holding the source; changed on the
  // host's thread only, and never deletes anything itself.
  int32_t AddRef() { return ++refCount; }
  int32_t DropRef() { return --refCount; }

  const HostFunctionTables* hostTables;
  const void* renderSuite;
  const void* ppixSuite;
  int32_t playmodId;
  FrameFormatSlot sourceFormatA;
  FrameFormatSlot sourceFormatB;
  FrameFormatSlot outputFormat;
  MediaReader* readerA;
  MediaReader* readerB;
  uint8_t palDv;
  float param1;
  float param2;
  FrameSourceKind kind;
  TransitionRoutine transition;
  ConversionRoutine conversion;
  // A first step into 32-bit RGB before `conversion`, run a band of rows at
  // a time into aligned room past the frame in the output buffer.
  ConversionRoutine firstStep;
  // The card's needs, for host frames whose layout shows only as they come.
  bool cardHd422;
  bool cardNoR210;
  const void* stillData;
  int32_t refCount;
  ReaderCache* cache;

 private:
  void Init(ReaderCache* c);
  int32_t RequestRender(PlaybackFrame* frame, const SegmentNode* segment, uint32_t renderFlags);
  void ChooseFileConversion(bool hdNeeds422, bool noR210);
};

// How frames of 16 bits a channel (B, G, R and a fourth word: "b64a" movies,
// the host's "Bgra" renders) reach a card: 4:2:2 for HD on a card that needs
// it, r210 on a card that takes it, else 32-bit RGB.
struct DeepLayout {
  ConversionRoutine first;  // into 32-bit RGB before routine, or null
  ConversionRoutine routine;
  uint32_t compression;
  uint16_t bits;
};
DeepLayout ChooseDeepLayout(int32_t width, bool hdNeeds422, bool noR210);

// Two-step conversions pass through a band of this many 32-bit RGB rows,
// kept in the output buffer past the frame.
const uint32_t kBandRows = 16;
uint32_t BandOffset(uint32_t frameBytes);
uint32_t BandRowBytes(int32_t width);
// Output buffer bytes for a frame and the band after it.
uint32_t BytesWithBand(uint32_t frameBytes, int32_t width);

// Drops one node's reference; the last one releases the readers and
// deletes the source.
void DropSourceReference(FrameSource* source);
// Deletes a source nothing references (a fresh one whose insert failed).
void DeleteIfUnreferenced(FrameSource* source);
