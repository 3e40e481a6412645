// Reader of AVI and OpenDML movies: walks the chunks once at Open, keeps the
// indexes as tables of standard index chunks, reads frames and sound by
// unbuffered overlapped reads, and rewrites the metadata lists. The importer
// reads several fields directly: both plug-ins build it from this definition.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "AviFormat.h"
#include "MediaReader.h"

struct AviAudioCursor {
  uint32_t chunk;
  uint32_t entry;
  uint64_t firstSample;
};

// One caller's sound reads of a reader: its own bounce buffer, where its
// last lookup ended and the entry whose chunk header it checked last. Each
// thread that reads a reader's sound brings its own, so that callers of one
// reader never share a buffer or a cursor; the data a read answers stays
// valid until that caller's next read or Free.
struct AviAudioReads {
  AviAudioReads() = default;
  ~AviAudioReads() { Free(); }
  AviAudioReads(const AviAudioReads&) = delete;
  AviAudioReads& operator=(const AviAudioReads&) = delete;
  void Free() noexcept {
    delete[] buffer;
    buffer = nullptr;
    bufferSize = 0;
  }
  uint8_t* buffer = nullptr;
  uint32_t bufferSize = 0;
  AviAudioCursor cursor = {};
  // The bytes of the checked entry that its chunk holds.
  struct Checked {
    uint32_t chunk;
    uint32_t entry;
    uint32_t held;
    bool valid;
  } checked = {};
};

// 16-bit PCM whose blocks hold exactly one sample of every channel: what
// the importer hands the host's conversion, which reads channels x 2 bytes
// a sample frame.
inline bool IsPlainPcm16(const WAVEFORMATEX& w) {
  return w.wFormatTag == WAVE_FORMAT_PCM && w.wBitsPerSample == 16 && w.nChannels != 0 &&
         w.nBlockAlign == uint32_t(w.nChannels) * 2;
}

class AviReader : public MediaReader {
 public:
  explicit AviReader(const char* path);
  ~AviReader() override;

  HRESULT Open() noexcept override;
  HRESULT BeginRead(uint32_t frame, void* buffer, OVERLAPPED* overlapped) noexcept override;
  HRESULT EndRead(uint32_t frame, void* buffer, void** data, OVERLAPPED* pending) noexcept override;

  HRESULT WriteMetadata(std::string timecode, std::string userTimecode, std::string reelName,
                        std::string userReelName, std::string comment) noexcept;
  uint64_t GetAudioSampleCount() noexcept;
  // Reads into the caller's own state: safe for concurrent callers.
  HRESULT ReadAudio(AviAudioReads& reads, uint64_t sampleFrame, void** data, uint32_t* sampleFrames,
                    OVERLAPPED* overlapped) noexcept;
  // The same on the reader's own buffer and cursor (below): for one caller
  // at a time only.
  HRESULT ReadAudio(uint64_t sampleFrame, void** data, uint32_t* sampleFrames,
                    OVERLAPPED* overlapped) noexcept;
  void FreeAudioBuffer() noexcept;
  // The five metadata texts, copied as one set: a write on another thread
  // changes them together.
  void GetMetadata(std::string* timecode, std::string* userTimecode, std::string* reelName,
                   std::string* userReelName, std::string* comment) const;

  // File position and length of frame f's data (and, when asked, the bytes
  // its index entry claims); E_FAIL past the last frame.
  HRESULT LocateFrame(uint32_t frame, uint64_t* offset, uint32_t* length,
                      uint32_t* entryBytes = nullptr) const noexcept;

  uint32_t reserved;
  uint32_t streamCount;
  AviHeaderChunk mainHeader;
  AviHeaderChunk streamHeaders[2];
  uint32_t videoStream;
  uint32_t audioStream;
  uint8_t** indexChunks[2];
  uint32_t indexChunkCounts[2];
  uint8_t superIndexes[2][avi::kSuperIndexBytes];
  uint64_t moviPosition;
  uint64_t riffPosition;
  uint8_t superIndexSeen[2];
  uint8_t tablesBuilt[2];
  uint32_t aspectNumerator;
  uint32_t aspectDenominator;
  uint32_t tdatSize;
  uint64_t tdatPosition;
  std::string projectText;
  std::string creatorText;
  std::string timecode;
  std::string userTimecode;
  std::string reelName;
  std::string userReelName;
  uint32_t cdatSize;
  uint64_t cdatPosition;
  std::string comment;
  uint32_t endOfChunks;
  uint8_t* audioBuffer;
  uint32_t audioBufferSize;
  AviAudioCursor audioCursor;

  // The stream header kept for stream n.
  const AviStreamHeader* StreamHeader(uint32_t n) const {
    return reinterpret_cast<const AviStreamHeader*>(streamHeaders[n].data);
  }

 private:
  HRESULT Walk();
  HRESULT HandleChunk();
  HRESULT ParseStreamList(uint64_t listEnd, uint32_t listSize);
  HRESULT LoadSuperIndex(uint32_t n, uint32_t dataSize);
  HRESULT ConvertLegacyIndex(uint32_t size);
  // Whether "idx1" counts from the "movi" list type (base as given) or holds
  // file positions (0); E_FAIL when its entries read alike both ways.
  HRESULT ChooseLegacyBase(const AviOldIndexEntry* entries, uint32_t count, const bool ownIndex[2], uint64_t* base);
  bool ProbeHeader(uint64_t at, AviChunkHeader* header);
  // Records the file bytes [at, at + bytes) as held by a standard index
  // chunk; false when another one already holds any of them.
  bool ClaimIndexBytes(uint64_t at, uint64_t bytes);
  std::vector<std::pair<uint64_t, uint64_t>> indexRanges_;
  HRESULT ReadMetadataList(uint32_t listType, uint32_t dataSize);
  HRESULT ReadTextChunk(uint32_t size, uint32_t textOffset, std::string* text);
  HRESULT Skip(uint64_t bytes);
  HRESULT SkipPad(uint64_t size);
  HRESULT Seek(uint64_t position);
  bool PeekHeader(AviChunkHeader* header);
  HRESULT FinishTables();
  HRESULT LookupAudio(uint64_t sample, AviAudioCursor* cursor, uint64_t* offset, uint32_t* bytes,
                      uint64_t* entryData) noexcept;
  // The sound entry whose chunk header was last checked by the reads on
  // the reader's own buffer.
  AviAudioReads::Checked audioChecked_ = {};
  // Where the last lookup of any caller ended, under fileLock: a caller's
  // first lookup starts there rather than at the first entry.
  AviAudioCursor audioHint_ = {};
  const AviStdIndexHeader* IndexChunk(uint32_t stream, uint32_t chunk) const {
    return reinterpret_cast<const AviStdIndexHeader*>(indexChunks[stream][chunk] + 8);
  }
  const AviStdIndexEntry* IndexEntries(uint32_t stream, uint32_t chunk) const {
    return reinterpret_cast<const AviStdIndexEntry*>(indexChunks[stream][chunk] + 8 +
                                                     sizeof(AviStdIndexHeader));
  }

  uint64_t fileSize_;
  // Where the chunk walk ended: a list appended elsewhere is not walked to.
  uint64_t walkEnd_;
  // The size the last RIFF's header held when the walk (or this reader's
  // last append) left it.
  uint32_t riffSize_;
  // The metadata lists' stored data sizes; tdatSize and cdatSize hold the
  // bytes of their own items, which are all a rewrite may touch.
  uint32_t tdatStored_;
  uint32_t cdatStored_;
  // Metadata item codes as bits (MetadataCodeBit): those of the items after
  // each list's own run, and those of every list walked after it. A list is
  // rewritten in place only when neither holds one of its codes, so that
  // the next Open reads the new items last.
  uint8_t tdatTailCodes_;
  uint8_t cdatTailCodes_;
  uint8_t tdatLaterCodes_;
  uint8_t cdatLaterCodes_;
  void NoteMetadataList(uint32_t listType, uint64_t position, uint32_t stored, uint32_t own, uint8_t codes,
                        uint8_t tailCodes);
  // The walk's position and its read-ahead of the file.
  static const uint32_t kWalkBufferBytes = 256 * 1024;
  HRESULT WalkRead(void* out, uint32_t count);
  uint64_t WalkTell(HRESULT* result);
  void SkipZeroHeaders();
  uint64_t walkPos_;
  uint64_t walkBufAt_;
  uint32_t walkBufLen_;
  std::vector<uint8_t> walkBuf_;
  // Frames before each video index chunk, for a binary search per frame.
  std::vector<uint32_t> frameStarts_;
};
