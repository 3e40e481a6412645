// QuickTime movie reader over the stand-in runtime, against movies, stored
// samples and counts made by ffmpeg and ffprobe.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "QuickTimeMovieReader.h"
#include "StillsTestUtil.h"

namespace {

// The stand-in's test controls.
struct SimQt {
  HMODULE m = GetModuleHandleA(kQuickTimeModule);
  template <typename F>
  F Get(const char* name) {
    if (!m) m = GetModuleHandleA(kQuickTimeModule);
    return m ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
  }
  int32_t Call(const char* name) {
    auto f = Get<int32_t(__cdecl*)(void)>(name);
    // Answers -1 when the module or export is absent, so a count check fails instead of calling
    // through null.
    return f ? f() : -1;
  }
  void FailInitialize(int32_t n) {
    auto f = Get<void(__cdecl*)(int32_t)>("SimQtFailInitialize");
    if (f) f(n);
  }
};

// Splits each line of the .probe file at its first '='. Lines without '=' are skipped, and a
// repeated key keeps its last value.
std::map<std::string, std::string> Probe(const std::string& name) {
  std::map<std::string, std::string> out;
  std::istringstream in(std::string(reinterpret_cast<const char*>(Slurp(Ref(name + ".probe")).data()),
                                    Slurp(Ref(name + ".probe")).size()));
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The constructor's answer is ignored and only Open's result is passed back. The reader is
// returned even when Open failed.
std::unique_ptr<QuickTimeMovieReader> OpenMovie(const std::string& name, HRESULT* open) {
  HRESULT hr;
  std::unique_ptr<QuickTimeMovieReader> r(new QuickTimeMovieReader(Ref(name + ".mov").c_str(), &hr));
  *open = r->Open();
  return r;
}

// Runs first in the process: the handle buffer's start fails once and the
// next reader makes it.
TEST(QuickTimeStart, FailedHandleBufferStartIsTriedAgain) {
  // The shared buffer lives for the process, so this test means something only when no earlier
  // reader has built it.
  if (QuickTimeMovieReader::SharedHandleBuffer()) GTEST_SKIP() << "the handle buffer exists already";
  // Loaded here first, so the failure can be injected before any reader.
  ASSERT_NE(LoadLibraryA(kQuickTimeModule), nullptr);
  SimQt qt;
  // One injected failure: the next start of the runtime fails, and the start after it succeeds.
  qt.FailInitialize(1);
  HRESULT hr = 0;
  {
    QuickTimeMovieReader r(Ref("mov_2vuy.mov").c_str(), &hr);
    EXPECT_EQ(hr, E_UNEXPECTED);
    EXPECT_EQ(QuickTimeMovieReader::SharedHandleBuffer(), nullptr);
    EXPECT_EQ(r.Open(), E_FAIL);
  }
  // The failed start left no nesting behind, and the shared buffer was not made.
  EXPECT_EQ(qt.Call("SimQtQtmlNesting"), 0);
  {
    QuickTimeMovieReader r(Ref("mov_2vuy.mov").c_str(), &hr);
    EXPECT_EQ(hr, 0);
    EXPECT_NE(QuickTimeMovieReader::SharedHandleBuffer(), nullptr);
    EXPECT_EQ(r.Open(), 0);
  }
  // Now that the second reader is gone, the remaining count of 1 is the shared buffer's own start.
  EXPECT_EQ(qt.Call("SimQtQtmlNesting"), 1);
  EXPECT_EQ(qt.Call("SimQtLiveHandles"), 1) << "the shared handle only";
}

TEST(QuickTimeStart, NestingIsBalancedAndFailureInjected) {
  SimQt qt;
  HRESULT hr;
  { QuickTimeMovieReader warm(Ref("mov_2vuy.mov").c_str(), &hr); }
  ASSERT_NE(QuickTimeMovieReader::SharedHandleBuffer(), nullptr);
  ASSERT_NE(qt.m, nullptr) << "the stand-in runtime is loaded";
  // The handle buffer's own start stays counted for the life of the process.
  EXPECT_EQ(qt.Call("SimQtQtmlNesting"), 1);
  EXPECT_EQ(qt.Call("SimQtMoviesNesting"), 0);
  {
    QuickTimeMovieReader a(Ref("mov_2vuy.mov").c_str(), &hr);
    EXPECT_EQ(hr, 0);
    QuickTimeMovieReader b(Ref("mov_v210.mov").c_str(), &hr);
    // 3 is the shared buffer's start plus one per live reader. The movies count is one per reader.
    // Only a is opened, so one live movie.
    EXPECT_EQ(qt.Call("SimQtQtmlNesting"), 3);
    EXPECT_EQ(qt.Call("SimQtMoviesNesting"), 2);
    EXPECT_EQ(a.Open(), 0);
    EXPECT_EQ(qt.Call("SimQtLiveMovies"), 1);
  }
  // Destroying both readers returns every count to its base, so each start is matched by an end.
  EXPECT_EQ(qt.Call("SimQtQtmlNesting"), 1);
  EXPECT_EQ(qt.Call("SimQtMoviesNesting"), 0);
  EXPECT_EQ(qt.Call("SimQtLiveMovies"), 0);

  // With the start failing, the constructor answers negative and Open answers E_FAIL whatever the
  // constructor said. The nesting stays at its base because a failed start is never counted.
  qt.FailInitialize(1);
  {
    QuickTimeMovieReader failed(Ref("mov_2vuy.mov").c_str(), &hr);
    EXPECT_LT(hr, 0);
    EXPECT_EQ(failed.Open(), E_FAIL) << "the cache ignores the constructor's answer";
    EXPECT_EQ(qt.Call("SimQtQtmlNesting"), 1);
  }
  EXPECT_EQ(qt.Call("SimQtQtmlNesting"), 1) << "a failed start is not ended";
  EXPECT_EQ(qt.Call("SimQtMoviesNesting"), 0);
}

// bits and compression are the expected biBitCount and biCompression. negativeHeight expects a
// top-down frame with biHeight set to minus the probed height.
struct MovieCase {
  const char* name;
  uint32_t bits;
  uint32_t compression;
  bool negativeHeight;
};

class QuickTimeMovies : public ::testing::TestWithParam<MovieCase> {};

TEST_P(QuickTimeMovies, SamplesAndCountsMatchFfmpeg) {
  const MovieCase& c = GetParam();
  std::map<std::string, std::string> probe = Probe(c.name);
  HRESULT open;
  auto r = OpenMovie(c.name, &open);
  ASSERT_EQ(open, 0);
  // std::stoul throws on a missing key, which fails the test.
  const uint32_t frames = uint32_t(std::stoul(probe["nb_read_frames"]));
  const int32_t width = std::stoi(probe["width"]), height = std::stoi(probe["height"]);
  const uint64_t durationTs = std::stoull(probe["duration_ts"]);
  const std::string tb = probe["time_base"];
  const uint64_t scale = std::stoull(tb.substr(tb.find('/') + 1));
  EXPECT_EQ(r->frameCount, frames);
  // The expected frame duration is in 100 ns units: ticks per frame (truncated first) times 10^7
  // over the time-base denominator. Time base 1/12288 with 512 ticks per frame gives 5120000000 /
  // 12288 = 416666. 1024 ticks per frame over 15360 gives 666666, which is at or above 417014 and
  // so is expected as 417083.
  uint64_t expected = durationTs / frames * 10000000ull / scale;
  if (expected >= 417014) expected = 417083;
  EXPECT_EQ(r->frameDuration, expected);
  EXPECT_EQ(r->videoStreams, 1u);
  EXPECT_EQ(r->audioStreams, 0u);
  const FrameFormat& f = r->format.format;
  EXPECT_EQ(f.biWidth, width);
  EXPECT_EQ(f.biHeight, c.negativeHeight ? -height : height);
  EXPECT_EQ(f.biBitCount, c.bits);
  EXPECT_EQ(f.biCompression, c.compression);
  EXPECT_EQ(f.biSizeImage, FrameBytes(width, height, c.bits));

  const std::vector<uint8_t> samples = Slurp(Ref(std::string(c.name) + ".samples"));
  // The .samples file holds every frame back to back, so its size must divide evenly by the frame
  // count.
  ASSERT_EQ(samples.size() % frames, 0u);
  const size_t per = samples.size() / frames;
  ASSERT_EQ(per, f.biSizeImage);
  GuardedBuffer buf(r->ReadBufferSize());
  for (uint32_t i = 0; i < frames; ++i) {
    void* d = nullptr;
    // With a null OVERLAPPED, BeginRead and EndRead pair up as one read that lands in buf itself.
    ASSERT_EQ(r->BeginRead(i, buf.data, nullptr), 0);
    ASSERT_EQ(r->EndRead(i, buf.data, &d, nullptr), 0) << "frame " << i;
    ASSERT_EQ(d, buf.data);
    EXPECT_EQ(memcmp(d, samples.data() + i * per, per), 0) << "frame " << i;
  }
  EXPECT_TRUE(buf.GuardIntact());
  void* d = nullptr;
  // Only a movie of more than one frame refuses an index past its end. A one-frame movie answers
  // every index, as the single-frame test shows.
  if (frames > 1) {
    EXPECT_EQ(r->ReadFrame(frames, buf.data, &d), E_FAIL);
  }
  EXPECT_EQ(r->ReadFrame(0, nullptr, &d), E_FAIL);
  // Each read leaves the shared handle aimed at its own block.
  QuickTimeHandleBuffer* shared = QuickTimeMovieReader::SharedHandleBuffer();
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(*shared->handle, shared->ownBlock);
  EXPECT_GE(uint32_t(shared->size()), f.biSizeImage);
}

// The case name becomes the test's suffix, so a failure names its movie.
INSTANTIATE_TEST_SUITE_P(
    Files, QuickTimeMovies,
    ::testing::Values(MovieCase{"mov_v210", 20, kFourccV210, false}, MovieCase{"mov_r210", 30, kFourccR210, false},
                      MovieCase{"mov_2vuy", 16, kFourccUYVY, false}, MovieCase{"mov_raw32", 32, kFourccARGB, true},
                      MovieCase{"mov_bgra", 32, 0, false}, MovieCase{"mov_15fps", 16, kFourccUYVY, false},
                      MovieCase{"mov_single", 16, kFourccUYVY, false}, MovieCase{"mov_big", 20, kFourccV210, false}),
    [](const ::testing::TestParamInfo<MovieCase>& i) { return std::string(i.param.name); });

TEST(QuickTimeMovie, FifteenFramesASecondIsClamped) {
  HRESULT open;
  auto r = OpenMovie("mov_15fps", &open);
  ASSERT_EQ(open, 0);
  EXPECT_EQ(r->frameDuration, 417083u);
}

TEST(QuickTimeMovie, OneFrameMovieAnswersEveryFrame) {
  HRESULT open;
  auto r = OpenMovie("mov_single", &open);
  ASSERT_EQ(open, 0);
  ASSERT_EQ(r->frameCount, 1u);
  const std::vector<uint8_t> sample = Slurp(Ref("mov_single.samples"));
  GuardedBuffer buf(r->ReadBufferSize());
  // Every index, in range or not, must bring back the one stored sample. The buffer is zeroed
  // first so a stale frame cannot pass.
  for (uint32_t f : {0u, 1u, 5u, 1000u}) {
    memset(buf.data, 0, buf.size);
    void* d = nullptr;
    ASSERT_EQ(r->ReadFrame(f, buf.data, &d), 0);
    EXPECT_EQ(memcmp(d, sample.data(), sample.size()), 0) << "frame " << f;
  }
}

// 'raw ' other than 32 bits and compressed samples go to the host.
TEST(QuickTimeMovie, LayoutsTheCardCannotTakeAreRefused) {
  for (const char* name : {"mov_raw24", "mov_raw16", "mov_avc1"}) {
    HRESULT open;
    auto r = OpenMovie(name, &open);
    EXPECT_LT(open, 0) << name;
  }
}

// Start of the first atom of this type.
size_t FindAtom(const std::vector<uint8_t>& f, const char* type, size_t from = 0) {
  // A byte-by-byte scan for the four type characters, returning the start of the size field four
  // bytes earlier. "moov" found at bytes 28-31 gives 24. Starting at from + 4 keeps the answer at
  // or after from. npos means no match.
  for (size_t i = from + 4; i + 4 <= f.size(); ++i)
    if (memcmp(&f[i], type, 4) == 0) return i - 4;
  return std::string::npos;
}

// While this lives the stand-in reports every sample type reversed.
struct ReversedSampleTypes {
  SimQt qt;
  // The destructor always turns the reversal off, so a later test never sees reversed types.
  explicit ReversedSampleTypes(bool on) { Set(on); }
  ~ReversedSampleTypes() { Set(false); }
  void Set(bool on) {
    auto f = qt.Get<void(__cdecl*)(int32_t)>("SimQtReverseCType");
    // An ASSERT leaves only this function, so a missing export shows as a failure but the caller
    // still runs.
    ASSERT_NE(f, nullptr);
    f(on ? 1 : 0);
  }
};

struct SampleTypeCase {
  const char* movie;
  const char* storedType;  // written over the file's own, or null
  uint32_t bits;
  uint32_t compression;
};

// Sample types in both character orders give one format and the same
// samples; types the card cannot take stay refused either way.
TEST(QuickTimeMovie, ReversedSampleTypesReadAsTheForwardForm) {
  ASSERT_NE(LoadLibraryA(kQuickTimeModule), nullptr);
  const SampleTypeCase cases[] = {
      {"mov_v210", nullptr, 20, kFourccV210}, {"mov_v210", "V210", 20, kFourccV210},
      {"mov_r210", nullptr, 30, kFourccR210}, {"mov_2vuy", nullptr, 16, kFourccUYVY},
      {"mov_2vuy", "yuv2", 16, kFourccUYVY},  {"mov_2vuy", "2Vuy", 16, kFourccUYVY},
      {"mov_2vuy", "yuV2", 16, kFourccUYVY}};
  const std::string dir = ScratchDir("qttypes");
  for (const SampleTypeCase& c : cases) {
    const std::string what = std::string(c.movie) + " as " + (c.storedType ? c.storedType : "stored");
    std::vector<uint8_t> file = Slurp(Ref(std::string(c.movie) + ".mov"));
    // The first sample description's type follows its size.
    const size_t type = FindAtom(file, "stsd") + 16 + 4;
    if (c.storedType) memcpy(&file[type], c.storedType, 4);
    const std::string path = dir + "typed.mov";
    ASSERT_TRUE(Spit(path, file));
    const std::vector<uint8_t> samples = Slurp(Ref(std::string(c.movie) + ".samples"));
    // The forward pass stores its format, and the reversed pass must match it byte for byte.
    FrameFormatSlot forward = {};
    for (bool reversed : {false, true}) {
      ReversedSampleTypes flip(reversed);
      HRESULT hr;
      QuickTimeMovieReader r(path.c_str(), &hr);
      ASSERT_EQ(r.Open(), 0) << what << (reversed ? ", reversed" : "");
      const FrameFormat& f = r.format.format;
      EXPECT_EQ(f.biBitCount, c.bits) << what;
      EXPECT_EQ(f.biCompression, c.compression) << what;
      EXPECT_GT(f.biHeight, 0) << what;
      if (!reversed)
        forward = r.format;
      else
        EXPECT_EQ(memcmp(&forward, &r.format, sizeof forward), 0) << what << ": the same format both ways";
      const size_t per = samples.size() / r.frameCount;
      ASSERT_EQ(per, f.biSizeImage) << what;
      GuardedBuffer buf(r.ReadBufferSize());
      for (uint32_t i = 0; i < r.frameCount; ++i) {
        void* d = nullptr;
        ASSERT_EQ(r.ReadFrame(i, buf.data, &d), 0) << what;
        EXPECT_EQ(memcmp(d, samples.data() + i * per, per), 0) << what << ", frame " << i;
      }
      EXPECT_TRUE(buf.GuardIntact()) << what;
    }
  }
  // With reversal left on, the layouts refused earlier must still be refused.
  ReversedSampleTypes flip(true);
  for (const char* name : {"mov_raw24", "mov_raw16", "mov_avc1"}) {
    HRESULT open;
    auto r = OpenMovie(name, &open);
    EXPECT_LT(open, 0) << name << ", reversed";
  }
}

TEST(QuickTimeMovie, LongPathsAndMissingFiles) {
  HRESULT hr;
  // 3 + 260 + 4 = 267 characters, past MAX_PATH's 260.
  std::string longPath = "Z:\\" + std::string(260, 'a') + ".mov";
  QuickTimeMovieReader tooLong(longPath.c_str(), &hr);
  EXPECT_EQ(tooLong.Open(), E_INVALIDARG);
  QuickTimeMovieReader missing("Z:\\nonexistent\\none.mov", &hr);
  const HRESULT err = missing.Open();
  EXPECT_LT(err, 0);
  // Between -32768 and -1, that is, a 16-bit error value.
  EXPECT_GT(err, -32769) << "a QuickTime error number is passed back unchanged";
}

// The movie made first is the larger: the second Open must not shrink the
// handle, and reads of both run on two threads at once.
TEST(QuickTimeMovie, TwoReadersOnTwoThreads) {
  HRESULT open;
  auto big = OpenMovie("mov_big", &open);
  ASSERT_EQ(open, 0);
  auto small = OpenMovie("mov_2vuy", &open);
  ASSERT_EQ(open, 0);
  SimQt qt;
  // A counter snapshot, so only overlaps made by this test's reads count.
  const int32_t overlapsBefore = qt.Call("SimQtOverlappedReads");
  struct Job {
    QuickTimeMovieReader* r;
    std::vector<uint8_t> samples;
    int bad = 0;
  };
  Job a{big.get(), Slurp(Ref("mov_big.samples"))}, b{small.get(), Slurp(Ref("mov_2vuy.samples"))};
  // Each thread reads every frame of its movie 40 times into its own guarded buffer. Any failed
  // read, mismatched frame or broken guard counts as bad.
  auto run = [](void* p) -> DWORD {
    Job* j = static_cast<Job*>(p);
    const uint32_t frames = j->r->frameCount;
    const size_t per = j->samples.size() / frames;
    GuardedBuffer buf(j->r->ReadBufferSize());
    for (int round = 0; round < 40; ++round)
      for (uint32_t i = 0; i < frames; ++i) {
        void* d = nullptr;
        if (j->r->ReadFrame(i, buf.data, &d) != 0 || memcmp(d, j->samples.data() + i * per, per) != 0) ++j->bad;
      }
    if (!buf.GuardIntact()) ++j->bad;
    return 0;
  };
  ASSERT_TRUE(RunOnTwoThreads(run, &a, &b, 120000));
  EXPECT_EQ(a.bad, 0);
  EXPECT_EQ(b.bad, 0);
  EXPECT_EQ(qt.Call("SimQtOverlappedReads"), overlapsBefore) << "sample reads never overlap";
  // The handle was aimed back after every read: it can be resized again.
  QuickTimeHandleBuffer* shared = QuickTimeMovieReader::SharedHandleBuffer();
  EXPECT_EQ(*shared->handle, shared->ownBlock);
  // Opening the larger movie again after the threads checks that the shared handle can still hold
  // a whole frame.
  auto again = OpenMovie("mov_big", &open);
  EXPECT_EQ(open, 0);
  EXPECT_GE(uint32_t(shared->size()), again->format.format.biSizeImage);
}

// ---- malformed movies ----
void PutBe32(std::vector<uint8_t>& f, size_t at, uint32_t v) {
  // Writes most significant byte first: 0x00000600 becomes 00 00 06 00.
  for (int k = 0; k < 4; ++k) f[at + k] = uint8_t(v >> (24 - 8 * k));
}

struct MovieCorruption {
  const char* name;
  void (*apply)(std::vector<uint8_t>&);
};

// Offsets follow the atom layouts. mdhd +20 is the time scale, after the header, version, flags
// and two time stamps. stsz +12 is the uniform sample size and +16 the sample count. stco +16 is
// the first chunk offset. hdlr +16 is the component subtype. The stsd entry +32 and +34 are width
// and height. moov +4 is its type, and a trak's first four bytes are its size.
const MovieCorruption kMovieCorruptions[] = {
    {"time scale 0", [](std::vector<uint8_t>& f) { PutBe32(f, FindAtom(f, "mdhd") + 20, 0); }},
    {"zero samples",
     [](std::vector<uint8_t>& f) {
       size_t z = FindAtom(f, "stsz");
       PutBe32(f, z + 16, 0);
     }},
    {"no movie atom", [](std::vector<uint8_t>& f) { memcpy(&f[FindAtom(f, "moov") + 4], "free", 4); }},
    {"video handler renamed", [](std::vector<uint8_t>& f) { memcpy(&f[FindAtom(f, "hdlr") + 16], "text", 4); }},
    {"width 0", [](std::vector<uint8_t>& f) { f[FindAtom(f, "stsd") + 16 + 32] = 0, f[FindAtom(f, "stsd") + 16 + 33] = 0; }},
    {"frame past 32 bits",
     [](std::vector<uint8_t>& f) {
       size_t e = FindAtom(f, "stsd") + 16;
       // Width and height both 65535.
       f[e + 32] = f[e + 33] = f[e + 34] = f[e + 35] = 0xFF;
     }},
    {"sample past the end", [](std::vector<uint8_t>& f) { PutBe32(f, FindAtom(f, "stco") + 16, 0x7FFFFFF0); }},
    {"atom size past the end", [](std::vector<uint8_t>& f) { PutBe32(f, FindAtom(f, "trak"), 0x7FFFFFF0); }},
    {"sample larger than the frame", [](std::vector<uint8_t>& f) {
       size_t z = FindAtom(f, "stsz");
       // A uniform sample size 64 bytes past 1536.
       PutBe32(f, z + 12, 1536 + 64);  // uniform size, beyond the frame
       (void)z;
     }},
    {"sample smaller than the frame", [](std::vector<uint8_t>& f) {
       PutBe32(f, FindAtom(f, "stsz") + 12, 1536 / 2);  // uniform size, half the frame
     }},
    {"cut in half", [](std::vector<uint8_t>& f) { f.resize(f.size() / 2); }},
};

// Opens a file; when it opens, reads every frame into a guarded buffer.
void OpenAndRead(const std::string& path, int* opened, const std::string& what) {
  HRESULT hr;
  QuickTimeMovieReader r(path.c_str(), &hr);
  if (r.Open() < 0) return;
  ++*opened;
  const uint32_t size = r.ReadBufferSize();
  // Read-buffer sizes from mutated tables can be huge. Those above 64 MiB are opened but not read.
  if (size > (64u << 20)) return;
  GuardedBuffer buf(size);
  // At most 64 frames per file keeps the 240 iterations short.
  const uint32_t n = r.frameCount < 64 ? r.frameCount : 64;
  std::vector<uint8_t> first;
  for (uint32_t i = 0; i < n; ++i) {
    // Read twice over different fillings: a frame answered as good is the
    // same both times, so no byte of it is what the buffer held before.
    void* d = nullptr;
    memset(buf.data, 0x00, buf.size);
    const HRESULT a = r.ReadFrame(i, buf.data, &d);
    ASSERT_TRUE(buf.GuardIntact()) << what;
    const uint32_t bytes = r.format.format.biSizeImage;
    // A failed read is allowed. Only a frame answered as good is checked.
    if (a != 0 || !d || bytes > buf.size) continue;
    first.assign(static_cast<uint8_t*>(d), static_cast<uint8_t*>(d) + bytes);
    // The buffer is refilled with the opposite pattern, so any byte the reader did not write
    // differs between the two reads and the memcmp catches it.
    memset(buf.data, 0xFF, buf.size);
    ASSERT_EQ(0, r.ReadFrame(i, buf.data, &d)) << what;
    ASSERT_EQ(0, memcmp(first.data(), d, bytes)) << what << ": frame " << i << " holds bytes it never read";
  }
}

TEST(MalformedMovies, CorruptionsFailCleanly) {
  const std::string dir = ScratchDir("badmov");
  const std::vector<uint8_t> base = Slurp(Ref("mov_2vuy.mov"));
  for (const MovieCorruption& c : kMovieCorruptions) {
    std::vector<uint8_t> f = base;
    c.apply(f);
    const std::string path = dir + "bad.mov";
    ASSERT_TRUE(Spit(path, f));
    HRESULT hr;
    QuickTimeMovieReader r(path.c_str(), &hr);
    const HRESULT open = r.Open();
    // These two size corruptions must open but fail their first read. Every other corruption must
    // fail to open.
    if (std::string(c.name) == "sample larger than the frame" || std::string(c.name) == "sample smaller than the frame") {
      // Opens; the runtime refuses to grow the aimed handle, or brings less
      // than a frame: reads fail.
      ASSERT_EQ(open, 0) << c.name;
      GuardedBuffer buf(r.ReadBufferSize());
      void* d = nullptr;
      EXPECT_EQ(r.ReadFrame(0, buf.data, &d), E_FAIL);
      EXPECT_TRUE(buf.GuardIntact());
      continue;
    }
    EXPECT_LT(open, 0) << c.name;
  }
}

// A sample description of 16384 x 8192 at 32 bits: width x depth x rows
// passes 32 bits, the frame (512 MiB) does not. Its size is counted whole
// (or the open fails for want of memory), never wrapped to a few bytes.
TEST(MalformedMovies, FrameSizePastThirtyTwoBitsOfBits) {
  std::vector<uint8_t> f = Slurp(Ref("mov_raw32.mov"));
  const size_t e = FindAtom(f, "stsd") + 16;
  // 16384 x 8192 x 32 bits is 2^32 bits, which wraps to 0 in 32 bits, while the frame is 2^29
  // bytes, or 512 MiB.
  f[e + 32] = 0x40;  // width 16384, big-endian
  f[e + 33] = 0;
  f[e + 34] = 0x20;  // height 8192
  f[e + 35] = 0;
  const std::string path = ScratchDir("badmov") + "wrapped.mov";
  ASSERT_TRUE(Spit(path, f));
  HRESULT hr;
  QuickTimeMovieReader r(path.c_str(), &hr);
  const HRESULT open = r.Open();
  // An allocation refused for a 512 MiB frame is an accepted answer.
  if (open == E_OUTOFMEMORY) return;
  ASSERT_EQ(0, open);
  EXPECT_EQ(16384u * 8192 * 4, r.format.format.biSizeImage);
  EXPECT_GE(r.ReadBufferSize(), r.format.format.biSizeImage);
  // 65535 x 65535 is past the largest frame any movie has.
  f[e + 32] = f[e + 33] = f[e + 34] = f[e + 35] = 0xFF;
  const std::string hugePath = ScratchDir("badmov") + "huge.mov";
  ASSERT_TRUE(Spit(hugePath, f));
  QuickTimeMovieReader huge(hugePath.c_str(), &hr);
  EXPECT_LT(huge.Open(), 0);
}

TEST(MalformedMovies, RandomMutations) {
  // A fixed seed, so every run makes the same 240 files.
  std::mt19937 rng(7);
  const std::string dir = ScratchDir("fuzzmov");
  const char* bases[] = {"mov_2vuy", "mov_v210", "mov_raw32"};
  int opened = 0;
  const ULONGLONG started = GetTickCount64();
  for (int i = 0; i < 240; ++i) {
    std::vector<uint8_t> f = Slurp(Ref(std::string(bases[i % 3]) + ".mov"));
    // The movie of a sample smaller than its frame as a seed.
    if (i % 4 == 3) PutBe32(f, FindAtom(f, "stsz") + 12, 1 + rng() % 1536);
    const size_t moov = FindAtom(f, "moov");
    // One to four edits. If FindAtom found no movie atom, npos stops the loop at once. A cut that
    // lands exactly at moov stops it too.
    for (int e = 0, n = 1 + int(rng() % 4); e < n && f.size() > moov; ++e) {
      // Inside the movie atom, where the tables are.
      size_t at = moov + rng() % (f.size() - moov);
      // Three kinds of edit: one random byte, a 32-bit big-endian value of all ones or under 256,
      // or a cut at that point.
      switch (rng() % 3) {
        case 0:
          f[at] = uint8_t(rng());
          break;
        case 1:
          if (at + 4 <= f.size()) PutBe32(f, at, rng() % 2 ? 0xFFFFFFFFu : rng() % 0x100);
          break;
        default:
          f.resize(at);
          break;
      }
    }
    const std::string path = dir + "m.mov";
    ASSERT_TRUE(Spit(path, f));
    OpenAndRead(path, &opened, "iteration " + std::to_string(i));
  }
  // At least one mutated movie must open, or the read checks were never exercised.
  EXPECT_GT(opened, 0);
  std::printf("240 mutated QuickTime movies, %d opened, %.1f s\n", opened, (GetTickCount64() - started) / 1000.0);
}

}  // namespace

#include "ReaderCache.h"
#include "ReaderFactory.h"

namespace {

TEST(QuickTimeThroughTheCache, OpensAndReleases) {
  ReaderCache cache;
  MediaReader* r = nullptr;
  ASSERT_EQ(cache.OpenReader(Ref("mov_v210.mov").c_str(), kFileTypeQuickTime, false, &r), 0);
  // The cache makes a QuickTimeMovieReader for kFileTypeQuickTime.
  EXPECT_NE(dynamic_cast<QuickTimeMovieReader*>(r), nullptr);
  EXPECT_EQ(r->frameCount, 3u);
  cache.ReleaseReader(r);
  EXPECT_TRUE(cache.readers.empty());
  // A movie that failed to open must leave no entry behind.
  EXPECT_LT(cache.OpenReader(Ref("mov_avc1.mov").c_str(), kFileTypeQuickTime, false, &r), 0);
  EXPECT_TRUE(cache.readers.empty()) << "a refused movie is left to the host";
}

}  // namespace
