// Writer of new OpenDML AVI movies with at most one video and one sound
// stream. The whole file is planned as a tree of chunks before anything is
// written, so one front-to-back pass writes a finished file: every data chunk
// is one unbuffered, sector-aligned write straight from the caller's buffer,
// headers and indexes go through a buffered handle. A frame count of 0 plans
// one step and grows the plan while writing (streaming).
#pragma once
#include <windows.h>
#include <mmreg.h>

#include <cstdint>

#include "AviFormat.h"
#include "MediaReader.h"

class AviWriter;
struct ChunkNode;

// Writes one data chunk: called with (writer, node, context) during WriteAll.
typedef HRESULT (*AviWriterCallback)(AviWriter* writer, ChunkNode* node, void* context);

struct ChunkNode {
  // code, size, list type (0 for a plain chunk)
  uint32_t header[3];
  // Bytes written after the header, or null.
  const void* payload;
  // Data chunks only.
  AviWriterCallback callback;
  // File position of the chunk (data chunks: the start of their span).
  uint64_t position;
  ChunkNode* next;
  ChunkNode* firstChild;
  ChunkNode* lastChild;

  uint32_t Code() const { return header[0]; }
  uint32_t Size() const { return header[1]; }
  bool IsList() const { return header[0] == avi::kRiff || header[0] == avi::kList; }
  void AppendChild(ChunkNode* child);
};

// Frees a node, its children and its following siblings (no recursion: plans
// hold thousands of nodes).
void DestroySubtree(ChunkNode* node);

class AviWriter : public MediaReader {
 public:
  explicit AviWriter(const char* path);
  ~AviWriter() override;

  HRESULT Open() noexcept override { return E_FAIL; }
  HRESULT BeginRead(uint32_t, void*, OVERLAPPED*) noexcept override { return E_FAIL; }
  HRESULT EndRead(uint32_t, void*, void**, OVERLAPPED*) noexcept override { return E_FAIL; }

  HRESULT CreateOutputFile() noexcept;
  void SetMainHeader(uint32_t streams, uint32_t frames, int32_t width, int32_t height,
                     uint32_t microSecondsPerFrame, uint32_t suggestedBufferSize) noexcept;
  void SetOdmlHeader(uint32_t frames) noexcept;
  void SetCallbacks(AviWriterCallback video, AviWriterCallback audio) noexcept {
    videoCallback = video;
    audioCallback = audio;
  }
  // Plans the whole file. E_INVALIDARG for a plan that cannot be made (no
  // stream, a zero timebase, more frames than the indexes can hold).
  HRESULT SetUpLayout(uint32_t frames, uint32_t scale, uint32_t rate, const FrameFormatSlot* video,
                      const WAVEFORMATEX* audio, uint32_t audioFramesPerChunk) noexcept;
  HRESULT WriteAll(void* context) noexcept;

  // For the callbacks. data - 16 must be sector-aligned, with room behind
  // the data up to the end of the chunk's span.
  HRESULT WriteDataChunk(ChunkNode* node, void* data, uint32_t bytes) noexcept;
  HRESULT WriteVideoChunk(ChunkNode* node, void* data) noexcept {
    return WriteDataChunk(node, data, format.format.biSizeImage);
  }
  HRESULT WriteAudioChunk(ChunkNode* node, void* data, uint32_t bytes) noexcept {
    return WriteDataChunk(node, data, bytes);
  }
  // Sample frames planned for sound chunk n, counted over all segments.
  HRESULT AudioChunkSamples(uint32_t* samples, uint32_t n) const noexcept;

  // Bytes a data chunk of this size takes on disk.
  uint64_t Span(uint32_t bytes) const noexcept;

  bool buffered;
  bool writeLegacyIndex;
  bool streaming;
  double videoStep, audioStep;
  uint32_t scale, rate;
  uint32_t audioTenthsCarry;
  uint32_t maxAudioSamples;
  AviHeaderChunk mainHeader;
  uint8_t odmlHeader[256];
  uint32_t streamCount;
  AviHeaderChunk streamHeaders[2];
  uint32_t videoStream;
  uint32_t audioCount;
  WAVEFORMATEX audioFormat;
  uint32_t audioStream;
  void* context;
  AviWriterCallback videoCallback, audioCallback;
  struct IndexChunks {
    uint8_t** chunks;
    uint32_t count;
  } indexChunks[2];
  uint8_t superIndexes[2][avi::kSuperIndexBytes];
  struct LegacyIndex {
    uint32_t bytes;
    uint8_t* table;
  } legacyIndex;
  uint32_t legacyEntries;
  uint32_t chunkIds[2];
  uint32_t streamEntries[2];
  uint32_t firstSegmentEntries, entriesPerIndex;
  // The allowance for the chunks before the first index chunk.
  uint32_t headerBytes;
  uint64_t dataOffsets[2];
  uint32_t audioFramesPerChunk;
  double stepAccumulators[2];
  uint32_t segmentEntries[2];
  uint64_t layoutPosition;
  ChunkNode* root;
  ChunkNode* currentRiff;
  ChunkNode* currentMovi;
  // Headers rewritten at the end of a streaming write.
  struct PatchItem {
    ChunkNode* node;
    PatchItem* next;
  } * patchList;
  uint32_t videoChunksWritten, audioChunksWritten;
  uint8_t* junkBuffer;
  uint32_t junkBufferSize;

 private:
  bool HasVideo() const { return streamCount > audioCount; }
  AviStreamHeader* StreamHeader(uint32_t s) { return reinterpret_cast<AviStreamHeader*>(streamHeaders[s].data); }
  AviSuperIndexHeader* SuperHeader(uint32_t s) {
    return reinterpret_cast<AviSuperIndexHeader*>(superIndexes[s] + 8);
  }
  AviSuperIndexEntry* SuperEntries(uint32_t s) {
    return reinterpret_cast<AviSuperIndexEntry*>(superIndexes[s] + 8 + sizeof(AviSuperIndexHeader));
  }
  AviStdIndexHeader* StdHeader(uint32_t s, uint32_t j) const {
    return reinterpret_cast<AviStdIndexHeader*>(indexChunks[s].chunks[j] + 8);
  }
  AviStdIndexEntry* StdEntries(uint32_t s, uint32_t j) const {
    return reinterpret_cast<AviStdIndexEntry*>(indexChunks[s].chunks[j] + 8 + sizeof(AviStdIndexHeader));
  }
  bool IsDataChunk(const ChunkNode* n) const {
    return !n->IsList() && (n->Code() == chunkIds[0] || (streamCount > 1 && n->Code() == chunkIds[1]));
  }
  bool IsVideo(uint32_t s) const { return HasVideo() && s == videoStream; }

  ChunkNode* NewNode(uint32_t code, uint32_t size, uint32_t listType, const void* payload);
  ChunkNode* AddChunk(ChunkNode* parent, uint32_t code, uint32_t size, const void* payload, bool patch);
  ChunkNode* OpenList(ChunkNode* parent, uint32_t code, uint32_t type, bool patch);
  void CloseList(ChunkNode* list);
  void AddJunk(ChunkNode* parent, uint32_t boundary, uint32_t following);
  void Remember(ChunkNode* node);
  HRESULT BuildStreamIndexes(uint32_t s, uint32_t segments);
  HRESULT GrowIndexChunks(uint32_t s, uint32_t count);
  void BuildStrl(ChunkNode* hdrl, uint32_t s);
  void BuildRiff();
  void BuildAvixSegment(uint32_t j, ChunkNode* after);
  void BuildMovi(ChunkNode* riff, uint32_t j);
  bool SegmentFull(uint32_t s, uint32_t j) const;
  void BuildMoviData(uint32_t j);
  void AddDataChunk(uint32_t s, uint32_t j, uint32_t bytes);
  HRESULT FillLegacyIndex();
  void RecountDurations();
  uint32_t SegmentCapacity(uint32_t j) const { return j == 0 ? firstSegmentEntries : entriesPerIndex; }

  HRESULT WriteNode(ChunkNode* node);
  HRESULT WriteHeader(ChunkNode* node);
  HRESULT WriteRaw(const void* data, uint32_t bytes);
  HRESULT ReopenOutputFile(bool wantBuffered);
  HRESULT OpenOutputFile(DWORD disposition, bool wantBuffered);
  HRESULT SeekTo(uint64_t position);
  HRESULT ExtendStream();
  HRESULT AppendSegment();

  // Thrown inside the planner when an allocation fails; never leaves it.
  struct PlanOutOfMemory {};
  uint64_t writePosition_;
};
