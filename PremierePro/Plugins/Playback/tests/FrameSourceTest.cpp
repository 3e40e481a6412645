// Frame sources: the conversion choices, time to frame numbers, transition
// progress, file frames against ffmpeg's, and host renders in every format.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "FrameSource.h"
#include "MediaReader.h"
#include "PixelEffects.h"
#include "PixelLib.h"
#include "PlaybackTestHost.h"
#include "ReaderCache.h"
#include "Scheduler.h"
#include "TestFormats.h"
#include "SegmentList.h"

namespace {


template <typename F>
uintptr_t R(F f) {
  return reinterpret_cast<uintptr_t>(f);
}

TEST(FrameSourceSetup, ConversionChoices) {
  struct Row {
    int32_t w;
    uint16_t bits;
    uint32_t compression;
    bool hd422, noR210;
    int32_t outW;
    uint16_t outBits;
    uint32_t outCompression;
    uintptr_t routine;
    uintptr_t first = 0;  // the step into 32-bit RGB before routine
  } rows[] = {
      {64, 30, kFourccR210, false, true, 64, 32, 0, R(ConvertR210ToBgra)},
      // b64a: r210 where the card takes it, else RGB, 4:2:2 for HD on a card that needs it.
      {720, 64, kFourccB64A, false, false, 720, 30, kFourccR210, R(ConvertBgraToR210)},
      {720, 64, kFourccB64A, true, true, 720, 32, 0, R(ConvertB64aToBgra)},
      {1920, 64, kFourccB64A, false, true, 1920, 32, 0, R(ConvertB64aToBgra)},
      {1920, 64, kFourccB64A, true, false, 1920, 16, kFourccUYVY, R(ConvertB64aToUyvy)},
      // No RGB layout at all for HD on a card that needs 4:2:2 there.
      {1920, 30, kFourccR210, true, false, 1920, 16, kFourccUYVY, R(ConvertBgraToUyvy), R(ConvertR210ToBgra)},
      {1920, 30, kFourccR210, true, true, 1920, 16, kFourccUYVY, R(ConvertBgraToUyvy), R(ConvertR210ToBgra)},
      {1920, 32, kFourccARGB, true, false, 1920, 16, kFourccUYVY, R(ConvertBgraToUyvy), R(ConvertArgbToBgra)},
      {1920, 32, kFourccARGB, false, false, 1920, 32, kFourccARGB, 0},
      // The "BGRA" tag names plain RGB bytes, which the card takes without a code.
      {720, 32, kFourccBGRA, false, false, 720, 32, 0, 0},
      {1920, 32, kFourccBGRA, true, false, 1920, 16, kFourccUYVY, R(ConvertBgraToUyvy)},
      {64, 30, kFourccR210, false, false, 64, 30, kFourccR210, 0},
      {1920, 20, kFourccV210, true, true, 1920, 20, kFourccV210, 0},
      {1920, 32, 0, true, false, 1920, 16, kFourccUYVY, R(ConvertBgraToUyvy)},
      {1920, 24, 0, true, false, 1920, 16, kFourccUYVY, R(ConvertRgb24ToUyvy)},
      {1440, 32, 0, false, false, 1920, 32, 0, R(Stretch1440To1920)},
      {1920, 32, 0, false, false, 1920, 32, 0, 0},
      {720, 32, 0, true, false, 720, 32, 0, 0},
      {720, 24, 0, true, false, 720, 32, 0, R(ConvertRgb24ToBgra)},
  };
  for (const Row& r : rows) {
    FrameSource s;
    const FrameFormat f = Fmt(r.w, 8, r.bits, r.compression);
    ASSERT_EQ(0, s.SetupStill(&r, &f, FrameBytes(r.w, 1, r.bits), r.hd422, r.noR210));
    SCOPED_TRACE(testing::Message() << r.w << "x" << r.bits << " " << r.compression);
    EXPECT_EQ(s.kind, kSourceStill);
    EXPECT_EQ(s.outputFormat.format.biWidth, r.outW);
    EXPECT_EQ(s.outputFormat.format.biBitCount, r.outBits);
    EXPECT_EQ(s.outputFormat.format.biCompression, r.outCompression);
    EXPECT_EQ(R(s.conversion), r.routine);
    EXPECT_EQ(R(s.firstStep), r.first);
    if (r.routine) {
      EXPECT_EQ(s.outputFormat.format.biSizeImage, FrameBytes(r.outW, 8, r.outBits));
      EXPECT_EQ(s.outputFormat.rowBytes, FrameBytes(r.outW, 1, r.outBits));
    }
    // A conversion needs an output buffer of the pools, two steps room for their band too.
    const uint32_t frameBytes = FrameBytes(r.outW, 8, r.outBits);
    EXPECT_EQ(s.RequiredBufferBytes(), !r.routine ? 0u : r.first ? BytesWithBand(frameBytes, r.w) : frameBytes);
  }
  // Host frames arrive as 32-bit RGB whatever the sequence.
  struct HostRow {
    int32_t w, h;
    uint32_t compression;
    bool hd422;
    uintptr_t routine;
  } hostRows[] = {
      {720, 486, kFourccUYVY, false, R(ConvertBgraToUyvy)}, {720, 486, kFourccUYVY, true, 0},
      {1920, 1080, kFourccV210, true, R(ConvertBgraToUyvy)}, {1440, 1080, kFourccV210, false, R(Stretch1440To1920)},
      {1920, 1080, kFourccV210, false, 0},
  };
  for (const HostRow& r : hostRows) {
    FrameSource s;
    const FrameFormat f = Fmt(r.w, r.h, 16, r.compression);
    HostFunctionTables tables = {};
    tables.version = 7;
    s.SetupHostRender(&tables, nullptr, nullptr, 1, &f, r.hd422, true, false);
    EXPECT_EQ(s.kind, kSourceHostRender);
    EXPECT_EQ(R(s.conversion), r.routine) << r.w << " " << r.hd422;
    EXPECT_EQ(s.sourceFormatA.format.biBitCount, 32);
    EXPECT_EQ(s.RequiredBufferBytes(), FrameBytes(s.outputFormat.format.biWidth, r.h, 30));
    tables.version = 6;
    EXPECT_EQ(s.RequiredBufferBytes(), r.routine ? s.outputFormat.format.biSizeImage : 0u);
  }
  FrameSource s;
  EXPECT_EQ(E_POINTER, s.SetupFile(nullptr, false, false));
  EXPECT_EQ(E_POINTER, s.SetupTransition(nullptr, nullptr, "ADBE Cross Dissolve"));
  EXPECT_EQ(s.kind, kSourceStill);
}

std::string Ref(const char* name) {
  const char* dir = std::getenv("VYR_PLAYBACK_REFS");
  return std::string("Z:") + (dir ? dir : "") + "/" + name;
}

std::vector<uint8_t> ReadAll(const char* name) { return ReadRefFile(name); }

class FrameSourceTest : public PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    if (!std::getenv("VYR_PLAYBACK_REFS")) GTEST_SKIP() << "no reference files";
    ASSERT_EQ(0, CreateTimeline(&instance));
    ctx = instance->cardContext;
    duration = instance->frameDuration;
    frame.reset(new PlaybackFrame(5, &ctx->sourcePool, &ctx->outputPool));
    frame->SetSourceBuffers(1, 5);
  }
  void TearDown() override {
    frame.reset();
    delete source;
    source = nullptr;
    if (instance) Dispose(instance);
    PlaybackTest::TearDown();
  }
  void Size(FrameSource* s) {
    ASSERT_EQ(0, ctx->outputPool.Resize(s->RequiredBufferBytes() + 65536));
    ASSERT_EQ(0, ctx->sourcePool.Resize(s->RequiredBufferBytes() + 65536));
  }
  MediaReader* Open(const char* name) {
    MediaReader* r = nullptr;
    EXPECT_LE(0, PlayerReaderCache()->OpenReader(Ref(name).c_str(), 0x41564956, false, &r));
    return r;
  }
  SegmentNode Segment(const void* hostNode) {
    SegmentNode n;
    std::memset(&n, 0, sizeof n);
    std::memcpy(n.hostNode, hostNode, hostseg::kNodeBytes);
    n.state = 1;
    return n;
  }

  PlaybackInstance* instance = nullptr;
  CardContext* ctx = nullptr;
  int64_t duration = 0;
  std::unique_ptr<PlaybackFrame> frame;
  FrameSource* source = nullptr;
};

// Straight from the file into the output buffer: the frames ffmpeg stored.
TEST_F(FrameSourceTest, FileFramesMatchFfmpeg) {
  for (const char* name : {"v210", "uyvy"}) {
    delete source;
    source = new FrameSource(PlayerReaderCache());
    ASSERT_EQ(0, source->SetupFile(Open((std::string(name) + ".avi").c_str()), false, false));
    Size(source);
    const std::vector<uint8_t> raw = ReadAll((std::string(name) + ".raw").c_str());
    const uint32_t bytes = source->outputFormat.format.biSizeImage;
    ASSERT_EQ(raw.size(), size_t(bytes) * 3);
    void* file = sim->File(Ref(name), 0x41564956, 0, 30000, 1001);
    hostseg::Put<int64_t>(file, hostseg::kSourceTime, 1 * duration);
    hostseg::Put<int64_t>(file, hostseg::kTimelineTime, 10 * duration);
    SegmentNode seg = Segment(file);
    for (int64_t k = 0; k < 2; ++k) {
      // Timeline frame 10 + k is source frame 1 + k.
      ASSERT_EQ(0, source->PrepareFrame(frame.get(), &seg, (10 + k) * duration + duration / 3, duration, 0, 1));
      EXPECT_EQ(frame->frameA, uint32_t(1 + k));
      ASSERT_EQ(0, source->ProduceFrame(frame.get(), 1));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(frame->buffers[2]) % 8, 0u);
      EXPECT_EQ(0, std::memcmp(frame->buffers[2], &raw[size_t(1 + k) * bytes], bytes)) << name << " " << k;
      EXPECT_EQ(frame->outFormat.format.biCompression, source->outputFormat.format.biCompression);
    }
    // A read started and abandoned is ended before its record is reused.
    ASSERT_EQ(0, source->PrepareFrame(frame.get(), &seg, 10 * duration, duration, 0, 1));
    source->CancelFrame(frame.get());
    EXPECT_EQ(frame->readPending[0], 0);
  }
}

// A Targa still read at once by two of the player's frames, by the
// importer's synchronous read and while its cached reader follows the file
// between two names: every path takes the cache's, the file's and the
// reader's own locks in one order, so none of them stops, and every answer
// is ffmpeg's decode.
struct StillRun {
  FrameSource* source;
  PlaybackFrame* frame;
  SegmentNode* segment;
  MediaReader* reader;
  int64_t duration;
  const std::vector<uint8_t>* want;
  std::string a, b;
  volatile LONG wrong;
  volatile LONG done;
};
const int kStillRounds = 300;

DWORD WINAPI PlayStill(void* p) {
  StillRun* r = static_cast<StillRun*>(p);
  for (int i = 0; i < kStillRounds; ++i) {
    if (r->source->PrepareFrame(r->frame, r->segment, 0, r->duration, 0, 1) != 0 ||
        r->source->ProduceFrame(r->frame, 1) != 0 ||
        std::memcmp(r->frame->buffers[2], r->want->data(), r->want->size()) != 0)
      InterlockedIncrement(&r->wrong);
  }
  return 0;
}

DWORD WINAPI ImportStill(void* p) {
  StillRun* r = static_cast<StillRun*>(p);
  const uint32_t bytes = r->reader->ReadBufferSize();
  void* buffer = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  for (int i = 0; i < kStillRounds; ++i) {
    void* data = nullptr;
    if (!buffer || r->reader->ReadFrame(0, buffer, &data) != 0 || !data ||
        std::memcmp(data, r->want->data(), r->want->size()) != 0)
      InterlockedIncrement(&r->wrong);
  }
  if (buffer) VirtualFree(buffer, 0, MEM_RELEASE);
  return 0;
}

DWORD WINAPI MoveStill(void* p) {
  StillRun* r = static_cast<StillRun*>(p);
  ReaderCache* cache = PlayerReaderCache();
  // Both names are links to one still; the reader ends at the first again.
  for (int i = 0; i < kStillRounds; ++i) {
    if (cache->MovedFile(r->a, r->b) != 0 || cache->MovedFile(r->b, r->a) != 0) InterlockedIncrement(&r->wrong);
    cache->CloseFileForPath(r->a);
  }
  return 0;
}

TEST_F(FrameSourceTest, TargaReadByPlayerImporterAndMovesAtOnce) {
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  for (const char* name : {"still_rle", "still_raw"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> want = ReadAll((std::string(name) + ".bgra").c_str());
    ASSERT_EQ(want.size(), 64u * 8 * 4);
    StillRun run = {};
    run.a = std::string(tmp) + name + "_a.tga";
    run.b = std::string(tmp) + name + "_b.tga";
    // Two names of one file, as a move leaves the cache to follow.
    DeleteFileA(run.b.c_str());
    ASSERT_TRUE(CopyFileA(Ref((std::string(name) + ".tga").c_str()).c_str(), run.a.c_str(), FALSE));
    ASSERT_TRUE(CreateHardLinkA(run.b.c_str(), run.a.c_str(), nullptr)) << GetLastError();
    MediaReader* reader = nullptr;
    ASSERT_LE(0, PlayerReaderCache()->OpenReader(run.a.c_str(), 0x54504943, true, &reader));
    delete source;
    source = new FrameSource(PlayerReaderCache());
    ASSERT_EQ(0, source->SetupFile(reader, false, false));
    ASSERT_EQ(nullptr, source->conversion);
    Size(source);
    void* file = sim->File(run.a, 0x54504943, 0, 25, 1, true);
    SegmentNode seg = Segment(file);
    PlaybackFrame second(6, &ctx->sourcePool, &ctx->outputPool);
    second.SetSourceBuffers(1, 6);
    run.source = source;
    run.segment = &seg;
    run.reader = reader;
    run.duration = duration;
    run.want = &want;
    StillRun other = run;
    run.frame = frame.get();
    other.frame = &second;
    HANDLE threads[4] = {CreateThread(nullptr, 0, PlayStill, &run, 0, nullptr),
                         CreateThread(nullptr, 0, PlayStill, &other, 0, nullptr),
                         CreateThread(nullptr, 0, ImportStill, &run, 0, nullptr),
                         CreateThread(nullptr, 0, MoveStill, &run, 0, nullptr)};
    for (HANDLE t : threads) ASSERT_NE(nullptr, t);
    // Bounded: a deadlock leaves threads that cannot be ended, so it ends
    // the program as a failure.
    if (WaitForMultipleObjects(4, threads, TRUE, 120000) != WAIT_OBJECT_0) {
      std::fprintf(stderr, "%s: the player's, the importer's and the move's threads are stuck\n", name);
      std::fflush(stderr);
      TerminateProcess(GetCurrentProcess(), 1);
    }
    for (HANDLE t : threads) CloseHandle(t);
    EXPECT_EQ(0, run.wrong + other.wrong);
    EXPECT_EQ(run.a, reader->path);
    delete source;
    source = nullptr;
    DeleteFileA(run.a.c_str());
    DeleteFileA(run.b.c_str());
  }
}

TEST_F(FrameSourceTest, TransitionFramesAndProgress) {
  source = new FrameSource(PlayerReaderCache());
  ASSERT_EQ(0, source->SetupTransition(Open("v210.avi"), Open("v210b.avi"), "ADBE Cross Dissolve"));
  Size(source);
  void* a = sim->File(Ref("v210"), 0x41564956, 0, 30000, 1001);
  void* b = sim->File(Ref("v210b"), 0x41564956, 0, 30000, 1001);
  void* t = sim->Transition("ADBE Cross Dissolve", a, b, 100 * duration, 10 * duration, 0, 65536);
  SegmentNode seg = Segment(t);
  struct Case {
    int64_t time;
    uint32_t a, b;
    float progress;
  } cases[] = {{100, 2, 2, 0.0f}, {105, 2, 2, 0.5f}, {0, 0, 0, 0.0f}, {1, 1, 1, 0.0f}};
  for (const Case& c : cases) {
    ASSERT_EQ(0, source->PrepareFrame(frame.get(), &seg, c.time * duration, duration, 0, 1));
    EXPECT_EQ(frame->frameA, c.a) << c.time;  // clamped to the last frame
    EXPECT_EQ(frame->frameB, c.b) << c.time;
    if (c.time >= 100) {
      EXPECT_FLOAT_EQ(frame->progress, c.progress) << c.time;
    }
    ASSERT_EQ(0, source->ProduceFrame(frame.get(), 1));
    EXPECT_EQ(frame->buffers[2], ctx->outputPool.Buffer(5));
  }
  // No length to divide by, and no duration: nothing is infinite or NaN.
  void* flat = sim->Transition("ADBE Cross Dissolve", a, b, 0, 0, 32768, 65536);
  SegmentNode seg2 = Segment(flat);
  ASSERT_EQ(0, source->PrepareFrame(frame.get(), &seg2, 5 * duration, 0, 0, 1));
  EXPECT_FLOAT_EQ(frame->progress, 0.5f);
  EXPECT_EQ(frame->frameA, 0u);
  source->CancelFrame(frame.get());
}

// A dissolve of two top-down RGB movies, or of two bottom-up ones, shows
// the picture the right way up: the rows the card shows first are ffmpeg's
// top rows.
TEST_F(FrameSourceTest, RgbDissolvesKeepTheirRowOrder) {
  struct Pair {
    const char *a, *b, *raw;
    bool topDown;
  } pairs[] = {{"bgra", "bgra2", "bgra.raw", true}, {"bgraup", "bgraup", "bgraup.raw", false}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.a);
    delete source;
    source = new FrameSource(PlayerReaderCache());
    ASSERT_EQ(0, source->SetupTransition(Open((std::string(p.a) + ".avi").c_str()),
                                         Open((std::string(p.b) + ".avi").c_str()), "ADBE Cross Dissolve"));
    ASSERT_EQ(source->outputFormat.format.biHeight < 0, p.topDown);
    Size(source);
    void* a = sim->File(Ref(p.a), 0x41564956, 0, 30000, 1001);
    void* b = sim->File(Ref(p.b), 0x41564956, 0, 30000, 1001);
    SegmentNode seg = Segment(sim->Transition("ADBE Cross Dissolve", a, b, 100 * duration, 10 * duration, 0, 65536));
    // Progress 0 at the start: the outgoing movie's frame 2 as it is.
    ASSERT_EQ(0, source->PrepareFrame(frame.get(), &seg, 100 * duration, duration, 0, 1));
    ASSERT_EQ(0, source->ProduceFrame(frame.get(), 1));
    const std::vector<uint8_t> raw = ReadAll(p.raw);
    const uint32_t row = 64 * 4, lines = 8;
    ASSERT_EQ(raw.size(), size_t(row) * lines * 3);
    const FrameFormat& out = frame->outFormat.format;
    const bool cardFlips = out.biHeight > 0;  // bottom-up RGB goes out last row first
    const uint8_t* stored = static_cast<const uint8_t*>(frame->buffers[2]);
    for (uint32_t y = 0; y < lines; ++y) {
      const uint8_t* shown = stored + size_t(frame->outFormat.rowBytes) * (cardFlips ? lines - 1 - y : y);
      EXPECT_EQ(0, std::memcmp(shown, &raw[size_t(2) * row * lines + size_t(y) * row], row)) << "row " << y;
    }
  }
}

// An HD RGB dissolve for a card that needs 4:2:2 blends where the SSE2
// kernels run (an aligned destination), whatever the alignment of the
// frames the reads put in their buffers, and converts after: the frame is
// what the aligned blend and the conversion give, not the generic kernel's
// rounding.
TEST_F(FrameSourceTest, HdRgbDissolvesBlendWhereTheVectorKernelsRun) {
  InitPixelLibrary();
  if (Sse2Flag != 4) GTEST_SKIP() << "no SSE2 here";
  MediaReader* ra = Open("bgrahd.avi");
  MediaReader* rb = Open("bgrahd2.avi");
  source = new FrameSource(PlayerReaderCache());
  ASSERT_EQ(0, source->SetupTransition(ra, rb, "ADBE Cross Dissolve", true));
  ASSERT_EQ(R(source->conversion), R(ConvertBgraToUyvy));
  Size(source);
  void* a = sim->File(Ref("bgrahd"), 0x41564956, 0, 30000, 1001);
  void* b = sim->File(Ref("bgrahd2"), 0x41564956, 0, 30000, 1001);
  SegmentNode seg = Segment(sim->Transition("ADBE Cross Dissolve", a, b, 0, 10 * duration, 0, 65536));
  ASSERT_EQ(0, source->PrepareFrame(frame.get(), &seg, 3 * duration, duration, 0, 1));
  ASSERT_EQ(0, source->ProduceFrame(frame.get(), 1));
  // The same frames, read here, blended into an aligned buffer and converted.
  const int32_t w = 1280, h = 8, row = w * 4;
  std::vector<uint8_t> bufA(ra->ReadBufferSize() + 16), bufB(rb->ReadBufferSize() + 16);
  void* da = nullptr;
  void* db = nullptr;
  ASSERT_EQ(0, ra->ReadFrame(frame->frameA, bufA.data(), &da));
  ASSERT_EQ(0, rb->ReadFrame(frame->frameB, bufB.data(), &db));
  std::vector<uint8_t> blend(size_t(row) * h + 16), want(size_t(w) * 2 * h + 16);
  uint8_t* blended = blend.data() + (16 - reinterpret_cast<uintptr_t>(blend.data()) % 16) % 16;
  uint8_t* converted = want.data() + (16 - reinterpret_cast<uintptr_t>(want.data()) % 16) % 16;
  CrossDissolve(da, db, blended, 0, w, row, row, row, h, frame->progress, 0.5f, 0.5f, -1);
  ConvertBgraToUyvy(blended, converted, w, row, w * 2, source->sourceFormatA.format.biHeight);
  EXPECT_EQ(0, std::memcmp(frame->buffers[2], converted, size_t(w) * 2 * h));
}

// A dissolve of two ARGB movies blends them (the RGB kernels take the four
// bytes alike) and reaches the card as ARGB, or for HD on a card that needs
// 4:2:2 as UYVY: at its start it is the outgoing movie's frame as ffmpeg
// reads it. ARGB rows are top row first whatever the sign of the height
// (argbhdup's is positive), on the band path too.
TEST_F(FrameSourceTest, ArgbDissolvesBlendAndShowOnEveryCard) {
  InitPixelLibrary();
  const int32_t w = 1280, h = 8, row = w * 4;
  const struct {
    const char* out;
    const char* in;
  } pairs[] = {{"argbhd", "argbhd2"}, {"argbhdup", "argbhd"}, {"argbhd", "argbhdup"}};
  for (const auto& p : pairs)
  for (bool hd422 : {false, true}) {
    SCOPED_TRACE(testing::Message() << p.out << " to " << p.in << (hd422 ? ", 4:2:2" : ""));
    const std::vector<uint8_t> raw = ReadAll((std::string(p.out) + ".bgra").c_str());
    ASSERT_EQ(raw.size(), size_t(row) * h * 3);
    const uint8_t* want = raw.data() + size_t(2) * row * h;  // frame 2, top row first
    delete source;
    source = new FrameSource(PlayerReaderCache());
    ASSERT_EQ(0, source->SetupTransition(Open((std::string(p.out) + ".avi").c_str()),
                                         Open((std::string(p.in) + ".avi").c_str()), "ADBE Cross Dissolve", hd422));
    Size(source);
    void* a = sim->File(Ref(p.out), 0x41564956, 0, 30000, 1001);
    void* b = sim->File(Ref(p.in), 0x41564956, 0, 30000, 1001);
    SegmentNode seg = Segment(sim->Transition("ADBE Cross Dissolve", a, b, 100 * duration, 10 * duration, 0, 65536));
    ASSERT_EQ(0, source->PrepareFrame(frame.get(), &seg, 100 * duration, duration, 0, 1));
    std::memset(const_cast<void*>(ctx->outputPool.Buffer(5)), 0x5A, ctx->outputPool.Size());
    ASSERT_EQ(0, source->ProduceFrame(frame.get(), 1));
    const FrameFormat& out = frame->outFormat.format;
    const uint8_t* shown = static_cast<const uint8_t*>(frame->buffers[2]);
    if (!hd422) {
      ASSERT_EQ(out.biCompression, kFourccARGB);
      for (int32_t i = 0; i < row * h; i += 4)
        ASSERT_TRUE(shown[i] == want[i + 3] && shown[i + 1] == want[i + 2] && shown[i + 2] == want[i + 1] &&
                    shown[i + 3] == want[i])
            << "pixel " << i / 4;
    } else {
      ASSERT_EQ(out.biCompression, kFourccUYVY);
      std::vector<uint8_t> bgra(size_t(row) * h + 16), uyvy(size_t(w) * 2 * h + 16);
      uint8_t* in = bgra.data() + (16 - reinterpret_cast<uintptr_t>(bgra.data()) % 16) % 16;
      uint8_t* conv = uyvy.data() + (16 - reinterpret_cast<uintptr_t>(uyvy.data()) % 16) % 16;
      std::memcpy(in, want, size_t(row) * h);
      ConvertBgraToUyvy(in, conv, w, row, w * 2, -h);
      EXPECT_EQ(0, std::memcmp(shown, conv, size_t(w) * 2 * h));
    }
  }
}

TEST_F(FrameSourceTest, StillDataIsAlignedByCopying) {
  std::vector<uint8_t> data(64 * 2 * 8 + 16);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  uint8_t* odd = data.data() + (8 - reinterpret_cast<uintptr_t>(data.data()) % 8) % 8 + 3;
  const std::vector<uint8_t> before = data;
  source = new FrameSource();
  const FrameFormat f = Fmt(64, 8, 16, kFourccUYVY);
  ASSERT_EQ(0, source->SetupStill(odd, &f, 128, false, false));
  ASSERT_EQ(0, ctx->outputPool.Resize(4096));
  ASSERT_EQ(0, source->PrepareFrame(frame.get(), nullptr, 0, duration, 0, 1));
  ASSERT_EQ(0, source->ProduceFrame(frame.get(), 1));
  EXPECT_EQ(frame->buffers[2], ctx->outputPool.Buffer(5));
  EXPECT_EQ(0, std::memcmp(frame->buffers[2], odd, f.biSizeImage));
  // Copied, not moved in place: the caller's bytes are all as they were.
  EXPECT_EQ(data, before);
}

class HostRenderTest : public FrameSourceTest {
 protected:
  // On a card that takes r210 and RGB at every size unless told otherwise.
  void Setup(int32_t w, int32_t h, uint32_t compression, bool palDv = false, bool hd422 = false, bool noR210 = false) {
    delete source;
    source = new FrameSource();
    const FrameFormat f = Fmt(w, h, compression == kFourccV210 ? 20 : 16, compression);
    source->SetupHostRender(host.Tables(), instance->renderSuite, instance->ppixSuite, instance->playmodId, &f,
                            hd422, noR210, palDv);
    Size(source);
  }
  int32_t Produce() {
    SegmentNode seg = Segment(sim->Node(hostseg::kFilter));
    const int32_t r = source->PrepareFrame(frame.get(), &seg, 0, duration, renderFlags, 1);
    if (r != 0) return r;
    const int32_t p = source->ProduceFrame(frame.get(), 1);
    if (p != 0) source->CancelFrame(frame.get());
    return p;
  }
  uint32_t renderFlags = 0;
};

// Host renders at an address off the 8-byte grid, with rows padded past the
// picture, reach the card whole: every row the card reads is the host's,
// and a PAL DV frame from its second line never reads past its last one
// (the stand-in's frames end just before a page nothing may touch).
TEST_F(HostRenderTest, UnalignedPaddedFramesReachTheCardWhole) {
  struct Row {
    uint32_t format;
    int32_t height;
    bool palDv;
    uint32_t offset;
  } rows[] = {
      {0x79767975, 486, false, 3}, {0x30313276, 486, false, 5}, {0x79767975, 576, true, 3},
      {0x79767975, 576, true, 0},  {0x30313276, 576, true, 6}, {0x61726762, 486, false, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.format << std::dec << " " << r.height << " +" << r.offset);
    SimPlaybackHost::SetFrameOffset(r.offset);
    Setup(720, r.height, kFourccUYVY, r.palDv);
    source->conversion = nullptr;  // "bgra" straight to the card
    sim->SetRender(SimPlaybackHost::kRenderAtOnce, 0, {r.format});
    ASSERT_EQ(0, Produce());
    const SimPlaybackHost::Frame* host = static_cast<const SimPlaybackHost::Frame*>(frame->hostFrame);
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(host->pixels) % 8, r.offset);
    const uint32_t lines = uint32_t(r.height - (r.palDv ? 1 : 0));
    const uint32_t rowBytes = uint32_t(host->rowBytes);
    // Padded rows, except v210's, whose rows fill the frame to its end.
    if (r.format != 0x30313276) ASSERT_GT(rowBytes, FrameBytes(720, 1, r.format == 0x61726762 ? 32 : 16));
    EXPECT_EQ(uint32_t(std::abs(frame->outFormat.format.biHeight)), lines);
    EXPECT_EQ(frame->outFormat.rowBytes, rowBytes);
    EXPECT_EQ(frame->outFormat.format.biSizeImage, lines * rowBytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(frame->buffers[2]) % 8, 0u);
    const uint8_t* first = host->pixels + (r.palDv ? rowBytes : 0);
    EXPECT_EQ(0, std::memcmp(frame->buffers[2], first, size_t(lines) * rowBytes));
    frame->ReleaseHostFrame();
  }
  SimPlaybackHost::SetFrameOffset(0);
  EXPECT_EQ(sim->FramesLive(), 0);
}

TEST_F(HostRenderTest, OfferedFormats) {
  Setup(720, 486, kFourccUYVY);
  host.Tables()->version = 6;
  ASSERT_EQ(0, Produce());
  EXPECT_EQ(sim->LastOfferedFormats(), std::vector<uint32_t>({0x61726762}));
  host.Tables()->version = 7;
  ASSERT_EQ(0, Produce());
  EXPECT_EQ(sim->LastOfferedFormats().size(), 7u);
  renderFlags = 1;
  ASSERT_EQ(0, Produce());
  std::vector<uint32_t> offered = sim->LastOfferedFormats();
  ASSERT_EQ(offered.size(), 8u);
  EXPECT_EQ(offered[6], 0x61797556u);  // "Vuya"
  EXPECT_EQ(offered[7], 0x61726762u);  // "bgra" last
  frame->ReleaseHostFrame();
  Setup(720, 576, kFourccUYVY, true);
  ASSERT_EQ(0, Produce());
  EXPECT_EQ(sim->LastOfferedFormats().size(), 7u);  // no "Vuya" for PAL DV
  EXPECT_EQ(sim->LastRenderRect().bottom, 576);
  frame->ReleaseHostFrame();
}

TEST_F(HostRenderTest, EveryHostFormat) {
  struct Row {
    uint32_t format;
    uint32_t outCompression;
    bool topDown;
    uintptr_t routine;
  } rows[] = {
      {0x30313276, kFourccV210, false, 0},  {0x31313276, kFourccV210, false, 0},
      {0x79767975, kFourccUYVY, false, 0},  {0x37767975, kFourccUYVY, false, 0},
      {0x32797579, kFourccUYVY, false, R(ConvertYuy2ToUyvy)}, {0x33797579, kFourccUYVY, false, R(ConvertYuy2ToUyvy)},
      {0x61726742, kFourccR210, true, R(ConvertBgraToR210)}, {0x61797556, kFourccV210, false, R(ConvertVuyaToV210)},
      {0x61726762, kFourccUYVY, false, R(ConvertBgraToUyvy)},
  };
  renderFlags = 1;
  for (const Row& r : rows) {
    Setup(720, 486, kFourccUYVY);
    sim->SetRender(SimPlaybackHost::kRenderAtOnce, 0, {r.format});
    SCOPED_TRACE(testing::Message() << std::hex << r.format);
    ASSERT_EQ(0, Produce());
    EXPECT_EQ(frame->outFormat.format.biCompression, r.outCompression);
    EXPECT_EQ(frame->outFormat.format.biHeight < 0, r.topDown);
    EXPECT_EQ(frame->conversion, r.routine);
    EXPECT_EQ(frame->outFormat.format.biWidth, 720);
    ASSERT_NE(frame->buffers[2], nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(frame->buffers[2]) % 8, 0u);
    // The set-up's choice is kept for later frames of other formats.
    EXPECT_EQ(R(source->conversion), R(ConvertBgraToUyvy));
    frame->ReleaseHostFrame();
  }
  EXPECT_EQ(sim->FramesLive(), 0);
}

// A 16-bit host frame (its top half dark, its bottom half light) comes out
// in a layout the card shows with its top row first, PAL DV's second line
// included: r210 on a card that takes it, else 32-bit RGB, and 4:2:2 for HD
// on a card that needs it there.
TEST_F(HostRenderTest, DeepBgraKeepsItsRowOrder) {
  struct Row {
    int32_t w, h;
    bool palDv, hd422, noR210;
    uint32_t outCompression;
  } rows[] = {
      {720, 486, false, false, false, kFourccR210}, {720, 576, true, false, false, kFourccR210},
      {720, 486, false, false, true, 0},            {720, 576, true, true, true, 0},
      {1920, 1080, false, true, true, kFourccUYVY}, {1920, 1080, false, true, false, kFourccUYVY},
      {1920, 1080, false, false, true, 0},          {1920, 1080, false, false, false, kFourccR210},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " palDv " << r.palDv << " hd422 " << r.hd422 << " noR210 "
                                    << r.noR210);
    Setup(r.w, r.h, r.w > 720 ? kFourccV210 : kFourccUYVY, r.palDv, r.hd422, r.noR210);
    renderFlags = 1;
    sim->SetRender(SimPlaybackHost::kRenderAtOnce, 0, {0x61726742});
    ASSERT_EQ(0, Produce());
    const FrameFormat& out = frame->outFormat.format;
    ASSERT_EQ(out.biCompression, r.outCompression);
    const int32_t lines = r.h - (r.palDv ? 1 : 0);
    ASSERT_EQ(std::abs(out.biHeight), lines);
    EXPECT_EQ(out.biWidth, r.w);
    EXPECT_EQ(frame->outFormat.rowBytes, FrameBytes(r.w, 1, out.biBitCount));
    // Two steps pass through a band past the frame, which the pools hold.
    if (out.biCompression == kFourccUYVY) EXPECT_LE(BytesWithBand(out.biSizeImage, r.w), source->RequiredBufferBytes());
    const uint8_t* stored = static_cast<const uint8_t*>(frame->buffers[2]);
    // The card shows RGB without a code bottom-up only for a positive height.
    const bool cardFlips = out.biCompression == 0 && out.biHeight > 0;
    const uint8_t* first = cardFlips ? stored + size_t(frame->outFormat.rowBytes) * (lines - 1) : stored;
    const uint8_t* last = cardFlips ? stored : stored + size_t(frame->outFormat.rowBytes) * (lines - 1);
    if (out.biCompression == kFourccR210) {
      // r210 is big-endian; blue is in the low ten bits.
      auto Blue = [](const uint8_t* p) { return ((uint32_t(p[2]) << 8 | p[3]) & 0x3FF); };
      EXPECT_EQ(Blue(first), (0x1111u * 56065u + 270532608u) >> 22);
      EXPECT_EQ(Blue(last), (0xEEEEu * 56065u + 270532608u) >> 22);
    } else if (out.biCompression == kFourccUYVY) {
      // Grey 0x11 and 0xEE through the BT.709 matrix: luma 16 + 219 x level / 255.
      EXPECT_NEAR(first[1], 16 + 219 * 0x11 / 255, 2);
      EXPECT_NEAR(last[1], 16 + 219 * 0xEE / 255, 2);
    } else {
      EXPECT_NEAR(first[0], 0x11, 1);
      EXPECT_NEAR(last[0], 0xEE, 1);
    }
    frame->ReleaseHostFrame();
  }
}

TEST_F(HostRenderTest, LateNeverAndFailingRenders) {
  Setup(720, 486, kFourccUYVY);
  sim->SetRender(SimPlaybackHost::kRenderLater, 50);
  EXPECT_EQ(0, Produce());
  frame->ReleaseHostFrame();
  sim->SetRender(SimPlaybackHost::kRenderFail);
  EXPECT_EQ(99, Produce());
  sim->SetRender(SimPlaybackHost::kRenderNever);
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(99, Produce());  // the 1200 ms wait runs out
  EXPECT_GE(GetTickCount() - t0, 1100u);
  EXPECT_GE(sim->RenderCancels(), 1);
  // A render that comes after its time-out is given back, not kept.
  sim->SetRender(SimPlaybackHost::kRenderLater, 1400);
  EXPECT_EQ(99, Produce());
  sim->WaitForLateRenders();
  EXPECT_EQ(frame->hostFrame, nullptr);
  EXPECT_EQ(sim->FramesLive(), 0);
  // Completion with no frame disposes of what it brings.
  OnRenderComplete(nullptr, 0, SimPlaybackHost::NewFrame(0x61726762, 4, 4, 16));
  EXPECT_EQ(sim->FramesLive(), 0);
}

}  // namespace
