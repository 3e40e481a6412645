// The movie writer: its plan against figures worked out by hand, and movies
// it writes read back by Wine's avifil32 and by our reader (ffprobe and
// ffmpeg read the same files in check-writer-ffmpeg.sh).
#include <windows.h>
#include <vfw.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AviReader.h"
#include "AviTestSupport.h"
#include "AviWriter.h"
#include "FileIoTesting.h"
#include "WriterTestSupport.h"

using namespace writertest;

namespace {

// A plan node cut down to what the placement checks compare: its code, the list type from its
// third header word, its planned position and its size.
struct Placed {
  uint32_t code, type;
  uint64_t position;
  uint32_t size;
};

// Every node of the plan in file order, markers left out.
std::vector<Placed> Flatten(const AviWriter& w) {
  // Walks the node tree depth-first without recursion. A node with children is pushed and its
  // first child taken; when a branch runs out, the parent is popped and the walk goes on at its
  // next sibling, so nodes come out in file order.
  std::vector<Placed> out;
  std::vector<const ChunkNode*> stack;
  const ChunkNode* n = w.root;
  while (n || !stack.empty()) {
    if (!n) {
      n = stack.back()->next;
      stack.pop_back();
      continue;
    }
    // FlOB nodes are left out of the output, but their children are still walked.
    if (n->Code() != AviCode("FlOB")) out.push_back({n->Code(), n->header[2], n->position, n->Size()});
    if (n->firstChild) {
      stack.push_back(n);
      n = n->firstChild;
    } else {
      n = n->next;
    }
  }
  return out;
}

const Placed* Find(const std::vector<Placed>& all, uint32_t code, int nth = 0) {
  for (const Placed& p : all)
    if ((p.code == code || p.type == code) && nth-- == 0) return &p;
  return nullptr;
}

const AviStdIndexHeader* Ix(const AviWriter& w, uint32_t s, uint32_t j) {
  // The header of stream s's index chunk j, 8 bytes into that chunk's bytes.
  return reinterpret_cast<const AviStdIndexHeader*>(w.indexChunks[s].chunks[j] + 8);
}
const AviStdIndexEntry* IxEntries(const AviWriter& w, uint32_t s, uint32_t j) {
  // The entries of the same chunk, which start 32 bytes into its bytes.
  return reinterpret_cast<const AviStdIndexEntry*>(w.indexChunks[s].chunks[j] + 32);
}

// Expected positions for one sector size: the second JUNK's position and size, the movi list, the
// first index chunk of each stream, the first video and sound chunks, and the span one sound chunk
// takes.
struct GoldenCase {
  uint32_t sector;
  uint64_t junk, junkSize, movi, ix00, ix01, video, sound, soundSpan;
};

class TwoStreamPlan : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(TwoStreamPlan, PlacesEveryChunkWhereTheRulesSay) {
  const GoldenCase& g = GetParam();
  AviWriter w("unused.avi");
  w.sectorSize = g.sector;
  FrameFormatSlot video = V210(1920, 1080);
  WAVEFORMATEX sound = Pcm16(48000, 2);
  // 30 frames of 1920x1080 v210 at 30000/1001, with 48 kHz 16-bit stereo sound.
  ASSERT_EQ(0, w.SetUpLayout(30, 1001, 30000, &video, &sound, 1));
  std::vector<Placed> all = Flatten(w);
  // hdrl sits at 12, after the 12-byte RIFF header, then avih at 24 and the first strl at 24 + 8 +
  // 56 = 88. The sound strf's 18 bytes end at 16698, and a 10-byte JUNK brings its indx to 16708.
  // The second JUNK pads so the first chunk in movi starts on a sector: at 512, 33360 + 8 + 412 =
  // 33780 for movi, and its 12-byte list header puts ix00 at 33792, sector 66.
  struct {
    uint32_t code;
    int nth;
    uint64_t position;
  } expected[] = {{avi::kRiff, 0, 0},      {avi::kHdrl, 0, 12},     {avi::kAvih, 0, 24},
                  {avi::kStrl, 0, 88},     {avi::kStrh, 0, 100},    {avi::kStrf, 0, 164},
                  {avi::kIndx, 0, 212},    {avi::kStrl, 1, 16596},  {avi::kStrh, 1, 16608},
                  {avi::kStrf, 1, 16672},  {avi::kJunk, 0, 16698},  {avi::kIndx, 1, 16708},
                  {avi::kOdml, 0, 33092},  {avi::kDmlh, 0, 33104},  {avi::kJunk, 1, g.junk},
                  {avi::kMovi, 0, g.movi}, {AviCode("ix00"), 0, g.ix00}, {AviCode("ix01"), 0, g.ix01},
                  {AviCode("00db"), 0, g.video}, {AviCode("01wb"), 0, g.sound}};
  for (const auto& e : expected) {
    const Placed* p = Find(all, e.code, e.nth);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(e.position, p->position) << std::string(reinterpret_cast<const char*>(&e.code), 4) << e.nth;
  }
  EXPECT_EQ(10u, Find(all, avi::kJunk, 0)->size + 8);
  EXPECT_EQ(g.junkSize, Find(all, avi::kJunk, 1)->size);
  // The video index's base is the first video span, and its first entry points 16 bytes in, where
  // the frame's 5529600 bytes start.
  EXPECT_EQ(g.video, Ix(w, 0, 0)->qwBaseOffset);
  EXPECT_EQ(16u, IxEntries(w, 0, 0)[0].dwOffset);
  EXPECT_EQ(5529600u, IxEntries(w, 0, 0)[0].dwSize);
  // The first sound chunk holds 1601 sample frames of 4 bytes, 6404 bytes.
  EXPECT_EQ(6404u, IxEntries(w, 1, 0)[0].dwSize);
  // With the factor 0 this is the video span plus 16: the index base plus the entry's offset lands
  // on the frame's data.
  EXPECT_EQ(g.video + 16 + (g.sound - g.video) * 0, Ix(w, 0, 0)->qwBaseOffset + IxEntries(w, 0, 0)[0].dwOffset);
  // The second video chunk follows the first sound span directly. At 512, a 6404- or 6408-byte
  // sound chunk plus 24 rounds up to 13 sectors, 6656; at 4096 it rounds up to 8192.
  EXPECT_EQ(g.sound + g.soundSpan, Find(all, AviCode("00db"), 1)->position);
  // 1601 or 1602 sample frames a chunk, six tenths on average.
  uint32_t samples = 0, total = 0;
  // At 30000/1001 a frame lasts 48000 x 1001 / 30000 = 1601.6 sample frames, and the 30 chunks
  // must sum to exactly 48048.
  for (uint32_t n = 0; n < 30; ++n) {
    ASSERT_EQ(0, w.AudioChunkSamples(&samples, n));
    EXPECT_TRUE(samples == 1601 || samples == 1602) << samples;
    total += samples;
  }
  // Chunk 30 is past the 30 planned, and a null out-pointer gives E_POINTER.
  EXPECT_EQ(E_FAIL, w.AudioChunkSamples(&samples, 30));
  EXPECT_EQ(E_POINTER, w.AudioChunkSamples(nullptr, 0));
  EXPECT_EQ(48048u, total);
  // The lengths are what was planned, not a rounded estimate.
  const AviStreamHeader* vh = reinterpret_cast<const AviStreamHeader*>(w.streamHeaders[0].data);
  const AviStreamHeader* ah = reinterpret_cast<const AviStreamHeader*>(w.streamHeaders[1].data);
  EXPECT_EQ(30u, vh->dwLength);
  // A video chunk is one whole sample, so the video's sample size is 0 and its length counts
  // frames. The sound's length counts sample frames.
  EXPECT_EQ(0u, vh->dwSampleSize);
  EXPECT_EQ(48048u, ah->dwLength);
  // The sound super index's first entry, 32 bytes in, covers all 48048 sample frames in the one
  // ix01 chunk.
  const AviSuperIndexEntry* super = reinterpret_cast<const AviSuperIndexEntry*>(w.superIndexes[1] + 32);
  EXPECT_EQ(48048u, super[0].dwDuration);
  EXPECT_EQ(g.ix01, super[0].qwOffset);
  // idx1 ends on a sector boundary, its entries alternate video and sound.
  const Placed* idx1 = Find(all, avi::kIdx1);
  ASSERT_NE(nullptr, idx1);
  // idx1's end, its position plus its 8-byte header plus its size, falls on a whole number of
  // sectors.
  EXPECT_EQ(0u, (idx1->position + 8 + idx1->size) % g.sector);
  const AviOldIndexEntry* e = reinterpret_cast<const AviOldIndexEntry*>(w.legacyIndex.table);
  // The 62 legacy entries are a 7Fxx entry at ix00's position, then video and sound in turns for
  // 30 frames, then a 7Fxx entry with offset 0. A 00db offset is its span plus 8, where the chunk
  // header sits, and 0x10 is the key-frame flag.
  EXPECT_EQ(AviCode("7Fxx"), e[0].dwChunkId);
  EXPECT_EQ(g.ix00, e[0].dwChunkOffset);
  EXPECT_EQ(AviCode("00db"), e[1].dwChunkId);
  EXPECT_EQ(g.video + 8, e[1].dwChunkOffset);
  EXPECT_EQ(0x10u, e[1].dwFlags);
  EXPECT_EQ(AviCode("01wb"), e[2].dwChunkId);
  EXPECT_EQ(g.sound + 8, e[2].dwChunkOffset);
  EXPECT_EQ(AviCode("7Fxx"), e[61].dwChunkId);
  EXPECT_EQ(0u, e[61].dwChunkOffset);
  EXPECT_EQ(62u, w.legacyEntries);
  // The plan ends where idx1 does, and the written-movie test checks that the file size equals
  // this position.
  EXPECT_EQ(idx1->position + 8 + idx1->size, w.layoutPosition);
}

INSTANTIATE_TEST_SUITE_P(Sectors, TwoStreamPlan,
                         ::testing::Values(GoldenCase{512, 33360, 412, 33780, 33792, 50176, 66560, 5596672, 6656},
                                           GoldenCase{4096, 33360, 3484, 36852, 36864, 53248, 69632, 5603328,
                                                      8192}));

TEST(AviWriterPlan, VideoOnlySegmentsAt512And4096) {
  struct {
    uint32_t sector;
    uint64_t span;
  } cases[] = {{512, 5530112}, {4096, 5533696}};
  for (const auto& c : cases) {
    AviWriter w("unused.avi");
    w.sectorSize = c.sector;
    FrameFormatSlot video = V210(1920, 1080);
    ASSERT_EQ(0, w.SetUpLayout(206, 1, 25, &video, nullptr, 1));
    EXPECT_EQ(207u, w.entriesPerIndex);
    EXPECT_EQ(207u, w.firstSegmentEntries);
    // 206 frames fit the 207 entries of one index chunk. At 4096, 5529600 + 24 needs 1351 sectors,
    // or 5533696 bytes.
    EXPECT_EQ(c.span, w.Span(5529600));
    EXPECT_EQ(1u, w.indexChunks[0].count);
    std::vector<Placed> all = Flatten(w);
    const Placed* first = Find(all, AviCode("00db"), 0);
    const Placed* second = Find(all, AviCode("00db"), 1);
    EXPECT_EQ(c.span, second->position - first->position);
    // Frame chunks sit one span apart, and the first starts on a sector.
    EXPECT_EQ(0u, first->position % c.sector);
    // One frame more than the first RIFF holds opens an AVIX.
    AviWriter w2("unused.avi");
    w2.sectorSize = c.sector;
    // 208 frames is one more than the 207 the first RIFF holds, so a second index chunk opens with
    // a single entry.
    ASSERT_EQ(0, w2.SetUpLayout(208, 1, 25, &video, nullptr, 1));
    EXPECT_EQ(2u, w2.indexChunks[0].count);
    EXPECT_EQ(1u, Ix(w2, 0, 1)->nEntriesInUse);
  }
  // The header allowance the first segment is sized with.
  AviWriter w("unused.avi");
  w.sectorSize = 4096;
  FrameFormatSlot video = V210(1920, 1080);
  ASSERT_EQ(0, w.SetUpLayout(10, 1, 25, &video, nullptr, 1));
  EXPECT_EQ(20600u, w.headerBytes);
  w.sectorSize = 512;
}

TEST(AviWriterPlan, SpanTakesOneMoreSectorWhenTheFillerHasNoRoom) {
  AviWriter w("unused.avi");
  w.sectorSize = 512;
  // Span adds 16 to the data, and when that leaves part of a sector it needs 8 more for the
  // filler. 488 + 16 = 504 leaves 8 free and fits in 512, while 492 + 16 = 508 leaves only 4, so
  // 492 + 24 rounds up to 1024.
  EXPECT_EQ(512u, w.Span(496));   // exactly one sector, no filler
  EXPECT_EQ(512u, w.Span(488));   // an 8-byte filler fits
  EXPECT_EQ(1024u, w.Span(492));  // 4 bytes left: the filler needs 8
  EXPECT_EQ(1024u, w.Span(490));
}

TEST(AviWriterPlan, NormalisesRatesIn64Bits) {
  struct {
    uint32_t scale, rate, wantScale, wantRate;
  } cases[] = {{1, 25, 1, 25}, {100, 2997, 1001, 30000}, {1001, 24000, 1001, 24000},
               // 8,243,662 x 1001 overflows 32 bits (it would give 12000/1001).
               {329746, 8243662, 329746, 8243662}, {4004, 96000, 1001, 24000}};
  // Each case gives the scale and rate passed in and the pair the writer must keep. 4004/96000
  // divided through by 4 gives 1001/24000, and 100/2997 must come out as 1001/30000.
  for (const auto& c : cases) {
    AviWriter w("unused.avi");
    w.sectorSize = 512;
    FrameFormatSlot video = V210(96, 8);
    ASSERT_EQ(0, w.SetUpLayout(3, c.scale, c.rate, &video, nullptr, 1));
    EXPECT_EQ(c.wantScale, w.scale) << c.scale << "/" << c.rate;
    EXPECT_EQ(c.wantRate, w.rate) << c.scale << "/" << c.rate;
  }
}

TEST(AviWriterPlan, RefusesWhatItCannotPlan) {
  FrameFormatSlot video = V210(1920, 1080);
  WAVEFORMATEX sound = Pcm16(48000, 2);
  WAVEFORMATEX noBlock = sound;
  noBlock.nBlockAlign = 0;
  // An extensible header's subformat cannot go into the 18 bytes written.
  WAVEFORMATEX extensible = Pcm16(48000, 6);
  extensible.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  extensible.cbSize = 22;
  struct {
    uint32_t frames, scale, rate;
    const FrameFormatSlot* v;
    const WAVEFORMATEX* a;
    HRESULT want;
  } cases[] = {{10, 1, 25, nullptr, nullptr, E_INVALIDARG},  // no stream kept
               {10, 0, 25, &video, nullptr, E_INVALIDARG},   {10, 1, 0, &video, nullptr, E_INVALIDARG},
               {10, 1, 25, nullptr, &noBlock, E_INVALIDARG},
               {10, 1, 25, &video, &extensible, E_INVALIDARG},
               // 207 x 1022 - 203 (the first RIFF keeps room for 1021 more
               // index chunks, 203 frames): the last frame the indexes reach.
               {207 * 1022 - 203 + 1, 1, 25, &video, nullptr, E_INVALIDARG},
               {207 * 1022 - 203, 1, 25, &video, nullptr, 0}};
  // Every case but the last must be refused with E_INVALIDARG: no stream, a zero scale or rate,
  // sound with no block size, an extensible sound header, or one frame past the index limit of
  // 211351. The limit itself must plan.
  for (const auto& c : cases) {
    AviWriter w("unused.avi");
    w.sectorSize = 512;
    EXPECT_EQ(c.want, w.SetUpLayout(c.frames, c.scale, c.rate, c.v, c.a, 1)) << c.frames;
  }
}

// The writer is made on the heap so it does not take the 64 KB stack. The frame count comes in
// through p, and the video index chunk count goes back through it, 0 on failure; the plan's result
// becomes the exit code.
DWORD WINAPI PlanOnSmallStack(void* p) {
  uint32_t* frames = static_cast<uint32_t*>(p);
  AviWriter* w = new AviWriter("unused.avi");
  w->sectorSize = 512;
  FrameFormatSlot video = V210(16, 2);
  WAVEFORMATEX sound = Pcm16(8000, 1);
  HRESULT hr = w->SetUpLayout(*frames, 1, 25, &video, &sound, 1);
  *frames = hr == 0 ? w->indexChunks[0].count : 0;
  delete w;
  return static_cast<DWORD>(hr);
}

TEST(AviWriterPlan, LongPlanNeedsNoDeepStack) {
  // 400,000 frames with sound: 196 RIFFs and 1.2 million nodes, planned and
  // freed on a 64 KB stack.
  uint32_t frames = 400000;
  // STACK_SIZE_PARAM_IS_A_RESERVATION makes 64 KB the stack's whole reserve, so both planning and
  // freeing must fit in it. The wait gives the thread up to 120 s.
  HANDLE t = CreateThread(nullptr, 64 * 1024, PlanOnSmallStack, &frames, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  ASSERT_NE(nullptr, t);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 120000));
  DWORD code = 1;
  GetExitCodeThread(t, &code);
  CloseHandle(t);
  EXPECT_EQ(0u, code);
  EXPECT_EQ(196u, frames);
}

// ---- written movies --------------------------------------------------------

struct WriteCase {
  const char* name;
  uint32_t sector;
  int32_t width, height;
  uint32_t frames, scale, rate;
  uint32_t sampleRate, channels;  // 0: no sound
  // False plans no video stream, so the movie holds sound alone.
  bool video;
};

class WrittenMovie : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WrittenMovie, ReadsBackWholeThroughAvifilAndOurReader) {
  const WriteCase& c = GetParam();
  std::string path = Scratch(std::string(c.name) + ".avi");
  Pattern pattern(c.width, c.height, c.sampleRate, c.channels);
  fileio_test::Settings settings;
  // The scope below forces this sector size on the writer's file I/O and counts its transfers, and
  // the writer must report the same size.
  settings.forcedSectorSize = c.sector;
  {
    fileio_test::Scope io(settings);
    AviWriter w(path.c_str());
    ASSERT_EQ(0, PlanPatternMovie(w, c.frames, c.width, c.height, c.scale, c.rate, c.sampleRate,
                                  static_cast<uint16_t>(c.channels), c.video));
    ASSERT_EQ(c.sector, w.sectorSize);
    ASSERT_EQ(0, w.WriteAll(&pattern));
    EXPECT_EQ(c.video ? c.frames : 0, w.videoChunksWritten);
    EXPECT_EQ(c.sampleRate ? c.frames : 0, w.audioChunksWritten);
    EXPECT_EQ(0, w.CloseFile());
    // No transfer may be misaligned, at least one write must be unbuffered, and the file on disk
    // must be exactly as long as the plan.
    EXPECT_EQ(0, fileio_test::Get().misalignedTransfers);
    EXPECT_GT(fileio_test::Get().unbufferedWrites, 0);
    WIN32_FILE_ATTRIBUTE_DATA a;
    ASSERT_TRUE(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a));
    EXPECT_EQ(w.layoutPosition, (uint64_t(a.nFileSizeHigh) << 32) | a.nFileSizeLow);
  }
  // What ffmpeg must find in it (check-writer-ffmpeg.sh).
  ASSERT_TRUE(pattern.SaveExpected(path, c.frames));

  // Our reader.
  {
    AviReader r(path.c_str());
    ASSERT_EQ(0, r.Open());
    // The main header's padding granularity records the sector size the movie was written for.
    EXPECT_EQ(c.sector, reinterpret_cast<const AviMainHeader*>(r.mainHeader.data)->dwPaddingGranularity);
    if (c.video) {
      ASSERT_EQ(c.frames, r.frameCount);
      avitest::AlignedBuffer buffer(r.ReadBufferSize());
      for (uint32_t f = 0; f < c.frames; ++f) {
        void* data = nullptr;
        ASSERT_EQ(0, r.ReadFrame(f, buffer.data(), &data)) << f;
        ASSERT_EQ(0, std::memcmp(data, pattern.Frame(f).data(), pattern.frameBytes)) << f;
      }
    }
    if (c.sampleRate) {
      ASSERT_EQ(pattern.samplesMade, r.GetAudioSampleCount());
      std::vector<uint8_t> got;
      OVERLAPPED ov = {};
      ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
      // Each call reads from the sample frame after what is already held, so the loop runs until
      // it covers the pattern's sound and then drops any overshoot. The manual-reset event serves
      // the overlapped reads.
      while (got.size() < pattern.sound.size()) {
        void* data;
        uint32_t n;
        ASSERT_EQ(0, r.ReadAudio(got.size() / pattern.blockAlign, &data, &n, &ov));
        got.insert(got.end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n * pattern.blockAlign);
      }
      CloseHandle(ov.hEvent);
      got.resize(pattern.sound.size());
      EXPECT_TRUE(got == pattern.sound);
      r.FreeAudioBuffer();
    }
  }

  // Wine's own AVI reader: every frame whole, every sample.
  AVIFileInit();
  PAVIFILE f = nullptr;
  ASSERT_EQ(0, AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr));
  if (c.video) {
    PAVISTREAM s = nullptr;
    ASSERT_EQ(0, AVIFileGetStream(f, &s, streamtypeVIDEO, 0));
    EXPECT_EQ(static_cast<LONG>(c.frames), AVIStreamLength(s));
    // The buffer has room for a frame plus 4096 bytes, and each read must return exactly the
    // frame's bytes.
    std::vector<uint8_t> buffer(pattern.frameBytes + 4096);
    for (uint32_t i = 0; i < c.frames; ++i) {
      LONG bytes = 0, samples = 0;
      ASSERT_EQ(0, AVIStreamRead(s, i, 1, buffer.data(), static_cast<LONG>(buffer.size()), &bytes, &samples)) << i;
      ASSERT_EQ(static_cast<LONG>(pattern.frameBytes), bytes) << i;
      ASSERT_EQ(0, std::memcmp(buffer.data(), pattern.Frame(i).data(), pattern.frameBytes)) << i;
    }
    AVIStreamRelease(s);
  }
  if (c.sampleRate) {
    PAVISTREAM s = nullptr;
    ASSERT_EQ(0, AVIFileGetStream(f, &s, streamtypeAUDIO, 0));
    EXPECT_EQ(static_cast<LONG>(pattern.samplesMade), AVIStreamLength(s));
    std::vector<uint8_t> got(pattern.sound.size());
    LONG bytes = 0, samples = 0;
    // The whole sound is read in one call and must match byte for byte.
    ASSERT_EQ(0, AVIStreamRead(s, 0, static_cast<LONG>(pattern.samplesMade), got.data(),
                               static_cast<LONG>(got.size()), &bytes, &samples));
    EXPECT_EQ(static_cast<LONG>(pattern.samplesMade), samples);
    EXPECT_TRUE(got == pattern.sound);
    AVIStreamRelease(s);
  }
  AVIFileRelease(f);
  AVIFileExit();
}

// 96 x 8 v210 frames of 2048 bytes: 2044 to a RIFF, so 4100 frames make an
// AVI and two AVIX segments.
INSTANTIATE_TEST_SUITE_P(
    Movies, WrittenMovie,
    ::testing::Values(WriteCase{"writer_three_riffs_512", 512, 96, 8, 4100, 100, 2997, 8000, 1, true},
                      WriteCase{"writer_three_riffs_4096", 4096, 96, 8, 4100, 100, 2997, 8000, 1, true},
                      WriteCase{"writer_video_only", 512, 100, 20, 12, 1, 25, 0, 0, true},
                      WriteCase{"writer_sound_only", 4096, 64, 32, 25, 1, 25, 48000, 2, false}),
    [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

TEST(AviWriterWrite, ASameWriteGivesTheSameBytes) {
  std::string a = Scratch("writer_same_a.avi"), b = Scratch("writer_same_b.avi");
  for (const std::string& path : {a, b}) {
    Pattern pattern(100, 20, 48000, 2);
    AviWriter w(path.c_str());
    ASSERT_EQ(0, PlanPatternMovie(w, 7, 100, 20, 1001, 30000, 48000, 2, true));
    // Leftovers in the caller's buffer must not reach the file.
    pattern.dirt = path == a ? 0x11 : 0xEE;
    ASSERT_EQ(0, w.WriteAll(&pattern));
  }
  // The two files are compared whole, so any dirt byte that reached either file makes them differ.
  std::string x = avitest::ReadWhole(a), y = avitest::ReadWhole(b);
  EXPECT_FALSE(x.empty());
  EXPECT_TRUE(x == y);
}

TEST(AviWriterWrite, StreamingGrowsUntilACallbackFails) {
  std::string path = Scratch("writer_streaming.avi");
  Pattern pattern(96, 8, 8000, 1);
  pattern.failAtFrame = 2100;  // past the first RIFF's 2044 entries
  AviWriter w(path.c_str());
  // A frame count of 0 plans a streaming movie with no fixed length.
  ASSERT_EQ(0, PlanPatternMovie(w, 0, 96, 8, 1, 25, 8000, 1, true));
  EXPECT_TRUE(w.streaming);
  EXPECT_EQ(E_FAIL, w.WriteAll(&pattern));
  EXPECT_EQ(2100u, w.videoChunksWritten);
  EXPECT_EQ(2u, w.indexChunks[0].count);
  w.CloseFile();
  // The headers were rewritten with the grown counts.
  AviReader r(path.c_str());
  ASSERT_EQ(0, r.Open());
  EXPECT_GE(r.frameCount, 2100u);
  avitest::AlignedBuffer buffer(r.ReadBufferSize());
  // Frames 2043 and 2044 lie on either side of the first RIFF's end, and 2099 is the last one
  // written; each must read back whole.
  for (uint32_t f : {0u, 1u, 2043u, 2044u, 2099u}) {
    void* data = nullptr;
    ASSERT_EQ(0, r.ReadFrame(f, buffer.data(), &data)) << f;
    EXPECT_EQ(0, std::memcmp(data, pattern.Frame(f).data(), pattern.frameBytes)) << f;
  }
}

TEST(AviWriterWrite, AFailedWriteStopsTheWalkThere) {
  // The disk fills after 30, then after 31 writes: each further write that
  // succeeds is one more whole chunk, and nothing follows the failed one.
  std::string path = Scratch("writer_disk_full.avi");
  uint32_t chunks[2] = {};
  size_t sizes[2] = {};
  for (int i = 0; i < 2; ++i) {
    Pattern pattern(96, 8, 0, 0);
    fileio_test::Settings settings;
    settings.failWritesAfter = 30 + i;
    fileio_test::Scope io(settings);
    AviWriter w(path.c_str());
    ASSERT_EQ(0, PlanPatternMovie(w, 100, 96, 8, 1, 25, 0, 0, true));
    EXPECT_EQ(E_FAIL, w.WriteAll(&pattern)) << i;
    chunks[i] = w.videoChunksWritten;
    // Each unbuffered write that succeeded is one video chunk, so the writer's count matches the
    // file layer's count of writes.
    EXPECT_EQ(long(chunks[i]), fileio_test::Get().unbufferedWrites) << "every chunk counted is on disk";
    w.CloseFile();
    const std::string bytes = avitest::ReadWhole(path);
    sizes[i] = bytes.size();
    ASSERT_GT(chunks[i], 0u);
    // The last counted frame must be in the file, and the frame after it must not.
    const std::vector<uint8_t> last = pattern.Frame(chunks[i] - 1), next = pattern.Frame(chunks[i]);
    EXPECT_NE(std::string::npos, bytes.find(std::string(last.begin(), last.end()))) << i;
    EXPECT_EQ(std::string::npos, bytes.find(std::string(next.begin(), next.end()))) << i;
  }
  // One more successful write gives exactly one more chunk. 2048 + 16 = 2064 is 16 bytes past four
  // sectors, so 2048 + 24 rounds up to five sectors, 2560 bytes.
  EXPECT_EQ(chunks[0] + 1, chunks[1]);
  // One chunk's span: 2048 bytes of data, its headers and filler, 5 sectors.
  EXPECT_EQ(sizes[0] + 2560, sizes[1]);
}

}  // namespace
