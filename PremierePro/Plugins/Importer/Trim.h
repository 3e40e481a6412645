// Trimming a movie into a new OpenDML movie of the kept range (selector 35).
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "host/ImporterRecords.h"

class AviReader;
class AviWriter;
struct ChunkNode;

// Answers 0 to stop the trim.
typedef int32_t(HOST_API* ImpTrimProgress)(int32_t zero1, int32_t zero2, void* userData);

#pragma pack(push, 1)
struct ImpTrimDestination {
  uint8_t reserved00[6];
  char path[256];  // 6
};

struct ImpTrimRequest {
  uint8_t reserved00[8];
  int32_t start;                    // 8: ticks (sound-only trims: sample frames)
  int32_t duration;                 // 12: ticks
  int32_t keepAudio;                // 16
  int32_t keepVideo;                // 20
  ImpTrimDestination* destination;  // 24
  int32_t ticksPerSecond;           // 28
  int32_t ticksPerFrame;            // 32
  ImpTrimProgress progress;         // 36
  void* userData;                   // 40
};
#pragma pack(pop)
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(ImpTrimRequest, destination) == 24 && offsetof(ImpTrimRequest, ticksPerSecond) == 28,
              "host record");
static_assert(offsetof(ImpTrimRequest, progress) == 36 && offsetof(ImpTrimRequest, userData) == 40, "host record");
#endif

struct TrimContext {
  AviReader* reader;
  const ImpTrimRequest* request;
  uint8_t* bounce;        // page-aligned: unbuffered reads and writes use it
  uint64_t audioPosition;  // next sample frame to read
  OVERLAPPED overlapped;   // manual-reset event made for the trim
};

HRESULT WriteTrimVideoChunk(AviWriter* writer, ChunkNode* node, void* context);
HRESULT WriteTrimAudioChunk(AviWriter* writer, ChunkNode* node, void* context);

// True when both paths name one existing file, however they are spelt.
bool IsSameFile(const char* a, const char* b);
