// The AVI reader against movies made by ffmpeg (frames, sound and counts as
// ffmpeg and ffprobe see them) and against built movies for what ffmpeg
// never writes.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "AviReader.h"
#include "FileIoTesting.h"
#include "MovieBuilder.h"
#include "ReaderCache.h"
#include "ReaderFactory.h"

using namespace avitest;

namespace {

// Frame and sound-sample counts of a reference movie. Both members start at zero, so they stay
// zero if the ".counts" file cannot be opened.
struct Counts {
  uint32_t frames = 0;
  uint64_t samples = 0;
};

// Reads two whitespace-separated numbers from the reference ".counts" file: the frame count, then
// the sample count. The stream state is not checked; callers compare the values against the
// reader.
Counts ReadCounts(const std::string& name) {
  Counts c;
  std::ifstream in(Ref(name + ".counts"));
  in >> c.frames >> c.samples;
  return c;
}

// Constructs and opens a reader in one step. The reader is returned even when Open fails, so a
// caller can still inspect its state; Open's HRESULT is passed back through hr.
std::unique_ptr<AviReader> OpenMovie(const std::string& path, HRESULT* hr) {
  std::unique_ptr<AviReader> r(new AviReader(path.c_str()));
  *hr = r->Open();
  return r;
}

// Reads every frame the way playback does: four reads in flight.
void ExpectFramesEqual(AviReader& r, const std::string& expected, uint32_t frameBytes) {
  // Four buffers and OVERLAPPEDs are used in rotation: frame f always uses slot f % 4, so up to
  // four reads are begun before the first one is ended.
  const int kSlots = 4;
  std::vector<std::unique_ptr<AlignedBuffer>> buffers;
  OVERLAPPED ov[kSlots] = {};
  HRESULT begun[kSlots];
  for (int i = 0; i < kSlots; ++i) {
    buffers.emplace_back(new AlignedBuffer(r.ReadBufferSize()));
    // Manual-reset event, created unsignalled. It is reset before each BeginRead so one event
    // serves every read of its slot.
    ov[i].hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  }
  uint32_t frames = r.frameCount;
  // Runs frames + kSlots passes. The first kSlots passes only begin reads and the last kSlots
  // passes only end them. With 10 frames, f runs from 0 to 13; at f = 4, frame 0 is ended in slot
  // 0 before frame 4 is begun there.
  for (uint32_t f = 0; f < frames + kSlots; ++f) {
    int slot = f % kSlots;
    if (f >= static_cast<uint32_t>(kSlots)) {
      // The frame begun in this slot kSlots passes ago. It must be ended before the slot's buffer
      // and OVERLAPPED are handed to the next BeginRead.
      uint32_t done = f - kSlots;
      void* data = nullptr;
      // EndRead receives the slot's OVERLAPPED only when BeginRead answered 1. Any other
      // non-negative answer is ended with nullptr. The returned data pointer may lie anywhere
      // inside the buffer.
      ASSERT_EQ(0, r.EndRead(done, buffers[slot]->data(), &data, begun[slot] == 1 ? &ov[slot] : nullptr))
          << "frame " << done;
      // Frame done is compared against the expected bytes at offset done * frameBytes, so the
      // expected string must hold the frames back to back, all of one size.
      ASSERT_EQ(0, std::memcmp(data, expected.data() + size_t(done) * frameBytes, frameBytes))
          << "frame " << done;
      ASSERT_TRUE(buffers[slot]->GuardIntact());
    }
    if (f < frames) {
      ResetEvent(ov[slot].hEvent);
      begun[slot] = r.BeginRead(f, buffers[slot]->data(), &ov[slot]);
      // Any non-negative HRESULT is accepted here; the value is kept in begun for the matching
      // EndRead.
      ASSERT_GE(begun[slot], 0) << "frame " << f;
    }
  }
  for (int i = 0; i < kSlots; ++i) CloseHandle(ov[i].hEvent);
}

// Reads the whole sound stream through ReadAudio, from sample 0 onwards.
std::string ReadAllSound(AviReader& r, uint32_t* reads = nullptr) {
  std::string out;
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The loop stops at the count the reader itself reports. A stream whose reads stop early yields
  // a shorter string, which the callers' comparisons catch.
  uint64_t s = 0, total = r.GetAudioSampleCount();
  uint32_t n = 0;
  while (s < total) {
    void* data = nullptr;
    uint32_t frames = 0;
    ResetEvent(ov.hEvent);
    // Stops on a failed read or on zero frames. Without the zero check, s would never advance and
    // the loop would not end.
    if (r.ReadAudio(s, &data, &frames, &ov) != 0 || frames == 0) break;
    // Each sample frame is nBlockAlign bytes, so frames * nBlockAlign bytes are copied from the
    // returned pointer.
    out.append(static_cast<const char*>(data), size_t(frames) * r.audioFormat.nBlockAlign);
    s += frames;
    ++n;
  }
  CloseHandle(ov.hEvent);
  if (reads) *reads = n;
  return out;
}

// One reference movie: name is the stem of its ".avi", ".video", ".audio" and ".counts" files; the
// other fields are the expected biCompression and biBitCount.
struct RefCase {
  const char* name;
  uint32_t compression;
  uint16_t bitCount;
};

class FfmpegMovies : public ::testing::TestWithParam<RefCase> {};

// Opens the reference movie and checks the reader against the frame and sound bytes and counts
// stored beside it.
TEST_P(FfmpegMovies, FramesSoundAndCountsMatchFfmpeg) {
  const RefCase& c = GetParam();
  fileio_test::Scope io;
  HRESULT hr;
  auto r = OpenMovie(Ref(std::string(c.name) + ".avi"), &hr);
  ASSERT_EQ(0, hr);
  Counts counts = ReadCounts(c.name);
  std::string video = ReadWhole(Ref(std::string(c.name) + ".video"));
  std::string sound = ReadWhole(Ref(std::string(c.name) + ".audio"));
  ASSERT_EQ(counts.frames, r->frameCount);
  ASSERT_GT(counts.frames, 0u);
  // Frame size comes from the decoded video file: its size divided by the frame count. For uyvy
  // that is 64 * 32 * 2 = 4096 bytes per frame.
  uint32_t frameBytes = static_cast<uint32_t>(video.size() / counts.frames);
  EXPECT_EQ(c.compression, r->format.format.biCompression);
  EXPECT_EQ(c.bitCount, r->format.format.biBitCount);
  EXPECT_EQ(40u, r->format.format.biSize);
  // The size the layout gives, which is what the chunks hold.
  EXPECT_EQ(frameBytes, r->format.format.biSizeImage);
  // Every reference movie expects the same duration, the value the 1/25 case in FrameDurations
  // gives.
  EXPECT_EQ(400000u, r->frameDuration);
  ExpectFramesEqual(*r, video, frameBytes);

  EXPECT_EQ(counts.samples, r->GetAudioSampleCount());
  // Four bytes per sample frame; the offsets s * 4 used below rely on this.
  EXPECT_EQ(4, r->audioFormat.nBlockAlign);
  EXPECT_TRUE(sound == ReadAllSound(*r));
  // A read that starts inside a chunk gives the rest of that chunk only.
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Reads starting at sample 1, sample 123 and the last sample. Each must return at least one
  // frame, must not run past the stream's end, and must match the decoded sound from that sample.
  for (uint64_t s : {uint64_t(1), uint64_t(123), counts.samples - 1}) {
    void* data = nullptr;
    uint32_t frames = 0;
    ASSERT_EQ(0, r->ReadAudio(s, &data, &frames, &ov)) << s;
    ASSERT_GT(frames, 0u);
    ASSERT_LE(s + frames, counts.samples);
    EXPECT_EQ(0, std::memcmp(data, sound.data() + s * 4, frames * 4)) << s;
  }
  void* data;
  uint32_t frames;
  // A read that starts one past the last sample fails instead of returning zero frames.
  EXPECT_EQ(E_FAIL, r->ReadAudio(counts.samples, &data, &frames, &ov));
  CloseHandle(ov.hEvent);
  // The fileio_test scope opened at the start of this test counts transfers; none may be
  // misaligned.
  EXPECT_EQ(0, fileio_test::Get().misalignedTransfers);
}

// Test names come from RefCase::name. The BGR layouts expect compression 0; the others expect
// their fourcc.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FfmpegMovies,
    ::testing::Values(RefCase{"v210", kFourccV210, 20}, RefCase{"r210", kFourccR210, 30},
                      RefCase{"uyvy", kFourccUYVY, 16}, RefCase{"hdyc", kFourccHDYC, 16},
                      RefCase{"bgra_up", 0, 32}, RefCase{"bgra_down", 0, 32}, RefCase{"bgr24", 0, 24},
                      RefCase{"title_ab", kFourccUYVY, 16}),
    [](const ::testing::TestParamInfo<RefCase>& i) { return std::string(i.param.name); });

// Both movies are 30 rows high and differ only in the sign of biHeight, which the reader reports
// as stored.
TEST(FfmpegMovies, RowOrderFollowsTheStoredHeight) {
  HRESULT hr;
  auto up = OpenMovie(Ref("bgra_up.avi"), &hr);
  ASSERT_EQ(0, hr);
  auto down = OpenMovie(Ref("bgra_down.avi"), &hr);
  ASSERT_EQ(0, hr);
  // ffmpeg stores BGRA top-down unless asked for flipped rows.
  EXPECT_EQ(-30, up->format.format.biHeight);
  EXPECT_EQ(30, down->format.format.biHeight);
}

// Checks the reference file itself rather than the reader: the size field says 3, and the byte
// right after those 3 data bytes is the zero pad that brings the chunk to an even length.
TEST(FfmpegMovies, PaddedStreamTitleIsSkipped) {
  // "ab" is stored as a 3-byte "strn" and a pad byte before the JUNK.
  std::string bytes = ReadWhole(Ref("title_ab.avi"));
  size_t at = bytes.find("strn");
  ASSERT_NE(std::string::npos, at);
  uint32_t size;
  std::memcpy(&size, &bytes[at + 4], 4);
  ASSERT_EQ(3u, size);
  EXPECT_EQ('\0', bytes[at + 8 + 3]);
}

// Built movies.

class BuiltMovie : public ::testing::Test {
 protected:
  // Writes the movie under the scratch directory. EXPECT rather than ASSERT, so the path is still
  // returned and the following Open reports the failure.
  std::string Write(const Movie& m, const char* name = "built.avi") {
    std::string path = ScratchDir() + "\\" + name;
    EXPECT_TRUE(WriteMovie(path, m));
    return path;
  }
  std::unique_ptr<AviReader> Open(const Movie& m, HRESULT* hr, const char* name = "built.avi") {
    return OpenMovie(Write(m, name), hr);
  }
  // Joins all frames into one string and uses frame 0's size for every frame. Sound is checked
  // only when the movie has some: the sample count is its bytes / 4, and ReadAllSound must make
  // exactly one read per sound chunk.
  void ExpectContent(AviReader& r, const Movie& m) {
    ASSERT_EQ(m.frames.size(), r.frameCount);
    std::string all;
    for (auto& f : m.frames) all += f;
    ExpectFramesEqual(r, all, static_cast<uint32_t>(m.frames[0].size()));
    if (!m.audio.empty()) {
      EXPECT_EQ(m.audio.size() / 4, r.GetAudioSampleCount());
      uint32_t reads = 0;
      EXPECT_TRUE(m.audio == ReadAllSound(r, &reads));
      EXPECT_EQ(m.audioChunkFrames.size(), reads);
    }
  }
  // Installed for each test of the fixture, so the I/O counters checked in a test cover only that
  // test.
  fileio_test::Scope io_;
};

struct LayoutCase {
  const char* name;
  IndexKind index;
  bool recLists, thirdStream, legacyToo, reversedIx, notKey;
};

class BuiltLayouts : public BuiltMovie, public ::testing::WithParamInterface<LayoutCase> {};

// Copies each layout flag into MovieOptions, then checks stream numbering, content, the refusal of
// a second Open and the read buffer size.
TEST_P(BuiltLayouts, FramesAndSoundReadBack) {
  const LayoutCase& c = GetParam();
  MovieOptions o;
  o.index = c.index;
  o.recLists = c.recLists;
  o.thirdStream = c.thirdStream;
  o.legacyToo = c.legacyToo;
  o.reversedIxCode = c.reversedIx;
  o.notKeyFlags = c.notKey;
  Movie m = BuildMovie(o);
  HRESULT hr;
  auto r = Open(m, &hr);
  ASSERT_EQ(0, hr);
  // Every layout, third_stream included, expects two streams, with video at 0 and sound at 1.
  EXPECT_EQ(2u, r->streamCount);
  EXPECT_EQ(0u, r->videoStream);
  EXPECT_EQ(1u, r->audioStream);
  ExpectContent(*r, m);
  // A reader is opened once.
  EXPECT_EQ(E_FAIL, r->Open());
  // The frame buffer holds the frame, two sectors and the 8 bytes of slack.
  EXPECT_EQ(o.frameBytes + 2 * r->sectorSize + 8, r->ReadBufferSize());
  EXPECT_EQ(0, fileio_test::Get().misalignedTransfers);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BuiltLayouts,
    ::testing::Values(LayoutCase{"legacy", IndexKind::kLegacy, false, false, false, false, false},
                      LayoutCase{"rec_lists", IndexKind::kLegacy, true, false, false, false, false},
                      LayoutCase{"third_stream", IndexKind::kLegacy, false, true, false, false, false},
                      LayoutCase{"opendml", IndexKind::kOpenDml, false, false, false, false, false},
                      LayoutCase{"opendml_and_idx1", IndexKind::kOpenDml, false, false, true, false, false},
                      LayoutCase{"reversed_ix", IndexKind::kOpenDml, false, false, false, true, false},
                      LayoutCase{"not_key_flags", IndexKind::kOpenDml, false, false, false, false, true}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

// A movie with no index fails to open, and so does an OpenDML movie whose stream-0 index chunk
// carries another stream's code.
TEST_F(BuiltMovie, NoIndexOrWrongIndexCodeFails) {
  MovieOptions o;
  o.index = IndexKind::kNone;
  HRESULT hr;
  Open(BuildMovie(o), &hr);
  EXPECT_EQ(E_FAIL, hr);
  o.index = IndexKind::kOpenDml;
  o.ixCodeOverride = AviCode("ix01");  // stream 0's chunk named for stream 1
  Open(BuildMovie(o), &hr);
  EXPECT_EQ(E_FAIL, hr);
}

TEST_F(BuiltMovie, TruncatedMovieFailsWithoutItsIndex) {
  std::string bytes = BuildMovie(MovieOptions()).Flat();
  std::string path = ScratchDir() + "\\truncated.avi";
  // Keeps 11 bytes (one short of the 12-byte RIFF header), 100 bytes, and half of the file. Every
  // cut must fail to open.
  for (size_t keep : {size_t(11), size_t(100), bytes.size() / 2}) {
    ASSERT_TRUE(WriteWhole(path, bytes.substr(0, keep)));
    AviReader r(path.c_str());
    EXPECT_EQ(E_FAIL, r.Open()) << keep;
  }
}

// Opening a cut movie fails cleanly: the reader holds nothing and has closed
// the file, and the cache keeps nothing for the path.
void ExpectCleanFailure(const std::string& path, const std::string& what) {
  {
    // The scope's open-handle count covers only this reader, and it ends before the cache is
    // tried.
    fileio_test::Scope io;
    AviReader r(path.c_str());
    EXPECT_LT(r.Open(), 0) << what;
    EXPECT_EQ(nullptr, r.file) << what;
    EXPECT_EQ(0u, r.frameCount) << what;
    EXPECT_EQ(0, fileio_test::Get().openHandles) << what;
    // Closed while the reader still lives: nobody else is kept out.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Share mode 0 asks for exclusive access, which the OS grants only if no other handle to the
    // file is still open.
    EXPECT_NE(INVALID_HANDLE_VALUE, h) << what;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // A second path into the reader: the cache must fail the same way, hand back no reader and keep
  // no entry.
  ReaderCache cache;
  MediaReader* reader = nullptr;
  EXPECT_LT(cache.OpenReader(path.c_str(), kFileTypeAvi, false, &reader), 0) << what;
  EXPECT_EQ(nullptr, reader) << what;
  EXPECT_TRUE(cache.readers.empty()) << what;
}

// keep counts bytes from the chunk's four-character code, so 8 keeps the code and the size field.
struct Cut {
  const char* name;
  size_t keep;  // bytes of the chunk kept
};

TEST(CutIndex, FfmpegMovieCutInsideIdx1FailsToOpen) {
  const std::string bytes = ReadWhole(Ref("small.avi"));
  // rfind takes the last occurrence, the chunk that the assertion below shows ends the file.
  const size_t idx1 = bytes.rfind("idx1");
  ASSERT_NE(std::string::npos, idx1);
  uint32_t size;
  std::memcpy(&size, &bytes[idx1 + 4], 4);
  ASSERT_EQ(bytes.size(), idx1 + 8 + size) << "ffmpeg ends the file with its index";
  // With more than 64 bytes of entries, every cut listed below falls inside the chunk, and no two
  // coincide.
  ASSERT_GT(size, 64u);
  const std::string path = ScratchDir() + "\\cut_idx1.avi";
  ASSERT_TRUE(WriteWhole(path, bytes));
  {
    // The uncut copy must open with the full frame count first, so the failures below come from
    // the cuts alone.
    AviReader whole(path.c_str());
    ASSERT_EQ(0, whole.Open());
    EXPECT_EQ(ReadCounts("small").frames, whole.frameCount);
  }
  // The cuts assume 16-byte entries: one entry ends at 8 + 16, and the next entry is cut 5 bytes
  // into it.
  const Cut cuts[] = {{"in its header", 4},
                      {"after its header", 8},
                      {"after one entry", 8 + 16},
                      {"inside an entry", 8 + 16 + 5},
                      {"half of it", 8 + size / 2},
                      {"without its last 40 bytes", 8 + size - 40},
                      {"without its last entry", 8 + size - 16},
                      {"without its last byte", 8 + size - 1}};
  for (const Cut& c : cuts) {
    ASSERT_TRUE(WriteWhole(path, bytes.substr(0, idx1 + c.keep)));
    ExpectCleanFailure(path, c.name);
  }
}

TEST(CutIndex, MovieCutInsideIx00FailsToOpen) {
  // Runs once with the index after the data and once with it placed first.
  for (bool indexFirst : {false, true}) {
    MovieOptions o;
    o.index = IndexKind::kOpenDml;
    o.indexFirst = indexFirst;
    const std::string bytes = BuildMovie(o).Flat();
    const size_t ix = bytes.find("ix00");
    ASSERT_NE(std::string::npos, ix);
    uint32_t size;
    std::memcpy(&size, &bytes[ix + 4], 4);
    const std::string path = ScratchDir() + "\\cut_ix00.avi";
    ASSERT_TRUE(WriteWhole(path, bytes));
    {
      AviReader whole(path.c_str());
      ASSERT_EQ(0, whole.Open());
      EXPECT_EQ(o.frames, whole.frameCount);
    }
    // The cuts assume 8-byte entries after the header. "inside an entry" keeps 3 bytes of the
    // second entry.
    const Cut cuts[] = {{"in its header", 4},
                        {"after its header", 8},
                        {"inside the index header", 8 + 12},
                        {"after the index header", 8 + sizeof(AviStdIndexHeader)},
                        {"inside an entry", 8 + sizeof(AviStdIndexHeader) + 8 + 3},
                        {"without its last entry", 8 + size - 8},
                        {"without its last byte", 8 + size - 1}};
    for (const Cut& c : cuts) {
      ASSERT_TRUE(WriteWhole(path, bytes.substr(0, ix + c.keep)));
      ExpectCleanFailure(path, std::string(c.name) + (indexFirst ? ", index first" : ""));
    }
  }
}

// Lists appended by a metadata write, and the maker's text chunks, at the
// end of the file: a copy cut inside one of them fails to open.
TEST(CutChunk, MovieCutInsideAnAppendedListFailsToOpen) {
  const std::string path = ScratchDir() + "\\cut_lists.avi";
  ASSERT_TRUE(WriteWhole(path, ReadWhole(Ref("small.avi"))));
  const size_t before = ReadWhole(path).size();
  {
    AviReader r(path.c_str());
    ASSERT_EQ(0, r.Open());
    // A zero position means Open found no "Tdat" list, so the write below must append rather than
    // rewrite in place.
    ASSERT_EQ(0u, r.tdatPosition) << "ffmpeg writes no metadata lists";
    ASSERT_EQ(0, r.WriteMetadata("01:00:00:00", "user", "reel", "user reel", "a comment"));
  }
  const std::string bytes = ReadWhole(path);
  // The lists are appended where the file ended.
  const size_t tdat = before;
  ASSERT_EQ(0, bytes.compare(tdat, 4, "LIST"));
  ASSERT_EQ(0, bytes.compare(tdat + 8, 4, "Tdat"));
  const size_t cdat = bytes.find("Cdat", tdat) - 8;
  ASSERT_EQ(0, bytes.compare(cdat, 4, "LIST"));
  {
    AviReader whole(path.c_str());
    ASSERT_EQ(0, whole.Open());
    // Ten bytes: the nine characters and the terminating zero stored with them.
    EXPECT_EQ(std::string("a comment\0", 10), whole.comment);
  }
  // Cut where one list ends and the next begins: the walk ends at a chunk
  // boundary and the movie opens, without the later list.
  ASSERT_TRUE(WriteWhole(path, bytes.substr(0, cdat)));
  {
    AviReader r(path.c_str());
    // The movie still yields the "Tdat" texts; the comment, which was in the cut-off list, is
    // empty.
    ASSERT_EQ(0, r.Open());
    EXPECT_EQ(std::string("reel\0", 5), r.reelName);
    EXPECT_EQ("", r.comment);
  }
  // Offsets from each list's start: bytes 8 to 11 are the list type, and an item header is 8
  // bytes, so +12+5 is inside the first item's header and +12+8+4 is 4 bytes into its text.
  const struct {
    const char* name;
    size_t keep;
  } cuts[] = {{"Tdat: in its type", tdat + 10},
              {"Tdat: after its type", tdat + 12},
              {"Tdat: in an item header", tdat + 12 + 5},
              {"Tdat: in an item text", tdat + 12 + 8 + 4},
              {"Cdat: in its type", cdat + 8},
              {"Cdat: without its last byte", bytes.size() - 1}};
  for (const auto& c : cuts) {
    ASSERT_TRUE(WriteWhole(path, bytes.substr(0, c.keep)));
    ExpectCleanFailure(path, c.name);
  }
}

TEST(CutChunk, MovieCutInsideATextChunkFailsToOpen) {
  // An 81-byte text chunk is added after the index. Cutting 20 bytes off the file ends the copy
  // inside that chunk's text.
  for (const char* code : {"PrmL", "Cr8r"}) {
    MovieOptions o;
    Riff tail;
    tail.Chunk(code, std::string(80, 't') + std::string(1, '\0'), true);
    o.afterIndex = tail.bytes;
    const std::string bytes = BuildMovie(o).Flat();
    const std::string path = ScratchDir() + "\\cut_text.avi";
    ASSERT_TRUE(WriteWhole(path, bytes));
    {
      AviReader whole(path.c_str());
      ASSERT_EQ(0, whole.Open()) << code;
    }
    ASSERT_TRUE(WriteWhole(path, bytes.substr(0, bytes.size() - 20)));
    ExpectCleanFailure(path, code);
  }
}

TEST(CutIndex, UnusedIdx1IsNotRead) {
  // Every stream has its own OpenDML index: the legacy index after them is
  // skipped, so cutting it loses nothing.
  MovieOptions o;
  o.index = IndexKind::kOpenDml;
  o.legacyToo = true;
  const std::string bytes = BuildMovie(o).Flat();
  const std::string path = ScratchDir() + "\\cut_unused_idx1.avi";
  ASSERT_TRUE(WriteWhole(path, bytes.substr(0, bytes.size() - 20)));
  AviReader r(path.c_str());
  ASSERT_EQ(0, r.Open());
  // All frames are found even though the legacy index was cut.
  EXPECT_EQ(o.frames, r.frameCount);
}

TEST_F(BuiltMovie, LegacyIndexTablesHoldDataOffsets) {
  // Sound read from inside a chunk and at a chunk start is exactly the
  // stream's bytes, and counts what it returns.
  Movie m = BuildMovie(MovieOptions());
  HRESULT hr;
  auto r = Open(m, &hr);
  ASSERT_EQ(0, hr);
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The first sample of the second sound chunk. A read from any sample runs to the end of its
  // chunk: if the first chunk held 100 frames, a read from 3 gives 97, and a read from 102 gives
  // audioChunkFrames[1] - 2.
  uint64_t chunkStart = m.audioChunkFrames[0];
  for (uint64_t s : {uint64_t(0), uint64_t(3), chunkStart, chunkStart + 2}) {
    void* data = nullptr;
    uint32_t frames = 0;
    ASSERT_EQ(0, r->ReadAudio(s, &data, &frames, &ov));
    uint64_t end = s < chunkStart ? chunkStart : chunkStart + m.audioChunkFrames[1];
    EXPECT_EQ(end - s, frames) << s;
    EXPECT_EQ(0, std::memcmp(data, m.audio.data() + s * 4, frames * 4)) << s;
  }
  CloseHandle(ov.hEvent);
}

TEST_F(BuiltMovie, ShortPcmFormatHasNoExtraBytes) {
  MovieOptions o;
  // A 16-byte format has no cbSize field, and the reader reports 0. With 18 bytes, the stored
  // cbSize is reported.
  o.audioStrfSize = 16;
  HRESULT hr;
  auto r = Open(BuildMovie(o), &hr);
  ASSERT_EQ(0, hr);
  EXPECT_EQ(0, r->audioFormat.cbSize);
  EXPECT_EQ(4, r->audioFormat.nBlockAlign);
  o.audioStrfSize = 18;
  r = Open(BuildMovie(o), &hr);
  ASSERT_EQ(0, hr);
  EXPECT_EQ(0, r->audioFormat.cbSize);  // as stored
}

// A zero block align leaves a movie that opens and plays video but reports no samples and refuses
// every sound read.
TEST_F(BuiltMovie, ZeroBlockAlignAnswersNoSound) {
  MovieOptions o;
  o.blockAlign = 0;
  Movie m = BuildMovie(o);
  HRESULT hr;
  auto r = Open(m, &hr);
  ASSERT_EQ(0, hr);
  EXPECT_EQ(0u, r->GetAudioSampleCount());
  OVERLAPPED ov = {};
  void* data;
  uint32_t frames;
  EXPECT_EQ(E_FAIL, r->ReadAudio(0, &data, &frames, &ov));
  EXPECT_EQ(m.frames.size(), r->frameCount);
}

TEST_F(BuiltMovie, FrameDurations) {
  struct {
    uint32_t scale, rate, duration;
  } cases[] = {{1001, 24000, 417083}, {1, 15, 417083}, {1, 25, 400000}, {1001, 30000, 333666}, {1, 0, 0}};
  for (auto& c : cases) {
    MovieOptions o;
    o.scale = c.scale;
    o.rate = c.rate;
    HRESULT hr;
    auto r = Open(BuildMovie(o), &hr);
    ASSERT_EQ(0, hr);
    EXPECT_EQ(c.duration, r->frameDuration) << c.scale << "/" << c.rate;
  }
}

TEST_F(BuiltMovie, MakersChunksAreRead) {
  MovieOptions o;
  // The record is tagged avi::kPARf; the reader is expected to report it as 10:11.
  AviAspectRecord a = {avi::kPARf, 0x14000000, 0x00000100, 0x0A000000, 0x0B000000};  // 10:11
  Riff extra;
  extra.Chunk("PrmA", Bytes(a));
  // Text starts 22 bytes into "PrmL" and ends at its first zero, so "tail" is not read. In "Cr8r"
  // the text starts 52 bytes in.
  std::string prml(22, 'x');
  prml += std::string("My Project\0tail", 15);
  extra.Chunk("PrmL", prml, true);
  std::string cr8r(52, 'y');
  cr8r += "Creator App";  // no terminator: ends at the chunk's end
  extra.Chunk("Cr8r", cr8r, true);
  o.beforeMovi = extra.bytes;
  HRESULT hr;
  auto r = Open(BuildMovie(o), &hr);
  ASSERT_EQ(0, hr);
  EXPECT_EQ(10u, r->aspectNumerator);
  EXPECT_EQ(11u, r->aspectDenominator);
  EXPECT_EQ("My Project", r->projectText);
  EXPECT_EQ("Creator App", r->creatorText);

  // A "PrmA" of another size or another tag leaves the aspect unset.
  Riff bad;
  // One "PrmA" has the wrong tag and the other has 12 bytes; both must be ignored, leaving the
  // aspect at zero.
  a.tag = AviCode("PARg");
  bad.Chunk("PrmA", Bytes(a));
  bad.Chunk("PrmA", "PARf\0\0\0\x14\0\1\0\0", 12);
  o.beforeMovi = bad.bytes;
  r = Open(BuildMovie(o), &hr);
  ASSERT_EQ(0, hr);
  EXPECT_EQ(0u, r->aspectNumerator);
  EXPECT_EQ(0u, r->aspectDenominator);
}

TEST_F(BuiltMovie, MetadataListsLaterWinsAndItemsAreCut) {
  MovieOptions o;
  std::string tdat1 = MetadataItems({{"tc_O", "01:00:00:00"}, {"rn_O", "Reel 1"}});
  std::string tdat2 = MetadataItems({{"tc_O", "02:00:00:00"}, {"tc_A", "user"}, {"zzzz", "skip"}});
  std::string cut = MetadataItems({{"cmnt", "a long comment"}});
  // The comment item is 15 bytes with its zero. Cutting 6 bytes leaves 9, so the reader keeps "a
  // long co" with no terminator.
  cut.resize(cut.size() - 6);  // the item claims more than its list holds
  o.beforeMovi = List("Tdat", tdat1) + List("Tdat", tdat2) + List("Cdat", cut);
  HRESULT hr;
  auto r = Open(BuildMovie(o), &hr);
  ASSERT_EQ(0, hr);
  // The later "Tdat" replaces tc_O and adds tc_A, while rn_O from the first list stays. The
  // unknown "zzzz" is passed over, and rn_A, never given, stays empty.
  EXPECT_EQ(std::string("02:00:00:00\0", 12), r->timecode);
  EXPECT_EQ(std::string("user\0", 5), r->userTimecode);
  EXPECT_EQ(std::string("Reel 1\0", 7), r->reelName);
  EXPECT_EQ("", r->userReelName);
  EXPECT_EQ("a long co", r->comment);
}

TEST_F(BuiltMovie, OutOfOrderOptionalChunkEndsTheStreamList) {
  // An "indx" after a chunk out of order is met at the top level and not
  // used: the frames come through "idx1" instead.
  MovieOptions o;
  o.index = IndexKind::kOpenDml;
  o.legacyToo = true;
  o.audio = false;
  Movie m = BuildMovie(o);
  // Tells the two index paths apart by the size in the header of stream 0's first index chunk.
  auto madeFromIdx1 = [](const AviReader& r) {
    return reinterpret_cast<const AviChunkHeader*>(r.indexChunks[0][0])->size == avi::kSuperIndexDataBytes;
  };
  HRESULT hr;
  auto plain = Open(m, &hr, "order1.avi");
  ASSERT_EQ(0, hr);
  EXPECT_FALSE(madeFromIdx1(*plain));

  std::string bytes = m.Flat();
  size_t indx = bytes.find("indx");
  ASSERT_NE(std::string::npos, indx);
  // A 12-byte "vprp" chunk (8-byte header and 4 data bytes) is placed before "indx", which the
  // reader then meets only after the stream list has ended.
  bytes.insert(indx, std::string("vprp\4\0\0\0abcd", 12));
  // Every size that spans the insertion grows, and the super index's
  // pointer moves with the file.
  for (size_t at : {size_t(4), bytes.find("hdrl") - 4, bytes.find("strl") - 4}) {
    uint32_t v;
    std::memcpy(&v, &bytes[at], 4);
    v += 12;
    std::memcpy(&bytes[at], &v, 4);
  }
  // Past the "indx" code and size and the super index header lies the first entry, whose 64-bit
  // offset must move by the inserted 12 bytes.
  size_t entry = bytes.find("indx") + 8 + sizeof(AviSuperIndexHeader);
  uint64_t q;
  std::memcpy(&q, &bytes[entry], 8);
  q += 12;
  std::memcpy(&bytes[entry], &q, 8);
  std::string path = ScratchDir() + "\\order2.avi";
  ASSERT_TRUE(WriteWhole(path, bytes));
  AviReader r(path.c_str());
  ASSERT_EQ(0, r.Open());
  EXPECT_TRUE(madeFromIdx1(r));
  ExpectContent(r, m);
}

TEST_F(BuiltMovie, OffsetsPastFourGigabytes) {
  MovieOptions o;
  o.index = IndexKind::kOpenDml;
  // The gap pushes the later data beyond the 4 GB mark, so frame offsets need 64 bits.
  o.gap = 0xFFFFFF00u;
  Movie m = BuildMovie(o);
  ASSERT_GT(m.parts.back().position, 0x100000000ull);
  std::string path = ScratchDir() + "\\sparse.avi";
  ASSERT_TRUE(WriteMovie(path, m));
  AviReader r(path.c_str());
  ASSERT_EQ(0, r.Open());
  uint64_t offset;
  uint32_t length;
  ASSERT_EQ(0, r.LocateFrame(0, &offset, &length));
  EXPECT_GT(offset, 0x100000000ull);
  ExpectContent(r, m);
  // The reader's file is closed before the large scratch file is deleted.
  r.CloseFile();
  DeleteFileA(path.c_str());
}

// Metadata writes.

class Metadata : public BuiltMovie {};

TEST_F(Metadata, InPlaceRewriteZeroesTheTailAndKeepsTheMedia) {
  MovieOptions o;
  o.beforeMovi = List("Tdat", MetadataItems({{"tc_O", "01:00:00:00"}, {"tc_A", "long user timecode"},
                                             {"rn_O", "Reel name"}, {"rn_A", "User reel"}})) +
                 List("Cdat", MetadataItems({{"cmnt", "a comment of some length"}}));
  Movie m = BuildMovie(o);
  std::string path = Write(m, "meta.avi");
  std::string before = ReadWhole(path);
  {
    AviReader r(path.c_str());
    ASSERT_EQ(0, r.Open());
    // The shorter texts must fit the existing lists, so the file keeps its size.
    ASSERT_EQ(0, r.WriteMetadata("10:00:00:00", "u", "R", "", "short"));
    EXPECT_EQ("short", r.comment);
  }
  std::string after = ReadWhole(path);
  ASSERT_EQ(before.size(), after.size());
  AviReader r(path.c_str());
  ASSERT_EQ(0, r.Open());
  EXPECT_EQ(std::string("10:00:00:00\0", 12), r.timecode);
  EXPECT_EQ(std::string("u\0", 2), r.userTimecode);
  EXPECT_EQ(std::string("R\0", 2), r.reelName);
  EXPECT_EQ(std::string("\0", 1), r.userReelName);
  EXPECT_EQ(std::string("short\0", 6), r.comment);
  // The bytes the shorter items leave over are zero.
  size_t cdat = after.find("Cdat");
  std::string expected = MetadataItems({{"cmnt", "short"}});
  EXPECT_EQ(expected, after.substr(cdat + 4, expected.size()));
  uint32_t listSize;
  std::memcpy(&listSize, &after[cdat - 4], 4);
  // The list size counts the 4-byte type, so listSize - 4 - expected.size() bytes follow the new
  // items and must all be zero.
  EXPECT_EQ(std::string(listSize - 4 - expected.size(), '\0'), after.substr(cdat + 4 + expected.size(), listSize - 4 - expected.size()));
  // Nothing outside the two lists changed.
  size_t tdat = before.find("Tdat");
  // Everything up to and including the "Tdat" type is unchanged.
  EXPECT_EQ(before.substr(0, tdat + 4), after.substr(0, tdat + 4));
  EXPECT_EQ(before.substr(cdat + listSize + 4 - 4 + 4), after.substr(cdat + listSize + 4 - 4 + 4));
  ExpectContent(r, m);
}

TEST_F(Metadata, AppendGrowsTheLastRiffAndASecondWriteGoesIntoTheAppendedLists) {
  Movie m = BuildMovie(MovieOptions());
  std::string path = Write(m, "append.avi");
  size_t size0 = ReadWhole(path).size();
  AviReader r(path.c_str());
  ASSERT_EQ(0, r.Open());
  ASSERT_EQ(0, r.WriteMetadata("01:02:03:04", "", "Reel", "", "comment"));
  std::string after = ReadWhole(path);
  std::string tdat = List("Tdat", MetadataItems({{"tc_O", "01:02:03:04"}, {"tc_A", ""}, {"rn_O", "Reel"}, {"rn_A", ""}}));
  std::string cdat = List("Cdat", MetadataItems({{"cmnt", "comment"}}));
  // The append adds exactly the two lists, holding the given texts in this order, at the file's
  // old end.
  ASSERT_EQ(size0 + tdat.size() + cdat.size(), after.size());
  EXPECT_EQ(tdat + cdat, after.substr(size0));
  uint32_t riffSize;
  std::memcpy(&riffSize, &after[4], 4);
  // The RIFF size is patched to cover the appended lists: the file size minus its 8-byte header.
  EXPECT_EQ(after.size() - 8, riffSize);
  // The reader's positions follow the append: shorter texts go where the
  // appended lists are, which the next Open reads last.
  ASSERT_EQ(0, r.WriteMetadata("02:00:00:00", "", "", "", "x"));
  std::string again = ReadWhole(path);
  // The second write fits the appended lists, so the file keeps its size and the bytes before them
  // are untouched.
  EXPECT_EQ(after.size(), again.size());
  EXPECT_EQ(after.substr(0, size0), again.substr(0, size0));
  AviReader fresh(path.c_str());
  ASSERT_EQ(0, fresh.Open());
  EXPECT_EQ(std::string("02:00:00:00\0", 12), fresh.timecode);
  EXPECT_EQ(std::string("x\0", 2), fresh.comment);
  ExpectContent(fresh, m);
}

TEST_F(Metadata, AppendRefusedWhenTheRiffDoesNotEndTheFile) {
  Movie m = BuildMovie(MovieOptions());
  // Bytes after the RIFF mean the RIFF no longer ends the file, so nothing can be appended to it.
  m.parts.back().bytes += "trailing";
  std::string path = Write(m, "trailing.avi");
  std::string before = ReadWhole(path);
  AviReader r(path.c_str());
  ASSERT_EQ(0, r.Open());
  EXPECT_EQ(E_FAIL, r.WriteMetadata("a", "b", "c", "d", "e"));
  EXPECT_TRUE(before == ReadWhole(path));
  // A refused write leaves the reader's texts empty as before.
  EXPECT_EQ("", r.comment);
  // The file is closed again: it can be deleted.
  EXPECT_TRUE(DeleteFileA(path.c_str()));
}

TEST(MetadataWriteFailure, FailedAppendLeavesTheMovieAsItWas) {
  // Disk full in the append itself, then in the RIFF size patch after it.
  Movie m = BuildMovie(MovieOptions());
  std::string path = ScratchDir() + "\\diskfull.avi";
  ASSERT_TRUE(WriteMovie(path, m));
  std::string before = ReadWhole(path);
  AviReader r(path.c_str());
  ASSERT_EQ(0, r.Open());
  // The first pass fails the first write call; the second lets one call through and fails the
  // next. The same reader is used for both, with a fresh scope each time.
  for (long after : {0L, 1L}) {
    fileio_test::Settings s;
    s.failWritesAfter = after;
    fileio_test::Scope io(s);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_DISK_FULL), r.WriteMetadata("t", "u", "r", "v", "c")) << after;
    EXPECT_TRUE(before == ReadWhole(path)) << after;
    EXPECT_EQ("", r.timecode);
    EXPECT_EQ(nullptr, r.file);
  }
  // The movie can still be rewritten.
  ASSERT_EQ(0, r.WriteMetadata("t", "u", "r", "v", "c"));
  AviReader fresh(path.c_str());
  ASSERT_EQ(0, fresh.Open());
  EXPECT_EQ(std::string("c\0", 2), fresh.comment);
}

TEST_F(Metadata, FfmpegReadsTheSameMediaAfterWrites) {
  std::string path = ScratchDir() + "\\ffmeta.avi";
  ASSERT_TRUE(CopyFileA(Ref("uyvy.avi").c_str(), path.c_str(), FALSE));
  AviReader r(path.c_str());
  ASSERT_EQ(0, r.Open());
  // Two writes in a row: the first appends to a movie that has no metadata lists, and the second
  // goes into the lists it made.
  ASSERT_EQ(0, r.WriteMetadata("01:00:00:00", "u", "Reel 7", "ur", "a comment"));
  ASSERT_EQ(0, r.WriteMetadata("01:00:00:01", "u", "Reel 8", "ur", "another comment"));
  // The movie's frames and sound are untouched; the host side checks what
  // ffmpeg decodes of this file (see the fixture that runs after this test).
  AviReader fresh(path.c_str());
  ASSERT_EQ(0, fresh.Open());
  EXPECT_EQ(std::string("another comment\0", 16), fresh.comment);
  // Frames are 64 * 32 * 2 = 4096 bytes, as in the uyvy reference.
  ExpectFramesEqual(fresh, ReadWhole(Ref("uyvy.video")), 64 * 32 * 2);
  EXPECT_TRUE(ReadWhole(Ref("uyvy.audio")) == ReadAllSound(fresh));
}

}  // namespace
