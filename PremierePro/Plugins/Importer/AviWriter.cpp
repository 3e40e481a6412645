#include "AviWriter.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "FileIo.h"

namespace {

const uint32_t kIndexChunkBytes = 16384;
const uint32_t kIndexDataBytes = kIndexChunkBytes - 8;

uint64_t Up(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

uint32_t StreamCode(uint32_t stream, const char (&suffix)[3]) {
  return static_cast<uint32_t>('0' + stream / 10 % 10) | static_cast<uint32_t>('0' + stream % 10) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(suffix[0])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(suffix[1])) << 24;
}

template <class T>
T* At(std::vector<uint8_t>& bytes, size_t offset) {
  return reinterpret_cast<T*>(bytes.data() + offset);
}

}  // namespace

AviWriter::AviWriter(const char* path_) : MediaReader(path_) {}

AviWriter::~AviWriter() = default;

uint32_t AviWriter::Span(uint32_t bytes, uint32_t sector) noexcept {
  if (!sector) return bytes + 16;
  const uint64_t plain = uint64_t(bytes) + 16;
  return static_cast<uint32_t>(plain % sector == 0 ? plain : Up(uint64_t(bytes) + 24, sector));
}

HRESULT AviWriter::CreateOutputFile() noexcept {
  CloseFile();
  HANDLE h = g_fileIo->createFile(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE || !h) return HresultFromLastError();
  file = h;
  buffered = true;
  return QuerySectorSize();
}

HRESULT AviWriter::OpenOutputFile(bool unbuffered, DWORD disposition) noexcept {
  CloseFile();
  HANDLE h = g_fileIo->createFile(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL | (unbuffered ? FILE_FLAG_NO_BUFFERING : 0), nullptr);
  if (h == INVALID_HANDLE_VALUE || !h) return E_FAIL;
  file = h;
  buffered = !unbuffered;
  return 0;
}

void AviWriter::SetMainHeader(uint32_t streams, uint32_t frames, int32_t width, int32_t height,
                              uint32_t microSecondsPerFrame, uint32_t suggestedBufferSize) noexcept {
  mainHeader = {};
  mainHeader.header = {avi::kAvih, 56};
  AviMainHeader h = {};
  h.dwMicroSecPerFrame = microSecondsPerFrame;
  h.dwMaxBytesPerSec = microSecondsPerFrame ? suggestedBufferSize / microSecondsPerFrame * 1000000u : 0;
  h.dwPaddingGranularity = sectorSize;
  h.dwFlags = streams > 1 ? 0x910 : 0x810;
  h.dwTotalFrames = frames;
  h.dwStreams = streams;
  h.dwSuggestedBufferSize = suggestedBufferSize;
  h.dwWidth = static_cast<uint32_t>(width);
  h.dwHeight = static_cast<uint32_t>(height);
  std::memcpy(mainHeader.data, &h, sizeof h);
}

void AviWriter::SetOdmlHeader(uint32_t frames) noexcept {
  std::memset(odmlHeader, 0, sizeof odmlHeader);
  const uint32_t head[3] = {avi::kDmlh, 248, frames};
  std::memcpy(odmlHeader, head, sizeof head);
}

AviStdIndexHeader* AviWriter::IndexHeader(uint32_t stream, uint32_t segment) {
  return At<AviStdIndexHeader>(indexChunks[stream][segment], 8);
}
AviSuperIndexHeader* AviWriter::SuperHeader(uint32_t stream) { return At<AviSuperIndexHeader>(superIndexes[stream], 8); }
AviSuperIndexEntry* AviWriter::SuperEntry(uint32_t stream, uint32_t segment) {
  return At<AviSuperIndexEntry>(superIndexes[stream], 8 + sizeof(AviSuperIndexHeader) + 16 * size_t(segment));
}

uint32_t AviWriter::SuperIndexOffsetOf(uint32_t stream, uint32_t segment) const noexcept {
  if (stream >= streamCount || segment >= indexChunks[stream].size()) return 0;
  const auto* e = reinterpret_cast<const AviSuperIndexEntry*>(superIndexes[stream].data() + 8 +
                                                              sizeof(AviSuperIndexHeader) + 16 * size_t(segment));
  return static_cast<uint32_t>(e->qwOffset);
}

ChunkNode* AviWriter::NewNode(uint32_t code, uint32_t size, uint32_t listType) {
  nodes_.emplace_back();
  ChunkNode* n = &nodes_.back();
  n->code = code;
  n->size = size;
  n->listType = listType;
  n->position = layoutPosition;
  return n;
}

ChunkNode* AviWriter::Append(ChunkNode* parent, ChunkNode* node) {
  if (parent) {
    if (parent->lastChild)
      parent->lastChild->next = node;
    else
      parent->child = node;
    parent->lastChild = node;
  }
  return node;
}

ChunkNode* AviWriter::AddChunk(ChunkNode* parent, uint32_t code, uint32_t size, const uint8_t* payload,
                               bool withHeader, bool record) {
  ChunkNode* n = Append(parent, NewNode(code, size));
  n->payload = payload;
  n->payloadHasHeader = withHeader;
  layoutPosition += 8 + uint64_t(size);
  if (record) patchList.push_back(n);
  return n;
}

void AviWriter::AddJunk(ChunkNode* parent, uint32_t boundary, uint32_t following) {
  const uint64_t fill = Up(layoutPosition + following + 8, boundary) - layoutPosition - following;
  if (fill % boundary == 0) return;
  AddChunk(parent, avi::kJunk, static_cast<uint32_t>(fill - 8), nullptr, false, false);
  if (junkBuffer.size() < fill) junkBuffer.assign(fill, 0);
}

void AviWriter::CloseList(ChunkNode* list) { list->size = static_cast<uint32_t>(layoutPosition - list->position - 8); }

void AviWriter::BuildStreamIndexes(uint32_t n, uint32_t segments) {
  superIndexes[n].assign(kIndexChunkBytes, 0);
  const uint32_t head[2] = {avi::kIndx, kIndexDataBytes};
  std::memcpy(superIndexes[n].data(), head, 8);
  AviSuperIndexHeader* sh = SuperHeader(n);
  sh->wLongsPerEntry = 4;
  sh->nEntriesInUse = segments;
  sh->dwChunkId = chunkIds[n];
  indexChunks[n].clear();
  uint32_t unplaced = streamEntries[n];
  for (uint32_t j = 0; j < segments; ++j) {
    indexChunks[n].emplace_back(kIndexChunkBytes, 0);
    const uint32_t ih[2] = {AviIndexChunkCode(n), kIndexDataBytes};
    std::memcpy(indexChunks[n][j].data(), ih, 8);
    AviStdIndexHeader* h = IndexHeader(n, j);
    h->wLongsPerEntry = 2;
    h->bIndexType = 1;
    h->dwChunkId = chunkIds[n];
    const uint32_t most = j == 0 ? firstSegmentEntries : entriesPerIndex;
    h->nEntriesInUse = std::min(most, unplaced);
    unplaced -= h->nEntriesInUse;
    SuperEntry(n, j)->dwSize = kIndexChunkBytes;
  }
}

void AviWriter::BuildStrl(ChunkNode* hdrl, uint32_t n) {
  ChunkNode* strl = Append(hdrl, NewNode(avi::kList, 0, avi::kStrl));
  layoutPosition += 12;
  AddChunk(strl, avi::kStrh, 56, reinterpret_cast<const uint8_t*>(&streamHeaders[n]), true, true);
  if (n == videoStream && format.format.biSize != kFrameFormatSlotSize) {
    format.format.biSize = 40;
    AddChunk(strl, avi::kStrf, 40, reinterpret_cast<const uint8_t*>(&format.format), false, false);
  } else {
    AddChunk(strl, avi::kStrf, 18, reinterpret_cast<const uint8_t*>(&audioFormatOut), false, false);
  }
  AddJunk(strl, 4, 0);
  AddChunk(strl, avi::kIndx, kIndexDataBytes, superIndexes[n].data(), true, true);
  CloseList(strl);
}

void AviWriter::AddDataChunk(ChunkNode* movi, uint32_t n, uint32_t segment, uint32_t bytes) {
  AviStdIndexHeader* h = IndexHeader(n, segment);
  const uint32_t entry = segmentEntries[n]++;
  if (entry == 0) h->qwBaseOffset = layoutPosition;
  AviStdIndexEntry* e = reinterpret_cast<AviStdIndexEntry*>(indexChunks[n][segment].data() + 8 +
                                                            sizeof(AviStdIndexHeader)) + entry;
  e->dwOffset = static_cast<uint32_t>(layoutPosition - h->qwBaseOffset + 16);
  e->dwSize = bytes;
  ChunkNode* node = Append(movi, NewNode(chunkIds[n], bytes));
  const bool video = format.format.biSize != kFrameFormatSlotSize && n == videoStream;
  node->callback = video ? videoCallback : audioCallback;
  node->stream = n;
  planned_.push_back({n, segment, layoutPosition + 8, bytes});
  if (n == audioStream && audioCount) audioChunkBytes_.push_back(bytes);
  layoutPosition += Span(bytes, sectorSize);
}

void AviWriter::BuildMoviStep(ChunkNode* movi, uint32_t segment) {
  const bool hasVideo = format.format.biSize != kFrameFormatSlotSize;
  if (hasVideo) {
    stepAccumulators[0] += videoStep;
    if (stepAccumulators[0] >= 1 && segmentEntries[videoStream] < IndexHeader(videoStream, segment)->nEntriesInUse) {
      stepAccumulators[0] -= 1;
      AddDataChunk(movi, videoStream, segment, format.format.biSizeImage);
    }
  }
  if (audioCount) {
    stepAccumulators[1] += audioStep;
    if (stepAccumulators[1] >= 1 && segmentEntries[audioStream] < IndexHeader(audioStream, segment)->nEntriesInUse) {
      stepAccumulators[1] -= 1;
      const uint64_t tenths = (uint64_t(audioFramesPerChunk) * audioFormatOut.nSamplesPerSec * scale * 10 + rate / 2) /
                                  rate +
                              audioTenthsCarry;
      const uint32_t samples = static_cast<uint32_t>(tenths / 10);
      audioTenthsCarry = static_cast<uint32_t>(tenths % 10);
      maxAudioSamples = std::max(maxAudioSamples, samples);
      AddDataChunk(movi, audioStream, segment, samples * audioFormatOut.nBlockAlign);
    }
  }
  Append(movi, NewNode(kFlobCode, 0));
}

void AviWriter::BuildMovi(ChunkNode* parent, uint32_t segment) {
  ChunkNode* movi = Append(parent, NewNode(avi::kList, 0, avi::kMovi));
  patchList.push_back(movi);
  layoutPosition += 12;
  currentMovi_ = movi;
  for (uint32_t n = 0; n < streamCount; ++n) {
    SuperEntry(n, segment)->qwOffset = layoutPosition;
    AddChunk(movi, AviIndexChunkCode(n), kIndexDataBytes, indexChunks[n][segment].data(), true, true);
  }
  stepAccumulators[0] = stepAccumulators[1] = 0;
  segmentEntries[0] = segmentEntries[1] = 0;
  auto placed = [&](uint32_t n) { return segmentEntries[n] >= IndexHeader(n, segment)->nEntriesInUse; };
  while (!placed(0) || (streamCount > 1 && !placed(1))) BuildMoviStep(movi, segment);
  CloseList(movi);
}

uint32_t AviWriter::PlannedSamples(uint32_t fromChunk, uint32_t count) const {
  uint64_t bytes = 0;
  for (uint32_t i = fromChunk; i < fromChunk + count && i < audioChunkBytes_.size(); ++i) bytes += audioChunkBytes_[i];
  return audioFormatOut.nBlockAlign ? static_cast<uint32_t>(bytes / audioFormatOut.nBlockAlign) : 0;
}

// Lengths and durations from what was planned (the sound's from its planned
// sample frames, not from a rounded rate).
void AviWriter::FinishStreamCounts() {
  for (uint32_t n = 0; n < streamCount; ++n) {
    uint32_t from = 0;
    uint32_t total = 0;
    for (uint32_t j = 0; j < indexChunks[n].size(); ++j) {
      const uint32_t entries = IndexHeader(n, j)->nEntriesInUse;
      const uint32_t duration = (audioCount && n == audioStream) ? PlannedSamples(from, entries) : entries;
      SuperEntry(n, j)->dwDuration = duration;
      total += duration;
      from += entries;
    }
    reinterpret_cast<AviStreamHeader*>(streamHeaders[n].data)->dwLength = total;
  }
}

void AviWriter::FillLegacyIndex() {
  std::fill(legacyIndex.begin(), legacyIndex.end(), 0);
  AviOldIndexEntry* e = reinterpret_cast<AviOldIndexEntry*>(legacyIndex.data());
  const uint32_t fxx = AviCode("7Fxx");
  e[0] = {fxx, 0, static_cast<uint32_t>(SuperEntry(0, 0)->qwOffset), 0};
  uint32_t i = 1;
  for (const PlannedChunk& c : planned_) {
    if (i + 1 >= legacyEntries) break;
    e[i++] = {chunkIds[c.stream], 0x10, static_cast<uint32_t>(c.headerPosition), c.bytes};
  }
  e[i] = {fxx, 0, 0, 0};
}

HRESULT AviWriter::SetUpLayout(uint32_t frames, uint32_t scale_, uint32_t rate_, const FrameFormatSlot* video,
                               const WAVEFORMATEX* audio, uint32_t audioFramesPerChunk_) noexcept {
  try {
    const uint32_t S = sectorSize;
    if (!S || (S & (S - 1))) return E_FAIL;
    if ((!video && !audio) || !scale_ || !rate_ || !audioFramesPerChunk_) return E_INVALIDARG;
    if (audio && (!audio->nBlockAlign || !audio->nSamplesPerSec)) return E_INVALIDARG;
    if (video && (video->format.biSizeImage == 0 || video->format.biWidth <= 0)) return E_INVALIDARG;
    // Rates such as 2997/100 become 30000/1001.
    scale = scale_;
    rate = rate_;
    if (scale != 1) {
      const uint64_t n = (uint64_t(rate) * 1001 + scale / 2) / scale;
      if (n % 1000 == 0 && n <= 0xFFFFFFFFu) {
        scale = 1001;
        rate = static_cast<uint32_t>(n);
      }
    }
    audioFramesPerChunk = audioFramesPerChunk_;
    const int32_t height = video ? std::abs(video->format.biHeight) : 0;
    const uint64_t videoChunk =
        video ? uint64_t(video->format.biBitCount) * uint64_t(height) * uint64_t(video->format.biWidth) / 8 + 8 : 0;
    const uint64_t audioChunk = audio ? uint64_t(audio->wBitsPerSample) * audio->nSamplesPerSec * audio->nChannels *
                                            scale * audioFramesPerChunk / (uint64_t(rate) * 8)
                                      : 0;
    const uint64_t perFrame = Up(videoChunk, S) + Up(audioChunk, S);
    if (perFrame == 0 || perFrame > 0x3FFFFFFF) return E_INVALIDARG;
    perFrame_ = static_cast<uint32_t>(perFrame);
    entriesPerIndex = static_cast<uint32_t>(std::min<uint64_t>(avi::kMaxStdIndexEntries, 0x3FFFFFFFu / (perFrame + 12)));
    headerBytes_ = static_cast<uint32_t>(Up(356, S) + 12 + (video ? 16492 : 0) + (audio ? 16466 : 0));
    if (entriesPerIndex == 0) return E_FAIL;
    const int64_t room = int64_t(0x3FFFBFFF) - int64_t(frames / entriesPerIndex) * 16384 - headerBytes_;
    if (room < int64_t(perFrame)) return E_FAIL;
    firstSegmentEntries = static_cast<uint32_t>(std::min<int64_t>(avi::kMaxStdIndexEntries, room / int64_t(perFrame)));
    if (frames == 0) {
      streaming = true;
      frames = 1;
    } else if (uint64_t(frames) > uint64_t(entriesPerIndex) * avi::kMaxSuperIndexEntries - firstSegmentEntries) {
      // More than one file can index: refused rather than cut short.
      return E_FAIL;
    }
    frames_ = frames;
    reinterpret_cast<AviMainHeader*>(mainHeader.data)->dwTotalFrames = frames;
    std::memcpy(odmlHeader + 8, &frames, 4);

    const uint32_t segments =
        frames <= firstSegmentEntries ? 1 : (frames - firstSegmentEntries - 1) / entriesPerIndex + 2;
    streamCount = 0;
    if (video) {
      videoStream = streamCount++;
      format = *video;
      AviStreamHeader sh = {};
      sh.fccType = avi::kVids;
      sh.fccHandler = video->format.biCompression;
      sh.dwScale = scale;
      sh.dwRate = rate;
      sh.dwLength = frames;
      sh.dwSuggestedBufferSize = video->format.biSizeImage + 8;
      // The frames' sizes are in the indexes; a sample size claims every
      // frame is that many bytes (Windows' own reader then cuts frames).
      sh.dwSampleSize = 0;
      streamHeaders[videoStream].header = {avi::kStrh, 56};
      std::memcpy(streamHeaders[videoStream].data, &sh, sizeof sh);
      streamEntries[videoStream] = frames;
      chunkIds[videoStream] = StreamCode(videoStream, "db");
    } else {
      format = FrameFormatSlot();
      format.format.biSize = kFrameFormatSlotSize;
    }
    if (audio) {
      audioStream = streamCount++;
      audioCount = 1;
      audioFormatOut = *audio;
      audioFormatOut.cbSize = 0;
      AviStreamHeader sh = {};
      sh.fccType = avi::kAuds;
      sh.dwScale = audio->nBlockAlign;
      sh.dwRate = uint32_t(audio->nBlockAlign) * audio->nSamplesPerSec;
      sh.dwSuggestedBufferSize =
          static_cast<uint32_t>(uint64_t(sh.dwRate) * scale * audioFramesPerChunk / rate + 8);
      sh.dwSampleSize = audio->nBlockAlign;
      streamHeaders[audioStream].header = {avi::kStrh, 56};
      std::memcpy(streamHeaders[audioStream].data, &sh, sizeof sh);
      streamEntries[audioStream] = frames / audioFramesPerChunk;
      chunkIds[audioStream] = StreamCode(audioStream, "wb");
    }
    const double v = video ? streamEntries[videoStream] : 0, a = audio ? streamEntries[audioStream] : 0;
    const double most = std::max(v, a);
    videoStep = video ? v / most : 0;
    audioStep = audio ? a / most : 0;
    if (video && !audio) videoStep = 1;
    if (audio && !video) audioStep = 1;
    for (uint32_t n = 0; n < streamCount; ++n) BuildStreamIndexes(n, segments);

    // The first RIFF.
    nodes_.clear();
    patchList.clear();
    planned_.clear();
    audioChunkBytes_.clear();
    layoutPosition = 0;
    root_ = NewNode(avi::kRiff, 0, avi::kFormAvi);
    patchList.push_back(root_);
    layoutPosition = 12;
    currentRiff_ = root_;
    ChunkNode* hdrl = Append(root_, NewNode(avi::kList, 0, avi::kHdrl));
    layoutPosition += 12;
    AddChunk(hdrl, avi::kAvih, 56, reinterpret_cast<const uint8_t*>(&mainHeader), true, true);
    for (uint32_t n = 0; n < streamCount; ++n) BuildStrl(hdrl, n);
    ChunkNode* odml = Append(hdrl, NewNode(avi::kList, 0, avi::kOdml));
    layoutPosition += 12;
    AddChunk(odml, avi::kDmlh, 248, odmlHeader, true, true);
    CloseList(odml);
    CloseList(hdrl);
    AddJunk(root_, S, 12);
    BuildMovi(root_, 0);
    if (writeLegacyIndex) {
      // Sized now, filled once every segment is planned.
      legacyEntries = 2;
      for (uint32_t n = 0; n < streamCount; ++n) legacyEntries += streamEntries[n];
      const uint64_t bytes = Up(layoutPosition + 16ull * legacyEntries + 8, S) - layoutPosition - 8;
      legacyIndex.assign(bytes + S, 0);
      idx1_ = AddChunk(root_, avi::kIdx1, static_cast<uint32_t>(bytes), nullptr, false, false);
    }
    CloseList(root_);
    ChunkNode* last = root_;
    for (uint32_t j = 1; j < segments; ++j) {
      ChunkNode* riff = NewNode(avi::kRiff, 0, avi::kFormAvix);
      last->next = riff;
      last = riff;
      patchList.push_back(riff);
      layoutPosition += 12;
      currentRiff_ = riff;
      AddJunk(riff, S, 12);
      BuildMovi(riff, j);
      CloseList(riff);
    }
    FinishStreamCounts();
    if (writeLegacyIndex) FillLegacyIndex();
    return 0;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT AviWriter::AudioChunkSamples(uint32_t* samples, uint32_t n) const noexcept {
  if (!samples) return E_POINTER;
  if (n >= audioChunkBytes_.size() || !audioFormatOut.nBlockAlign) return E_FAIL;
  *samples = audioChunkBytes_[n] / audioFormatOut.nBlockAlign;
  return 0;
}

HRESULT AviWriter::WriteAt(uint64_t position, const void* data, uint32_t bytes) noexcept {
  if (!file) return E_FAIL;
  OVERLAPPED ov = {};
  ov.Offset = static_cast<DWORD>(position);
  ov.OffsetHigh = static_cast<DWORD>(position >> 32);
  DWORD put = 0;
  if (!g_fileIo->writeFile(file, data, bytes, &put, &ov)) return HresultFromLastError();
  return put == bytes ? 0 : E_FAIL;
}

HRESULT AviWriter::WriteHeader(ChunkNode* node) noexcept {
  if (!buffered && OpenOutputFile(false, OPEN_EXISTING) != 0) return E_FAIL;
  try {
    std::vector<uint8_t> out;
    const uint32_t head[3] = {node->code, node->size, node->listType};
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(head),
               reinterpret_cast<const uint8_t*>(head) + (node->listType ? 12 : 8));
    if (!node->listType) {
      const uint8_t* from = nullptr;
      if (node->code == avi::kJunk)
        from = junkBuffer.data();
      else if (node == idx1_)
        from = legacyIndex.data();
      else if (node->payload)
        from = node->payload + (node->payloadHasHeader ? 8 : 0);
      if (from) out.insert(out.end(), from, from + node->size);
    }
    return WriteAt(node->position, out.data(), static_cast<uint32_t>(out.size()));
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT AviWriter::WriteDataChunk(ChunkNode* node, uint8_t* data, uint32_t bytes) noexcept {
  if (!file || !node || !data || bytes != node->size) return E_FAIL;
  const uint32_t S = sectorSize;
  if (!S || (reinterpret_cast<uintptr_t>(data - 16) & (S - 1))) return E_FAIL;
  const uint32_t span = Span(bytes, S);
  const uint32_t lead[4] = {avi::kJunk, 0, node->code, node->size};
  std::memcpy(data - 16, lead, sizeof lead);
  if ((uint64_t(bytes) + 16) % S) {
    const uint32_t filler[2] = {avi::kJunk, span - bytes - 24};
    std::memcpy(data + bytes, filler, sizeof filler);
    // The same trim gives the same bytes.
    std::memset(data + bytes + 8, 0, span - bytes - 24);
  }
  return WriteAt(node->position, data - 16, span) == 0 ? 0 : E_FAIL;
}

HRESULT AviWriter::WriteVideoChunk(ChunkNode* node, uint8_t* data) noexcept {
  return WriteDataChunk(node, data, format.format.biSizeImage);
}

HRESULT AviWriter::WriteAudioChunk(ChunkNode* node, uint8_t* data, uint32_t bytes) noexcept {
  return WriteDataChunk(node, data, bytes);
}

// A growing first segment moves the legacy index to its new end, sized so
// that it still ends on a sector boundary.
void AviWriter::PlaceLegacyIndex() {
  if (!idx1_) return;
  const uint64_t at = layoutPosition;
  idx1_->position = at;
  idx1_->size = static_cast<uint32_t>(Up(at + 16ull * legacyEntries + 8, sectorSize) - at - 8);
  if (legacyIndex.size() < idx1_->size) legacyIndex.resize(idx1_->size, 0);
  layoutPosition += 8 + uint64_t(idx1_->size);
}

HRESULT AviWriter::ExtendStream(ChunkNode* marker) noexcept {
  try {
    // The next step goes where the marker is, at the end of the movi so far.
    const uint32_t segment = static_cast<uint32_t>(indexChunks[0].size() - 1);
    layoutPosition = marker->position;
    const uint32_t most = segment == 0 ? firstSegmentEntries : entriesPerIndex;
    bool full = false;
    for (uint32_t n = 0; n < streamCount; ++n) full = full || IndexHeader(n, segment)->nEntriesInUse >= most;
    AviMainHeader* mh = reinterpret_cast<AviMainHeader*>(mainHeader.data);
    mh->dwTotalFrames += 1;
    std::memcpy(odmlHeader + 8, &mh->dwTotalFrames, 4);
    if (full) {
      if (segment + 1 >= avi::kMaxSuperIndexEntries) return E_FAIL;
      // Close the current segment where it ended and start an AVIX after it.
      CloseList(currentMovi_);
      if (segment == 0) PlaceLegacyIndex();
      CloseList(currentRiff_);
      for (uint32_t n = 0; n < streamCount; ++n) {
        indexChunks[n].emplace_back(kIndexChunkBytes, 0);
        std::memcpy(indexChunks[n].back().data(), indexChunks[n][0].data(), 8 + sizeof(AviStdIndexHeader));
        AviStdIndexHeader* h = IndexHeader(n, segment + 1);
        h->nEntriesInUse = 1;
        h->qwBaseOffset = 0;
        SuperHeader(n)->nEntriesInUse = segment + 2;
        SuperEntry(n, segment + 1)->dwSize = kIndexChunkBytes;
      }
      ChunkNode* riff = NewNode(avi::kRiff, 0, avi::kFormAvix);
      currentRiff_->next = riff;
      patchList.push_back(riff);
      layoutPosition += 12;
      currentRiff_ = riff;
      AddJunk(riff, sectorSize, 12);
      BuildMovi(riff, segment + 1);
      CloseList(riff);
    } else {
      for (uint32_t n = 0; n < streamCount; ++n) IndexHeader(n, segment)->nEntriesInUse += 1;
      ChunkNode* movi = currentMovi_;
      BuildMoviStep(movi, segment);
      CloseList(movi);
      if (segment == 0) PlaceLegacyIndex();
      CloseList(currentRiff_);
    }
    FinishStreamCounts();
    return 0;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT AviWriter::WriteNode(ChunkNode* node) noexcept {
  if (node->code == kFlobCode && !node->listType) return streaming ? ExtendStream(node) : 0;
  if (node->callback) {
    failedAt_ = node->position;
    if (buffered && OpenOutputFile(true, OPEN_EXISTING) != 0) return E_FAIL;
    return node->callback(this, node, context);
  }
  return WriteHeader(node);
}

// Siblings in a loop, children one level down: the depth is the tree's (four).
HRESULT AviWriter::WriteTree(ChunkNode* first) noexcept {
  for (ChunkNode* n = first; n; n = n->next) {
    HRESULT hr = WriteNode(n);
    if (hr != 0) return hr < 0 ? hr : E_FAIL;
    if (n->child && (hr = WriteTree(n->child)) != 0) return hr;
  }
  return 0;
}

// A stream ends where its first unwritten chunk was planned: the indexes,
// counts and sizes keep only what is on disk, and the legacy index follows.
void AviWriter::EndStreamAt(uint64_t position) noexcept {
  const uint32_t segment = static_cast<uint32_t>(indexChunks[0].size() - 1);
  uint32_t kept[2] = {0, 0}, keptAudio = 0, keptVideo = 0;
  for (const PlannedChunk& c : planned_) {
    if (c.headerPosition >= position) continue;
    if (c.segment == segment) ++kept[c.stream];
    if (audioCount && c.stream == audioStream)
      ++keptAudio;
    else
      ++keptVideo;
  }
  for (uint32_t n = 0; n < streamCount; ++n) IndexHeader(n, segment)->nEntriesInUse = kept[n];
  audioChunkBytes_.resize(std::min<size_t>(audioChunkBytes_.size(), keptAudio));
  const uint32_t total = format.format.biSize != kFrameFormatSlotSize ? keptVideo : keptAudio;
  reinterpret_cast<AviMainHeader*>(mainHeader.data)->dwTotalFrames = total;
  std::memcpy(odmlHeader + 8, &total, 4);
  layoutPosition = position;
  CloseList(currentMovi_);
  if (segment == 0) PlaceLegacyIndex();
  CloseList(currentRiff_);
  FinishStreamCounts();
}

HRESULT AviWriter::WriteAll(void* context_) noexcept {
  context = context_;
  if (!root_ || !file) return E_FAIL;
  HRESULT walk = WriteTree(root_);
  if (!streaming) return walk;
  // The stream ends at the chunk that could not be written; the headers
  // whose counts grew while writing are written again.
  if (walk != 0) EndStreamAt(failedAt_);
  HRESULT patch = 0;
  for (ChunkNode* n : patchList)
    if (patch == 0) patch = WriteHeader(n);
  if (idx1_ && patch == 0) {
    FillLegacyIndex();
    patch = WriteHeader(idx1_);
  }
  return walk != 0 ? walk : patch;
}
