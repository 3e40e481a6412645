// AVI and OpenDML records as stored in the maker's movies, shared by the
// reader and the trim's writer. All numbers are little-endian.
#pragma once
#include <cstdint>
#include <string>

// A four-character code in memory order: "v210" has 'v' in the lowest byte.
constexpr uint32_t AviCode(const char (&s)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

namespace avi {
const uint32_t kRiff = AviCode("RIFF");
const uint32_t kList = AviCode("LIST");
const uint32_t kFormAvi = AviCode("AVI ");
const uint32_t kFormAvix = AviCode("AVIX");
const uint32_t kHdrl = AviCode("hdrl");
const uint32_t kAvih = AviCode("avih");
const uint32_t kStrl = AviCode("strl");
const uint32_t kStrh = AviCode("strh");
const uint32_t kStrf = AviCode("strf");
const uint32_t kStrd = AviCode("strd");
const uint32_t kStrn = AviCode("strn");
const uint32_t kIndx = AviCode("indx");
const uint32_t kOdml = AviCode("odml");
const uint32_t kDmlh = AviCode("dmlh");
const uint32_t kMovi = AviCode("movi");
const uint32_t kRec = AviCode("rec ");
const uint32_t kIdx1 = AviCode("idx1");
const uint32_t kJunk = AviCode("JUNK");
const uint32_t kVids = AviCode("vids");
const uint32_t kAuds = AviCode("auds");
const uint32_t kPrmA = AviCode("PrmA");
const uint32_t kPrmL = AviCode("PrmL");
const uint32_t kCr8r = AviCode("Cr8r");
const uint32_t kPARf = AviCode("PARf");
const uint32_t kTdat = AviCode("Tdat");
const uint32_t kCdat = AviCode("Cdat");
const uint32_t kTimecode = AviCode("tc_O");
const uint32_t kUserTimecode = AviCode("tc_A");
const uint32_t kReelName = AviCode("rn_O");
const uint32_t kUserReelName = AviCode("rn_A");
const uint32_t kComment = AviCode("cmnt");

// Super index chunks hold at most this many bytes with their header.
const uint32_t kSuperIndexBytes = 16384;
const uint32_t kSuperIndexDataBytes = kSuperIndexBytes - 8;
const uint32_t kMaxSuperIndexEntries = 1022;
const uint32_t kMaxStdIndexEntries = 2044;
// Bit 31 of a standard index entry's size marks a frame that is not a key frame.
const uint32_t kNotKeyFrame = 0x80000000u;
const uint32_t kEntrySizeMask = 0x7FFFFFFFu;
// Where the project and creator texts start in "PrmL" and "Cr8r".
const uint32_t kProjectTextOffset = 22;
const uint32_t kCreatorTextOffset = 52;
}  // namespace avi

#pragma pack(push, 1)
struct AviChunkHeader {
  uint32_t code;
  uint32_t size;
};

struct AviMainHeader {
  uint32_t dwMicroSecPerFrame;
  uint32_t dwMaxBytesPerSec;
  uint32_t dwPaddingGranularity;
  uint32_t dwFlags;
  uint32_t dwTotalFrames;
  uint32_t dwInitialFrames;
  uint32_t dwStreams;
  uint32_t dwSuggestedBufferSize;
  uint32_t dwWidth;
  uint32_t dwHeight;
  uint32_t dwReserved[4];
};

struct AviStreamHeader {
  uint32_t fccType;
  uint32_t fccHandler;
  uint32_t dwFlags;
  uint16_t wPriority;
  uint16_t wLanguage;
  uint32_t dwInitialFrames;
  uint32_t dwScale;
  uint32_t dwRate;
  uint32_t dwStart;
  uint32_t dwLength;
  uint32_t dwSuggestedBufferSize;
  uint32_t dwQuality;
  uint32_t dwSampleSize;
  int16_t rcFrame[4];
};

// A chunk as the reader keeps it: the 8-byte header and up to 56 data bytes.
struct AviHeaderChunk {
  AviChunkHeader header;
  uint8_t data[56];
};

struct AviSuperIndexHeader {
  uint16_t wLongsPerEntry;
  uint8_t bIndexSubType;
  uint8_t bIndexType;
  uint32_t nEntriesInUse;
  uint32_t dwChunkId;
  uint32_t dwReserved[3];
};

struct AviSuperIndexEntry {
  uint64_t qwOffset;
  uint32_t dwSize;
  uint32_t dwDuration;
};

struct AviStdIndexHeader {
  uint16_t wLongsPerEntry;
  uint8_t bIndexSubType;
  uint8_t bIndexType;
  uint32_t nEntriesInUse;
  uint32_t dwChunkId;
  uint64_t qwBaseOffset;
  uint32_t dwReserved3;
};

struct AviStdIndexEntry {
  uint32_t dwOffset;
  uint32_t dwSize;
};

struct AviOldIndexEntry {
  uint32_t dwChunkId;
  uint32_t dwFlags;
  uint32_t dwChunkOffset;
  uint32_t dwChunkLength;
};

// "PrmA": numbers big-endian.
struct AviAspectRecord {
  uint32_t tag;
  uint32_t sizeBE;
  uint32_t versionBE;
  uint32_t numeratorBE;
  uint32_t denominatorBE;
};
#pragma pack(pop)

static_assert(sizeof(AviChunkHeader) == 8, "chunk header");
static_assert(sizeof(AviMainHeader) == 56, "avih");
static_assert(sizeof(AviStreamHeader) == 56, "strh");
static_assert(sizeof(AviHeaderChunk) == 64, "kept header chunk");
static_assert(sizeof(AviSuperIndexHeader) == 24, "indx header");
static_assert(sizeof(AviSuperIndexEntry) == 16, "indx entry");
static_assert(sizeof(AviStdIndexHeader) == 24, "ix header");
static_assert(sizeof(AviStdIndexEntry) == 8, "ix entry");
static_assert(sizeof(AviOldIndexEntry) == 16, "idx1 entry");
static_assert(sizeof(AviAspectRecord) == 20, "PrmA");

// The frame compression a file's "strf" becomes; may change the bit count.
uint32_t AviNormaliseCompression(uint32_t compression, uint16_t* bitCount);
// "ix" and the stream number in two digits ("ix00"), and the same reversed.
uint32_t AviIndexChunkCode(uint32_t stream);
uint32_t AviIndexChunkCodeReversed(uint32_t stream);
// Appends one metadata item: code, text length + 1, the text, a zero byte.
void AviAppendMetadataItem(std::string* out, uint32_t code, const std::string& text);
