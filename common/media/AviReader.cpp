#include "AviReader.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "BmpTgaLimits.h"
#include "FileIo.h"

namespace {
// Entries one standard index chunk may hold: a segment of a gigabyte in
// chunks of 256 bytes. More is a damaged file, and is never allocated.
const uint32_t kMaxStdIndexEntriesRead = 1u << 22;

uint32_t BigEndian(uint32_t v) {
  return (v >> 24) | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24;
}

bool IsFixedLayout(uint32_t compression) {
  return compression == kFourccV210 || compression == kFourccR210 || compression == kFourccUYVY ||
         compression == kFourccHDYC || compression == kFourccB64A;
}
// RGB layouts stored under their own codes, sized by the file's biSizeImage.
bool IsStoredRgb(uint32_t compression) { return compression == kFourccARGB || compression == kFourccBGRA; }

// Layouts whose every frame is biSizeImage bytes: a chunk holding less is
// not a frame.
bool HasWholeFrames(uint32_t compression) {
  return IsFixedLayout(compression) || compression == 0 || IsStoredRgb(compression);
}

// The extensible sound header: after the 18 bytes, the valid bits of a
// sample, the channel mask and the subformat's GUID; that of integer PCM.
const uint16_t kWaveFormatExtensible = 0xFFFE;
const uint32_t kExtensibleBytes = 22;
const uint8_t kPcmSubformat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// A data chunk of this stream: its number in two digits, then "db" or "dc"
// for pictures, "wb" for sound.
// A sound read waits this long for a rewrite of the file to end.
const DWORD kSoundWriteWaitMs = 60000;

struct FileLockHold {
  explicit FileLockHold(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~FileLockHold() { LeaveCriticalSection(cs_); }
  CRITICAL_SECTION* cs_;
};

bool IsDataChunkOf(uint32_t code, uint32_t stream, bool video) {
  const uint32_t digits = ('0' + stream / 10 % 10) | ('0' + stream % 10) << 8;
  if ((code & 0xFFFF) != digits) return false;
  const uint32_t kind = code >> 16;
  return video ? kind == ('d' | 'b' << 8) || kind == ('d' | 'c' << 8) : kind == ('w' | 'b' << 8);
}
}  // namespace

AviReader::AviReader(const char* path_)
    : MediaReader(path_),
      reserved(0),
      streamCount(0),
      mainHeader(),
      streamHeaders(),
      videoStream(0),
      audioStream(0),
      indexChunks(),
      indexChunkCounts(),
      superIndexes(),
      moviPosition(0),
      riffPosition(0),
      superIndexSeen(),
      tablesBuilt(),
      aspectNumerator(0),
      aspectDenominator(0),
      tdatSize(0),
      tdatPosition(0),
      cdatSize(0),
      cdatPosition(0),
      endOfChunks(0),
      audioBuffer(nullptr),
      audioBufferSize(0),
      audioCursor(),
      fileSize_(0),
      walkEnd_(0),
      riffSize_(0),
      tdatStored_(0),
      cdatStored_(0),
      tdatTailCodes_(0),
      cdatTailCodes_(0),
      tdatLaterCodes_(0),
      cdatLaterCodes_(0),
      walkPos_(0),
      walkBufAt_(0),
      walkBufLen_(0) {}

AviReader::~AviReader() {
  for (int n = 0; n < 2; ++n) {
    if (!indexChunks[n]) continue;
    for (uint32_t c = 0; c < indexChunkCounts[n]; ++c) delete[] indexChunks[n][c];
    delete[] indexChunks[n];
  }
  FreeAudioBuffer();
}

HRESULT AviReader::Open() noexcept {
  // A reader is opened once; a second call must not touch the handle that
  // the frame reads use.
  if (endOfChunks) return E_FAIL;
  HRESULT hr;
  try {
    hr = Walk();
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  } catch (...) {
    hr = E_FAIL;
  }
  // The walk's read-ahead is not needed again: a cached reader keeps none.
  std::vector<uint8_t>().swap(walkBuf_);
  walkBufAt_ = walkBufLen_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>>().swap(indexRanges_);
  // The frame reads reopen the file unbuffered and overlapped.
  CloseFile();
  return hr;
}

HRESULT AviReader::Seek(uint64_t position) {
  walkPos_ = position;
  return 0;
}

uint64_t AviReader::WalkTell(HRESULT* result) {
  *result = 0;
  return walkPos_;
}

HRESULT AviReader::WalkRead(void* out, uint32_t count) {
  // The walk reads small headers one after another: served from one large
  // read of the file, not one file call each.
  if (!file || !out || count == 0) return count == 0 ? E_FAIL : E_POINTER;
  if (walkPos_ >= walkBufAt_ && walkPos_ - walkBufAt_ + count <= walkBufLen_) {
    std::memcpy(out, walkBuf_.data() + (walkPos_ - walkBufAt_), count);
    walkPos_ += count;
    return 0;
  }
  int64_t p = static_cast<int64_t>(walkPos_);
  HRESULT hr = SeekFile(&p, FILE_BEGIN);
  if (hr != 0) return hr;
  if (count >= kWalkBufferBytes / 2) {
    hr = ReadBytes(out, count);
    if (hr == 0) walkPos_ += count;
    return hr;
  }
  walkBuf_.resize(kWalkBufferBytes);
  walkBufAt_ = walkPos_;
  walkBufLen_ = 0;
  DWORD got = 0;
  if (!g_fileIo->readFile(file, walkBuf_.data(), kWalkBufferBytes, &got, nullptr)) return HresultFromLastError();
  walkBufLen_ = got;
  if (got < count) return E_FAIL;
  std::memcpy(out, walkBuf_.data(), count);
  walkPos_ += count;
  return 0;
}

void AviReader::SkipZeroHeaders() {
  // Headers of eight zero bytes are empty chunks with no code: stepping over
  // them one at a time changes nothing but the position.
  for (;;) {
    if (walkPos_ < walkBufAt_ || walkPos_ - walkBufAt_ + 8 > walkBufLen_) {
      uint8_t probe[8];
      if (WalkRead(probe, 8) != 0) return;
      walkPos_ -= 8;
    }
    const uint8_t* at = walkBuf_.data() + (walkPos_ - walkBufAt_);
    const uint8_t* end = walkBuf_.data() + walkBufLen_;
    while (end - at >= 8) {
      uint64_t word;
      std::memcpy(&word, at, 8);
      if (word) break;
      at += 8;
    }
    walkPos_ = walkBufAt_ + (at - walkBuf_.data());
    if (end - at >= 8) return;
  }
}

HRESULT AviReader::Skip(uint64_t bytes) {
  HRESULT hr;
  uint64_t now = WalkTell(&hr);
  if (hr != 0) return hr;
  return Seek(now + bytes);
}

HRESULT AviReader::SkipPad(uint64_t size) {
  // Writers that follow the published format pad odd chunks with a zero
  // byte; chunk codes never start with one, so files without pads read too.
  if ((size & 1) == 0) return 0;
  uint8_t pad = 1;
  HRESULT hr;
  uint64_t now = WalkTell(&hr);
  if (hr != 0) return hr;
  if (now >= fileSize_) return 0;
  if (WalkRead(&pad, 1) != 0 || pad != 0) return Seek(now);
  return 0;
}

bool AviReader::PeekHeader(AviChunkHeader* header) {
  HRESULT hr;
  uint64_t now = WalkTell(&hr);
  if (hr != 0) return false;
  bool ok = WalkRead(header, sizeof *header) == 0;
  Seek(now);
  return ok;
}

HRESULT AviReader::Walk() {
  HRESULT hr = OpenFile(true, false);
  if (hr != 0) return hr;
  LARGE_INTEGER size;
  if (!g_fileIo->getFileSizeEx(file, &size)) return HresultFromLastError();
  fileSize_ = static_cast<uint64_t>(size.QuadPart);
  walkPos_ = 0;
  walkBufAt_ = 0;
  walkBufLen_ = 0;
  uint32_t riff[3];
  hr = WalkRead(riff, sizeof riff);
  if (hr != 0) return hr == E_FAIL ? E_FAIL : hr;
  if (riff[0] != avi::kRiff || (riff[2] != avi::kFormAvi && riff[2] != avi::kFormAvix)) return E_FAIL;
  if (endOfChunks) return E_FAIL;
  riffSize_ = riff[1];
  uint64_t last = walkPos_;
  while (!endOfChunks) {
    hr = HandleChunk();
    if (hr != 0) return hr;
    // Every chunk moves the walk on; one that does not would never end.
    if (!endOfChunks && walkPos_ <= last) return E_FAIL;
    last = walkPos_;
  }
  return FinishTables();
}

HRESULT AviReader::HandleChunk() {
  HRESULT hr;
  uint64_t at = WalkTell(&hr);
  if (hr != 0) return hr;
  AviChunkHeader h;
  if (WalkRead(&h, sizeof h) != 0) {
    endOfChunks = 1;
    walkEnd_ = at;
    return tablesBuilt[0] || tablesBuilt[1] ? 0 : E_FAIL;
  }
  if (h.code == 0 && h.size == 0) {
    SkipZeroHeaders();
    return 0;
  }
  switch (h.code) {
    case avi::kRiff: {
      uint32_t form;
      if (WalkRead(&form, 4) != 0 || (form != avi::kFormAvi && form != avi::kFormAvix)) return E_FAIL;
      riffPosition = at;
      riffSize_ = h.size;
      return 0;
    }
    case avi::kList: {
      // A list counts its own type: anything smaller is damage, and would
      // walk backwards.
      if (h.size < 4) return E_FAIL;
      uint32_t type;
      // Only a chunk header that is not there ends the walk; a file that
      // ends inside one is damaged.
      if ((hr = WalkRead(&type, 4)) != 0) return hr;
      switch (type) {
        case avi::kHdrl:
          return WalkRead(&mainHeader, sizeof mainHeader);
        case avi::kStrl:
          return ParseStreamList(at + 8 + uint64_t(h.size), h.size);
        case avi::kOdml: {
          AviChunkHeader first;
          if ((hr = WalkRead(&first, sizeof first)) != 0) return hr;
          hr = Skip(first.size);
          return hr != 0 ? hr : SkipPad(first.size);
        }
        case avi::kMovi:
          moviPosition = at + 12;
          hr = Skip(h.size - 4);
          return hr != 0 ? hr : SkipPad(h.size);
        case avi::kTdat:
        case avi::kCdat:
          hr = ReadMetadataList(type, h.size - 4);
          if (hr != 0) return hr;
          hr = Seek(at + 12 + (h.size - 4));
          return hr != 0 ? hr : SkipPad(h.size);
        default:
          hr = Skip(h.size - 4);
          return hr != 0 ? hr : SkipPad(h.size);
      }
    }
    case avi::kIdx1:
      hr = ConvertLegacyIndex(h.size);
      if (hr != 0) return hr;
      hr = Seek(at + 8 + h.size);
      return hr != 0 ? hr : SkipPad(h.size);
    case avi::kPrmA:
      if (h.size == sizeof(AviAspectRecord)) {
        AviAspectRecord r;
        hr = WalkRead(&r, sizeof r);
        if (hr != 0) return hr;
        if (r.tag == avi::kPARf && BigEndian(r.sizeBE) == 20 && BigEndian(r.versionBE) == 0x00010000) {
          aspectNumerator = BigEndian(r.numeratorBE);
          aspectDenominator = BigEndian(r.denominatorBE);
        }
        return 0;
      }
      hr = Skip(h.size);
      return hr != 0 ? hr : SkipPad(h.size);
    case avi::kPrmL:
    case avi::kCr8r:
      hr = ReadTextChunk(h.size, h.code == avi::kPrmL ? avi::kProjectTextOffset : avi::kCreatorTextOffset,
                         h.code == avi::kPrmL ? &projectText : &creatorText);
      if (hr != 0) return hr;
      hr = Seek(at + 8 + h.size);
      return hr != 0 ? hr : SkipPad(h.size);
    default:
      hr = Skip(h.size);
      return hr != 0 ? hr : SkipPad(h.size);
  }
}

HRESULT AviReader::ReadTextChunk(uint32_t size, uint32_t textOffset, std::string* text) {
  HRESULT hr;
  uint64_t now = WalkTell(&hr);
  if (hr != 0) return hr;
  // A chunk cut short fails as its short read would.
  uint64_t avail = fileSize_ > now ? fileSize_ - now : 0;
  if (size > avail) return E_FAIL;
  uint32_t bytes = size;
  if (bytes <= textOffset) {
    text->clear();
    return 0;
  }
  char* data = new (std::nothrow) char[bytes];
  if (!data) return E_OUTOFMEMORY;
  hr = WalkRead(data, bytes);
  if (hr == 0) {
    const char* start = data + textOffset;
    const char* end = static_cast<const char*>(std::memchr(start, 0, bytes - textOffset));
    text->assign(start, end ? end : data + bytes);
  }
  delete[] data;
  return hr;
}

namespace {
// One bit per metadata item code; 0 for codes the reader does not keep.
uint8_t MetadataCodeBit(uint32_t code) {
  switch (code) {
    case avi::kTimecode: return 1;
    case avi::kUserTimecode: return 2;
    case avi::kReelName: return 4;
    case avi::kUserReelName: return 8;
    case avi::kComment: return 16;
    default: return 0;
  }
}
const uint8_t kTdatCodes = 1 | 2 | 4 | 8;
const uint8_t kCdatCodes = 16;
}  // namespace

HRESULT AviReader::ReadMetadataList(uint32_t listType, uint32_t dataSize) {
  HRESULT hr;
  uint64_t start = WalkTell(&hr);
  if (hr != 0) return hr;
  // The items are walked over the size stored, so a list cut short fails as
  // its short read does; an item is bounded by its list and by the file
  // before anything is allocated for it. A rewrite in place may only touch
  // the list's own items: the leading run of metadata items that lie whole
  // inside the list, and the zeros that end the list after them (what a
  // rewrite leaves). A damaged size can claim bytes of other chunks
  // (frames), which never read as such a run.
  const uint64_t inFile = fileSize_ > start ? fileSize_ - start : 0;
  uint32_t own = 0;
  bool inRun = true, zeroTail = true;
  uint8_t codes = 0, tailCodes = 0;
  uint32_t remaining = dataSize;
  while (remaining >= 8) {
    AviChunkHeader item;
    hr = WalkRead(&item, sizeof item);
    if (hr != 0) return hr;
    remaining -= 8;
    const bool whole = item.size <= remaining;
    uint32_t length = std::min(item.size, remaining);
    if (length > inFile - (dataSize - remaining)) return E_FAIL;
    std::string* kept = nullptr;
    switch (item.code) {
      case avi::kTimecode: kept = &timecode; break;
      case avi::kUserTimecode: kept = &userTimecode; break;
      case avi::kReelName: kept = &reelName; break;
      case avi::kUserReelName: kept = &userReelName; break;
      case avi::kComment: kept = &comment; break;
      default: break;
    }
    if (kept) {
      std::string value(length, '\0');
      if (length && (hr = WalkRead(&value[0], length)) != 0) return hr;
      kept->swap(value);
    } else if ((hr = Skip(length)) != 0) {
      return hr;
    }
    remaining -= length;
    const uint8_t bit = MetadataCodeBit(item.code);
    codes |= bit;
    inRun = inRun && bit && whole;
    if (inRun) {
      own = dataSize - remaining;
    } else {
      tailCodes |= bit;
      zeroTail = zeroTail && item.code == 0 && item.size == 0;
    }
  }
  if (zeroTail && remaining) {
    // The few bytes after the last whole header: room only when zeros.
    uint8_t rest[8] = {};
    if (remaining > inFile - (dataSize - remaining) || WalkRead(rest, remaining) != 0) zeroTail = false;
    for (uint32_t i = 0; i < remaining; ++i) zeroTail = zeroTail && rest[i] == 0;
  }
  if (zeroTail) own = dataSize;
  NoteMetadataList(listType, start, dataSize, own, codes, tailCodes);
  return 0;
}

void AviReader::NoteMetadataList(uint32_t listType, uint64_t position, uint32_t stored, uint32_t own,
                                 uint8_t codes, uint8_t tailCodes) {
  if (tdatPosition) tdatLaterCodes_ |= codes;
  if (cdatPosition) cdatLaterCodes_ |= codes;
  if (listType == avi::kTdat) {
    tdatSize = own;
    tdatStored_ = stored;
    tdatPosition = position;
    tdatTailCodes_ = tailCodes;
    tdatLaterCodes_ = 0;
  } else {
    cdatSize = own;
    cdatStored_ = stored;
    cdatPosition = position;
    cdatTailCodes_ = tailCodes;
    cdatLaterCodes_ = 0;
  }
}

HRESULT AviReader::ParseStreamList(uint64_t listEnd, uint32_t listSize) {
  HRESULT hr;
  uint32_t n = streamCount;
  if (n >= 2) {
    hr = Seek(listEnd);
    return hr != 0 ? hr : SkipPad(listSize);
  }
  AviChunkHeader h;
  if (WalkRead(&h, sizeof h) != 0 || h.code != avi::kStrh) return E_FAIL;
  streamHeaders[n].header = h;
  uint32_t keep = std::min<uint32_t>(h.size, sizeof streamHeaders[n].data);
  if (keep && (hr = WalkRead(streamHeaders[n].data, keep)) != 0) return hr;
  if ((hr = Skip(h.size - keep)) != 0 || (hr = SkipPad(h.size)) != 0) return hr;
  const AviStreamHeader* sh = StreamHeader(n);

  if (WalkRead(&h, sizeof h) != 0 || h.code != avi::kStrf) return E_FAIL;
  uint32_t used = 0;
  if (sh->fccType == avi::kVids && !videoStreams) {
    FrameFormat f = {};
    used = std::min<uint32_t>(h.size, sizeof f);
    if (used && (hr = WalkRead(&f, used)) != 0) return hr;
    f.biSize = sizeof f;
    uint64_t duration = sh->dwRate ? uint64_t(sh->dwScale) * 10000000u / sh->dwRate : 0;
    // Every rate of 23.98 frames per second or slower plays as 23.976.
    frameDuration = duration >= 417014 ? 417083 : static_cast<uint32_t>(duration);
    f.biCompression = AviNormaliseCompression(f.biCompression, &f.biBitCount);
    uint32_t rows = f.biHeight < 0 ? 0u - static_cast<uint32_t>(f.biHeight) : f.biHeight;
    if (IsFixedLayout(f.biCompression) || f.biCompression == 0) {
      if (f.biWidth <= 0 || rows == 0) return E_FAIL;
      // Writers store sizes that do not match the chunks (v210 without its
      // group padding, RGB without row padding): the layout decides.
      uint64_t bytes = f.biCompression ? FrameBytes64(f.biWidth, 1, f.biBitCount) * rows
                                       : (uint64_t(f.biWidth) * f.biBitCount + 31) / 32 * 4 * rows;
      if (bytes == 0 || bytes > kMaxFrameBytes) return E_FAIL;
      f.biSizeImage = static_cast<uint32_t>(bytes);
    } else if (IsStoredRgb(f.biCompression)) {
      // The conversions read width x depth bits a row from biSizeImage /
      // rows: a smaller stored size would send them past the frame.
      if (f.biWidth <= 0 || rows == 0 || f.biBitCount == 0) return E_FAIL;
      uint64_t picture = (uint64_t(f.biWidth) * f.biBitCount + 7) / 8 * rows;
      if (picture > kMaxFrameBytes) return E_FAIL;
      if (f.biSizeImage == 0) f.biSizeImage = ::FrameBytes(f.biWidth, f.biHeight, f.biBitCount);
      if (f.biSizeImage < picture) return E_FAIL;
    } else if (f.biSizeImage == 0) {
      f.biSizeImage = ::FrameBytes(f.biWidth, f.biHeight, f.biBitCount);
    }
    if (f.biSizeImage > kMaxFrameBytes) return E_FAIL;
    format.format = f;
    videoStream = n;
    videoStreams = 1;
  } else if (sh->fccType == avi::kAuds && !audioStreams) {
    WAVEFORMATEX w = {};
    used = std::min<uint32_t>(h.size, sizeof w);
    if (used && (hr = WalkRead(&w, used)) != 0) return hr;
    // A 16-byte PCM format has no cbSize.
    if (h.size < sizeof w) w.cbSize = 0;
    if (w.wFormatTag == kWaveFormatExtensible && h.size >= sizeof w + kExtensibleBytes &&
        w.cbSize >= kExtensibleBytes) {
      uint8_t more[kExtensibleBytes];
      if ((hr = WalkRead(more, sizeof more)) != 0) return hr;
      used += sizeof more;
      // Integer PCM in the extensible header (how more than two channels are
      // stored) is PCM: the plain tag, when every bit of each sample is
      // used. Other subformats keep their tag.
      uint16_t valid;
      std::memcpy(&valid, more, 2);
      if (std::memcmp(more + 6, kPcmSubformat, sizeof kPcmSubformat) == 0 && valid == w.wBitsPerSample &&
          valid != 0) {
        w.wFormatTag = WAVE_FORMAT_PCM;
        w.cbSize = 0;
      }
    }
    audioFormat = w;
    audioStream = n;
    audioStreams = 1;
  }
  if ((hr = Skip(h.size - used)) != 0 || (hr = SkipPad(h.size)) != 0) return hr;

  // Optional chunks, recognised only in this order.
  const uint32_t optional[] = {avi::kStrd, avi::kStrn, avi::kJunk};
  for (uint32_t code : optional) {
    if (PeekHeader(&h) && h.code == code) {
      if ((hr = Skip(8 + uint64_t(h.size))) != 0 || (hr = SkipPad(h.size)) != 0) return hr;
    }
  }
  if (PeekHeader(&h) && h.code == avi::kIndx) {
    if ((hr = Skip(8)) != 0) return hr;
    hr = LoadSuperIndex(n, h.size);
    if (hr != 0) return hr;
  }
  streamCount = n + 1;
  return 0;
}

HRESULT AviReader::LoadSuperIndex(uint32_t n, uint32_t dataSize) {
  HRESULT hr;
  uint8_t* super = superIndexes[n];
  std::memset(super, 0, avi::kSuperIndexBytes);
  AviChunkHeader* h = reinterpret_cast<AviChunkHeader*>(super);
  h->code = avi::kIndx;
  h->size = dataSize;
  // The chunk's data is read as stored: one that runs past the end of the
  // file fails as that read would.
  uint64_t now = WalkTell(&hr);
  if (hr != 0) return hr;
  if (dataSize > (fileSize_ > now ? fileSize_ - now : 0)) return E_FAIL;
  uint32_t keep = std::min(dataSize, avi::kSuperIndexDataBytes);
  if (keep && (hr = WalkRead(super + 8, keep)) != 0) return hr;
  if ((hr = Skip(dataSize - keep)) != 0 || (hr = SkipPad(dataSize)) != 0) return hr;
  superIndexSeen[n] = 1;
  uint64_t back = WalkTell(&hr);
  if (hr != 0) return hr;

  const AviSuperIndexHeader* sih = reinterpret_cast<const AviSuperIndexHeader*>(super + 8);
  uint32_t fit = keep >= sizeof *sih ? (keep - sizeof *sih) / sizeof(AviSuperIndexEntry) : 0;
  uint32_t count = std::min(std::min(sih->nEntriesInUse, avi::kMaxSuperIndexEntries), fit);
  const AviSuperIndexEntry* entries = reinterpret_cast<const AviSuperIndexEntry*>(sih + 1);
  indexChunks[n] = new uint8_t*[count ? count : 1]();
  indexChunkCounts[n] = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at = entries[i].qwOffset;
    if (at > fileSize_ || fileSize_ - at < 8 + sizeof(AviStdIndexHeader)) return E_FAIL;
    AviChunkHeader ch;
    if ((hr = Seek(at)) != 0 || (hr = WalkRead(&ch, sizeof ch)) != 0) return hr;
    if (ch.code != AviIndexChunkCode(n) && ch.code != AviIndexChunkCodeReversed(n)) return E_FAIL;
    if (ch.size < sizeof(AviStdIndexHeader) || ch.size > fileSize_ - at - 8) return E_FAIL;
    // Only the header and the entries in use are kept: the stored size
    // never sizes the block (in 32 bits it would wrap).
    AviStdIndexHeader ih;
    if ((hr = WalkRead(&ih, sizeof ih)) != 0) return hr;
    if (ih.nEntriesInUse > (ch.size - sizeof ih) / sizeof(AviStdIndexEntry) ||
        ih.nEntriesInUse > kMaxStdIndexEntriesRead)
      return E_FAIL;
    const uint32_t kept = static_cast<uint32_t>(sizeof ih + sizeof(AviStdIndexEntry) * ih.nEntriesInUse);
    // Each listing names a chunk of its own: one listed twice, or inside
    // another, would be held again, and the super indexes could then take
    // many times the file in memory. Disjoint, they hold no more than it.
    if (!ClaimIndexBytes(at, 8 + uint64_t(kept))) return E_FAIL;
    uint8_t* chunk = new uint8_t[8 + kept];
    indexChunks[n][indexChunkCounts[n]++] = chunk;
    ch.size = kept;
    std::memcpy(chunk, &ch, sizeof ch);
    std::memcpy(chunk + 8, &ih, sizeof ih);
    if (kept > sizeof ih && (hr = WalkRead(chunk + 8 + sizeof ih, kept - sizeof ih)) != 0) return hr;
  }
  tablesBuilt[n] = 1;
  return Seek(back);
}

bool AviReader::ProbeHeader(uint64_t at, AviChunkHeader* h) {
  if (at > fileSize_ || fileSize_ - at < sizeof *h) return false;
  // Served from the walk's read-ahead when it holds the header; otherwise
  // one small read, so that probes spread over a large file cost little.
  if (at >= walkBufAt_ && at - walkBufAt_ + sizeof *h <= walkBufLen_) {
    std::memcpy(h, walkBuf_.data() + (at - walkBufAt_), sizeof *h);
    return true;
  }
  int64_t p = static_cast<int64_t>(at);
  return SeekFile(&p, FILE_BEGIN) == 0 && ReadBytes(h, sizeof *h) == 0;
}

HRESULT AviReader::ChooseLegacyBase(const AviOldIndexEntry* e, uint32_t count, const bool ownIndex[2],
                                    uint64_t* base) {
  // Entries of the streams this index serves, spread over the whole index:
  // a wrong reading of file positions lands on other chunks of the stream
  // for some entries, but not at both ends (its first entries fall before
  // "movi", its last past the end of the chunks).
  auto served = [&](const AviOldIndexEntry& x) {
    const uint32_t d0 = (x.dwChunkId & 0xFF) - '0', d1 = (x.dwChunkId >> 8 & 0xFF) - '0';
    if (d0 > 9 || d1 > 9) return false;
    const uint32_t n = d0 * 10 + d1;
    return n < 2 && n < streamCount && !ownIndex[n];
  };
  const uint32_t kSpread = 16;
  uint32_t picks[kSpread + 4];
  uint32_t picked = 0, first = count, last = count, lowest = count, highest = count;
  const uint32_t step = count / kSpread ? count / kSpread : 1;
  for (uint32_t i = 0; i < count; ++i) {
    if (!served(e[i])) continue;
    if (first == count) first = i;
    last = i;
    if (lowest == count || e[i].dwChunkOffset < e[lowest].dwChunkOffset) lowest = i;
    if (highest == count || e[i].dwChunkOffset > e[highest].dwChunkOffset) highest = i;
    if (i % step == 0 && picked < kSpread) picks[picked++] = i;
  }
  if (first == count) return 0;
  for (uint32_t i : {first, last, lowest, highest})
    if (std::find(picks, picks + picked, i) == picks + picked) picks[picked++] = i;
  // Each reading scores the entries whose place holds a chunk of their code
  // and of their size, then those that at least hold their code.
  const uint64_t readings[2] = {*base, 0};
  uint32_t whole[2] = {0, 0}, coded[2] = {0, 0};
  for (int r = 0; r < 2; ++r) {
    for (uint32_t k = 0; k < picked; ++k) {
      const AviOldIndexEntry& x = e[picks[k]];
      AviChunkHeader h;
      if (!ProbeHeader(readings[r] + x.dwChunkOffset, &h) || h.code != x.dwChunkId) continue;
      ++coded[r];
      whole[r] += h.size == x.dwChunkLength;
    }
  }
  if (whole[0] != whole[1]) {
    *base = readings[whole[0] > whole[1] ? 0 : 1];
    return 0;
  }
  if (coded[0] != coded[1]) {
    *base = readings[coded[0] > coded[1] ? 0 : 1];
    return 0;
  }
  // Both readings find the same chunks: which frames the entries name cannot
  // be told, and a guess would answer wrong frames as good. Neither finding
  // any leaves the offsets as the format counts them; every read of them is
  // then refused by its chunk check.
  return coded[0] ? E_FAIL : 0;
}

bool AviReader::ClaimIndexBytes(uint64_t at, uint64_t bytes) {
  const std::pair<uint64_t, uint64_t> range(at, at + bytes);
  auto next = std::lower_bound(indexRanges_.begin(), indexRanges_.end(), range);
  if (next != indexRanges_.end() && next->first < range.second) return false;
  if (next != indexRanges_.begin() && std::prev(next)->second > range.first) return false;
  indexRanges_.insert(next, range);
  return true;
}

HRESULT AviReader::ConvertLegacyIndex(uint32_t size) {
  // Streams with an OpenDML index of their own keep it.
  bool ownIndex[2] = {superIndexSeen[0] != 0, superIndexSeen[1] != 0};
  bool wanted = false;
  for (uint32_t n = 0; n < streamCount && n < 2; ++n) wanted |= !ownIndex[n];
  if (!wanted || moviPosition < 4) return 0;
  HRESULT hr;
  uint64_t now = WalkTell(&hr);
  if (hr != 0) return hr;
  // The whole chunk is read: an index cut short is a damaged movie, never a
  // shorter one.
  uint64_t avail = fileSize_ > now ? fileSize_ - now : 0;
  if (size > avail) return E_FAIL;
  uint32_t bytes = size / 16 * 16;
  if (bytes == 0) return 0;
  void* block = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!block) return E_OUTOFMEMORY;
  hr = WalkRead(block, bytes);
  const AviOldIndexEntry* e = static_cast<const AviOldIndexEntry*>(block);
  uint32_t capacity = bytes / 16;
  // Offsets count from the "movi" list type; some writers store file
  // positions instead.
  uint64_t base = moviPosition - 4;
  if (hr == 0) hr = ChooseLegacyBase(e, capacity, ownIndex, &base);
  Seek(now + bytes);
  try {
    for (uint32_t i = 0; hr == 0 && i < capacity; ++i) {
      if (e[i].dwChunkId == avi::kRec) continue;
      uint32_t d0 = (e[i].dwChunkId & 0xFF) - '0';
      uint32_t d1 = (e[i].dwChunkId >> 8 & 0xFF) - '0';
      if (d0 > 9 || d1 > 9) continue;
      uint32_t n = d0 * 10 + d1;
      if (n >= 2 || n >= streamCount || ownIndex[n]) continue;
      if (!tablesBuilt[n]) {
        superIndexSeen[n] = 1;
        uint8_t* super = superIndexes[n];
        std::memset(super, 0, avi::kSuperIndexBytes);
        AviChunkHeader* sh = reinterpret_cast<AviChunkHeader*>(super);
        sh->code = avi::kIndx;
        sh->size = avi::kSuperIndexDataBytes;
        AviSuperIndexHeader* sih = reinterpret_cast<AviSuperIndexHeader*>(super + 8);
        sih->wLongsPerEntry = 4;
        sih->dwChunkId = e[i].dwChunkId;
        sih->nEntriesInUse = 1;
        uint32_t chunkBytes = capacity * 8 + 32;
        uint8_t* chunk = new uint8_t[chunkBytes]();
        indexChunks[n] = new uint8_t*[1];
        indexChunks[n][0] = chunk;
        indexChunkCounts[n] = 1;
        AviChunkHeader* ch = reinterpret_cast<AviChunkHeader*>(chunk);
        ch->code = AviIndexChunkCode(n);
        ch->size = avi::kSuperIndexDataBytes;
        AviStdIndexHeader* ih = reinterpret_cast<AviStdIndexHeader*>(chunk + 8);
        ih->wLongsPerEntry = 2;
        ih->bIndexType = 1;
        ih->dwChunkId = e[i].dwChunkId;
        ih->qwBaseOffset = base;
        tablesBuilt[n] = 1;
      }
      // The legacy index points at chunk headers: keep data offsets, as the
      // OpenDML tables do.
      if (e[i].dwChunkOffset > 0xFFFFFFFFu - 8) continue;
      AviStdIndexHeader* ih = reinterpret_cast<AviStdIndexHeader*>(indexChunks[n][0] + 8);
      AviStdIndexEntry* out = reinterpret_cast<AviStdIndexEntry*>(ih + 1);
      out[ih->nEntriesInUse].dwOffset = e[i].dwChunkOffset + 8;
      out[ih->nEntriesInUse].dwSize = e[i].dwChunkLength;
      ++ih->nEntriesInUse;
    }
  } catch (...) {
    VirtualFree(block, 0, MEM_RELEASE);
    throw;
  }
  VirtualFree(block, 0, MEM_RELEASE);
  return hr;
}

HRESULT AviReader::FinishTables() {
  frameCount = 0;
  frameStarts_.clear();
  if (!videoStreams || !tablesBuilt[videoStream]) return 0;
  uint64_t total = 0;
  uint32_t largest = 0;
  for (uint32_t c = 0; c < indexChunkCounts[videoStream]; ++c) {
    frameStarts_.push_back(static_cast<uint32_t>(total));
    const AviStdIndexHeader* ih = IndexChunk(videoStream, c);
    const AviStdIndexEntry* e = IndexEntries(videoStream, c);
    // No frame holds more than the file: a damaged size must not size buffers.
    for (uint32_t i = 0; i < ih->nEntriesInUse; ++i)
      largest = std::max(largest, static_cast<uint32_t>(std::min<uint64_t>(e[i].dwSize & avi::kEntrySizeMask, fileSize_)));
    total += ih->nEntriesInUse;
    if (total > 0xFFFFFFF0u) return E_FAIL;
  }
  if (largest > kMaxFrameBytes) return E_FAIL;
  // A header claiming frames larger than every chunk holds no frame at all;
  // refused here rather than read and converted for nothing.
  if (total && HasWholeFrames(format.format.biCompression) && largest < format.format.biSizeImage) return E_FAIL;
  readBytes = largest;
  frameCount = static_cast<uint32_t>(total);
  return 0;
}

HRESULT AviReader::LocateFrame(uint32_t frame, uint64_t* offset, uint32_t* length,
                               uint32_t* entryBytes) const noexcept {
  if (!videoStreams || frame >= frameCount || frameStarts_.empty()) return E_FAIL;
  size_t c = std::upper_bound(frameStarts_.begin(), frameStarts_.end(), frame) - frameStarts_.begin() - 1;
  // Chunks without entries share their start with the next one.
  while (frame - frameStarts_[c] >= IndexChunk(videoStream, static_cast<uint32_t>(c))->nEntriesInUse) ++c;
  const AviStdIndexHeader* ih = IndexChunk(videoStream, static_cast<uint32_t>(c));
  const AviStdIndexEntry& e = IndexEntries(videoStream, static_cast<uint32_t>(c))[frame - frameStarts_[c]];
  *offset = ih->qwBaseOffset + e.dwOffset;
  // Never more than the buffer the caller sized with ReadBufferSize.
  uint32_t most = std::max<uint32_t>(readBytes, format.format.biSizeImage);
  *length = std::min(e.dwSize & avi::kEntrySizeMask, most);
  if (entryBytes) *entryBytes = e.dwSize & avi::kEntrySizeMask;
  // A chunk shorter than its frame would leave the rest of the buffer as
  // whatever it held before.
  if (HasWholeFrames(format.format.biCompression) && *length < format.format.biSizeImage) return E_FAIL;
  return 0;
}

HRESULT AviReader::BeginRead(uint32_t frame, void* buffer, OVERLAPPED* overlapped) noexcept {
  if (!buffer || !overlapped) return E_POINTER;
  uint64_t offset;
  uint32_t length;
  HRESULT hr = LocateFrame(frame, &offset, &length);
  if (hr != 0) return hr;
  // The read takes the chunk's header too: the frame is checked against it.
  if (offset < 8) return E_FAIL;
  uint64_t header = offset - 8;
  return BeginAlignedRead(overlapped, &header, buffer, length + 8);
}

HRESULT AviReader::EndRead(uint32_t frame, void* buffer, void** data, OVERLAPPED* pending) noexcept {
  if (!buffer || !data) return E_POINTER;
  *data = nullptr;
  uint64_t offset;
  uint32_t length, entryBytes;
  HRESULT hr = LocateFrame(frame, &offset, &length, &entryBytes);
  if (hr != 0) return hr;
  if (offset < 8) return E_FAIL;
  uint32_t lead = SectorOffset(offset - 8);
  if (pending && (hr = WaitRead(pending, lead + 8 + length)) != 0) return hr;
  // An entry that does not point at a chunk of this stream, or claims more
  // than its chunk holds, would answer the bytes of whatever follows.
  AviChunkHeader h;
  std::memcpy(&h, static_cast<uint8_t*>(buffer) + lead, sizeof h);
  if (!IsDataChunkOf(h.code, videoStream, true) || h.size < entryBytes) return E_FAIL;
  *data = static_cast<uint8_t*>(buffer) + lead + 8;
  return 0;
}

HRESULT AviReader::LookupAudio(uint64_t s, AviAudioCursor* cursor, uint64_t* offset, uint32_t* bytes,
                               uint64_t* entryData) noexcept {
  uint32_t align = audioFormat.nBlockAlign;
  if (!audioStreams || !tablesBuilt[audioStream] || align == 0) return E_FAIL;
  uint32_t n = audioStream;
  AviAudioCursor at = *cursor;
  if (s < at.firstSample || at.chunk >= indexChunkCounts[n]) at = AviAudioCursor();
  // Another caller's last lookup may lie nearer.
  EnterCriticalSection(&fileLock);
  const AviAudioCursor hint = audioHint_;
  LeaveCriticalSection(&fileLock);
  if (hint.chunk < indexChunkCounts[n] && hint.firstSample <= s && hint.firstSample > at.firstSample) at = hint;
  for (; at.chunk < indexChunkCounts[n]; ++at.chunk, at.entry = 0) {
    const AviStdIndexHeader* ih = IndexChunk(n, at.chunk);
    const AviStdIndexEntry* e = IndexEntries(n, at.chunk);
    for (; at.entry < ih->nEntriesInUse; ++at.entry) {
      uint32_t size = e[at.entry].dwSize & avi::kEntrySizeMask;
      uint64_t frames = size / align;
      if (s < at.firstSample + frames) {
        uint64_t into = (s - at.firstSample) * align;
        *entryData = ih->qwBaseOffset + e[at.entry].dwOffset;
        *offset = *entryData + into;
        *bytes = static_cast<uint32_t>(size - into);
        // A damaged size must not size the bounce buffer past the file.
        if (*offset >= fileSize_) return E_FAIL;
        if (*bytes > fileSize_ - *offset) *bytes = static_cast<uint32_t>(fileSize_ - *offset);
        *cursor = at;
        EnterCriticalSection(&fileLock);
        audioHint_ = at;
        LeaveCriticalSection(&fileLock);
        return 0;
      }
      at.firstSample += frames;
    }
  }
  return E_FAIL;
}

uint64_t AviReader::GetAudioSampleCount() noexcept {
  uint32_t align = audioFormat.nBlockAlign;
  if (!audioStreams || !tablesBuilt[audioStream] || align == 0) return 0;
  uint64_t bytes = 0;
  for (uint32_t c = 0; c < indexChunkCounts[audioStream]; ++c) {
    const AviStdIndexHeader* ih = IndexChunk(audioStream, c);
    const AviStdIndexEntry* e = IndexEntries(audioStream, c);
    for (uint32_t i = 0; i < ih->nEntriesInUse; ++i) bytes += e[i].dwSize & avi::kEntrySizeMask;
  }
  return bytes / align;
}

HRESULT AviReader::ReadAudio(uint64_t sampleFrame, void** data, uint32_t* sampleFrames,
                             OVERLAPPED* overlapped) noexcept {
  AviAudioReads own;
  own.buffer = audioBuffer;
  own.bufferSize = audioBufferSize;
  own.cursor = audioCursor;
  own.checked = audioChecked_;
  const HRESULT hr = ReadAudio(own, sampleFrame, data, sampleFrames, overlapped);
  audioBuffer = own.buffer;
  audioBufferSize = own.bufferSize;
  audioCursor = own.cursor;
  audioChecked_ = own.checked;
  own.buffer = nullptr;
  return hr;
}

HRESULT AviReader::ReadAudio(AviAudioReads& reads, uint64_t sampleFrame, void** data, uint32_t* sampleFrames,
                             OVERLAPPED* overlapped) noexcept {
  if (!data || !sampleFrames) return E_POINTER;
  *data = nullptr;
  *sampleFrames = 0;
  if (!overlapped) return E_POINTER;
  uint64_t offset, entryData;
  uint32_t bytes;
  HRESULT hr = LookupAudio(sampleFrame, &reads.cursor, &offset, &bytes, &entryData);
  if (hr != 0) return hr;
  const DWORD started = GetTickCount();
  const AviAudioCursor& cursor = reads.cursor;
  AviAudioReads::Checked& checkedEntry = reads.checked;
  // The first read of an entry starts at its chunk's header, which tells
  // how much of the entry the chunk really holds.
  const bool checked = checkedEntry.valid && checkedEntry.chunk == cursor.chunk && checkedEntry.entry == cursor.entry;
  if (!checked && entryData < 8) return E_FAIL;
  const uint64_t from = checked ? offset : entryData - 8;
  const uint64_t skipped = offset - from;
  if (checked) {
    if (offset - entryData >= checkedEntry.held) return E_FAIL;
    bytes = static_cast<uint32_t>(std::min<uint64_t>(bytes, checkedEntry.held - (offset - entryData)));
  }
  uint8_t* aligned;
  uint32_t lead, span;
  for (;;) {
    // A rewrite of the file ends before this read starts; one that began
    // in between refuses the read, which then waits again.
    const DWORD spent = GetTickCount() - started;
    if (spent >= kSoundWriteWaitMs) return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    if ((hr = WaitForWrite(kSoundWriteWaitMs - spent)) != 0) return hr;
    // Sized and issued under one hold: no reopen at another sector size
    // comes between.
    FileLockHold hold(&fileLock);
    hr = OpenFile(false, false);
    if (hr != 0) return hr;
    const uint32_t sector = sectorSize;
    if (!sector) return E_FAIL;
    if (skipped + bytes > 0xFFFFFFFFu - 2ull * sector) return E_OUTOFMEMORY;
    span = static_cast<uint32_t>(skipped + bytes);
    uint64_t needed = (uint64_t(span) + sector - 1) / sector * sector + 2ull * sector;
    if (needed > 0xFFFFFFFFu) return E_OUTOFMEMORY;
    if (reads.bufferSize < needed) {
      reads.Free();
      reads.buffer = new (std::nothrow) uint8_t[needed];
      if (!reads.buffer) return E_OUTOFMEMORY;
      reads.bufferSize = static_cast<uint32_t>(needed);
    }
    aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(reads.buffer) + sector - 1) &
                                         ~uintptr_t(sector - 1));
    uint64_t start = from;
    hr = BeginAlignedRead(overlapped, &start, aligned, span);
    lead = static_cast<uint32_t>(from - start);
    if (hr != kRefusedByWrite) break;
  }
  // Waited for with no lock held.
  if (hr == 1) hr = WaitRead(overlapped, lead + span);
  if (hr != 0) return hr;
  if (!checked) {
    AviChunkHeader h;
    std::memcpy(&h, aligned + lead, sizeof h);
    if (!IsDataChunkOf(h.code, audioStream, false)) return E_FAIL;
    const AviStdIndexEntry& e = IndexEntries(audioStream, cursor.chunk)[cursor.entry];
    checkedEntry = {cursor.chunk, cursor.entry, std::min(h.size, e.dwSize & avi::kEntrySizeMask), true};
    if (offset - entryData >= checkedEntry.held) return E_FAIL;
    bytes = static_cast<uint32_t>(std::min<uint64_t>(bytes, checkedEntry.held - (offset - entryData)));
  }
  if (bytes < audioFormat.nBlockAlign) return E_FAIL;
  *data = aligned + lead + skipped;
  *sampleFrames = bytes / audioFormat.nBlockAlign;
  return 0;
}

void AviReader::GetMetadata(std::string* tc, std::string* userTc, std::string* reel, std::string* userReel,
                            std::string* text) const {
  FileLockHold hold(const_cast<CRITICAL_SECTION*>(&fileLock));
  *tc = timecode;
  *userTc = userTimecode;
  *reel = reelName;
  *userReel = userReelName;
  *text = comment;
}

void AviReader::FreeAudioBuffer() noexcept {
  delete[] audioBuffer;
  audioBuffer = nullptr;
  audioBufferSize = 0;
}

HRESULT AviReader::WriteMetadata(std::string newTimecode, std::string newUserTimecode,
                                 std::string newReelName, std::string newUserReelName,
                                 std::string newComment) noexcept {
  HRESULT result = 0;
  try {
    std::string tdat, cdat;
    AviAppendMetadataItem(&tdat, avi::kTimecode, newTimecode);
    AviAppendMetadataItem(&tdat, avi::kUserTimecode, newUserTimecode);
    AviAppendMetadataItem(&tdat, avi::kReelName, newReelName);
    const size_t tdatLast = tdat.size();
    AviAppendMetadataItem(&tdat, avi::kUserReelName, newUserReelName);
    AviAppendMetadataItem(&cdat, avi::kComment, newComment);

    // Every read of this reader is waited for and kept out until the write
    // handle is closed again.
    HRESULT hr = BeginFileWrite();
    if (hr != 0) return hr;
    struct WriteEnd {
      MediaReader* r;
      ~WriteEnd() { r->EndFileWrite(); }
    } writeEnd{this};
    // A list is rewritten in place when its own items have the room and the
    // next Open reads the new items last: no item of its codes after them,
    // in the list or in a later one. The others are appended. Every list's
    // place is decided, and the append checked, before anything is written:
    // a refused write leaves the movie as it was.
    struct List {
      uint32_t type;
      const std::string* data;
      size_t last;  // where the last item starts
      uint64_t position;
      uint32_t size;
      uint32_t stored;
      bool inPlace;
    } lists[2] = {
        {avi::kTdat, &tdat, tdatLast, tdatPosition, tdatSize, tdatStored_,
         tdatPosition != 0 && tdatSize >= tdat.size() && !((tdatTailCodes_ | tdatLaterCodes_) & kTdatCodes)},
        {avi::kCdat, &cdat, 0, cdatPosition, cdatSize, cdatStored_,
         cdatPosition != 0 && cdatSize >= cdat.size() && !((cdatTailCodes_ | cdatLaterCodes_) & kCdatCodes)}};
    std::string appended;
    std::string bodies[2];
    for (int i = 0; i < 2; ++i) {
      List& l = lists[i];
      if (!l.inPlace) {
        uint32_t header[3] = {avi::kList, static_cast<uint32_t>(l.data->size() + 4), l.type};
        appended.append(reinterpret_cast<const char*>(header), sizeof header);
        appended.append(*l.data);
        continue;
      }
      // Only the old items are rewritten. When they fill the list the
      // bytes the new items leave over become zeros, which the next Open
      // counts as the list's room again; when the list's size claims more
      // than its items, the last new item's text takes them as further
      // zeros instead, so the walk of the list stays on items.
      std::string& body = bodies[i];
      body = *l.data;
      if (l.size < l.stored && body.size() < l.size) {
        uint32_t length;
        std::memcpy(&length, &body[l.last + 4], 4);
        length += l.size - static_cast<uint32_t>(body.size());
        std::memcpy(&body[l.last + 4], &length, 4);
      }
      body.resize(l.size, '\0');
    }
    // The file must still be the one the walk saw, as this reader last left
    // it: its size and its last RIFF's header. A file grown or rewritten by
    // anyone else since has lists at other places than the recorded ones.
    uint64_t end = 0;
    AviChunkHeader riff = {};
    bool grew = false;
    {
      LARGE_INTEGER seen;
      if (!g_fileIo->getFileSizeEx(file, &seen)) {
        result = HresultFromLastError();
      } else if ((result = MoveFilePointer(static_cast<LONG>(riffPosition), static_cast<LONG>(riffPosition >> 32),
                                           FILE_BEGIN)) == 0 &&
                 (result = ReadBytes(&riff, sizeof riff)) == 0) {
        if (static_cast<uint64_t>(seen.QuadPart) != fileSize_ || riff.code != avi::kRiff || riff.size != riffSize_)
          result = E_FAIL;
      }
    }
    // The bytes each in-place write covers, to put back when a later step
    // fails: a refused write leaves the movie as it was.
    std::string old[2];
    for (int i = 0; i < 2 && result == 0; ++i) {
      if (!lists[i].inPlace) continue;
      old[i].resize(bodies[i].size());
      if ((result = MoveFilePointer(static_cast<LONG>(lists[i].position), static_cast<LONG>(lists[i].position >> 32),
                                    FILE_BEGIN)) == 0)
        result = ReadBytes(&old[i][0], static_cast<uint32_t>(old[i].size()));
    }
    if (result == 0 && !appended.empty()) {
      LARGE_INTEGER size;
      if (!GetFileSizeEx(file, &size)) {
        result = HresultFromLastError();
      } else {
        end = static_cast<uint64_t>(size.QuadPart);
        // A list appended where the walk did not end would not be found
        // again by the next Open.
        if (riffPosition + riff.size + 8 != end || walkEnd_ != end ||
            uint64_t(riff.size) + appended.size() > 0xFFFFFFFFu)
          result = E_FAIL;
      }
    }
    // Undoes the append: the RIFF's old size, then the file cut back.
    auto cutBack = [&]() {
      WriteAt(riffPosition + 4, FILE_BEGIN, &riff.size, sizeof riff.size);
      LARGE_INTEGER back;
      back.QuadPart = static_cast<LONGLONG>(end);
      if (SetFilePointerEx(file, back, nullptr, FILE_BEGIN)) SetEndOfFile(file);
    };
    if (result == 0 && !appended.empty()) {
      // The append goes first, as the only write that grows the file (the
      // one a full disk fails), and the RIFF size after it, so that it never
      // claims bytes that are not there; a failure of either is undone.
      result = WriteAt(end, FILE_BEGIN, appended.data(), static_cast<uint32_t>(appended.size()));
      if (result == 0) {
        uint32_t grown = riff.size + static_cast<uint32_t>(appended.size());
        result = WriteAt(riffPosition + 4, FILE_BEGIN, &grown, sizeof grown);
      }
      grew = result == 0;
      if (result != 0) cutBack();
    }
    for (int i = 0; i < 2 && result == 0; ++i) {
      if (!lists[i].inPlace) continue;
      result = WriteAt(lists[i].position, FILE_BEGIN, bodies[i].data(), static_cast<uint32_t>(bodies[i].size()));
      if (result == 0) continue;
      // Put back every list written so far, this one too (it may be half
      // written), and take back the append.
      for (int j = i; j >= 0; --j)
        if (lists[j].inPlace)
          WriteAt(lists[j].position, FILE_BEGIN, old[j].data(), static_cast<uint32_t>(old[j].size()));
      if (grew) cutBack();
      grew = false;
    }
    if (grew) {
      // Later writes go into the appended lists, which the next Open reads
      // last.
      uint64_t at = end;
      for (const List& l : lists) {
        if (l.inPlace) continue;
        const uint32_t bytes = static_cast<uint32_t>(l.data->size());
        NoteMetadataList(l.type, at + 12, bytes, bytes, l.type == avi::kTdat ? kTdatCodes : kCdatCodes, 0);
        at += 12 + bytes;
      }
      walkEnd_ = end + appended.size();
      riffSize_ = riff.size + static_cast<uint32_t>(appended.size());
      LARGE_INTEGER now;
      if (g_fileIo->getFileSizeEx(file, &now)) fileSize_ = static_cast<uint64_t>(now.QuadPart);
    }
    CloseFile();
    if (result == 0) {
      FileLockHold hold(&fileLock);
      timecode.swap(newTimecode);
      userTimecode.swap(newUserTimecode);
      reelName.swap(newReelName);
      userReelName.swap(newUserReelName);
      comment.swap(newComment);
    }
  } catch (...) {
    CloseFile();
    result = E_OUTOFMEMORY;
  }
  return result;
}
