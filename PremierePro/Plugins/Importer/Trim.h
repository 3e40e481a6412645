// Trimming a movie into a new OpenDML movie of the kept range (selector 35).
#pragma once
#include <windows.h>

#include <cstdint>

#include "host/ImporterRecords.h"

class AviReader;
class AviWriter;
struct AviAudioReads;
struct ChunkNode;

struct TrimContext {
  AviReader* reader;
  const ImpTrimRequest* request;
  uint8_t* bounce;         // page-aligned: unbuffered reads and writes use it
  uint64_t audioPosition;  // next sample frame to read
  AviAudioReads* sound;    // the trim's own sound reads of the reader
  OVERLAPPED overlapped;   // manual-reset event made for the trim
  uint64_t soundTotal;     // sample frames the source holds
  bool streaming;
};

HRESULT WriteTrimVideoChunk(AviWriter* writer, ChunkNode* node, void* context);
HRESULT WriteTrimAudioChunk(AviWriter* writer, ChunkNode* node, void* context);

// True when both paths name one existing file, however they are spelt.
bool IsSameFile(const char* a, const char* b);
