// Writer of new OpenDML AVI movies with at most one video and one sound
// stream. The whole file is planned first as a tree of chunks (every size,
// position and index entry known), then written front to back in one pass:
// each data chunk in one unbuffered, sector-aligned write straight from the
// caller's buffer, headers and indexes through a buffered handle.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "AviFormat.h"
#include "MediaReader.h"

class AviWriter;
struct ChunkNode;

typedef HRESULT (*AviChunkCallback)(AviWriter* writer, ChunkNode* node, void* context);

// One chunk of the plan. A list has a list type; data chunks have a callback.
struct ChunkNode {
  uint32_t code = 0;
  uint32_t size = 0;      // bytes after the 8-byte header
  uint32_t listType = 0;  // 0 for a plain chunk
  const uint8_t* payload = nullptr;  // bytes written after the header (records with their own header copy skip 8)
  bool payloadHasHeader = false;
  AviChunkCallback callback = nullptr;
  uint32_t stream = 0;    // data chunks: the stream
  uint64_t position = 0;  // file position of the first byte (a data chunk's leading JUNK)
  ChunkNode* next = nullptr;
  ChunkNode* child = nullptr;
  ChunkNode* lastChild = nullptr;
};

// "FlOB": a marker after each interleave step, never written.
const uint32_t kFlobCode = 0x424F6C46;

class AviWriter : public MediaReader {
 public:
  explicit AviWriter(const char* path);
  ~AviWriter() override;

  HRESULT Open() noexcept override { return E_FAIL; }
  HRESULT BeginRead(uint32_t, void*, OVERLAPPED*) noexcept override { return E_FAIL; }
  HRESULT EndRead(uint32_t, void*, void**, OVERLAPPED*) noexcept override { return E_FAIL; }

  HRESULT CreateOutputFile() noexcept;
  void SetMainHeader(uint32_t streams, uint32_t frames, int32_t width, int32_t height, uint32_t microSecondsPerFrame,
                     uint32_t suggestedBufferSize) noexcept;
  void SetOdmlHeader(uint32_t frames) noexcept;
  // Plans the file. frames 0 starts the streaming mode. E_OUTOFMEMORY when
  // the plan cannot be held, E_INVALIDARG without a stream or rate.
  HRESULT SetUpLayout(uint32_t frames, uint32_t scale, uint32_t rate, const FrameFormatSlot* video,
                      const WAVEFORMATEX* audio, uint32_t audioFramesPerChunk) noexcept;
  HRESULT WriteAll(void* context) noexcept;

  // For the data callbacks. data - 16 must be sector-aligned, with room
  // behind the data to the end of the chunk's span.
  HRESULT WriteDataChunk(ChunkNode* node, uint8_t* data, uint32_t bytes) noexcept;
  HRESULT WriteVideoChunk(ChunkNode* node, uint8_t* data) noexcept;
  HRESULT WriteAudioChunk(ChunkNode* node, uint8_t* data, uint32_t bytes) noexcept;
  HRESULT AudioChunkSamples(uint32_t* samples, uint32_t n) const noexcept;
  // Bytes a data chunk of this many data bytes takes on disk.
  static uint32_t Span(uint32_t bytes, uint32_t sector) noexcept;

  // The plan, for whoever inspects it.
  const ChunkNode* Root() const noexcept { return root_; }
  uint32_t FirstSegmentEntries() const noexcept { return firstSegmentEntries; }
  uint32_t EntriesPerIndex() const noexcept { return entriesPerIndex; }
  uint32_t HeaderBytes() const noexcept { return headerBytes_; }
  uint32_t PlannedFrames() const noexcept { return frames_; }
  uint64_t PlannedBytes() const noexcept { return layoutPosition; }
  uint32_t Segments() const noexcept { return static_cast<uint32_t>(indexChunks[0].size()); }
  uint32_t SuperIndexOffsetOf(uint32_t stream, uint32_t segment) const noexcept;

  bool buffered = false;
  bool writeLegacyIndex = true;
  bool streaming = false;
  double videoStep = 0, audioStep = 0;
  uint32_t scale = 1, rate = 25;
  uint32_t audioTenthsCarry = 0;
  uint32_t maxAudioSamples = 0;
  AviHeaderChunk mainHeader = {};
  uint8_t odmlHeader[256] = {};
  uint32_t streamCount = 0;
  AviHeaderChunk streamHeaders[2] = {};
  uint32_t videoStream = 0;
  uint32_t audioCount = 0;
  WAVEFORMATEX audioFormatOut = {};
  uint32_t audioStream = 0;
  void* context = nullptr;
  AviChunkCallback videoCallback = nullptr, audioCallback = nullptr;
  std::vector<std::vector<uint8_t>> indexChunks[2];
  std::vector<uint8_t> superIndexes[2];
  std::vector<uint8_t> legacyIndex;
  uint32_t legacyEntries = 0;
  uint32_t chunkIds[2] = {};
  uint32_t streamEntries[2] = {};
  uint32_t firstSegmentEntries = 0, entriesPerIndex = 0;
  uint32_t audioFramesPerChunk = 1;
  double stepAccumulators[2] = {};
  uint32_t segmentEntries[2] = {};
  uint64_t layoutPosition = 0;
  std::vector<ChunkNode*> patchList;
  uint32_t videoChunksWritten = 0, audioChunksWritten = 0;
  std::vector<uint8_t> junkBuffer;

 private:
  struct PlannedChunk {
    uint32_t stream;
    uint32_t segment;
    uint64_t headerPosition;
    uint32_t bytes;
  };
  ChunkNode* NewNode(uint32_t code, uint32_t size, uint32_t listType = 0);
  ChunkNode* Append(ChunkNode* parent, ChunkNode* node);
  ChunkNode* AddChunk(ChunkNode* parent, uint32_t code, uint32_t size, const uint8_t* payload, bool withHeader,
                      bool record);
  void AddJunk(ChunkNode* parent, uint32_t boundary, uint32_t following);
  void CloseList(ChunkNode* list);
  void BuildStreamIndexes(uint32_t stream, uint32_t segments);
  void BuildStrl(ChunkNode* hdrl, uint32_t stream);
  void BuildMovi(ChunkNode* parent, uint32_t segment);
  void BuildMoviStep(ChunkNode* movi, uint32_t segment);
  void AddDataChunk(ChunkNode* movi, uint32_t stream, uint32_t segment, uint32_t bytes);
  void FillLegacyIndex();
  uint32_t PlannedSamples(uint32_t fromChunk, uint32_t count) const;
  void FinishStreamCounts();
  HRESULT WriteTree(ChunkNode* first) noexcept;
  HRESULT WriteNode(ChunkNode* node) noexcept;
  HRESULT WriteHeader(ChunkNode* node) noexcept;
  HRESULT WriteAt(uint64_t position, const void* data, uint32_t bytes) noexcept;
  HRESULT OpenOutputFile(bool unbuffered, DWORD disposition) noexcept;
  HRESULT ExtendStream(ChunkNode* marker) noexcept;
  void EndStreamAt(uint64_t position) noexcept;
  void PlaceLegacyIndex();
  AviStdIndexHeader* IndexHeader(uint32_t stream, uint32_t segment);
  AviSuperIndexHeader* SuperHeader(uint32_t stream);
  AviSuperIndexEntry* SuperEntry(uint32_t stream, uint32_t segment);

  std::deque<ChunkNode> nodes_;
  ChunkNode* root_ = nullptr;
  ChunkNode* currentRiff_ = nullptr;
  ChunkNode* currentMovi_ = nullptr;
  uint32_t frames_ = 0;
  uint32_t headerBytes_ = 0;
  uint32_t perFrame_ = 0;
  std::vector<PlannedChunk> planned_;
  std::vector<uint32_t> audioChunkBytes_;  // every planned sound chunk, in order
  ChunkNode* idx1_ = nullptr;
  uint64_t failedAt_ = 0;  // position of the data chunk whose callback failed
};
