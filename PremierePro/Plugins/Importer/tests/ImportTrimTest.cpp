// Trimming through selector 35 with the importer's code linked in: the kept
// range read back by our reader and by Wine's avifil32 (ffprobe and ffmpeg
// check the same files in check-trim-ffmpeg.sh), the copy, refusal and
// rewrite matrix, the progress callback and its abort, and failures that
// must leave the source untouched.
#include <windows.h>
#include <vfw.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AviReader.h"
#include "FileIoTesting.h"
#include "ImportEntry.h"
#include "ImportTestSupport.h"
#include "Trim.h"

using imptest::Exists;
using imptest::ReadWhole;

namespace {

class PlayerLoaded : public imptest::PlayerLoaded {
 public:
  void SetUp() override {
    imptest::PlayerLoaded::SetUp();
    // The list of written movies starts afresh with every run.
    DeleteFileA((avitest::EnvPath("VYR_TRIM_SCRATCH") + "\\expected.txt").c_str());
    DeleteFileA((avitest::EnvPath("VYR_TRIM_SCRATCH") + "\\failed.txt").c_str());
  }
};
const auto* const kPlayer = ::testing::AddGlobalTestEnvironment(new PlayerLoaded);

std::string RefDir() { return avitest::EnvPath("VYR_TRIM_REFS"); }
std::string Ref(const std::string& name) { return RefDir() + "\\" + name; }
std::string Out(const std::string& name) {
  std::string d = avitest::EnvPath("VYR_TRIM_SCRATCH");
  CreateDirectoryA(d.c_str(), nullptr);
  std::string p = d + "\\" + name;
  SetFileAttributesA(p.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(p.c_str());
  return p;
}

// What check-trim-ffmpeg.sh must find in each written movie.
void Expect(const std::string& out, const std::string& source, int first, int frames, long long firstSample,
            long long samples, const char* rate) {
  std::string list = avitest::EnvPath("VYR_TRIM_SCRATCH") + "\\expected.txt";
  std::ofstream f(list, std::ios::app | std::ios::binary);
  auto base = [](const std::string& p) { return p.substr(p.find_last_of('\\') + 1); };
  f << base(out) << ' ' << base(source) << ' ' << first << ' ' << frames << ' ' << firstSample << ' ' << samples
    << ' ' << rate << '\n';
}

// A trim that failed leaves nothing a reader could take for a movie; the
// script has ffprobe look for it too.
void Failed(const std::string& out) {
  EXPECT_FALSE(Exists(out)) << out;
  std::ofstream f(avitest::EnvPath("VYR_TRIM_SCRATCH") + "\\failed.txt", std::ios::app | std::ios::binary);
  f << out.substr(out.find_last_of('\\') + 1) << '\n';
}

int g_progressCalls = 0;
int g_abortAt = 0;
int32_t HOST_API CountProgress(int32_t a, int32_t b, void* user) {
  EXPECT_EQ(0, a);
  EXPECT_EQ(0, b);
  EXPECT_EQ(&g_progressCalls, user);
  ++g_progressCalls;
  return g_abortAt && g_progressCalls >= g_abortAt ? 0 : 1;
}

struct TrimCall {
  int32_t start = 0, duration = 0, keepSound = 1, keepVideo = 1, tps = 30000, tpf = 1001;
  bool progress = true;
  uint32_t fileType = kFileTypeAviv;
};

// Opens the movie as the host does and asks for the trim.
int32_t Trim(const std::string& source, const std::string& destination, const TrimCall& c, SimHost* hostIn = nullptr) {
  // The host's state is global: a second one would clear its queries.
  std::unique_ptr<SimHost> own(hostIn ? nullptr : new SimHost);
  SimHost& host = hostIn ? *hostIn : *own;
  AddImporterSuites(host);
  SimImportedFile file(host, xImportEntry);
  if (file.Open(source) != 0) return -1;
  ImpFileRecord record = {};
  record.fileType = c.fileType;
  lstrcpynA(record.path, source.c_str(), sizeof record.path);
  record.reader = file.Reader();
  ImpTrimDestination dest = {};
  lstrcpynA(dest.path, destination.c_str(), sizeof dest.path);
  ImpTrimRequest r = {};
  r.start = c.start;
  r.duration = c.duration;
  r.keepSound = c.keepSound;
  r.keepVideo = c.keepVideo;
  r.destination = &dest;
  r.ticksPerSecond = c.tps;
  r.ticksPerFrame = c.tpf;
  r.progress = c.progress ? CountProgress : nullptr;
  r.userData = &g_progressCalls;
  g_progressCalls = 0;
  return file.Call(35, &record, &r);
}

std::string Slice(const std::string& bytes, uint64_t from, uint64_t count) {
  return from >= bytes.size() ? std::string() : bytes.substr(static_cast<size_t>(from), static_cast<size_t>(count));
}

// The trimmed movie holds source frames [first, first + frames) and the
// source's sound from firstSample, as our reader and avifil32 read them.
void CheckKept(const std::string& out, const std::string& source, uint32_t first, uint32_t frames,
               uint64_t firstSample, uint64_t samples, bool video, bool sound) {
  AviReader src(source.c_str()), got(out.c_str());
  ASSERT_EQ(0, src.Open());
  ASSERT_EQ(0, got.Open());
  EXPECT_EQ(video ? 1u : 0u, got.videoStreams);
  EXPECT_EQ(sound ? 1u : 0u, got.audioStreams);
  const AviMainHeader* m = reinterpret_cast<const AviMainHeader*>(got.mainHeader.data);
  EXPECT_EQ(video && sound ? 0x910u : 0x810u, m->dwFlags);
  EXPECT_EQ(1u, m->dwSuggestedBufferSize);
  EXPECT_EQ(0u, m->dwMaxBytesPerSec);
  std::string file = ReadWhole(out);
  if (video) {
    ASSERT_EQ(frames, got.frameCount);
    EXPECT_EQ(0u, got.StreamHeader(got.videoStream)->dwSampleSize);
    avitest::AlignedBuffer a(src.ReadBufferSize()), b(got.ReadBufferSize());
    for (uint32_t f = 0; f < frames; ++f) {
      void *x = nullptr, *y = nullptr;
      ASSERT_EQ(0, src.ReadFrame(first + f, a.data(), &x));
      ASSERT_EQ(0, got.ReadFrame(f, b.data(), &y)) << f;
      ASSERT_EQ(0, std::memcmp(x, y, src.format.format.biSizeImage)) << f;
    }
  }
  if (sound) {
    EXPECT_EQ(samples, got.GetAudioSampleCount());
    EXPECT_EQ(samples, got.StreamHeader(got.audioStream)->dwLength);
    // The written "strf" is a plain 18-byte format with cbSize 0.
    size_t strf = file.find("strf", file.find("auds"));
    ASSERT_NE(std::string::npos, strf);
    uint16_t cb = 0xFFFF;
    std::memcpy(&cb, file.data() + strf + 8 + 16, 2);
    EXPECT_EQ(0, cb);
  }
  // Wine's own reader: every frame whole, every sample.
  AVIFileInit();
  PAVIFILE f = nullptr;
  ASSERT_EQ(0, AVIFileOpenA(&f, out.c_str(), OF_READ, nullptr));
  if (video) {
    PAVISTREAM s = nullptr;
    ASSERT_EQ(0, AVIFileGetStream(f, &s, streamtypeVIDEO, 0));
    EXPECT_EQ(static_cast<LONG>(frames), AVIStreamLength(s));
    std::vector<uint8_t> buffer(src.format.format.biSizeImage + 4096);
    avitest::AlignedBuffer a(src.ReadBufferSize());
    for (uint32_t i = 0; i < frames; ++i) {
      LONG bytes = 0, n = 0;
      ASSERT_EQ(0, AVIStreamRead(s, i, 1, buffer.data(), static_cast<LONG>(buffer.size()), &bytes, &n)) << i;
      ASSERT_EQ(static_cast<LONG>(src.format.format.biSizeImage), bytes) << i;
      void* x = nullptr;
      ASSERT_EQ(0, src.ReadFrame(first + i, a.data(), &x));
      ASSERT_EQ(0, std::memcmp(buffer.data(), x, bytes)) << i;
    }
    AVIStreamRelease(s);
  }
  if (sound) {
    PAVISTREAM s = nullptr;
    ASSERT_EQ(0, AVIFileGetStream(f, &s, streamtypeAUDIO, 0));
    EXPECT_EQ(static_cast<LONG>(samples), AVIStreamLength(s));
    uint32_t block = src.audioFormat.nBlockAlign;
    std::string pcm(static_cast<size_t>(samples * block), '\0');
    LONG bytes = 0, n = 0;
    ASSERT_EQ(0, AVIStreamRead(s, 0, static_cast<LONG>(samples), &pcm[0], static_cast<LONG>(pcm.size()), &bytes, &n));
    // ffmpeg's own extraction of the source's sound.
    std::string want = Slice(ReadWhole(source.substr(0, source.size() - 4) + ".audio"), firstSample * block,
                             samples * block);
    EXPECT_EQ(want.size(), pcm.size());
    EXPECT_TRUE(want == pcm);
    AVIStreamRelease(s);
  }
  AVIFileRelease(f);
  AVIFileExit();
  src.FreeAudioBuffer();
  got.FreeAudioBuffer();
}

struct KeptCase {
  const char* name;
  const char* source;
  uint32_t sector;
  int32_t tps, tpf;
  uint32_t first, frames;
  bool video, sound;
  uint64_t firstSample, samples;
  const char* rate;
};

class TrimKeeps : public ::testing::TestWithParam<KeptCase> {};

TEST_P(TrimKeeps, TheRangeAndNothingElse) {
  const KeptCase& k = GetParam();
  std::string source = Ref(k.source), out = Out(std::string(k.name) + ".avi");
  fileio_test::Settings settings;
  settings.forcedSectorSize = k.sector;
  {
    fileio_test::Scope io(settings);
    SimHost host;
    TrimCall c;
    c.tps = k.tps;
    c.tpf = k.tpf;
    c.keepVideo = k.video;
    c.keepSound = k.sound;
    if (k.video) {
      c.start = static_cast<int32_t>(k.first * k.tpf);
      c.duration = static_cast<int32_t>(k.frames * k.tpf);
    } else {
      // Sound alone: the host counts in sample frames and gives the new
      // timebase through its settings queries.
      host.SetQuery(11, 1001);
      host.SetQuery(12, 30000);
      c.start = static_cast<int32_t>(k.firstSample);
      c.duration = static_cast<int32_t>(k.samples);
    }
    ASSERT_EQ(0, Trim(source, out, c, &host));
    EXPECT_EQ(0, fileio_test::Get().misalignedTransfers);
    EXPECT_GT(fileio_test::Get().unbufferedWrites, 0);
    EXPECT_EQ(static_cast<int>((k.video ? k.frames : 0) + (k.sound ? (k.video ? k.frames : 20) : 0)), g_progressCalls);
  }
  CheckKept(out, source, k.first, k.frames, k.firstSample, k.samples, k.video, k.sound);
  Expect(out, source, static_cast<int>(k.first), k.video ? static_cast<int>(k.frames) : 0,
         static_cast<long long>(k.firstSample), k.sound ? static_cast<long long>(k.samples) : 0,
         k.video ? k.rate : "-");
}

// 48 kHz at 30000/1001 gives 1601 or 1602 sample frames a chunk: frame 10
// starts at sample 16,016 and 20 frames hold 32,032.
INSTANTIATE_TEST_SUITE_P(
    Ranges, TrimKeeps,
    ::testing::Values(
        KeptCase{"trim_both_512", "trim_ntsc.avi", 512, 30000, 1001, 10, 20, true, true, 16016, 32032, "30000/1001"},
        KeptCase{"trim_both_4096", "trim_ntsc.avi", 4096, 30000, 1001, 10, 20, true, true, 16016, 32032,
                 "30000/1001"},
        KeptCase{"trim_both_65536", "trim_ntsc.avi", 65536, 30000, 1001, 10, 20, true, true, 16016, 32032,
                 "30000/1001"},
        // 2997/100 becomes 30000/1001; frame 5 starts at sample 8008.
        KeptCase{"trim_2997", "trim_ntsc.avi", 512, 2997, 100, 5, 12, true, true, 8008, 19219, "30000/1001"},
        // Past 32 bits: 60 frames of 70,070,000 ticks.
        KeptCase{"trim_big_ticks", "trim_ntsc.avi", 512, 2100000000, 70070000, 30, 20, true, true, 48048, 32032,
                 "30000/1001"},
        KeptCase{"trim_video_only", "trim_ntsc.avi", 512, 30000, 1001, 0, 15, true, false, 0, 0, "30000/1001"},
        KeptCase{"trim_sound_only", "trim_ntsc.avi", 4096, 48000, 1, 0, 0, false, true, 16016, 32032, "-"},
        // Six channels from an extensible header: written as plain PCM.
        KeptCase{"trim_six_channels", "trim_6ch.avi", 512, 25, 1, 2, 4, true, true, 3840, 7680, "25/1"},
        // An AVI and two AVIX segments.
        KeptCase{"trim_three_riffs", "trim_long.avi", 512, 25, 1, 50, 4100, true, true, 16000, 1312000, "25/1"}),
    [](const ::testing::TestParamInfo<KeptCase>& i) { return std::string(i.param.name); });

TEST(TrimMatrix, CopyRefuseOrRewrite) {
  std::string source = Ref("trim_ntsc.avi");
  const std::string before = ReadWhole(source);
  TrimCall whole;
  whole.duration = 60 * 1001;
  // Nothing would change: a plain copy, which never overwrites.
  std::string copy = Out("trim_copy.avi");
  EXPECT_EQ(0, Trim(source, copy, whole));
  EXPECT_TRUE(ReadWhole(copy) == before);
  EXPECT_EQ(0, g_progressCalls);
  EXPECT_EQ(kImpWriteFailed, Trim(source, copy, whole));
  // Longer than the clip with nothing dropped: refused, nothing written.
  std::string longer = Out("trim_longer.avi");
  TrimCall more = whole;
  more.duration = 70 * 1001;
  EXPECT_EQ(kImpWriteFailed, Trim(source, longer, more));
  EXPECT_FALSE(Exists(longer));
  // Longer with the sound dropped: rewritten up to the clip's end, then the
  // read past it fails; the file, planned for 70 frames, is removed.
  more.keepSound = 0;
  EXPECT_EQ(kImpWriteFailed, Trim(source, longer, more));
  Failed(longer);
  EXPECT_EQ(60, g_progressCalls);
  // Shorter than one frame: streamed from the start until a read fails.
  std::string tiny = Out("trim_tiny.avi");
  TrimCall shortest;
  shortest.duration = 500;
  EXPECT_EQ(kImpWriteFailed, Trim(source, tiny, shortest));
  EXPECT_EQ(120, g_progressCalls);
  Failed(tiny);
  // An existing destination is overwritten by a rewrite.
  TrimCall part;
  part.duration = 10 * 1001;
  EXPECT_EQ(0, Trim(source, copy, part));
  AviReader rewritten(copy.c_str());
  ASSERT_EQ(0, rewritten.Open());
  EXPECT_EQ(10u, rewritten.frameCount);
  EXPECT_TRUE(ReadWhole(source) == before);
}

TEST(TrimMatrix, SoundThatEndsBeforeTheFramesIsFilledWithSilence) {
  // 60 frames, 91,200 sample frames: the last ten frames plan 16,016.
  std::string source = Ref("trim_short_sound.avi"), out = Out("trim_short_sound_end.avi");
  TrimCall c;
  c.start = 50 * 1001;
  c.duration = 10 * 1001;
  ASSERT_EQ(0, Trim(source, out, c));
  AviReader got(out.c_str());
  ASSERT_EQ(0, got.Open());
  ASSERT_EQ(16016u, got.GetAudioSampleCount());
  std::string pcm;
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  while (pcm.size() < 16016 * 4) {
    void* data;
    uint32_t n;
    ASSERT_EQ(0, got.ReadAudio(pcm.size() / 4, &data, &n, &ov));
    pcm.append(static_cast<const char*>(data), n * 4);
  }
  CloseHandle(ov.hEvent);
  got.FreeAudioBuffer();
  std::string tail = ReadWhole(RefDir() + "\\trim_short_sound.audio").substr(80080 * 4);
  ASSERT_EQ(11120u * 4, tail.size());
  EXPECT_TRUE(pcm.substr(0, tail.size()) == tail);
  EXPECT_EQ(std::string(pcm.size() - tail.size(), '\0'), pcm.substr(tail.size(), 16016 * 4 - tail.size()));
}

TEST(TrimMatrix, RequestsThatCannotBeMet) {
  std::string source = Ref("trim_ntsc.avi");
  const std::string before = ReadWhole(source);
  struct {
    const char* what;
    TrimCall call;
    int query11, query12;
    int32_t want;
  } cases[] = {
      {"not a movie of ours", [] { TrimCall c; c.fileType = 0x4D6F6F56; c.duration = 1001; return c; }(), 1, 1,
       kImpBadFile},
      {"no stream kept", [] { TrimCall c; c.keepSound = c.keepVideo = 0; c.duration = 1001; return c; }(), 1001,
       30000, kImpWriteFailed},
      {"zero ticks a frame", [] { TrimCall c; c.tpf = 0; c.duration = 1001; return c; }(), 1, 1, kImpWriteFailed},
      {"zero ticks a second", [] { TrimCall c; c.tps = 0; c.duration = 1001; return c; }(), 1, 1, kImpWriteFailed},
      {"negative start", [] { TrimCall c; c.start = -1001; c.duration = 1001; return c; }(), 1, 1, kImpWriteFailed},
      {"zero timebase from the host",
       [] { TrimCall c; c.keepVideo = 0; c.tps = 48000; c.tpf = 1; c.duration = 4800; return c; }(), 0, 30000,
       kImpWriteFailed},
      // Three million frames: more than the super indexes reach.
      {"too many frames", [] { TrimCall c; c.keepSound = 0; c.tps = 25; c.tpf = 1; c.duration = 3000000; return c; }(),
       1, 1, kImpFailed},
  };
  for (const auto& c : cases) {
    SimHost host;
    host.SetQuery(11, static_cast<uint32_t>(c.query11));
    host.SetQuery(12, static_cast<uint32_t>(c.query12));
    std::string out = Out("trim_refused.avi");
    EXPECT_EQ(c.want, Trim(source, out, c.call, &host)) << c.what;
    EXPECT_FALSE(Exists(out)) << c.what;
  }
  EXPECT_TRUE(ReadWhole(source) == before);
}

TEST(TrimProgress, AbortStopsAtTheNextChunk) {
  std::string source = Ref("trim_ntsc.avi"), out = Out("trim_aborted.avi");
  TrimCall c;
  c.duration = 20 * 1001;
  // Video chunks call after their write, sound chunks before theirs: the
  // fifth call is the third frame's.
  g_abortAt = 5;
  EXPECT_EQ(kImpWriteFailed, Trim(source, out, c));
  g_abortAt = 0;
  EXPECT_EQ(5, g_progressCalls);
  Failed(out);
  // No callback, or no user data: never called.
  c.progress = false;
  EXPECT_EQ(0, Trim(source, Out("trim_not_aborted.avi"), c));
  EXPECT_EQ(0, g_progressCalls);
}

TEST(TrimFailures, SameFileByAnotherSpelling) {
  std::string source = Out("trim_self.avi");
  ASSERT_TRUE(CopyFileA(Ref("trim_ntsc.avi").c_str(), source.c_str(), FALSE));
  const std::string before = ReadWhole(source);
  std::string dir = source.substr(0, source.find_last_of('\\'));
  std::string name = source.substr(source.find_last_of('\\') + 1);
  std::string upper = name;
  for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  CreateDirectoryA((dir + "\\sub").c_str(), nullptr);
  for (const std::string& spelling :
       {source, dir + "\\.\\" + name, dir + "\\sub\\..\\" + name, dir + "\\" + upper}) {
    TrimCall c;
    c.duration = 10 * 1001;
    EXPECT_EQ(kImpWriteFailed, Trim(source, spelling, c)) << spelling;
    EXPECT_TRUE(ReadWhole(source) == before) << spelling;
  }
  EXPECT_FALSE(IsSameFile(source.c_str(), Ref("trim_ntsc.avi").c_str()));
}

TEST(TrimFailures, UnwritableDestinationsLeaveTheSourceAlone) {
  std::string source = Ref("trim_ntsc.avi");
  const std::string before = ReadWhole(source);
  TrimCall c;
  c.duration = 20 * 1001;
  // A read-only volume, a folder that does not exist: nothing is created.
  {
    fileio_test::Settings s;
    s.openForWriteError = ERROR_WRITE_PROTECT;
    fileio_test::Scope io(s);
    std::string out = Out("trim_readonly.avi");
    EXPECT_EQ(kImpWriteFailed, Trim(source, out, c));
    EXPECT_FALSE(Exists(out));
  }
  EXPECT_EQ(kImpWriteFailed, Trim(source, Out("no-such-folder") + "\\x.avi", c));
  // The disk fills up part way.
  for (long after : {0L, 3L, 12L, 30L}) {
    fileio_test::Settings s;
    s.failWritesAfter = after;
    fileio_test::Scope io(s);
    const std::string full = Out("trim_full_" + std::to_string(after) + ".avi");
    EXPECT_EQ(kImpWriteFailed, Trim(source, full, c)) << after;
    EXPECT_EQ(0, fileio_test::Get().openHandles) << after;
    Failed(full);
  }
  EXPECT_TRUE(ReadWhole(source) == before);
}

}  // namespace

namespace {

// The movie at the destination is open in the host (its reader cached):
// overwritten by a rewrite, or gone and made again by the copy, the new
// file is read as itself, and the old clip never reads it.
TEST(TrimDestinations, ACachedReaderOfTheDestinationLeavesItsPath) {
  SimHost host;
  AddImporterSuites(host);
  for (bool copy : {false, true}) {
    const std::string out = Out(copy ? "trim_onto_cached_copy.avi" : "trim_onto_cached.avi");
    ASSERT_TRUE(CopyFileA(Ref("pic_v210.avi").c_str(), out.c_str(), FALSE));
    SimImportedFile old(host, xImportEntry);
    ASSERT_EQ(0, old.Open(out));
    ASSERT_EQ(64, old.Info().height);
    // The copy never overwrites: the old file went without us.
    if (copy) ASSERT_TRUE(DeleteFileA(out.c_str()));
    TrimCall c;
    c.duration = (copy ? 60 : 10) * 1001;
    ASSERT_EQ(0, Trim(Ref("trim_ntsc.avi"), out, c, &host)) << copy;
    SimImportedFile fresh(host, xImportEntry);
    ASSERT_EQ(0, fresh.Open(out)) << copy;
    EXPECT_NE(old.Reader(), fresh.Reader()) << copy;
    EXPECT_EQ(8, fresh.Info().height) << copy;
    EXPECT_EQ(copy ? 60u : 10u, AsAviReader(fresh.Reader())->frameCount) << copy;
    std::vector<uint8_t> pixels;
    EXPECT_NE(0, old.Frame(1, imptest::Fourcc("bgra"), 96, 64, &pixels, nullptr)) << copy << ": its file is gone";
  }
}

}  // namespace
