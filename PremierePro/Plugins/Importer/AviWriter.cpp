/*
 * Plans a whole OpenDML AVI as a tree of ChunkNodes, then writes it. SetUpLayout checks the
 * formats, sizes the segments, fills the super and standard index records, and builds the first
 * RIFF and any AVIX RIFFs, which are chained after it as siblings. Each RIFF has a movi list of
 * data chunks, with a FlOB marker after each interleave step. WriteAll walks the tree in
 * pre-order, writing headers through a buffered handle and handing each data chunk to its stream's
 * callback, which calls WriteDataChunk on an unbuffered handle. With zero frames the plan grows at
 * each marker, and the remembered headers in patchList are rewritten at the end.
 */
#include "AviWriter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "FileIo.h"

namespace {

const uint32_t kFlob = AviCode("FlOB");
const uint32_t k7Fxx = AviCode("7Fxx");
// Planned allowances: the chunks before the first index chunk.
const uint32_t kHeaderAllowance = 356;
const uint32_t kVideoStrlAllowance = 16492;
const uint32_t kAudioStrlAllowance = 16466;
// Bounds a segment's entry count: entriesPerIndex is this limit divided by one step's planned
// bytes.
const uint32_t kRiffLimit = 0x3FFFFFFFu;
// 0x4000 bytes below kRiffLimit; the first RIFF is also charged headerBytes and the later
// segments' index chunks.
const uint32_t kFirstRiffLimit = 0x3FFFBFFFu;
const uint32_t kStdIndexDataBytes = avi::kSuperIndexDataBytes;

// Rounds x up to a multiple of s, which must be nonzero. For example, Up(356, 512) = 512 and
// Up(1024, 512) = 1024.
uint64_t Up(uint64_t x, uint64_t s) { return (x + s - 1) / s * s; }

// Two decimal digits of the stream number, then two letters.
uint32_t DataChunkCode(uint32_t stream, const char* kind) {
  // Only the stream number modulo 100 is kept. For example, stream 1 with "wb" gives the bytes
  // '0','1','w','b', which is "01wb" on disk.
  return static_cast<uint32_t>('0' + stream / 10 % 10) | static_cast<uint32_t>('0' + stream % 10) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(kind[0])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(kind[1])) << 24;
}

}  // namespace

// lastChild makes appending O(1) and keeps the children in append order, which is also file order.
void ChunkNode::AppendChild(ChunkNode* child) {
  if (lastChild)
    lastChild->next = child;
  else
    firstChild = child;
  lastChild = child;
}

// Frees node and every node reached through next as well, not only node's children. Passing root
// therefore frees every RIFF in the sibling chain.
void DestroySubtree(ChunkNode* node) {
  // Children are spliced in front of the following siblings, so one loop
  // frees the whole tree.
  while (node) {
    if (node->firstChild) {
      // The children are moved in front of node's own next sibling, so the loop reaches them
      // before moving on.
      node->lastChild->next = node->next;
      node->next = node->firstChild;
      node->firstChild = node->lastChild = nullptr;
    }
    ChunkNode* next = node->next;
    delete node;
    node = next;
  }
}

AviWriter::AviWriter(const char* path)
    : MediaReader(path),
      buffered(false),
      writeLegacyIndex(true),
      streaming(false),
      videoStep(0),
      audioStep(0),
      scale(0),
      rate(0),
      audioTenthsCarry(0),
      maxAudioSamples(0),
      mainHeader(),
      odmlHeader(),
      streamCount(0),
      streamHeaders(),
      videoStream(0),
      audioCount(0),
      audioFormat(),
      audioStream(0),
      context(nullptr),
      videoCallback(nullptr),
      audioCallback(nullptr),
      indexChunks(),
      superIndexes(),
      legacyIndex(),
      legacyEntries(0),
      chunkIds(),
      streamEntries(),
      firstSegmentEntries(0),
      entriesPerIndex(0),
      headerBytes(0),
      dataOffsets(),
      audioFramesPerChunk(1),
      stepAccumulators(),
      segmentEntries(),
      layoutPosition(0),
      root(nullptr),
      currentRiff(nullptr),
      currentMovi(nullptr),
      patchList(nullptr),
      videoChunksWritten(0),
      audioChunksWritten(0),
      junkBuffer(nullptr),
      junkBufferSize(0),
      writePosition_(0) {}

// Each release matches how the memory was taken: VirtualAlloc in BuildRiff, calloc and realloc in
// GrowIndexChunks, new in Remember and NewNode, and calloc for the JUNK zeros.
AviWriter::~AviWriter() {
  if (legacyIndex.table) VirtualFree(legacyIndex.table, 0, MEM_RELEASE);
  for (auto& ic : indexChunks) {
    for (uint32_t j = 0; j < ic.count; ++j) std::free(ic.chunks[j]);
    std::free(ic.chunks);
  }
  while (patchList) {
    PatchItem* n = patchList->next;
    delete patchList;
    patchList = n;
  }
  DestroySubtree(root);
  std::free(junkBuffer);
}

HRESULT AviWriter::OpenOutputFile(DWORD disposition, bool wantBuffered) {
  // Without buffering, Windows requires sector-aligned offsets and sizes, which is why the plan
  // aligns every data chunk to a sector.
  DWORD flags = FILE_ATTRIBUTE_NORMAL | (wantBuffered ? 0 : FILE_FLAG_NO_BUFFERING);
  HANDLE h = g_fileIo->createFile(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, disposition, flags,
                                  nullptr);
  // Both INVALID_HANDLE_VALUE and a null handle count as failure.
  if (h == INVALID_HANDLE_VALUE || !h) return HresultFromLastError();
  file = h;
  buffered = wantBuffered;
  return 0;
}

HRESULT AviWriter::CreateOutputFile() noexcept {
  CloseFile();
  // CREATE_ALWAYS truncates any existing file. Planning and header writes start on the buffered
  // handle.
  HRESULT hr = OpenOutputFile(CREATE_ALWAYS, true);
  if (hr != 0) return hr;
  writePosition_ = 0;
  return QuerySectorSize();
}

void AviWriter::SetMainHeader(uint32_t streams, uint32_t frames, int32_t width, int32_t height,
                              uint32_t microSecondsPerFrame, uint32_t suggestedBufferSize) noexcept {
  std::memset(&mainHeader, 0, sizeof mainHeader);
  mainHeader.header.code = avi::kAvih;
  mainHeader.header.size = sizeof(AviMainHeader);
  AviMainHeader* h = reinterpret_cast<AviMainHeader*>(mainHeader.data);
  h->dwMicroSecPerFrame = microSecondsPerFrame;
  // The division truncates before the multiply. For example, 100000 / 40000 = 2, which becomes
  // 2000000.
  h->dwMaxBytesPerSec = microSecondsPerFrame ? suggestedBufferSize / microSecondsPerFrame * 1000000u : 0;
  h->dwPaddingGranularity = sectorSize;
  h->dwFlags = streams > 1 ? 0x910 : 0x810;
  h->dwTotalFrames = frames;
  h->dwStreams = streams;
  h->dwSuggestedBufferSize = suggestedBufferSize;
  h->dwWidth = static_cast<uint32_t>(width);
  // A negative height marks a top-down bitmap. The header stores the row count.
  h->dwHeight = static_cast<uint32_t>(height < 0 ? -height : height);
}

void AviWriter::SetOdmlHeader(uint32_t frames) noexcept {
  std::memset(odmlHeader, 0, sizeof odmlHeader);
  // The first 8 bytes copy the chunk header and the next word holds the total frames. WriteHeader
  // skips the 8-byte copy, and ExtendStream and AppendSegment update the frame count at offset 8.
  uint32_t words[3] = {avi::kDmlh, 248, frames};
  std::memcpy(odmlHeader, words, sizeof words);
}

// A data chunk on disk starts with an empty 8-byte JUNK and the 8-byte chunk header. When bytes +
// 16 misses a sector boundary, a trailing JUNK header is added and the total rounded up. With
// 512-byte sectors, 496 bytes give a span of 512, and 500 bytes give Up(524, 512) = 1024.
uint64_t AviWriter::Span(uint32_t bytes) const noexcept {
  uint64_t b = uint64_t(bytes) + 16;
  return b % sectorSize == 0 ? b : Up(uint64_t(bytes) + 24, sectorSize);
}

// ---- planning --------------------------------------------------------------

ChunkNode* AviWriter::NewNode(uint32_t code, uint32_t size, uint32_t listType, const void* payload) {
  // Allocation failure throws so that a deep planning call unwinds to SetUpLayout, ExtendStream or
  // AppendSegment, which return E_OUTOFMEMORY. A node takes the current layoutPosition, so create
  // it before advancing.
  ChunkNode* n = new (std::nothrow) ChunkNode();
  if (!n) throw PlanOutOfMemory();
  n->header[0] = code;
  n->header[1] = size;
  n->header[2] = listType;
  n->payload = payload;
  n->position = layoutPosition;
  return n;
}

void AviWriter::Remember(ChunkNode* node) {
  // Pushes to the front, so WriteAll re-patches headers in the reverse of their creation order.
  PatchItem* p = new (std::nothrow) PatchItem{node, patchList};
  if (!p) throw PlanOutOfMemory();
  patchList = p;
}

ChunkNode* AviWriter::AddChunk(ChunkNode* parent, uint32_t code, uint32_t size, const void* payload, bool patch) {
  ChunkNode* n = NewNode(code, size, 0, payload);
  parent->AppendChild(n);
  // Advances by the 8-byte header plus the body.
  layoutPosition += 8 + uint64_t(size);
  if (patch) Remember(n);
  return n;
}

ChunkNode* AviWriter::OpenList(ChunkNode* parent, uint32_t code, uint32_t type, bool patch) {
  // The size starts at 4, covering the list type only, until CloseList measures the list.
  ChunkNode* n = NewNode(code, 4, type, nullptr);
  if (parent) parent->AppendChild(n);
  layoutPosition += 12;
  if (patch) {
    try {
      Remember(n);
    } catch (const PlanOutOfMemory&) {
      // A RIFF is in no tree until its caller links it.
      if (!parent) DestroySubtree(n);
      throw;
    }
  }
  return n;
}

void AviWriter::CloseList(ChunkNode* list) {
  // The list's size is everything after its 8-byte header, the type included. For example, a list
  // at 100 that ends at 212 gets 104.
  list->header[1] = static_cast<uint32_t>(layoutPosition - list->position - 8);
}

void AviWriter::AddJunk(ChunkNode* parent, uint32_t boundary, uint32_t following) {
  // fill runs from here to the first boundary that leaves room for an 8-byte JUNK header followed
  // by `following` bytes. With boundary 512 and following 12: at 400, fill is 100 (JUNK body 92);
  // at 500, fill is 512 and nothing is added; at 496 the 4-byte gap is too small, so fill is 516.
  uint64_t fill = Up(layoutPosition + following + 8, boundary) - layoutPosition - following;
  if (fill % boundary == 0) return;
  ChunkNode* n = AddChunk(parent, avi::kJunk, static_cast<uint32_t>(fill - 8), nullptr, false);
  // The buffer is kept at the largest JUNK body planned. calloc zeroes it, so WriteHeader can
  // write it as the JUNK contents.
  if (n->Size() > junkBufferSize) {
    uint8_t* b = static_cast<uint8_t*>(std::calloc(n->Size(), 1));
    if (!b) throw PlanOutOfMemory();
    std::free(junkBuffer);
    junkBuffer = b;
    junkBufferSize = n->Size();
  }
}

HRESULT AviWriter::GrowIndexChunks(uint32_t s, uint32_t count) {
  IndexChunks& ic = indexChunks[s];
  // Only grows; a smaller count leaves existing chunks as they are.
  if (count <= ic.count) return 0;
  uint8_t** list = static_cast<uint8_t**>(std::realloc(ic.chunks, sizeof(uint8_t*) * count));
  if (!list) return E_OUTOFMEMORY;
  ic.chunks = list;
  // Each new chunk is counted as soon as it is allocated, so after a failure the destructor still
  // frees it.
  while (ic.count < count) {
    uint8_t* c = static_cast<uint8_t*>(std::calloc(avi::kSuperIndexBytes, 1));
    if (!c) return E_OUTOFMEMORY;
    uint32_t head[2] = {AviIndexChunkCode(s), kStdIndexDataBytes};
    std::memcpy(c, head, sizeof head);
    AviStdIndexHeader* h = reinterpret_cast<AviStdIndexHeader*>(c + 8);
    h->wLongsPerEntry = 2;
    h->bIndexType = 1;
    h->dwChunkId = chunkIds[s];
    ic.chunks[ic.count++] = c;
  }
  // Every super entry points to a full-size index chunk. The offsets and durations are filled
  // later by BuildMovi and RecountDurations.
  SuperHeader(s)->nEntriesInUse = ic.count;
  for (uint32_t j = 0; j < ic.count; ++j) SuperEntries(s)[j].dwSize = avi::kSuperIndexBytes;
  return 0;
}

HRESULT AviWriter::BuildStreamIndexes(uint32_t s, uint32_t segments) {
  std::memset(superIndexes[s], 0, sizeof superIndexes[s]);
  uint32_t head[2] = {avi::kIndx, avi::kSuperIndexDataBytes};
  std::memcpy(superIndexes[s], head, sizeof head);
  AviSuperIndexHeader* h = SuperHeader(s);
  h->wLongsPerEntry = 4;
  h->dwChunkId = chunkIds[s];
  HRESULT hr = GrowIndexChunks(s, segments);
  if (hr != 0) return hr;
  uint32_t left = streamEntries[s];
  // Entries fill the segments in order, each up to SegmentCapacity(j). Entries left over mean the
  // segments cannot hold the stream.
  for (uint32_t j = 0; j < segments; ++j) {
    uint32_t n = std::min(left, SegmentCapacity(j));
    StdHeader(s, j)->nEntriesInUse = n;
    left -= n;
  }
  return left ? E_INVALIDARG : 0;
}

HRESULT AviWriter::SetUpLayout(uint32_t frames, uint32_t scale_, uint32_t rate_, const FrameFormatSlot* video,
                               const WAVEFORMATEX* audio, uint32_t framesPerChunk) noexcept {
  // A layout can be planned only once per writer.
  if (root) return E_UNEXPECTED;
  if (!video && !audio) return E_INVALIDARG;
  if (scale_ == 0 || rate_ == 0 || framesPerChunk == 0) return E_INVALIDARG;
  // Up and the alignment arithmetic need a nonzero power-of-two sector size.
  if (sectorSize == 0 || (sectorSize & (sectorSize - 1)) != 0) return E_FAIL;
  if (video && (video->format.biWidth <= 0 || video->format.biHeight == 0 || video->format.biSizeImage == 0))
    return E_INVALIDARG;
  if (audio && (audio->nBlockAlign == 0 || audio->nSamplesPerSec == 0)) return E_INVALIDARG;
  // The sound format is written as its 18 bytes: an extensible header's
  // subformat would be lost, and its samples taken for integer PCM. The
  // reader gives integer PCM the plain tag already.
  if (audio && audio->wFormatTag == WAVE_FORMAT_EXTENSIBLE) return E_INVALIDARG;
  const uint64_t S = sectorSize;

  // 2997/100 and the like become the exact NTSC rates.
  if (scale_ != 1) {
    // For example, 2997/100 gives n = (2997*1001 + 50)/100 = 30000, a multiple of 1000, so it
    // becomes 30000/1001. By contrast, 2500/100 gives 25025 and stays unchanged.
    uint64_t n = (uint64_t(rate_) * 1001 + scale_ / 2) / scale_;
    if (n != 0 && n % 1000 == 0 && n <= 0xFFFFFFFFu) {
      scale_ = 1001;
      rate_ = static_cast<uint32_t>(n);
    }
  }
  scale = scale_;
  rate = rate_;
  audioFramesPerChunk = framesPerChunk;

  // Estimates that size the segments.
  uint64_t videoChunk = 0, audioChunk = 0;
  if (video) {
    int64_t rows = video->format.biHeight < 0 ? -int64_t(video->format.biHeight) : video->format.biHeight;
    // Sized as uncompressed rows plus the 8-byte header. For example, 24-bit 1920x1080 gives
    // 6220808.
    videoChunk = uint64_t(video->format.biBitCount) * uint64_t(rows) * uint64_t(video->format.biWidth) / 8 + 8;
  }
  if (audio)
    audioChunk = uint64_t(audio->wBitsPerSample) * audio->nSamplesPerSec * audio->nChannels * scale *
                 framesPerChunk / (uint64_t(rate) * 8);
  // With 512-byte sectors the example gives 6221312 + 7680 = 6228992 bytes per step.
  uint64_t perFrame = Up(videoChunk, S) + Up(audioChunk, S);
  if (perFrame == 0) return E_INVALIDARG;
  // The 12 bytes allow for index entries. In the example, 1073741823 / 6229004 gives 172 entries.
  entriesPerIndex = static_cast<uint32_t>(std::min<uint64_t>(avi::kMaxStdIndexEntries, kRiffLimit / (perFrame + 12)));
  // With 512-byte sectors and both streams this is 512 + 12 + 16492 + 16466 = 33482.
  headerBytes = static_cast<uint32_t>(Up(kHeaderAllowance, S) + 12 + (video ? kVideoStrlAllowance : 0) +
                         (audio ? kAudioStrlAllowance : 0));
  if (entriesPerIndex == 0) return E_INVALIDARG;
  // One index chunk per later segment is charged to the first RIFF, along with the headers.
  uint64_t reserved = uint64_t(frames / entriesPerIndex) * avi::kSuperIndexBytes + headerBytes;
  if (reserved >= kFirstRiffLimit) return E_INVALIDARG;
  firstSegmentEntries =
      static_cast<uint32_t>(std::min<uint64_t>(avi::kMaxStdIndexEntries, (kFirstRiffLimit - reserved) / perFrame));
  if (firstSegmentEntries == 0) return E_INVALIDARG;

  // Streaming plans a single frame; each FlOB marker then extends the plan during WriteAll.
  if (frames == 0) {
    streaming = true;
    frames = 1;
  } else {
    // More frames than the super indexes can reach: refuse rather than
    // write a shorter movie.
    uint64_t cap = uint64_t(entriesPerIndex) * avi::kMaxSuperIndexEntries - firstSegmentEntries;
    if (frames > cap) return E_INVALIDARG;
  }
  reinterpret_cast<AviMainHeader*>(mainHeader.data)->dwTotalFrames = frames;
  std::memcpy(odmlHeader + 8, &frames, 4);

  streamCount = 0;
  uint32_t segments[2] = {1, 1};
  if (video) {
    uint32_t s = videoStream = streamCount++;
    format = *video;
    format.format.biSize = 40;
    AviStreamHeader* h = StreamHeader(s);
    std::memset(&streamHeaders[s], 0, sizeof streamHeaders[s]);
    streamHeaders[s].header = {avi::kStrh, sizeof(AviStreamHeader)};
    h->fccType = avi::kVids;
    h->fccHandler = video->format.biCompression;
    h->dwScale = scale;
    h->dwRate = rate;
    h->dwLength = frames;
    h->dwSuggestedBufferSize = video->format.biSizeImage + 8;
    // Frames are not all one size on disk to a reader that trusts it: 0
    // makes every reader take each chunk's own size.
    h->dwSampleSize = 0;
    // Frames beyond the first segment fill later segments entriesPerIndex at a time. For example,
    // with 170 first-segment entries, 172 per index and 500 frames: (500-170-1)/172 + 2 = 3
    // segments (170+172+158).
    segments[s] = frames <= firstSegmentEntries ? 1 : (frames - firstSegmentEntries - 1) / entriesPerIndex + 2;
    streamEntries[s] = frames;
    chunkIds[s] = DataChunkCode(s, "db");
  }
  if (audio) {
    uint32_t s = audioStream = streamCount++;
    audioCount = 1;
    audioFormat = *audio;
    // A plain format: nothing follows its 18 bytes.
    audioFormat.cbSize = 0;
    AviStreamHeader* h = StreamHeader(s);
    std::memset(&streamHeaders[s], 0, sizeof streamHeaders[s]);
    streamHeaders[s].header = {avi::kStrh, sizeof(AviStreamHeader)};
    h->fccType = avi::kAuds;
    h->dwScale = audio->nBlockAlign;
    // The rate over the scale is nSamplesPerSec: the stream counts sample frames in blocks of
    // nBlockAlign bytes.
    h->dwRate = audio->nBlockAlign * audio->nSamplesPerSec;
    h->dwSuggestedBufferSize =
        static_cast<uint32_t>(uint64_t(h->dwRate) * scale * framesPerChunk / rate + 8);
    h->dwSampleSize = audio->nBlockAlign;
    // Truncates, so trailing frames that do not fill a sound chunk get no chunk.
    streamEntries[s] = frames / framesPerChunk;
    segments[s] = frames <= firstSegmentEntries / framesPerChunk
                      ? 1
                      : (frames - firstSegmentEntries - 1) / entriesPerIndex / framesPerChunk + 2;
    chunkIds[s] = DataChunkCode(s, "wb");
  }
  uint32_t v = HasVideo() ? streamEntries[videoStream] : 0;
  uint32_t a = audioCount ? streamEntries[audioStream] : 0;
  // The stream with more chunks steps by 1 and the other by the ratio. For example, 100 video and
  // 50 sound chunks give steps of 1 and 0.5, so a sound chunk goes out every second step.
  if (v && a) {
    double m = std::max(v, a);
    videoStep = v / m;
    audioStep = a / m;
  } else {
    videoStep = v ? 1 : 0;
    audioStep = a ? 1 : 0;
  }
  // Every stream gets the same number of index chunks, one per RIFF, even when it needs fewer.
  uint32_t riffs = std::max(segments[0], streamCount > 1 ? segments[1] : 0u);
  if (riffs > avi::kMaxSuperIndexEntries) return E_INVALIDARG;

  try {
    for (uint32_t s = 0; s < streamCount; ++s) {
      HRESULT hr = BuildStreamIndexes(s, riffs);
      if (hr != 0) return hr;
    }
    layoutPosition = 0;
    // The segments are chained after root through next, and layoutPosition runs on across them.
    BuildRiff();
    ChunkNode* last = root;
    for (uint32_t j = 1; j < riffs; ++j) {
      BuildAvixSegment(j, last);
      last = currentRiff;
    }
  } catch (const PlanOutOfMemory&) {
    return E_OUTOFMEMORY;
  }
  // Durations and the legacy table need every segment planned, so they come last.
  RecountDurations();
  return FillLegacyIndex();
}

void AviWriter::BuildStrl(ChunkNode* hdrl, uint32_t s) {
  ChunkNode* strl = OpenList(hdrl, avi::kList, avi::kStrl, false);
  // strh and indx are remembered because streaming changes their lengths and entry counts.
  AddChunk(strl, avi::kStrh, sizeof(AviStreamHeader), &streamHeaders[s], true);
  if (IsVideo(s))
    AddChunk(strl, avi::kStrf, 40, &format.format, false);
  else
    AddChunk(strl, avi::kStrf, sizeof(WAVEFORMATEX), &audioFormat, false);
  // Pads to a 4-byte boundary before the super index.
  AddJunk(strl, 4, 0);
  AddChunk(strl, avi::kIndx, avi::kSuperIndexDataBytes, superIndexes[s], true);
  CloseList(strl);
}

void AviWriter::BuildRiff() {
  // The RIFF and its movi are remembered so that the sizes ExtendStream grows are rewritten at the
  // end.
  root = currentRiff = OpenList(nullptr, avi::kRiff, avi::kFormAvi, true);
  ChunkNode* hdrl = OpenList(root, avi::kList, avi::kHdrl, false);
  AddChunk(hdrl, avi::kAvih, sizeof(AviMainHeader), &mainHeader, true);
  for (uint32_t s = 0; s < streamCount; ++s) BuildStrl(hdrl, s);
  ChunkNode* odml = OpenList(hdrl, avi::kList, avi::kOdml, false);
  AddChunk(odml, avi::kDmlh, 248, odmlHeader, true);
  CloseList(odml);
  CloseList(hdrl);
  // The movi list's 12-byte header then ends on a sector boundary, where the data start.
  AddJunk(root, sectorSize, 12);
  BuildMovi(root, 0);
  if (writeLegacyIndex) {
    // Sized now, filled once every segment is planned.
    uint64_t entries = 2;
    for (uint32_t s = 0; s < streamCount; ++s)
      for (uint32_t j = 0; j < indexChunks[s].count; ++j) entries += StdHeader(s, j)->nEntriesInUse;
    // Sized as 16 bytes per data chunk plus the two k7Fxx entries, rounded so the idx1 chunk ends
    // on a sector boundary. For example, at 1000 with 10 entries: Up(1168, 512) - 1008 = 528
    // bytes.
    uint64_t bytes = Up(layoutPosition + 16 * entries + 8, sectorSize) - layoutPosition - 8;
    legacyIndex.table = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    // Committed pages come zero-filled, so FillLegacyIndex only writes the used entries.
    if (!legacyIndex.table) throw PlanOutOfMemory();
    legacyIndex.bytes = static_cast<uint32_t>(bytes);
    legacyEntries = static_cast<uint32_t>(entries);
    AddChunk(root, avi::kIdx1, legacyIndex.bytes, legacyIndex.table, false);
  }
  CloseList(root);
}

void AviWriter::BuildAvixSegment(uint32_t j, ChunkNode* after) {
  ChunkNode* riff = NewNode(avi::kRiff, 4, avi::kFormAvix, nullptr);
  // Links the new RIFF right after `after` rather than as a child, so WriteAll reaches it once the
  // previous RIFF is done. layoutPosition must already be at the end of `after`.
  riff->next = after->next;
  after->next = riff;
  layoutPosition += 12;
  Remember(riff);
  currentRiff = riff;
  AddJunk(riff, sectorSize, 12);
  BuildMovi(riff, j);
  CloseList(riff);
}

bool AviWriter::SegmentFull(uint32_t s, uint32_t j) const {
  return segmentEntries[s] >= StdHeader(s, j)->nEntriesInUse;
}

void AviWriter::BuildMovi(ChunkNode* riff, uint32_t j) {
  currentMovi = OpenList(riff, avi::kList, avi::kMovi, true);
  for (uint32_t s = 0; s < streamCount; ++s) {
    // Every movi opens with each stream's standard index chunk, and its position becomes that
    // segment's super-index offset.
    ChunkNode* ix = AddChunk(currentMovi, AviIndexChunkCode(s), kStdIndexDataBytes, indexChunks[s].chunks[j], true);
    SuperEntries(s)[j].qwOffset = ix->position;
  }
  // The data go out unbuffered from a sector boundary: on sectors larger
  // than the 16 KB index chunks a filler follows them.
  AddJunk(currentMovi, sectorSize, 0);
  // The interleave restarts at each segment, so each segment begins with an aligned step.
  stepAccumulators[0] = stepAccumulators[1] = 0;
  dataOffsets[0] = dataOffsets[1] = 0;
  segmentEntries[0] = segmentEntries[1] = 0;
  while (!SegmentFull(0, j) || (streamCount > 1 && !SegmentFull(1, j))) BuildMoviData(j);
  CloseList(currentMovi);
}

void AviWriter::AddDataChunk(uint32_t s, uint32_t j, uint32_t bytes) {
  uint32_t entry = segmentEntries[s]++;
  AviStdIndexHeader* h = StdHeader(s, j);
  // The first chunk of a segment sets the index base, so its entry gets offset 16: the data past
  // the empty JUNK and the chunk header.
  if (entry == 0) h->qwBaseOffset = layoutPosition;
  AviStdIndexEntry& e = StdEntries(s, j)[entry];
  e.dwOffset = static_cast<uint32_t>(layoutPosition + 16 - h->qwBaseOffset);
  e.dwSize = bytes;
  ChunkNode* n = NewNode(chunkIds[s], bytes, 0, nullptr);
  n->callback = IsVideo(s) ? videoCallback : audioCallback;
  currentMovi->AppendChild(n);
  // The node keeps its start position while the layout moves by the whole on-disk span, trailing
  // JUNK included.
  layoutPosition += Span(bytes);
}

void AviWriter::BuildMoviData(uint32_t j) {
  uint64_t before = layoutPosition;
  if (HasVideo()) {
    uint32_t s = videoStream;
    stepAccumulators[0] += videoStep;
    if (stepAccumulators[0] >= 1) {
      stepAccumulators[0] -= 1;
      // Once its segment is full, a stream's step passes without a chunk.
      if (!SegmentFull(s, j)) AddDataChunk(s, j, format.format.biSizeImage);
    }
  }
  if (audioCount) {
    uint32_t s = audioStream;
    stepAccumulators[1] += audioStep;
    if (stepAccumulators[1] >= 1) {
      stepAccumulators[1] -= 1;
      if (!SegmentFull(s, j)) {
        // Tenths of a sample carry the fraction between chunks. For example, 44100 Hz at
        // 30000/1001 gives 14715 tenths (1471, carry 5), then 14720 tenths (1472, carry 0).
        uint64_t tenths = (uint64_t(audioFramesPerChunk) * audioFormat.nSamplesPerSec * scale * 10 + rate / 2) / rate +
                          audioTenthsCarry;
        uint32_t samples = static_cast<uint32_t>(tenths / 10);
        audioTenthsCarry = static_cast<uint32_t>(tenths % 10);
        maxAudioSamples = std::max(maxAudioSamples, samples);
        AddDataChunk(s, j, samples * audioFormat.nBlockAlign);
      }
    }
  }
  dataOffsets[0] += layoutPosition - before;
  dataOffsets[1] += layoutPosition - before;
  // The marker takes no bytes, since the layout is not advanced, and WriteNode never writes it.
  ChunkNode* marker = NewNode(kFlob, 0, 0, nullptr);
  currentMovi->AppendChild(marker);
}

void AviWriter::RecountDurations() {
  for (uint32_t s = 0; s < streamCount; ++s) {
    uint64_t total = 0;
    for (uint32_t j = 0; j < indexChunks[s].count; ++j) {
      const AviStdIndexHeader* h = StdHeader(s, j);
      uint64_t d = h->nEntriesInUse;
      if (!IsVideo(s)) {
        d = 0;
        const AviStdIndexEntry* e = StdEntries(s, j);
        // A sound segment lasts as many sample frames as its chunks hold, while a video segment
        // lasts one unit per entry.
        for (uint32_t i = 0; i < h->nEntriesInUse; ++i) d += e[i].dwSize / audioFormat.nBlockAlign;
      }
      SuperEntries(s)[j].dwDuration = static_cast<uint32_t>(d);
      total += d;
    }
    // The sound's length is the sample frames really planned.
    if (!IsVideo(s)) {
      StreamHeader(s)->dwLength = static_cast<uint32_t>(total);
      // The suggested buffer is raised to hold the largest planned sound chunk with its header.
      uint32_t most = maxAudioSamples * audioFormat.nBlockAlign + 8;
      if (StreamHeader(s)->dwSuggestedBufferSize < most) StreamHeader(s)->dwSuggestedBufferSize = most;
    }
  }
}

HRESULT AviWriter::FillLegacyIndex() {
  if (!legacyIndex.table) return 0;
  AviOldIndexEntry* e = reinterpret_cast<AviOldIndexEntry*>(legacyIndex.table);
  uint32_t n = 0;
  // The table opens and closes with a k7Fxx entry. Between them is one entry per data chunk.
  e[n++] = {k7Fxx, 0, static_cast<uint32_t>(SuperEntries(0)[0].qwOffset), 0};
  // Data chunks in file order: the movi lists of every RIFF.
  for (ChunkNode* riff = root; riff; riff = riff->next)
    for (ChunkNode* c = riff->firstChild; c; c = c->next) {
      if (c->Code() != avi::kList || c->header[2] != avi::kMovi) continue;
      for (ChunkNode* d = c->firstChild; d; d = d->next) {
        if (!IsDataChunk(d)) continue;
        // Keeps one slot free for the closing entry.
        if (n + 1 >= legacyEntries) return E_UNEXPECTED;
        // The offset skips the leading empty JUNK, pointing at the chunk's own header. The size is
        // the data bytes.
        e[n++] = {d->Code(), 0x10, static_cast<uint32_t>(d->position + 8), d->Size()};
      }
    }
  e[n++] = {k7Fxx, 0, 0, 0};
  // The rest of the table (up to the sector boundary) stays zero.
  return n == legacyEntries ? 0 : E_UNEXPECTED;
}

// Finds the nth sound chunk across all segments and reports its sample frames, so a callback knows
// how much sound to supply. Past the last chunk it returns E_FAIL with zero.
HRESULT AviWriter::AudioChunkSamples(uint32_t* samples, uint32_t n) const noexcept {
  if (!samples) return E_POINTER;
  *samples = 0;
  if (!audioCount || !audioFormat.nBlockAlign) return E_FAIL;
  const IndexChunks& ic = indexChunks[audioStream];
  for (uint32_t j = 0; j < ic.count; ++j) {
    const AviStdIndexHeader* h = StdHeader(audioStream, j);
    if (n < h->nEntriesInUse) {
      *samples = StdEntries(audioStream, j)[n].dwSize / audioFormat.nBlockAlign;
      return 0;
    }
    n -= h->nEntriesInUse;
  }
  return E_FAIL;
}

// ---- writing ---------------------------------------------------------------

HRESULT AviWriter::SeekTo(uint64_t position) {
  if (!file) return E_FAIL;
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(position);
  if (!SetFilePointerEx(file, to, nullptr, FILE_BEGIN)) return E_FAIL;
  // The tracked position changes only when the seek succeeds.
  writePosition_ = position;
  return 0;
}

HRESULT AviWriter::ReopenOutputFile(bool wantBuffered) {
  // Windows fixes buffering per handle, so switching closes the file, reopens it with
  // OPEN_EXISTING to keep what was written, and returns to the same position.
  uint64_t at = writePosition_;
  CloseFile();
  if (OpenOutputFile(OPEN_EXISTING, wantBuffered) != 0) return E_FAIL;
  return SeekTo(at);
}

HRESULT AviWriter::WriteRaw(const void* data, uint32_t bytes) {
  if (bytes == 0) return 0;
  DWORD put = 0;
  // A short write counts as a failure.
  if (!g_fileIo->writeFile(file, data, bytes, &put, nullptr) || put != bytes) return HresultFromLastError();
  writePosition_ += bytes;
  return 0;
}

HRESULT AviWriter::WriteHeader(ChunkNode* node) {
  // Headers, JUNK and indexes go through the buffered handle, so any unaligned size is allowed.
  if (!buffered && ReopenOutputFile(true) != 0) return E_FAIL;
  HRESULT hr = WriteRaw(node->header, node->IsList() ? 12 : 8);
  // A list writes only its 12 bytes; its children follow as their own nodes.
  if (hr != 0 || node->IsList()) return hr;
  uint32_t size = node->Size();
  uint32_t code = node->Code();
  if (code == avi::kJunk) {
    if (size > junkBufferSize) {
      uint8_t* b = static_cast<uint8_t*>(std::calloc(size, 1));
      if (!b) return E_OUTOFMEMORY;
      std::free(junkBuffer);
      junkBuffer = b;
      junkBufferSize = size;
    }
    return WriteRaw(junkBuffer, size);
  }
  if (!node->payload) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(node->payload);
  // strf and idx1 payloads are bare bodies. The other records start with their own 8-byte header
  // copy, which is skipped.
  if (code == avi::kStrf || code == avi::kIdx1) return WriteRaw(p, size);
  return WriteRaw(p + 8, size);
}

HRESULT AviWriter::WriteDataChunk(ChunkNode* node, void* data, uint32_t bytes) noexcept {
  if (!file || !node || !data) return E_FAIL;
  // The plan fixed every chunk's size and place: anything else would
  // corrupt what follows.
  if (bytes != node->Size() || buffered) return E_FAIL;
  if (!streaming && node->position != writePosition_) return E_FAIL;
  uint8_t* p = static_cast<uint8_t*>(data);
  uint32_t lead[4] = {avi::kJunk, 0, node->Code(), bytes};
  // The caller's buffer must have 16 writable bytes before data. The empty JUNK and chunk header
  // are built there, so one write covers the whole span.
  std::memcpy(p - 16, lead, sizeof lead);
  uint64_t span = Span(bytes);
  if ((uint64_t(bytes) + 16) % sectorSize != 0) {
    // The span minus the data, the 16-byte lead and the 8-byte JUNK header. For example, 500 bytes
    // on 512-byte sectors give a fill of 500.
    uint32_t fill = static_cast<uint32_t>(span - bytes - 24);
    uint32_t tail[2] = {avi::kJunk, fill};
    std::memcpy(p + bytes, tail, sizeof tail);
    // Zeroed so that the same trim always gives the same bytes.
    std::memset(p + bytes + 8, 0, fill);
  }
  OVERLAPPED ov = {};
  ov.Offset = static_cast<DWORD>(writePosition_);
  ov.OffsetHigh = static_cast<DWORD>(writePosition_ >> 32);
  DWORD put = 0;
  if (!g_fileIo->writeFile(file, p - 16, static_cast<DWORD>(span), &put, &ov) || put != span) return E_FAIL;
  writePosition_ += span;
  // A synchronous handle's pointer after an offset write is not relied on.
  return SeekTo(writePosition_);
}

HRESULT AviWriter::WriteNode(ChunkNode* node) {
  // In streaming mode each marker plans the next step, or a new segment, before the walk reads the
  // marker's next sibling.
  if (node->Code() == kFlob) return streaming ? ExtendStream() : 0;
  if (IsDataChunk(node)) {
    if (!node->callback) return E_FAIL;
    if (buffered && ReopenOutputFile(false) != 0) return E_FAIL;
    // In streaming, the chunk goes wherever the file has reached.
    if (streaming) node->position = writePosition_;
    return node->callback(this, node, context);
  }
  return WriteHeader(node);
}

HRESULT AviWriter::WriteAll(void* context_) noexcept {
  if (!root || !file) return E_FAIL;
  context = context_;
  HRESULT result = 0;
  // Pre-order: a node, its children, then its following siblings. Lists
  // nest at most four deep; nodes appended while streaming are still met
  // because each level's next sibling is read only when it is reached.
  ChunkNode* parents[8];
  int depth = 0;
  ChunkNode* n = root;
  while (true) {
    if (!n) {
      if (depth == 0) break;
      n = parents[--depth]->next;
      continue;
    }
    HRESULT hr = WriteNode(n);
    if (hr != 0) {
      // A Win32 failure from a header write is passed on. Any callback or data failure becomes
      // E_FAIL.
      result = hr < 0 && HRESULT_FACILITY(hr) == FACILITY_WIN32 && !IsDataChunk(n) ? hr : E_FAIL;
      break;
    }
    if (n->firstChild && depth < 8) {
      parents[depth++] = n;
      n = n->firstChild;
    } else {
      n = n->next;
    }
  }
  // A planned movie's headers were final before writing began. Only streaming rewrites the
  // remembered headers with their final sizes and counts.
  if (!streaming) return result;
  HRESULT patch = 0;
  for (PatchItem* p = patchList; p && patch == 0; p = p->next) {
    if (!buffered && ReopenOutputFile(true) != 0) {
      patch = E_FAIL;
      break;
    }
    patch = SeekTo(p->node->position);
    if (patch == 0) patch = WriteHeader(p->node);
  }
  return result != 0 ? result : patch;
}

// ---- streaming -------------------------------------------------------------

HRESULT AviWriter::ExtendStream() {
  // Every stream has the same number of index chunks, so stream 0's count gives the last segment.
  uint32_t j = indexChunks[0].count - 1;
  for (uint32_t s = 0; s < streamCount; ++s)
    if (StdHeader(s, j)->nEntriesInUse >= SegmentCapacity(j)) return AppendSegment();
  try {
    AviMainHeader* m = reinterpret_cast<AviMainHeader*>(mainHeader.data);
    m->dwTotalFrames += 1;
    std::memcpy(odmlHeader + 8, &m->dwTotalFrames, 4);
    // Raising each entry count by one lets BuildMoviData add at most one more chunk per stream.
    for (uint32_t s = 0; s < streamCount; ++s) StdHeader(s, j)->nEntriesInUse += 1;
    if (HasVideo()) StreamHeader(videoStream)->dwLength += 1;
    // The new step goes at the end of the current movi, wherever the
    // first plan put the chunks after it.
    uint64_t planEnd = layoutPosition;
    // New nodes are placed at the end of the current movi. The planned end then moves by the bytes
    // added.
    layoutPosition = currentMovi->position + 8 + currentMovi->Size();
    uint64_t before = layoutPosition;
    BuildMoviData(j);
    uint64_t added = layoutPosition - before;
    // The movi and RIFF sizes grow with the step, so the patched headers cover it.
    currentMovi->header[1] += static_cast<uint32_t>(added);
    currentRiff->header[1] += static_cast<uint32_t>(added);
    layoutPosition = planEnd + added;
  } catch (const PlanOutOfMemory&) {
    return E_OUTOFMEMORY;
  }
  RecountDurations();
  return 0;
}

HRESULT AviWriter::AppendSegment() {
  if (!streaming) return E_FAIL;
  // The new segment's number is the current index chunk count. The super index cannot hold more
  // than kMaxSuperIndexEntries segments.
  uint32_t j = indexChunks[0].count;
  if (j >= avi::kMaxSuperIndexEntries) return E_FAIL;
  for (uint32_t s = 0; s < streamCount; ++s) {
    HRESULT hr = GrowIndexChunks(s, j + 1);
    if (hr != 0) return hr;
    // The new segment starts with room for one entry per stream.
    StdHeader(s, j)->nEntriesInUse = 1;
  }
  AviMainHeader* m = reinterpret_cast<AviMainHeader*>(mainHeader.data);
  m->dwTotalFrames += 1;
  std::memcpy(odmlHeader + 8, &m->dwTotalFrames, 4);
  if (HasVideo()) StreamHeader(videoStream)->dwLength += 1;
  try {
    ChunkNode* last = currentRiff;
    // The new RIFF starts right after the last one.
    layoutPosition = last->position + 8 + last->Size();
    BuildAvixSegment(j, last);
  } catch (const PlanOutOfMemory&) {
    return E_OUTOFMEMORY;
  }
  RecountDurations();
  return 0;
}
