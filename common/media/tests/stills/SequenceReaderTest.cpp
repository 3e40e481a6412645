// Numbered still sequences: patterns, the scan thread, and reads that run
// while the scan appends.
#include <gtest/gtest.h>

#include <memory>

#include "ImageSequenceReader.h"
#include "StillsTestUtil.h"

namespace {

// Waits (bounded) for the scan thread to finish on its own.
bool ScanDone(ImageSequenceReader& r, DWORD ms = 30000) {
  // A null scanThread counts as done; otherwise the handle must signal within ms, so a hung scan
  // fails the assertion after 30 seconds by default instead of blocking the run.
  return !r.scanThread || WaitForSingleObject(r.scanThread, ms) == WAIT_OBJECT_0;
}

// A folder holding copies of one still under the given names.
std::string MakeFolder(const std::string& name, const char* still, const std::vector<std::string>& names) {
  const std::string dir = ScratchDir(name);
  // Copies overwrite files of the same name, so a folder left by an earlier run is refilled rather
  // than refused.
  for (const std::string& n : names) CopyFileA(Ref(still).c_str(), (dir + n).c_str(), FALSE);
  return dir;
}

TEST(ImageSequence, NumbersGrowPastTheWidth) {
  // Starting at 1 makes the next check prove that the constructor wrote a success code rather than
  // leaving hr alone.
  HRESULT hr = 1;
  ImageSequenceReader r(Ref("seq\\seq98.tga").c_str(), kFileTypeTarga, &hr);
  ASSERT_EQ(hr, 0);
  ASSERT_EQ(r.Open(), 0);
  ASSERT_TRUE(ScanDone(r));
  // The files are seq98, seq99 and seq100: the first number has no leading zero, so the scan keeps
  // matching when the digits grow from two to three.
  ASSERT_EQ(r.FramesFound(), 3u);
  EXPECT_EQ(r.startNumber, 98);
  EXPECT_EQ(r.FrameName(2), Ref("seq\\seq100.tga"));
  EXPECT_EQ(r.format.format.biWidth, 32);
  // A negative height marks rows delivered top row first.
  EXPECT_EQ(r.format.format.biHeight, -16);
  EXPECT_EQ(r.videoStreams, 1u);
  EXPECT_EQ(r.ReadBufferSize(), r.frames.At(0)->ReadBufferSize());
  // Every frame equals ffmpeg's decode of the same numbers.
  const std::vector<uint8_t> ref = Slurp(Ref("seq\\seq.bgr"));
  // Three frames of 32 x 16 pixels at 3 bytes each: 1536 bytes per frame, 96 per row, 4608 in all.
  ASSERT_EQ(ref.size(), 3u * 32 * 16 * 3);
  GuardedBuffer buf(r.ReadBufferSize());
  for (uint32_t i = 0; i < 3; ++i) {
    void* d = nullptr;
    ASSERT_EQ(r.ReadFrame(i, buf.data, &d), 0);
    // Frame i is the slice from i x 1536 to (i + 1) x 1536, e.g. bytes 3072 to 4608 for frame 2.
    std::vector<uint8_t> one(ref.begin() + i * 1536, ref.begin() + (i + 1) * 1536);
    EXPECT_TRUE(RowsMatch(static_cast<uint8_t*>(d), 96, one, 96, 16, true)) << "frame " << i;
  }
  void* d = nullptr;
  // Index 3 equals FramesFound, the first index past the end.
  EXPECT_EQ(r.ReadFrame(3, buf.data, &d), E_INVALIDARG);
  EXPECT_EQ(r.BeginRead(0, nullptr, nullptr), E_POINTER);
  // One guarded buffer served all three reads, so an intact guard shows that none wrote past
  // ReadBufferSize.
  EXPECT_TRUE(buf.GuardIntact());
}

TEST(ImageSequence, KeepsTheDigitWidth) {
  HRESULT hr;
  ImageSequenceReader r(Ref("clip\\clip0009.bmp").c_str(), kFileTypeBmp, &hr);
  ASSERT_EQ(r.Open(), 0);
  ASSERT_TRUE(ScanDone(r));
  // clip0009 and clip0010: the number rolls from 9 to 10 inside four digits, so the zero padding
  // and the width of 4 carry over to the next name.
  EXPECT_EQ(r.FramesFound(), 2u);
  EXPECT_EQ(r.pattern.width, 4u);
  EXPECT_EQ(r.FrameName(1), Ref("clip\\clip0010.bmp"));
  EXPECT_EQ(r.format.format.biBitCount, 24);
}

struct PatternCase {
  const char* name;
  std::vector<std::string> files;  // the first one is opened
  HRESULT open;                    // 0 or the expected failure
  uint32_t frames;
};

class SequencePatterns : public ::testing::TestWithParam<PatternCase> {};

TEST_P(SequencePatterns, FindTheFrames) {
  const PatternCase& c = GetParam();
  // Each case gets its own scratch folder named after c.name, so the percent case also puts
  // percent signs into the folder path.
  const std::string dir = MakeFolder(c.name, "tga24_rle.tga", c.files);
  HRESULT hr;
  ImageSequenceReader r((dir + c.files[0]).c_str(), kFileTypeTarga, &hr);
  // A case expecting failure checks only Open's exact code and stops there.
  if (c.open) {
    EXPECT_EQ(r.Open(), c.open);
    return;
  }
  ASSERT_EQ(r.Open(), 0);
  ASSERT_TRUE(ScanDone(r));
  EXPECT_EQ(r.FramesFound(), c.frames);
}

// gap stops at the first missing number, so g4 is not reached; toobig holds one past the largest
// 32-bit signed value and is refused. Test names use the index because case names hold characters
// such as % and . that test names do not allow.
INSTANTIATE_TEST_SUITE_P(
    Names, SequencePatterns,
    ::testing::Values(PatternCase{"nonumber", {"shot.tga"}, E_FAIL, 0},
                      PatternCase{"gap", {"g1.tga", "g2.tga", "g4.tga"}, 0, 2},
                      PatternCase{"toobig", {"b2147483648.tga"}, E_FAIL, 0},
                      // The last signed number: the scan stops instead of wrapping.
                      PatternCase{"last", {"l2147483647.tga", "l-2147483648.tga"}, 0, 1},
                      // A percent sign in a folder or file name is ordinary text.
                      PatternCase{"pc%s%n%d", {"p%d%s01.tga", "p%d%s02.tga"}, 0, 2},
                      // The number is taken from the file name only.
                      PatternCase{"dir.7", {"still"}, E_FAIL, 0}),
    [](const ::testing::TestParamInfo<PatternCase>& i) { return "case" + std::to_string(i.index); });

// m1 and m2 are both 24-bit and count as one format whether run-length or raw; m3 stops the scan,
// so m4 is not counted even though it matches m1.
TEST(ImageSequence, AnotherFormatEndsTheScan) {
  const std::string dir = ScratchDir("mixed");
  CopyFileA(Ref("tga24_rle.tga").c_str(), (dir + "m1.tga").c_str(), FALSE);
  CopyFileA(Ref("tga24_raw.tga").c_str(), (dir + "m2.tga").c_str(), FALSE);  // same format
  CopyFileA(Ref("tga32_rle.tga").c_str(), (dir + "m3.tga").c_str(), FALSE);  // another depth
  CopyFileA(Ref("tga24_raw.tga").c_str(), (dir + "m4.tga").c_str(), FALSE);
  HRESULT hr;
  ImageSequenceReader r((dir + "m1.tga").c_str(), kFileTypeTarga, &hr);
  ASSERT_EQ(r.Open(), 0);
  ASSERT_TRUE(ScanDone(r));
  EXPECT_EQ(r.FramesFound(), 2u);
}

TEST(ImageSequence, MissingFirstFrameFails) {
  HRESULT hr;
  ImageSequenceReader r("Z:\\nonexistent\\none0001.tga", kFileTypeTarga, &hr);
  EXPECT_EQ(r.Open(), E_FAIL);
}

// A long sequence, so the scan is still running while the test works.
std::string LongSequence(int n) {
  // The folder is filled once per process and shared by both long tests, so n only matters on the
  // first call; with n of 1500 the names run long00000 to long01499.
  static std::string dir;
  if (dir.empty()) {
    dir = ScratchDir("long");
    char name[32];
    for (int i = 0; i < n; ++i) {
      snprintf(name, sizeof name, "long%05d.tga", i);
      CopyFileA(Ref("tga24_rle.tga").c_str(), (dir + name).c_str(), FALSE);
    }
  }
  return dir + "long00000.tga";
}
const int kLong = 1500;

// Each pass destroys the reader 0, 3, 6, 9 or 12 ms after Open, so the destructor meets the scan
// at different points.
TEST(ImageSequence, DestroyWhileTheScanRuns) {
  const std::string first = LongSequence(kLong);
  for (int i = 0; i < 5; ++i) {
    HRESULT hr;
    std::unique_ptr<ImageSequenceReader> r(new ImageSequenceReader(first.c_str(), kFileTypeTarga, &hr));
    ASSERT_EQ(r->Open(), 0);
    Sleep(DWORD(i * 3));
    r.reset();  // waits for the scan thread, then frees the frames
  }
  HRESULT hr;
  ImageSequenceReader r(first.c_str(), kFileTypeTarga, &hr);
  ASSERT_EQ(r.Open(), 0);
  // StopScan ends the scan and releases its handle, which the next check sees as a null
  // scanThread.
  r.StopScan();
  EXPECT_EQ(r.scanThread, nullptr);
  const uint32_t n = r.FramesFound();
  // Open has already found the first frame, so at least one is counted however early the scan
  // stopped.
  EXPECT_GE(n, 1u);
  Sleep(20);
  EXPECT_EQ(r.FramesFound(), n) << "nothing is added after the scan stopped";
}

TEST(ImageSequence, ReadsWhileTheScanAppends) {
  const std::string first = LongSequence(kLong);
  HRESULT hr;
  ImageSequenceReader r(first.c_str(), kFileTypeTarga, &hr);
  ASSERT_EQ(r.Open(), 0);
  struct Job {
    ImageSequenceReader* r;
    const std::vector<uint8_t>* ref;
    int reads = 0, bad = 0;
    uint32_t seenDuringScan = 0;
  };
  const std::vector<uint8_t> ref = Slurp(Ref("tga24_rle.bgr"));
  auto run = [](void* p) -> DWORD {
    Job* j = static_cast<Job*>(p);
    GuardedBuffer buf(j->r->ReadBufferSize());
    uint32_t k = 0;
    // Read the newest frames while the scan goes on, then a last round.
    for (int round = 0; round < 100000; ++round) {
      // A zero timeout only polls: WAIT_TIMEOUT means the scan thread is still running.
      const bool running = WaitForSingleObject(j->r->scanThread, 0) == WAIT_TIMEOUT;
      const uint32_t n = j->r->FramesFound();
      if (running) j->seenDuringScan = n;
      // Multiplying by the prime 7919 scatters k over 0 to n - 1, so reads hit both older and
      // newly added frames; n is at least 1 after a successful Open.
      const uint32_t f = (k++ * 7919u) % n;
      void* d = nullptr;
      ++j->reads;
      // Every frame is a copy of one still, 64 x 48 at 3 bytes, so each read must match the same
      // reference at 192 bytes per row.
      if (j->r->ReadFrame(f, buf.data, &d) != 0 || !RowsMatch(static_cast<uint8_t*>(d), 192, *j->ref, 192, 48, true))
        ++j->bad;
      // Once the scan has ended, at least 51 rounds are made, so reads also run against the
      // finished list.
      if (!running && round > 50) break;
    }
    if (!buf.GuardIntact()) ++j->bad;
    return 0;
  };
  Job j1{&r, &ref}, j2{&r, &ref};
  // Both threads share r and ref, but each Job keeps its own counts, so the workers write no
  // shared counter.
  ASSERT_TRUE(RunOnTwoThreads(run, &j1, &j2, 120000));
  EXPECT_EQ(j1.bad + j2.bad, 0);
  EXPECT_EQ(r.FramesFound(), uint32_t(kLong));
  // A sum of zero would mean every read came after the scan ended, leaving reads during appends
  // untested.
  EXPECT_GT(j1.seenDuringScan + j2.seenDuringScan, 0u) << "reads overlapped the scan";
}

}  // namespace

// The cache makes a still reader or a sequence reader by the still flag.
#include "BmpReader.h"
#include "ReaderCache.h"
#include "TgaReader.h"

namespace {

// kind names the dynamic type expected back: a still flag gives the single-image reader for the
// file type, a clear flag gives a sequence reader.
TEST(StillsThroughTheCache, StillFlagChoosesTheReader) {
  ReaderCache cache;
  struct Case {
    std::string path;
    uint32_t type;
    bool still;
    int kind;  // 0 Targa, 1 BMP, 2 sequence
    uint32_t frames;
  };
  const Case cases[] = {
      {Ref("tga24_rle.tga"), kFileTypeTarga, true, 0, 1},
      {Ref("bmp24.bmp"), kFileTypeBmp, true, 1, 1},
      {Ref("bmp32.bmp"), kFileTypeDib, true, 1, 1},
      {Ref("seq\\seq98.tga"), kFileTypeTarga, false, 2, 3},
      {Ref("clip\\clip0009.bmp"), kFileTypeDib, false, 2, 2},
  };
  for (const Case& c : cases) {
    MediaReader* r = nullptr;
    ASSERT_EQ(cache.OpenReader(c.path.c_str(), c.type, c.still, &r), 0) << c.path;
    ASSERT_NE(r, nullptr);
    if (c.kind == 0) {
      EXPECT_NE(dynamic_cast<TgaReader*>(r), nullptr) << c.path;
    }
    if (c.kind == 1) {
      EXPECT_NE(dynamic_cast<BmpReader*>(r), nullptr) << c.path;
    }
    if (c.kind == 2) {
      ImageSequenceReader* s = dynamic_cast<ImageSequenceReader*>(r);
      ASSERT_NE(s, nullptr) << c.path;
      EXPECT_TRUE(ScanDone(*s));
    }
    EXPECT_EQ(r->frameCount, c.frames) << c.path;
    // A path keeps the reader it was first opened with.
    MediaReader* again = nullptr;
    // Reopening the same path with the still flag inverted returns the reader already cached, so
    // the flag only matters on the first open.
    ASSERT_EQ(cache.OpenReader(c.path.c_str(), c.type, !c.still, &again), 0);
    EXPECT_EQ(again, r);
    cache.ReleaseReader(again);
    // Both opens took a reference, so two releases are needed before the cache drops the reader,
    // as the empty check after the loop confirms.
    cache.ReleaseReader(r);
  }
  EXPECT_TRUE(cache.readers.empty());
  MediaReader* none = nullptr;
  // A sequence whose first frame is missing fails, and the failure leaves no entry behind.
  EXPECT_LT(cache.OpenReader(Ref("shot_missing0001.tga").c_str(), kFileTypeTarga, false, &none), 0);
  EXPECT_TRUE(cache.readers.empty());
}

}  // namespace
