// Damaged movies: a table of corruptions that must each fail the open
// cleanly, and a bounded loop of random mutations through every reader
// operation that must never crash, hang or write outside a buffer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <set>

#include "AviReader.h"
#include "FileIoTesting.h"
#include "MovieBuilder.h"

using namespace avitest;

namespace {

std::string LegacyMovie() { return BuildMovie(MovieOptions()).Flat(); }

std::string OpenDmlMovie() {
  MovieOptions o;
  o.index = IndexKind::kOpenDml;
  return BuildMovie(o).Flat();
}

void Put32(std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }
void Put64(std::string& s, size_t at, uint64_t v) { std::memcpy(&s[at], &v, 8); }
size_t Find(const std::string& s, const char* code, size_t from = 0) {
  size_t at = s.find(std::string(code, 4), from);
  EXPECT_NE(std::string::npos, at) << code;
  return at == std::string::npos ? 0 : at;
}
// Offset of the data of the first chunk or list with this code.
size_t Data(const std::string& s, const char* code) { return Find(s, code) + 8; }

struct Corruption {
  const char* name;
  bool openDml;
  std::function<void(std::string&)> apply;
};

const Corruption kCorruptions[] = {
    {"riff_code", false, [](std::string& s) { s[0] = 'X'; }},
    {"form_type", false, [](std::string& s) { std::memcpy(&s[8], "WAVE", 4); }},
    {"strh_code", false, [](std::string& s) { s[Find(s, "strh") + 3] = 'X'; }},
    {"strf_code", false, [](std::string& s) { s[Find(s, "strf") + 3] = 'X'; }},
    {"list_size_0", false, [](std::string& s) { Put32(s, Find(s, "hdrl") - 4, 0); }},
    {"list_size_3", false, [](std::string& s) { Put32(s, Find(s, "movi") - 4, 3); }},
    {"strh_size_huge", false, [](std::string& s) { Put32(s, Find(s, "strh") + 4, 0xFFFFFFF0u); }},
    {"frame_width_0", false, [](std::string& s) { Put32(s, Data(s, "strf") + 4, 0); }},
    {"frame_width_negative", false, [](std::string& s) { Put32(s, Data(s, "strf") + 4, 0xFFFFFFF0u); }},
    {"frame_height_0", false, [](std::string& s) { Put32(s, Data(s, "strf") + 8, 0); }},
    {"frame_size_huge", false, [](std::string& s) {
       Put32(s, Data(s, "strf") + 4, 100000);
       Put32(s, Data(s, "strf") + 8, 100000);
     }},
    {"idx1_stream_digits", false, [](std::string& s) {
       for (size_t at = Data(s, "idx1"); at + 16 <= s.size(); at += 16) s[at] = '\xFF';
     }},
    {"idx1_stream_colon", false, [](std::string& s) {
       for (size_t at = Data(s, "idx1"); at + 16 <= s.size(); at += 16) s[at + 1] = ':';
     }},
    {"idx1_before_movi", false, [](std::string& s) {
       // The movie list's code changed: "idx1" has nothing to count from.
       std::memcpy(&s[Find(s, "movi")], "mova", 4);
     }},
    {"truncated_in_header", false, [](std::string& s) { s.resize(Find(s, "strf") + 12); }},
    {"indx_offset_past_end", true, [](std::string& s) { Put64(s, Data(s, "indx") + 24, 0xFFFFFFFFFFull); }},
    {"indx_offset_wrong_chunk", true, [](std::string& s) { Put64(s, Data(s, "indx") + 24, 12); }},
    {"indx_offset_near_end", true, [](std::string& s) { Put64(s, Data(s, "indx") + 24, s.size() - 20); }},
    {"ix_size_wraps", true, [](std::string& s) { Put32(s, Find(s, "ix00") + 4, 0xFFFFFFF8u); }},
    {"ix_size_below_header", true, [](std::string& s) { Put32(s, Find(s, "ix00") + 4, 8); }},
    {"ix_entries_past_chunk", true, [](std::string& s) { Put32(s, Data(s, "ix00") + 4, 0x20000000u); }},
    {"ix_entries_one_too_many", true, [](std::string& s) {
       uint32_t n;
       std::memcpy(&n, &s[Data(s, "ix00") + 4], 4);
       Put32(s, Data(s, "ix00") + 4, n + 1);
     }},
    {"ix_code", true, [](std::string& s) { std::memcpy(&s[Find(s, "ix00")], "ix0A", 4); }},
};

class DamagedMovies : public ::testing::TestWithParam<Corruption> {};

TEST_P(DamagedMovies, OpenFailsCleanly) {
  const Corruption& c = GetParam();
  std::string bytes = c.openDml ? OpenDmlMovie() : LegacyMovie();
  c.apply(bytes);
  std::string path = ScratchDir() + "\\damaged.avi";
  ASSERT_TRUE(WriteWhole(path, bytes));
  fileio_test::Scope io;
  {
    AviReader r(path.c_str());
    HRESULT hr = r.Open();
    EXPECT_LT(hr, 0) << c.name;
    EXPECT_EQ(nullptr, r.file);
    EXPECT_EQ(0u, r.frameCount);
  }
  EXPECT_EQ(0, fileio_test::Get().openHandles);
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedMovies, ::testing::ValuesIn(kCorruptions),
                         [](const ::testing::TestParamInfo<Corruption>& i) { return std::string(i.param.name); });

TEST(DamagedMoviesBase, SuperIndexRunningPastTheEndFails) {
  // Frames large enough that the kept part of the super index is in the
  // file, while its stored size runs one byte past the end.
  MovieOptions o;
  o.index = IndexKind::kOpenDml;
  o.width = o.height = 64;
  o.frameBytes = 64 * 64 * 2;
  std::string bytes = BuildMovie(o).Flat();
  const size_t data = Data(bytes, "indx");
  ASSERT_GT(bytes.size() - data, avi::kSuperIndexDataBytes);
  Put32(bytes, data - 4, static_cast<uint32_t>(bytes.size() - data + 1));
  std::string path = ScratchDir() + "\\indxpastend.avi";
  ASSERT_TRUE(WriteWhole(path, bytes));
  fileio_test::Scope io;
  {
    AviReader r(path.c_str());
    EXPECT_EQ(E_FAIL, r.Open());
    EXPECT_EQ(nullptr, r.file);
    EXPECT_EQ(0u, r.frameCount);
  }
  EXPECT_EQ(0, fileio_test::Get().openHandles);
}

TEST(DamagedMoviesBase, HugeEntrySizeFailsOnlyItsFrame) {
  // A size past the file neither sizes the buffer nor reads past it.
  for (bool openDml : {false, true}) {
    std::string bytes = openDml ? OpenDmlMovie() : LegacyMovie();
    if (openDml)
      Put32(bytes, Data(bytes, "ix00") + 24 + 4, 0x7FFFFFF0u);
    else
      Put32(bytes, Data(bytes, "idx1") + 12, 0xFFFFFFF0u);
    std::string path = ScratchDir() + "\\hugeentry.avi";
    ASSERT_TRUE(WriteWhole(path, bytes));
    AviReader r(path.c_str());
    ASSERT_EQ(0, r.Open());
    EXPECT_LE(r.ReadBufferSize(), bytes.size() + 2 * r.sectorSize + 8);
    AlignedBuffer buffer(r.ReadBufferSize());
    void* data;
    EXPECT_EQ(E_FAIL, r.ReadFrame(0, buffer.data(), &data));
    EXPECT_TRUE(buffer.GuardIntact());
    ASSERT_EQ(0, r.ReadFrame(1, buffer.data(), &data));
    EXPECT_EQ(FramePattern(1, 256), std::string(static_cast<char*>(data), 256));
  }
}

TEST(DamagedMoviesBase, BothBasesOpen) {
  for (const std::string& bytes : {LegacyMovie(), OpenDmlMovie()}) {
    std::string path = ScratchDir() + "\\base.avi";
    ASSERT_TRUE(WriteWhole(path, bytes));
    AviReader r(path.c_str());
    EXPECT_EQ(0, r.Open());
    EXPECT_EQ(5u, r.frameCount);
  }
}

// A movie of whole frames of the given layout, with the stored header
// fields given.
std::string LayoutMovie(const char* code, uint16_t bitCount, uint32_t sizeImage, uint32_t chunkBytes,
                        int32_t width = 1024, int32_t height = 4) {
  MovieOptions o;
  o.width = width;
  o.height = height;
  o.compression = AviCode(*reinterpret_cast<const char(*)[5]>(code));
  o.bitCount = bitCount;
  o.frameBytes = chunkBytes;
  o.frames = 2;
  o.audio = false;
  std::string bytes = BuildMovie(o).Flat();
  Put32(bytes, Data(bytes, "strf") + 20, sizeImage);
  return bytes;
}

struct StoredSize {
  const char* name;
  const char* code;
  uint16_t bitCount;
  uint32_t sizeImage;
  uint32_t chunkBytes;
  HRESULT open;
  uint16_t openedBitCount;
  uint32_t openedSizeImage;
};

// Frame sizes come from the layout, or are refused when the stored size
// cannot hold the picture the conversions read.
TEST(DamagedHeaders, FrameSizesHoldThePicture) {
  const StoredSize rows[] = {
      {"b64a_at_16_bits", "b64a", 16, 1024 * 4 * 2, 1024 * 4 * 8, 0, 64, 1024 * 4 * 8},
      {"b64a_at_0_bits", "b64a", 0, 0, 1024 * 4 * 8, 0, 64, 1024 * 4 * 8},
      {"b64a_at_64_bits", "b64a", 64, 1024 * 4 * 8, 1024 * 4 * 8, 0, 64, 1024 * 4 * 8},
      {"argb_size_16", "ARGB", 32, 16, 1024 * 4 * 4, E_FAIL, 0, 0},
      {"bgra_size_one_short", "BGRA", 32, 1024 * 4 * 4 - 1, 1024 * 4 * 4, E_FAIL, 0, 0},
      {"argb_24_size_short", "ARGB", 24, 1024 * 3 * 4 - 1, 1024 * 3 * 4, E_FAIL, 0, 0},
      {"argb_no_depth", "ARGB", 0, 1024 * 4 * 4, 1024 * 4 * 4, E_FAIL, 0, 0},
      {"argb_size_0", "ARGB", 32, 0, 1024 * 4 * 4, 0, 32, 1024 * 4 * 4},
      {"bgra_whole", "BGRA", 32, 1024 * 4 * 4, 1024 * 4 * 4, 0, 32, 1024 * 4 * 4},
      {"bgra_larger", "BGRA", 32, 1024 * 4 * 4 + 64, 1024 * 4 * 4 + 64, 0, 32, 1024 * 4 * 4 + 64},
  };
  std::string path = ScratchDir() + "\\storedsize.avi";
  for (const StoredSize& c : rows) {
    ASSERT_TRUE(WriteWhole(path, LayoutMovie(c.code, c.bitCount, c.sizeImage, c.chunkBytes)));
    AviReader r(path.c_str());
    ASSERT_EQ(c.open, r.Open()) << c.name;
    if (c.open != 0) continue;
    EXPECT_EQ(c.openedBitCount, r.format.format.biBitCount) << c.name;
    EXPECT_EQ(c.openedSizeImage, r.format.format.biSizeImage) << c.name;
    AlignedBuffer buffer(r.ReadBufferSize());
    void* data;
    ASSERT_EQ(0, r.ReadFrame(1, buffer.data(), &data)) << c.name;
    EXPECT_EQ(FramePattern(1, c.chunkBytes), std::string(static_cast<char*>(data), c.chunkBytes)) << c.name;
  }
}

// The five frames of a built movie: the one named fails, the others read
// as their patterns.
void ExpectFramesBut(AviReader& r, uint32_t failing, uint32_t frameBytes) {
  AlignedBuffer buffer(r.ReadBufferSize());
  for (uint32_t f = 0; f < 5; ++f) {
    void* data = nullptr;
    const HRESULT hr = r.ReadFrame(f, buffer.data(), &data);
    if (f == failing) {
      EXPECT_EQ(E_FAIL, hr) << "frame " << f;
      continue;
    }
    ASSERT_EQ(0, hr) << f;
    EXPECT_EQ(FramePattern(f, frameBytes), std::string(static_cast<char*>(data), frameBytes)) << f;
  }
}

// A chunk that holds less than its frame is no frame: its read fails, and a
// header whose frames are larger than every chunk is refused at open.
TEST(DamagedFrames, ShortChunksAreNotFrames) {
  std::string path = ScratchDir() + "\\shortchunk.avi";
  for (IndexKind index : {IndexKind::kLegacy, IndexKind::kOpenDml}) {
    MovieOptions o;
    o.index = index;
    o.shortFrame = 2;
    o.shortBytes = 100;
    ASSERT_TRUE(WriteWhole(path, BuildMovie(o).Flat()));
    {
      AviReader r(path.c_str());
      ASSERT_EQ(0, r.Open());
      ExpectFramesBut(r, 2, o.frameBytes);
    }
    // Every chunk short of a frame of 1,000 times their size.
    o.shortFrame = 0xFFFFFFFFu;
    o.width = 1000 * 16;
    ASSERT_TRUE(WriteWhole(path, BuildMovie(o).Flat()));
    AviReader r(path.c_str());
    EXPECT_EQ(E_FAIL, r.Open());
    EXPECT_EQ(0u, r.frameCount);
  }
}

// Sound read through the reader's own event: data, sample frames, result.
struct SoundRead {
  HRESULT hr;
  const char* data;
  uint32_t frames;
};
SoundRead ReadSound(AviReader& r, uint64_t sample) {
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  void* data = nullptr;
  uint32_t frames = 0;
  const HRESULT hr = r.ReadAudio(sample, &data, &frames, &ov);
  CloseHandle(ov.hEvent);
  return {hr, static_cast<const char*>(data), frames};
}

// An index entry that claims more than its chunk holds: the file's bytes at
// the entry's place run on into the next chunk's header and data. The frame
// is refused; sound gives its chunk's own bytes only.
TEST(DamagedFrames, EntriesClaimingMoreThanTheirChunk) {
  std::string path = ScratchDir() + "\\lyingentry.avi";
  for (IndexKind index : {IndexKind::kLegacy, IndexKind::kOpenDml}) {
    MovieOptions o;
    o.index = index;
    o.lyingFrame = 1;
    o.lyingSound = 2;
    o.lyingBytes = 100;
    const Movie m = BuildMovie(o);
    ASSERT_TRUE(WriteWhole(path, m.Flat()));
    const uint64_t chunk2 = m.audioChunkFrames[0] + m.audioChunkFrames[1];
    const size_t chunk2Bytes = static_cast<size_t>(chunk2 * 4);
    {
      AviReader r(path.c_str());
      ASSERT_EQ(0, r.Open());
      ExpectFramesBut(r, 1, o.frameBytes);
      // From the chunk's start: its 25 sample frames, and nothing past them.
      SoundRead a = ReadSound(r, chunk2);
      ASSERT_EQ(0, a.hr);
      EXPECT_EQ(25u, a.frames);
      EXPECT_EQ(m.audio.substr(chunk2Bytes, 100), std::string(a.data, 100));
      EXPECT_LT(ReadSound(r, chunk2 + 25).hr, 0) << "sample frames the chunk does not hold";
      EXPECT_LT(ReadSound(r, chunk2 + 30).hr, 0);
      // The chunk after it as before.
      SoundRead b = ReadSound(r, chunk2 + m.audioChunkFrames[2]);
      ASSERT_EQ(0, b.hr);
      EXPECT_EQ(m.audioChunkFrames[3], b.frames);
      EXPECT_EQ(m.audio.substr(chunk2Bytes + 100, b.frames * 4), std::string(b.data, b.frames * 4));
    }
    // A read that starts inside the chunk, before the reader has looked at it.
    AviReader r(path.c_str());
    ASSERT_EQ(0, r.Open());
    SoundRead c = ReadSound(r, chunk2 + 10);
    ASSERT_EQ(0, c.hr);
    EXPECT_EQ(15u, c.frames);
    EXPECT_EQ(m.audio.substr(chunk2Bytes + 40, 60), std::string(c.data, 60));
  }
}

// Entries pointing at a chunk of the other stream are not its frames or sound.
TEST(DamagedFrames, EntriesAtTheOtherStreamsChunks) {
  MovieOptions o;
  o.index = IndexKind::kOpenDml;
  std::string bytes = BuildMovie(o).Flat();
  const size_t video = Data(bytes, "ix00") + 24, sound = Data(bytes, "ix01") + 24;
  uint32_t frame0, sound1;
  std::memcpy(&frame0, &bytes[video], 4);
  std::memcpy(&sound1, &bytes[sound + 8], 4);
  Put32(bytes, video + 8, sound1);  // frame 1 at sound chunk 1
  Put32(bytes, sound, frame0);      // sound chunk 0 at frame 0
  std::string path = ScratchDir() + "\\otherstream.avi";
  ASSERT_TRUE(WriteWhole(path, bytes));
  AviReader r(path.c_str());
  ASSERT_EQ(0, r.Open());
  AlignedBuffer buffer(r.ReadBufferSize());
  void* data;
  EXPECT_EQ(0, r.ReadFrame(0, buffer.data(), &data));
  EXPECT_EQ(E_FAIL, r.ReadFrame(1, buffer.data(), &data));
  EXPECT_LT(ReadSound(r, 0).hr, 0);
  EXPECT_EQ(0, ReadSound(r, 100).hr);
}

// Some writers store file positions in "idx1": the first entry's chunk
// tells them from offsets counted from the "movi" list type (an entry of no
// stream, "7Fxx", ahead of them tells nothing).
TEST(LegacyIndex, FilePositionsReadAsOffsets) {
  for (int variant = 0; variant < 3; ++variant) {
    MovieOptions o;
    o.absoluteLegacy = true;
    o.recLists = variant == 1;
    const Movie m = BuildMovie(o);
    std::string bytes = m.Flat();
    if (variant == 2) {
      const size_t idx1 = Find(bytes, "idx1");
      AviOldIndexEntry first = {AviCode("7Fxx"), 0, static_cast<uint32_t>(Find(bytes, "movi")), 0};
      bytes.insert(idx1 + 8, Bytes(first));
      uint32_t size, riff;
      std::memcpy(&size, &bytes[idx1 + 4], 4);
      std::memcpy(&riff, &bytes[4], 4);
      Put32(bytes, idx1 + 4, size + 16);
      Put32(bytes, 4, riff + 16);
    }
    std::string path = ScratchDir() + "\\absolute.avi";
    ASSERT_TRUE(WriteWhole(path, bytes));
    AviReader r(path.c_str());
    ASSERT_EQ(0, r.Open());
    ASSERT_EQ(5u, r.frameCount);
    AlignedBuffer buffer(r.ReadBufferSize());
    for (uint32_t f = 0; f < 5; ++f) {
      void* data = nullptr;
      ASSERT_EQ(0, r.ReadFrame(f, buffer.data(), &data)) << f;
      EXPECT_EQ(m.frames[f], std::string(static_cast<char*>(data), m.frames[f].size())) << f;
    }
    std::string sound;
    for (uint64_t s = 0; s < r.GetAudioSampleCount();) {
      SoundRead a = ReadSound(r, s);
      ASSERT_EQ(0, a.hr) << s;
      sound.append(a.data, a.frames * 4);
      s += a.frames;
    }
    EXPECT_TRUE(m.audio == sound);
  }
}

// File positions in "idx1" where "movi" lies a whole number of chunks into
// the file, so that both readings of the first entries land on frame
// chunks of their size: the index's two ends tell which frames the entries
// name, and an index whose every entry reads alike both ways is refused
// rather than guessed. ffmpeg reads the first movie (written for the
// media_avi_damaged_ffmpeg check) as the frames it holds.
TEST(LegacyIndex, ReadingsThatBothFindFrames) {
  struct Case {
    const char* name;
    bool positions;
    uint32_t skipped, listed;  // "idx1" lists chunks skipped to skipped + listed - 1 of the 12
    HRESULT open;
  };
  // Alike both ways: the entries' other reading lands on the three chunks
  // after (positions) or before (offsets) each of theirs.
  const Case cases[] = {
      {"idx1_positions_three_strides", true, 0, 12, 0},
      {"idx1_offsets_three_strides", false, 0, 12, 0},
      {"idx1_positions_alike_both_ways", true, 0, 9, E_FAIL},
      {"idx1_offsets_alike_both_ways", false, 3, 9, E_FAIL},
  };
  for (const Case& c : cases) {
    MovieOptions o;
    o.width = o.height = 16;
    o.compression = AviCode("BGRA");
    o.bitCount = 32;
    o.frameBytes = 16 * 16 * 4;
    o.frames = 12;
    o.audio = false;
    o.absoluteLegacy = c.positions;
    o.legacySkipped = c.skipped;
    o.legacyEntries = c.listed;
    // A "JUNK" before "movi" puts the list type three chunks into the file.
    const uint32_t stride = 8 + o.frameBytes;
    const size_t plain = Find(BuildMovie(o).Flat(), "movi");
    Riff junk;
    junk.Chunk("JUNK", std::string(3 * stride - plain - 8, '\0'));
    o.beforeMovi = junk.bytes;
    const Movie m = BuildMovie(o);
    const std::string bytes = m.Flat();
    ASSERT_EQ(3 * stride, Find(bytes, "movi")) << c.name;
    const std::string path = ScratchDir() + "\\" + c.name + ".avi";
    ASSERT_TRUE(WriteWhole(path, bytes));
    std::string frames;
    for (const std::string& f : m.frames) frames += f;
    ASSERT_TRUE(WriteWhole(ScratchDir() + "\\" + c.name + ".video", frames));
    fileio_test::Scope io;
    {
      AviReader r(path.c_str());
      ASSERT_EQ(c.open, r.Open()) << c.name;
      if (c.open != 0) {
        EXPECT_EQ(0u, r.frameCount) << c.name;
      } else {
        ASSERT_EQ(12u, r.frameCount) << c.name;
        AlignedBuffer buffer(r.ReadBufferSize());
        for (uint32_t f = 0; f < 12; ++f) {
          void* data = nullptr;
          ASSERT_EQ(0, r.ReadFrame(f, buffer.data(), &data)) << c.name << " frame " << f;
          EXPECT_TRUE(m.frames[f] == std::string(static_cast<char*>(data), m.frames[f].size())) << c.name << " frame " << f;
        }
      }
    }
    EXPECT_EQ(0, fileio_test::Get().openHandles) << c.name;
  }
}

// A super index may list one standard index chunk many times (up to 1,022):
// each listing held the chunk again, many times the file in memory. A chunk
// listed twice is refused; so is one whose bytes another listing holds.
TEST(DamagedMoviesBase, IndexChunkListedTwice) {
  for (uint32_t listings : {2u, 64u, 1022u}) {
    MovieOptions o;
    o.index = IndexKind::kOpenDml;
    o.superListings = listings;
    std::string bytes = BuildMovie(o).Flat();
    std::string path = ScratchDir() + "\\listedtwice.avi";
    ASSERT_TRUE(WriteWhole(path, bytes));
    fileio_test::Scope io;
    {
      AviReader r(path.c_str());
      EXPECT_EQ(E_FAIL, r.Open()) << listings;
      EXPECT_EQ(0u, r.frameCount) << listings;
    }
    EXPECT_EQ(0, fileio_test::Get().openHandles);
  }
  // The second listing points 8 bytes into the first chunk, at a copy of
  // its header: bytes of one chunk held twice.
  MovieOptions o;
  o.index = IndexKind::kOpenDml;
  o.superListings = 2;
  std::string bytes = BuildMovie(o).Flat();
  const size_t ix = Find(bytes, "ix00");
  const size_t second = Data(bytes, "indx") + sizeof(AviSuperIndexHeader) + sizeof(AviSuperIndexEntry);
  uint64_t at;
  std::memcpy(&at, &bytes[second], 8);
  ASSERT_EQ(ix, at);
  // A copy of the chunk's header 32 bytes into it, where the second
  // listing now points.
  const std::string header = bytes.substr(ix, 8 + sizeof(AviStdIndexHeader));
  AviStdIndexHeader ih;
  std::memcpy(&ih, &bytes[ix + 8], sizeof ih);
  ASSERT_GE(ih.nEntriesInUse, 1u);
  Put64(bytes, second, ix + 8 + sizeof(AviStdIndexHeader));
  bytes.replace(ix + 8 + sizeof(AviStdIndexHeader), header.size(), header);
  std::string path = ScratchDir() + "\\listedinside.avi";
  ASSERT_TRUE(WriteWhole(path, bytes));
  AviReader r(path.c_str());
  EXPECT_EQ(E_FAIL, r.Open());
}

// A standard index chunk whose size claims about 4 GiB, in a file the seam
// makes as large: only its header and entries are read and kept (in 32
// bits the size would wrap the block to a few bytes), and one that claims
// more entries than any movie holds is refused before anything is taken.
TEST(DamagedMoviesBase, IndexChunkOfFourGigabytes) {
  fileio_test::Settings big;
  big.extraFileSize = 1ull << 32;
  for (bool hugeCount : {false, true}) {
    MovieOptions o;
    o.index = IndexKind::kOpenDml;
    const Movie m = BuildMovie(o);
    std::string bytes = m.Flat();
    Put32(bytes, Find(bytes, "ix00") + 4, 0xFFFFFFF8u);
    if (hugeCount) Put32(bytes, Data(bytes, "ix00") + 4, 0x1FFFFFF0u);
    std::string path = ScratchDir() + "\\bigindex.avi";
    ASSERT_TRUE(WriteWhole(path, bytes));
    fileio_test::Scope io(big);
    {
      AviReader r(path.c_str());
      const HRESULT hr = r.Open();
      // The walk reads ahead in blocks of 256 KB; nothing asks for gigabytes.
      EXPECT_LE(fileio_test::Get().largestRead, 1u << 20) << "a read sized by the index's stored size";
      EXPECT_EQ(0, fileio_test::Get().readsPastTheirBlock);
      if (hugeCount) {
        EXPECT_EQ(E_FAIL, hr);
        continue;
      }
      ASSERT_EQ(0, hr);
      ASSERT_EQ(5u, r.frameCount);
      AlignedBuffer buffer(r.ReadBufferSize());
      for (uint32_t f = 0; f < 5; ++f) {
        void* data = nullptr;
        ASSERT_EQ(0, r.ReadFrame(f, buffer.data(), &data)) << f;
        EXPECT_EQ(m.frames[f], std::string(static_cast<char*>(data), m.frames[f].size())) << f;
      }
    }
    EXPECT_EQ(0, fileio_test::Get().openHandles);
  }
}

// Zeros where chunks should be are walked in large reads: a tail of 8 MB
// is refused after a few dozen file reads (not a million), and zeros
// between chunks change nothing of what is found.
TEST(DamagedFrames, ZerosAreWalkedInLargeReads) {
  MovieOptions o;
  o.frames = 0;
  o.audio = false;
  o.index = IndexKind::kNone;
  std::string tail = BuildMovie(o).Flat();
  tail.append(8 << 20, '\0');
  std::string between = LegacyMovie();
  between.insert(Find(between, "idx1"), std::string(1 << 20, '\0'));
  std::string path = ScratchDir() + "\\zeros.avi";
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(WriteWhole(path, k ? between : tail));
    fileio_test::Scope io;
    AviReader r(path.c_str());
    EXPECT_EQ(k ? 0 : E_FAIL, r.Open()) << k;
    EXPECT_EQ(k ? 5u : 0u, r.frameCount) << k;
    EXPECT_LT(fileio_test::Get().synchronousReads, 200) << k;
  }
}

// A metadata list whose stored size runs over the frames: a write changes
// only the list's own items, or appends; the frames stay as they were (the
// media_avi_damaged_ffmpeg check has ffmpeg read both copies) and the new
// texts read back.
TEST(DamagedLists, MetadataWriteTouchesOnlyTheListsItems) {
  struct Case {
    const char* name;
    bool items;  // the list held items before its size was damaged
  };
  for (const Case& c : {Case{"meta_over_movi_junk", false}, Case{"meta_over_movi_items", true}}) {
    MovieOptions o;
    o.index = IndexKind::kOpenDml;
    o.width = 64;
    o.height = 32;
    o.frameBytes = 64 * 32 * 2;
    Riff junk;
    junk.Chunk("JUNK", std::string(64, '\0'));
    o.beforeMovi = c.items ? List("Tdat", MetadataItems({{"tc_O", "01:02:03:04"}, {"tc_A", "a longer user timecode"},
                                                        {"rn_O", "reel"}, {"rn_A", "b"}}))
                           : junk.bytes;
    std::string bytes = BuildMovie(o).Flat();
    // The list (or the filler turned into one) now claims all of "movi".
    const size_t list = c.items ? Find(bytes, "Tdat") - 8 : Find(bytes, "JUNK");
    const size_t movi = Find(bytes, "movi") - 8;
    uint32_t moviSize;
    std::memcpy(&moviSize, &bytes[movi + 4], 4);
    std::memcpy(&bytes[list], "LIST", 4);
    Put32(bytes, list + 4, static_cast<uint32_t>(movi + 8 + moviSize - list - 8));
    std::memcpy(&bytes[list + 8], "Tdat", 4);
    const std::string dir = ScratchDir();
    const std::string path = dir + "\\" + c.name + ".avi";
    ASSERT_TRUE(WriteWhole(dir + "\\" + c.name + "_before.avi", bytes));
    ASSERT_TRUE(WriteWhole(path, bytes));
    {
      AviReader r(path.c_str());
      ASSERT_EQ(0, r.Open()) << c.name;
      ASSERT_EQ(5u, r.frameCount) << c.name;
      ASSERT_EQ(0, r.WriteMetadata("10:00:00:00", "u", "r", "v", "a comment")) << c.name;
    }
    const std::string after = ReadWhole(path);
    ASSERT_GE(after.size(), bytes.size()) << c.name;
    // Outside the list's own items only the RIFF size may change.
    const size_t own = c.items ? list + 12 : list + 12;
    const size_t ownEnd = c.items ? Find(bytes, "movi") - 8 : list + 12;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i >= 4 && i < 8) continue;
      if (i >= own && i < ownEnd) continue;
      ASSERT_EQ(bytes[i], after[i]) << c.name << ": byte " << i;
    }
    AviReader back(path.c_str());
    ASSERT_EQ(0, back.Open()) << c.name;
    EXPECT_STREQ("10:00:00:00", back.timecode.c_str()) << c.name;
    EXPECT_STREQ("u", back.userTimecode.c_str()) << c.name;
    EXPECT_STREQ("r", back.reelName.c_str()) << c.name;
    EXPECT_STREQ("v", back.userReelName.c_str()) << c.name;
    EXPECT_STREQ("a comment", back.comment.c_str()) << c.name;
    AlignedBuffer buffer(back.ReadBufferSize());
    for (uint32_t f = 0; f < back.frameCount; ++f) {
      void* data;
      ASSERT_EQ(0, back.ReadFrame(f, buffer.data(), &data)) << c.name;
      EXPECT_EQ(FramePattern(f, o.frameBytes), std::string(static_cast<char*>(data), o.frameBytes)) << c.name;
    }
  }
}

// A chunk size that sends the walk past the end of the file: lists
// appended there would never be walked to, so the write is refused and
// the movie left as it was.
TEST(DamagedLists, AppendThatOpenWouldNotFindIsRefused) {
  MovieOptions o;
  Riff junk;
  junk.Chunk("JUNK", std::string(16, '\0'));
  o.afterIndex = junk.bytes;
  std::string bytes = BuildMovie(o).Flat();
  const size_t at = bytes.rfind("JUNK");
  Put32(bytes, at + 4, 10000);
  std::string path = ScratchDir() + "\\walkoff.avi";
  ASSERT_TRUE(WriteWhole(path, bytes));
  {
    AviReader r(path.c_str());
    ASSERT_EQ(0, r.Open());
    EXPECT_EQ(E_FAIL, r.WriteMetadata("10:00:00:00", "u", "r", "v", "a comment"));
  }
  EXPECT_EQ(bytes, ReadWhole(path));
  AviReader back(path.c_str());
  ASSERT_EQ(0, back.Open());
  EXPECT_EQ(5u, back.frameCount);
}

bool HasWholeFrames(uint32_t c) {
  return c == 0 || c == kFourccUYVY || c == kFourccHDYC || c == kFourccV210 || c == kFourccR210 ||
         c == kFourccB64A || c == kFourccARGB || c == kFourccBGRA;
}

// Where sample frame s lies by the reader's tables: the data position of
// its entry and the file position of s.
bool SoundPlace(const AviReader& r, uint64_t s, uint64_t* entryData, uint64_t* at) {
  const uint32_t n = r.audioStream, align = r.audioFormat.nBlockAlign;
  uint64_t first = 0;
  for (uint32_t c = 0; align && c < r.indexChunkCounts[n]; ++c) {
    AviStdIndexHeader ih;
    std::memcpy(&ih, r.indexChunks[n][c] + 8, sizeof ih);
    for (uint32_t i = 0; i < ih.nEntriesInUse; ++i) {
      AviStdIndexEntry e;
      std::memcpy(&e, r.indexChunks[n][c] + 8 + sizeof ih + 8 * i, sizeof e);
      const uint64_t frames = (e.dwSize & avi::kEntrySizeMask) / align;
      if (s < first + frames) {
        *entryData = ih.qwBaseOffset + e.dwOffset;
        *at = *entryData + (s - first) * align;
        return true;
      }
      first += frames;
    }
  }
  return false;
}

// Runs every reading operation on whatever opened: a frame answered as good
// is the file's own bytes, a whole frame of its layout, read into a buffer
// with a guard page behind it; a metadata write changes no byte outside
// the lists' own items and the RIFF size, and what it answers 0 for reads
// back.
void Exercise(AviReader& r, const std::string& path, const std::string& bytes, bool writeMetadata) {
  uint32_t size = r.ReadBufferSize();
  // Damaged sizes can ask for huge buffers; the bases' frames are small.
  if (size <= (1u << 20)) {
    GuardPageBuffer buffer(size);
    const FrameFormat& f = r.format.format;
    for (uint32_t n = 0; n < r.frameCount && n < 64; ++n) {
      void* data = nullptr;
      buffer.Fill(0xA5);
      HRESULT hr = r.ReadFrame(n, buffer.data(), &data);
      if (hr != 0) continue;
      uint64_t offset;
      uint32_t length;
      ASSERT_EQ(0, r.LocateFrame(n, &offset, &length)) << "frame " << n;
      ASSERT_GE(static_cast<uint8_t*>(data), buffer.data());
      ASSERT_LE(static_cast<uint8_t*>(data) + length, buffer.data() + size) << "frame " << n;
      ASSERT_LE(offset + length, bytes.size()) << "frame " << n;
      ASSERT_TRUE(HeldByItsChunk(bytes, offset, offset, length, r.videoStream, true))
          << "frame " << n << " is not the bytes of its own chunk";
      if (HasWholeFrames(f.biCompression)) ASSERT_GE(length, f.biSizeImage) << "frame " << n;
      ASSERT_EQ(0, std::memcmp(data, &bytes[offset], length)) << "frame " << n << " is not the file's bytes";
    }
    void* data;
    EXPECT_NE(0, r.ReadFrame(r.frameCount, buffer.data(), &data));
  }
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  uint64_t total = r.GetAudioSampleCount(), s = 0;
  for (int i = 0; i < 32 && s < total; ++i) {
    void* data;
    uint32_t frames = 0;
    ResetEvent(ov.hEvent);
    if (r.ReadAudio(s, &data, &frames, &ov) != 0 || frames == 0) break;
    // Sound answered is the file's bytes of its own chunk.
    uint64_t entryData = 0, at = 0;
    ASSERT_TRUE(SoundPlace(r, s, &entryData, &at)) << "sample frame " << s;
    const uint64_t length = uint64_t(frames) * r.audioFormat.nBlockAlign;
    ASSERT_TRUE(HeldByItsChunk(bytes, entryData, at, length, r.audioStream, false))
        << "sound at sample frame " << s << " is not the bytes of its own chunk";
    ASSERT_EQ(0, std::memcmp(data, &bytes[at], length)) << "sound at sample frame " << s;
    s += frames;
  }
  CloseHandle(ov.hEvent);
  if (!writeMetadata) return;
  const uint64_t riff = r.riffPosition, tdat = r.tdatPosition, cdat = r.cdatPosition;
  const uint32_t tdatSize = r.tdatSize, cdatSize = r.cdatSize;
  const char* texts[5] = {"01:00:00:00", "a", "reel", "b", "a comment longer than before"};
  HRESULT hr = r.WriteMetadata(texts[0], texts[1], texts[2], texts[3], texts[4]);
  const std::string after = ReadWhole(path);
  ASSERT_GE(after.size(), bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == after[i]) continue;
    const bool own = (i >= riff + 4 && i < riff + 8) || (tdat && i >= tdat && i < tdat + tdatSize) ||
                     (cdat && i >= cdat && i < cdat + cdatSize);
    ASSERT_TRUE(own) << "the metadata write changed byte " << i << " outside the lists";
  }
  if (hr != 0) return;
  AviReader back(path.c_str());
  ASSERT_EQ(0, back.Open()) << "a movie written to opens again";
  const std::string* got[5] = {&back.timecode, &back.userTimecode, &back.reelName, &back.userReelName, &back.comment};
  for (int i = 0; i < 5; ++i) ASSERT_STREQ(texts[i], got[i]->c_str()) << "written text " << i << " reads back";
}

TEST(RandomMutations, NeverCrashHangOrOverrun) {
  MovieOptions maker;
  maker.index = IndexKind::kOpenDml;
  maker.legacyToo = true;
  maker.thirdStream = true;
  Riff extra;
  AviAspectRecord a = {avi::kPARf, 0x14000000, 0x00000100, 0x0A000000, 0x0B000000};
  extra.Chunk("PrmA", Bytes(a));
  extra.Chunk("PrmL", std::string(30, 'p'), true);
  extra.Chunk("Cr8r", std::string(60, 'c'), true);
  maker.beforeMovi = extra.bytes + List("Tdat", MetadataItems({{"tc_O", "01:00:00:00"}, {"rn_O", "r"}})) +
                     List("Cdat", MetadataItems({{"cmnt", "c"}}));
  MovieOptions rec;
  rec.recLists = true;
  std::vector<std::string> bases = {LegacyMovie(), OpenDmlMovie(), BuildMovie(maker).Flat(), BuildMovie(rec).Flat()};
  // The damaged movies of the tests above, as seeds.
  bases.push_back(LayoutMovie("b64a", 16, 1024 * 4 * 2, 1024 * 4 * 8));
  bases.push_back(LayoutMovie("ARGB", 32, 16, 1024 * 4 * 4));
  bases.push_back(LayoutMovie("BGRA", 32, 64 * 4 * 4, 64 * 4 * 4, 64, 4));
  {
    MovieOptions o;
    o.index = IndexKind::kOpenDml;
    o.shortFrame = 1;
    o.shortBytes = 100;
    bases.push_back(BuildMovie(o).Flat());
    o.compression = AviCode("v210");
    o.bitCount = 20;
    o.width = 720;
    o.height = 4;
    o.frameBytes = 1000;
    o.shortFrame = 0xFFFFFFFFu;
    bases.push_back(BuildMovie(o).Flat());
  }
  {
    MovieOptions o;
    o.frames = 0;
    o.audio = false;
    o.index = IndexKind::kNone;
    bases.push_back(BuildMovie(o).Flat() + std::string(64 << 10, '\0'));
  }
  {
    // "JUNK" before "movi" turned into a "Tdat" list claiming all of it.
    MovieOptions o;
    o.index = IndexKind::kOpenDml;
    Riff junk;
    junk.Chunk("JUNK", std::string(64, '\0'));
    o.beforeMovi = junk.bytes;
    std::string m = BuildMovie(o).Flat();
    const size_t list = Find(m, "JUNK"), movi = Find(m, "movi") - 8;
    uint32_t moviSize;
    std::memcpy(&moviSize, &m[movi + 4], 4);
    std::memcpy(&m[list], "LIST", 4);
    Put32(m, list + 4, static_cast<uint32_t>(movi + moviSize - list));
    std::memcpy(&m[list + 8], "Tdat", 4);
    bases.push_back(m);
  }
  {
    MovieOptions o;
    Riff junk;
    junk.Chunk("JUNK", std::string(16, '\0'));
    o.afterIndex = junk.bytes;
    std::string m = BuildMovie(o).Flat();
    Put32(m, m.rfind("JUNK") + 4, 10000);
    bases.push_back(m);
  }
  bases.push_back(FourGigabyteItemMovie());
  // Entries claiming more than their chunks hold, both index kinds.
  for (IndexKind index : {IndexKind::kLegacy, IndexKind::kOpenDml}) {
    MovieOptions o;
    o.index = index;
    o.lyingFrame = 1;
    o.lyingSound = 2;
    bases.push_back(BuildMovie(o).Flat());
  }
  // An index chunk claiming 4 GiB in a file the seam makes that large.
  std::set<size_t> fourGigabyteSeeds;
  {
    std::string m = OpenDmlMovie();
    Put32(m, Find(m, "ix00") + 4, 0xFFFFFFF8u);
    fourGigabyteSeeds.insert(bases.size());
    bases.push_back(m);
  }
  fileio_test::Settings fourGigabytes;
  fourGigabytes.extraFileSize = 1ull << 32;
  const uint32_t interesting[] = {0, 1, 3, 4, 7, 8, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFF8u, 0xFFFFFFFFu, 1000, 16376};
  std::mt19937 random(20261215);
  std::string path = ScratchDir() + "\\mutated.avi";
  fileio_test::Scope io;
  int opened = 0, writes = 0;
  const ULONGLONG started = GetTickCount64();
  const int kCases = 3000;
  for (int c = 0; c < kCases; ++c) {
    std::string bytes = bases[c % bases.size()];
    int mutations = 1 + random() % 4;
    for (int m = 0; m < mutations; ++m) {
      // Mostly into the headers and the indexes, where the parser looks.
      size_t at;
      switch (random() % 4) {
        case 0:
        case 1: at = random() % std::min<size_t>(bytes.size(), 600); break;
        case 2: at = bytes.size() - 1 - random() % std::min<size_t>(bytes.size(), 400); break;
        default: at = random() % bytes.size(); break;
      }
      switch (random() % 4) {
        case 0:
          bytes[at] = static_cast<char>(random());
          break;
        case 1:
          if (at + 4 <= bytes.size()) Put32(bytes, at & ~size_t(3), interesting[random() % 12]);
          break;
        case 2:
          if (at + 4 <= bytes.size()) Put32(bytes, at, static_cast<uint32_t>(random()) % (bytes.size() + 64));
          break;
        default:
          if (random() % 8 == 0) bytes.resize(at);
          break;
      }
      if (bytes.empty()) bytes = "R";
    }
    ASSERT_TRUE(WriteWhole(path, bytes));
    fileio_test::Install(fourGigabyteSeeds.count(c % bases.size()) ? fourGigabytes : fileio_test::Settings());
    {
      AviReader r(path.c_str());
      if (r.Open() == 0) {
        ++opened;
        writes += c % 8 == 0;
        Exercise(r, path, bytes, c % 8 == 0);
        if (HasFatalFailure()) {
          ADD_FAILURE() << "case " << c;
          return;
        }
      }
    }
    ASSERT_EQ(0, fileio_test::Get().openHandles) << "case " << c;
    ASSERT_EQ(0, fileio_test::Get().misalignedTransfers) << "case " << c;
    ASSERT_EQ(0, fileio_test::Get().readsPastTheirBlock) << "case " << c;
  }
  // The loop reaches the reading operations, not only the parser's refusals.
  EXPECT_GT(opened, kCases / 20);
  std::printf("%d mutated movies from %d seeds, %d opened, %d metadata writes, %.1f s\n", kCases,
              static_cast<int>(bases.size()), opened, writes, (GetTickCount64() - started) / 1000.0);
}

}  // namespace
