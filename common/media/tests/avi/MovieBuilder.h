// Synthetic movies for the AVI reader tests: the layouts ffmpeg never
// writes (the maker's chunks, OpenDML indexes of small files, "rec " lists,
// a third stream, offsets past 4 GiB) built from a few options.
#pragma once
#include <string>
#include <vector>

#include "AviTestSupport.h"

namespace avitest {

enum class IndexKind { kLegacy, kOpenDml, kNone };

struct MovieOptions {
  int32_t width = 16;
  int32_t height = 8;
  uint32_t compression = AviCode("UYVY");
  uint16_t bitCount = 16;
  uint32_t frameBytes = 16 * 8 * 2;
  uint32_t frames = 5;
  bool audio = true;
  uint32_t audioFramesPerChunk = 100;  // stereo 16-bit sample frames
  uint16_t audioStrfSize = 18;
  uint16_t blockAlign = 4;
  IndexKind index = IndexKind::kLegacy;
  bool legacyToo = false;     // an "idx1" beside the OpenDML indexes
  bool thirdStream = false;   // a text stream after the two
  bool recLists = false;      // each frame and its sound inside a LIST "rec "
  bool notKeyFlags = false;   // bit 31 on the OpenDML video entries
  bool reversedIxCode = false;
  uint32_t ixCodeOverride = 0;
  uint32_t scale = 1, rate = 25;
  std::string beforeMovi;     // chunks placed between "hdrl" and "movi"
  std::string afterIndex;     // chunks placed at the end of the RIFF
  uint64_t gap = 0;           // frames in an AVIX segment after this many JUNK bytes
  bool indexFirst = false;    // OpenDML index chunks before the frames: the file ends in a frame
  uint32_t shortFrame = 0xFFFFFFFFu;  // this frame's chunk holds shortBytes only
  uint32_t shortBytes = 0;
  // The index entry of this frame (of this sound chunk) claims the whole
  // frame (sound) while its chunk holds only lyingBytes: the next chunk follows.
  uint32_t lyingFrame = 0xFFFFFFFFu;
  uint32_t lyingSound = 0xFFFFFFFFu;
  uint32_t lyingBytes = 100;
  bool absoluteLegacy = false;  // "idx1" offsets as file positions
  uint32_t legacySkipped = 0;             // "idx1" leaves out this many first chunks
  uint32_t legacyEntries = 0xFFFFFFFFu;  // and lists only this many
  uint32_t superListings = 1;  // each "indx" lists its stream's chunk this often
};

struct Part {
  uint64_t position;
  std::string bytes;
};

struct Movie {
  std::vector<Part> parts;       // the file: pieces at their positions
  std::vector<std::string> frames;
  std::string audio;             // every sound byte in order
  std::vector<uint32_t> audioChunkFrames;
  std::string Flat() const {     // a movie without a gap as one string
    std::string s;
    for (const Part& p : parts) {
      s.resize(p.position, '\0');
      s += p.bytes;
    }
    return s;
  }
};

inline std::string FramePattern(uint32_t frame, uint32_t bytes) {
  std::string s(bytes, '\0');
  for (uint32_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 7 + frame * 31 + (i >> 8)) & 0xFF);
  // Pixel data may spell chunk codes: the reader must not take it for a header.
  if (bytes >= 4) std::memcpy(&s[0], frame & 1 ? "00dc" : "01wb", 4);
  return s;
}

inline Movie BuildMovie(const MovieOptions& o) {
  Movie m;
  Riff r;
  size_t riff = r.Begin("RIFF", "AVI ");
  size_t hdrl = r.Begin("LIST", "hdrl");
  AviMainHeader avih = {};
  avih.dwMicroSecPerFrame = 40000;
  avih.dwTotalFrames = o.frames;
  avih.dwStreams = (o.audio ? 2 : 1) + (o.thirdStream ? 1 : 0);
  avih.dwWidth = o.width;
  avih.dwHeight = o.height < 0 ? -o.height : o.height;
  r.Chunk("avih", Bytes(avih));
  const bool odml = o.index == IndexKind::kOpenDml;
  size_t indxData[2] = {0, 0};
  auto superIndex = [&](int n) {
    AviSuperIndexHeader h = {};
    h.wLongsPerEntry = 4;
    h.nEntriesInUse = o.superListings;
    h.dwChunkId = n == 0 ? AviCode("00dc") : AviCode("01wb");
    std::string data = Bytes(h) + std::string(16 * size_t(o.superListings), '\0');
    indxData[n] = r.Chunk("indx", data) + 8;
  };
  {
    size_t strl = r.Begin("LIST", "strl");
    AviStreamHeader sh = {};
    sh.fccType = avi::kVids;
    sh.fccHandler = o.compression;
    sh.dwScale = o.scale;
    sh.dwRate = o.rate;
    sh.dwLength = o.frames;
    r.Chunk("strh", Bytes(sh));
    BITMAPINFOHEADER bi = {};
    bi.biSize = 40;
    bi.biWidth = o.width;
    bi.biHeight = o.height;
    bi.biPlanes = 1;
    bi.biBitCount = o.bitCount;
    bi.biCompression = o.compression;
    bi.biSizeImage = o.frameBytes;
    r.Chunk("strf", Bytes(bi));
    if (odml) superIndex(0);
    r.End(strl);
  }
  if (o.audio) {
    size_t strl = r.Begin("LIST", "strl");
    AviStreamHeader sh = {};
    sh.fccType = avi::kAuds;
    sh.dwScale = o.blockAlign;
    sh.dwRate = 48000 * o.blockAlign;
    sh.dwSampleSize = o.blockAlign;
    r.Chunk("strh", Bytes(sh));
    WAVEFORMATEX w = {};
    w.wFormatTag = 1;
    w.nChannels = 2;
    w.nSamplesPerSec = 48000;
    w.nBlockAlign = o.blockAlign;
    w.nAvgBytesPerSec = 48000 * 4;
    w.wBitsPerSample = 16;
    w.cbSize = 0;
    r.Chunk("strf", &w, o.audioStrfSize);
    if (odml) superIndex(1);
    r.End(strl);
  }
  if (o.thirdStream) {
    size_t strl = r.Begin("LIST", "strl");
    AviStreamHeader sh = {};
    sh.fccType = AviCode("txts");
    r.Chunk("strh", Bytes(sh));
    r.Chunk("strf", "abcd", 4);
    r.End(strl);
  }
  r.End(hdrl);
  r.bytes += o.beforeMovi;

  uint64_t base = 0;  // file position of r.bytes[0]
  Riff first;         // the first segment when the frames go past a gap
  size_t firstRiff = riff;
  if (o.gap) {
    size_t movi = r.Begin("LIST", "movi");
    r.End(movi);
    r.End(riff);
    r.Code("JUNK");
    r.U32(static_cast<uint32_t>(o.gap));
    first = r;
    base = r.bytes.size() + o.gap;
    r = Riff();
    riff = r.Begin("RIFF", "AVIX");
  }
  size_t movi = r.Begin("LIST", "movi");
  uint64_t moviType = base + movi + 8;
  struct Entry {
    uint32_t code;
    uint64_t header;
    uint32_t size;
  };
  std::vector<Entry> entries[2];
  std::vector<Entry> legacy;
  size_t reserved[2] = {0, 0};
  const int indexStreams = o.audio ? 2 : 1;
  if (odml && o.indexFirst) {
    for (int n = 0; n < indexStreams; ++n) {
      reserved[n] = r.bytes.size();
      r.bytes.append(8 + sizeof(AviStdIndexHeader) + 8 * o.frames, '\0');
    }
  }
  for (uint32_t f = 0; f < o.frames; ++f) {
    size_t rec = o.recLists ? r.Begin("LIST", "rec ") : 0;
    if (o.recLists) legacy.push_back({avi::kRec, base + rec, 0});
    const uint32_t frameBytes = f == o.shortFrame ? o.shortBytes : o.frameBytes;
    std::string frame = FramePattern(f, f == o.lyingFrame ? o.lyingBytes : frameBytes);
    m.frames.push_back(frame);
    Entry v{AviCode("00dc"), base + r.Chunk("00dc", frame, true), frameBytes};
    entries[0].push_back(v);
    legacy.push_back(v);
    if (o.audio) {
      uint32_t n = o.audioFramesPerChunk + f;  // chunks of unequal length
      std::string sound(n * 4, '\0');
      for (size_t i = 0; i < sound.size(); ++i)
        sound[i] = static_cast<char>((m.audio.size() + i) * 13 >> 2);
      if (f == o.lyingSound) sound.resize(o.lyingBytes);
      m.audio += sound;
      m.audioChunkFrames.push_back(n);
      Entry a{AviCode("01wb"), base + r.Chunk("01wb", sound), n * 4};
      entries[1].push_back(a);
      legacy.push_back(a);
    }
    if (o.recLists) r.End(rec);
  }
  if (odml) {
    for (int n = 0; n < indexStreams; ++n) {
      AviStdIndexHeader h = {};
      h.wLongsPerEntry = 2;
      h.bIndexType = 1;
      h.nEntriesInUse = static_cast<uint32_t>(entries[n].size());
      h.dwChunkId = n == 0 ? AviCode("00dc") : AviCode("01wb");
      h.qwBaseOffset = moviType - 4;
      std::string data = Bytes(h);
      for (const Entry& e : entries[n]) {
        AviStdIndexEntry ie = {static_cast<uint32_t>(e.header + 8 - h.qwBaseOffset), e.size};
        if (n == 0 && o.notKeyFlags) ie.dwSize |= avi::kNotKeyFrame;
        data += Bytes(ie);
      }
      uint32_t code = AviIndexChunkCode(n);
      if (o.reversedIxCode) code = AviIndexChunkCodeReversed(n);
      if (o.ixCodeOverride) code = o.ixCodeOverride;
      std::string chunk = Bytes(code) + Bytes(static_cast<uint32_t>(data.size())) + data;
      uint64_t at = base + (o.indexFirst ? reserved[n] : r.bytes.size());
      if (o.indexFirst)
        r.bytes.replace(reserved[n], chunk.size(), chunk);
      else
        r.bytes += chunk;
      Riff& head = o.gap ? first : r;
      AviSuperIndexEntry se = {at, static_cast<uint32_t>(data.size() + 8),
                               static_cast<uint32_t>(entries[n].size())};
      for (uint32_t k = 0; k < o.superListings; ++k)
        std::memcpy(&head.bytes[indxData[n] + sizeof(AviSuperIndexHeader) + k * sizeof se], &se, sizeof se);
    }
  }
  r.End(movi);
  if (o.index == IndexKind::kLegacy || o.legacyToo) {
    std::string idx;
    for (size_t i = o.legacySkipped; i < legacy.size(); ++i) {
      const Entry& e = legacy[i];
      if (idx.size() / 16 >= o.legacyEntries) break;
      AviOldIndexEntry oe = {e.code, 0x10, static_cast<uint32_t>(o.absoluteLegacy ? e.header : e.header - moviType),
                             e.size};
      idx += Bytes(oe);
    }
    r.Chunk("idx1", idx);
  }
  r.bytes += o.afterIndex;
  r.End(riff);
  (void)firstRiff;
  if (o.gap) m.parts.push_back({0, first.bytes});
  m.parts.push_back({base, r.bytes});
  return m;
}

// True when the bytes [at, at + length) of a movie lie inside one data
// chunk of the stream (pictures: "NNdb" or "NNdc"; sound: "NNwb") whose
// data begins at dataAt: what a reader may answer as that stream's bytes.
inline bool HeldByItsChunk(const std::string& movie, uint64_t dataAt, uint64_t at, uint64_t length, uint32_t stream,
                           bool video) {
  if (dataAt < 8 || at < dataAt || dataAt > movie.size()) return false;
  const std::string code = movie.substr(static_cast<size_t>(dataAt - 8), 4);
  const std::string digits = {static_cast<char>('0' + stream / 10 % 10), static_cast<char>('0' + stream % 10)};
  const bool ours = video ? code == digits + "db" || code == digits + "dc" : code == digits + "wb";
  uint32_t size;
  std::memcpy(&size, &movie[static_cast<size_t>(dataAt - 4)], 4);
  return ours && at + length <= dataAt + size && at + length <= movie.size();
}

// Writes the pieces at their positions; the space between stays a hole.
inline bool WriteMovie(const std::string& path, const Movie& m) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (const Part& p : m.parts) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(p.position);
    DWORD put = 0;
    ok = ok && SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
         WriteFile(h, p.bytes.data(), static_cast<DWORD>(p.bytes.size()), &put, nullptr) &&
         put == p.bytes.size();
  }
  CloseHandle(h);
  return ok;
}

// A metadata list's data: items code, length + 1, text, zero.
inline std::string MetadataItems(const std::vector<std::pair<const char*, std::string>>& items) {
  std::string s;
  for (auto& it : items) AviAppendMetadataItem(&s, AviCode(*reinterpret_cast<const char(*)[5]>(it.first)), it.second);
  return s;
}

inline std::string List(const char* type, const std::string& data) {
  Riff r;
  size_t at = r.Begin("LIST", type);
  r.bytes += data;
  r.End(at);
  return r.bytes;
}

// A movie of 1.3 KB whose "Tdat" claims 4 GB and whose first item claims
// nearly as much: refused without the item's memory.
inline std::string FourGigabyteItemMovie() {
  MovieOptions o;
  o.audio = false;
  o.frames = 2;
  o.beforeMovi = List("Tdat", MetadataItems({{"tc_O", "x"}, {"cmnt", "c"}}));
  const uint32_t sizes[2] = {0xFFFFFFF0u, 0xFFFFFFE0u};
  std::memcpy(&o.beforeMovi[4], &sizes[0], 4);
  std::memcpy(&o.beforeMovi[16], &sizes[1], 4);
  return BuildMovie(o).Flat();
}

}  // namespace avitest
