// The AVI writer's plan against worked figures, and trims read back by our
// reader and by Wine's own AVI reader (ffmpeg reads them in
// check-trim-ffmpeg.sh); the copy, refusal and rewrite cases; aborts and
// failing destinations.
#include <gtest/gtest.h>

#include <windows.h>
#include <ole2.h>
#include <vfw.h>

#include "AviReader.h"
#include "AviWriter.h"
#include "FileIoTesting.h"
#include "ImportEntry.h"
#include "ImportTestSupport.h"
#include "ReaderCache.h"

using namespace imptest;

namespace {

const auto* const kPlayer = ::testing::AddGlobalTestEnvironment(new PlayerLoaded);

struct Planned {
  uint32_t code, listType, size;
  uint64_t position;
};

void Collect(const ChunkNode* n, std::vector<Planned>* out) {
  for (; n; n = n->next) {
    if (n->code != kFlobCode) out->push_back({n->code, n->listType, n->size, n->position});
    Collect(n->child, out);
  }
}

// The position of the k-th node with this code (and list type).
int64_t PositionOf(const std::vector<Planned>& plan, const char (&code)[5], int k = 0, const char* list = nullptr) {
  for (const Planned& p : plan)
    if (p.code == AviCode(code) && (!list || p.listType == *reinterpret_cast<const uint32_t*>(list)) && k-- == 0)
      return int64_t(p.position);
  return -1;
}

FrameFormatSlot Hd210() {
  FrameFormatSlot s = {};
  FrameFormatFromCodec(&s.format, 1920, 1080, Fourcc("v210"));
  return s;
}

WAVEFORMATEX Stereo48k() {
  WAVEFORMATEX w = {};
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = 2;
  w.nSamplesPerSec = 48000;
  w.wBitsPerSample = 16;
  w.nBlockAlign = 4;
  w.nAvgBytesPerSec = 192000;
  return w;
}

TEST(AviWriterPlan, WorkedFiguresAt512And4096ByteSectors) {
  const FrameFormatSlot video = Hd210();
  const WAVEFORMATEX sound = Stereo48k();
  {
    AviWriter w("plan.avi");
    w.sectorSize = 512;
    ASSERT_EQ(0, w.SetUpLayout(100, 1, 25, &video, nullptr, 1));
    EXPECT_EQ(207u, w.EntriesPerIndex());
    EXPECT_EQ(207u, w.FirstSegmentEntries());
    EXPECT_EQ(17016u, w.HeaderBytes());
    EXPECT_EQ(5530112u, AviWriter::Span(5529600, 512));
    EXPECT_EQ(20600u, [&] {
      AviWriter x("plan.avi");
      x.sectorSize = 4096;
      x.SetUpLayout(100, 1, 25, &video, nullptr, 1);
      return x.HeaderBytes();
    }());
    EXPECT_EQ(5533696u, AviWriter::Span(5529600, 4096));
  }
  struct Row {
    uint32_t sector;
    int64_t junk, junkSize, movi, ix00, ix01, video, sound, soundSpan;
  };
  const Row rows[] = {{512, 33360, 412, 33780, 33792, 50176, 66560, 5596672, 6656},
                      {4096, 33360, 3484, 36852, 36864, 53248, 69632, 5603328, 8192}};
  for (const Row& r : rows) {
    AviWriter w("plan.avi");
    w.sectorSize = r.sector;
    ASSERT_EQ(0, w.SetUpLayout(10, 1001, 30000, &video, &sound, 1));
    std::vector<Planned> plan;
    Collect(w.Root(), &plan);
    EXPECT_EQ(0, PositionOf(plan, "RIFF"));
    EXPECT_EQ(12, PositionOf(plan, "LIST", 0, "hdrl"));
    EXPECT_EQ(24, PositionOf(plan, "avih"));
    EXPECT_EQ(88, PositionOf(plan, "LIST", 0, "strl"));
    EXPECT_EQ(100, PositionOf(plan, "strh"));
    EXPECT_EQ(164, PositionOf(plan, "strf"));
    EXPECT_EQ(212, PositionOf(plan, "indx"));
    EXPECT_EQ(16596, PositionOf(plan, "LIST", 1, "strl"));
    EXPECT_EQ(16608, PositionOf(plan, "strh", 1));
    EXPECT_EQ(16672, PositionOf(plan, "strf", 1));
    EXPECT_EQ(16698, PositionOf(plan, "JUNK"));
    EXPECT_EQ(16708, PositionOf(plan, "indx", 1));
    EXPECT_EQ(33092, PositionOf(plan, "LIST", 0, "odml"));
    EXPECT_EQ(33104, PositionOf(plan, "dmlh"));
    EXPECT_EQ(r.junk, PositionOf(plan, "JUNK", 1)) << r.sector;
    for (const Planned& p : plan) {
      if (p.position == uint64_t(r.junk) && p.code == AviCode("JUNK")) {
        EXPECT_EQ(uint32_t(r.junkSize), p.size);
      }
    }
    EXPECT_EQ(r.movi, PositionOf(plan, "LIST", 0, "movi")) << r.sector;
    EXPECT_EQ(r.ix00, PositionOf(plan, "ix00")) << r.sector;
    EXPECT_EQ(r.ix01, PositionOf(plan, "ix01")) << r.sector;
    EXPECT_EQ(r.video, PositionOf(plan, "00db")) << r.sector;
    EXPECT_EQ(r.sound, PositionOf(plan, "01wb")) << r.sector;
    EXPECT_EQ(r.sound + r.soundSpan, PositionOf(plan, "00db", 1)) << r.sector;
    uint32_t samples = 0;
    ASSERT_EQ(0, w.AudioChunkSamples(&samples, 0));
    EXPECT_EQ(1601u, samples);
    // 1601 or 1602 a chunk, six tenths over on average.
    uint32_t total = 0;
    for (uint32_t n = 0; n < 10; ++n) {
      ASSERT_EQ(0, w.AudioChunkSamples(&samples, n));
      total += samples;
    }
    EXPECT_EQ(16016u, total);
    EXPECT_EQ(E_FAIL, w.AudioChunkSamples(&samples, 10));
    EXPECT_EQ(E_POINTER, w.AudioChunkSamples(nullptr, 0));
    const AviStdIndexHeader* ix = reinterpret_cast<const AviStdIndexHeader*>(w.indexChunks[0][0].data() + 8);
    EXPECT_EQ(uint64_t(r.video), ix->qwBaseOffset);
    EXPECT_EQ(16u, reinterpret_cast<const AviStdIndexEntry*>(ix + 1)->dwOffset);
    EXPECT_EQ(uint32_t(r.ix00), w.SuperIndexOffsetOf(0, 0));
    const AviStreamHeader* sh = reinterpret_cast<const AviStreamHeader*>(w.streamHeaders[1].data);
    EXPECT_EQ(16016u, sh->dwLength) << "the planned sample frames";
    EXPECT_EQ(0u, reinterpret_cast<const AviStreamHeader*>(w.streamHeaders[0].data)->dwSampleSize);
    EXPECT_EQ(0u, w.PlannedBytes() % r.sector) << "the file ends on a sector boundary";
  }
}

TEST(AviWriterPlan, SpansRatesAndLimits) {
  // A filler JUNK needs 8 bytes: 4 short of the boundary takes one more sector.
  EXPECT_EQ(512u, AviWriter::Span(496, 512));
  EXPECT_EQ(512u, AviWriter::Span(488, 512));
  EXPECT_EQ(1024u, AviWriter::Span(492, 512));
  const FrameFormatSlot video = Hd210();
  const struct {
    uint32_t scale, rate, wantScale, wantRate;
  } rates[] = {{1, 25, 1, 25}, {100, 2997, 1001, 30000}, {1001, 24000, 1001, 24000}, {329746, 8243662, 329746, 8243662}};
  for (auto& r : rates) {
    AviWriter w("plan.avi");
    w.sectorSize = 512;
    ASSERT_EQ(0, w.SetUpLayout(3, r.scale, r.rate, &video, nullptr, 1));
    EXPECT_EQ(r.wantScale, w.scale) << r.scale << "/" << r.rate;
    EXPECT_EQ(r.wantRate, w.rate) << r.scale << "/" << r.rate;
  }
  AviWriter none("plan.avi");
  none.sectorSize = 512;
  EXPECT_EQ(E_INVALIDARG, none.SetUpLayout(3, 1, 25, nullptr, nullptr, 1)) << "no stream";
  EXPECT_EQ(E_INVALIDARG, none.SetUpLayout(3, 0, 25, &video, nullptr, 1)) << "no scale";
  // Past what one file's indexes hold: refused, not cut short.
  AviWriter big("plan.avi");
  big.sectorSize = 512;
  EXPECT_EQ(E_FAIL, big.SetUpLayout(207 * 1022, 1, 25, &video, nullptr, 1));
  AviWriter streaming("plan.avi");
  streaming.sectorSize = 512;
  ASSERT_EQ(0, streaming.SetUpLayout(0, 1, 25, &video, nullptr, 1));
  EXPECT_TRUE(streaming.streaming);
  EXPECT_EQ(1u, streaming.PlannedFrames());
}

TEST(AviWriterPlan, LongPlanOfManySegments) {
  FrameFormatSlot small = {};
  FrameFormatFromCodec(&small.format, 96, 8, Fourcc("v210"));
  WAVEFORMATEX sound = Stereo48k();
  AviWriter w("plan.avi");
  w.sectorSize = 512;
  ASSERT_EQ(0, w.SetUpLayout(200000, 1, 25, &small, &sound, 1));
  EXPECT_EQ(98u, w.Segments());
  std::vector<Planned> plan;
  Collect(w.Root(), &plan);
  EXPECT_EQ(98, std::count_if(plan.begin(), plan.end(), [](const Planned& p) { return p.code == AviCode("RIFF"); }));
  // Every segment's data starts on a sector boundary.
  for (const Planned& p : plan) {
    if (p.code == AviCode("00db") || p.code == AviCode("01wb")) {
      ASSERT_EQ(0u, p.position % 512);
    }
  }
}

// A trim through selector 35 as the host asks for it.
struct TrimCase {
  int32_t start = 0, frames = 0;  // in frames of the file
  bool video = true, sound = true;
  int32_t tps = 0, tpf = 0;      // 0: the file's own rate and scale
  int32_t (HOST_API* progress)(int32_t, int32_t, void*) = nullptr;
  void* user = nullptr;
};

int32_t RunTrim(SimHost& host, SimImportedFile& file, const std::string& source, const std::string& destination,
                const TrimCase& c) {
  ImpTrimDestination d = {};
  lstrcpynA(d.path, destination.c_str(), sizeof d.path);
  ImpTrimRequest r = {};
  r.ticksPerSecond = c.tps ? c.tps : file.Info().rate;
  r.ticksPerFrame = c.tpf ? c.tpf : file.Info().scale;
  r.start = c.start * r.ticksPerFrame;
  // A trim without video gives its start in sample frames.
  if (!c.video)
    r.start = static_cast<int32_t>(int64_t(c.start) * r.ticksPerFrame *
                                   static_cast<AviReader*>(static_cast<MediaReader*>(file.Reader()))->audioFormat.nSamplesPerSec /
                                   r.ticksPerSecond);
  r.duration = c.frames * r.ticksPerFrame;
  r.keepVideo = c.video;
  r.keepSound = c.sound;
  r.destination = &d;
  r.progress = c.progress;
  r.userData = c.user;
  ImpFileRecord rec = {};
  lstrcpynA(rec.path, source.c_str(), sizeof rec.path);
  rec.fileType = 0x41564956;
  rec.reader = file.Reader();
  host.SetQuery(11, uint32_t(file.Info().scale));
  host.SetQuery(12, uint32_t(file.Info().rate));
  return xImportEntry(35, host.StdParms(), &rec, &r);
}

std::string Frame(AviReader& r, uint32_t f) {
  avitest::AlignedBuffer b(r.ReadBufferSize());
  void* data = nullptr;
  if (r.ReadFrame(f, b.data(), &data) != 0) return "unreadable";
  return std::string(static_cast<const char*>(data), r.format.format.biSizeImage);
}

std::string Sound(AviReader& r, uint64_t first, uint64_t n) {
  std::string out;
  OVERLAPPED ov = {};
  ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  while (n > 0) {
    void* data;
    uint32_t got;
    ResetEvent(ov.hEvent);
    if (r.ReadAudio(first, &data, &got, &ov) != 0 || got == 0) break;
    const uint64_t take = std::min<uint64_t>(got, n);
    out.append(static_cast<const char*>(data), size_t(take * r.audioFormat.nBlockAlign));
    first += take;
    n -= take;
  }
  r.FreeAudioBuffer();
  CloseHandle(ov.hEvent);
  return out;
}

// Wine's own AVI reader: the frame count and every frame whole.
void ExpectAvifilReads(const std::string& path, AviReader& source, uint32_t start, uint32_t n) {
  AVIFileInit();
  PAVIFILE pf = nullptr;
  ASSERT_EQ(0, AVIFileOpenA(&pf, path.c_str(), OF_READ, nullptr)) << path;
  PAVISTREAM ps = nullptr;
  ASSERT_EQ(0, AVIFileGetStream(pf, &ps, streamtypeVIDEO, 0));
  EXPECT_EQ(LONG(n), AVIStreamLength(ps)) << path;
  std::vector<char> buffer(source.format.format.biSizeImage * 2);
  int wrong = 0;
  for (uint32_t i = 0; i < n; ++i) {
    LONG bytes = 0, samples = 0;
    if (AVIStreamRead(ps, LONG(i), 1, buffer.data(), LONG(buffer.size()), &bytes, &samples) != 0 ||
        uint32_t(bytes) != source.format.format.biSizeImage ||
        std::memcmp(buffer.data(), Frame(source, start + i).data(), bytes) != 0)
      ++wrong;
  }
  EXPECT_EQ(0, wrong) << path;
  AVIStreamRelease(ps);
  AVIFileRelease(pf);
  AVIFileExit();
}

struct Written {
  const char* name;
  const char* movie;
  TrimCase c;
};

TEST(Trim, WrittenMoviesReadBack) {
  SimHost host;
  TrimCase both, video, sound, ntsc, long3;
  both.start = 2, both.frames = 5;
  video = both, video.sound = false;
  sound = both, sound.video = false;
  ntsc.start = 1, ntsc.frames = 2, ntsc.tps = 2997, ntsc.tpf = 100;
  long3.start = 1, long3.frames = 4099;
  const Written cases[] = {{"t_both.avi", "pic_v210.avi", both},   {"t_video.avi", "pic_v210.avi", video},
                           {"t_sound.avi", "pic_v210.avi", sound}, {"t_ntsc.avi", "ntsc.avi", ntsc},
                           {"t_long.avi", "trim_long.avi", long3}, {"t_4096.avi", "pic_v210.avi", both}};
  for (const Written& w : cases) {
    const std::string dest = Scratch(w.name);
    fileio_test::Settings settings;
    if (std::string(w.name) == "t_4096.avi") settings.forcedSectorSize = 4096;
    uint32_t sourceFrames = 0;
    {
      fileio_test::Scope io(settings);
      SimImportedFile file(host, xImportEntry);
      ASSERT_EQ(0, file.Open(Ref(w.movie))) << w.name;
      sourceFrames = static_cast<MediaReader*>(file.Reader())->frameCount;
      ASSERT_EQ(0, RunTrim(host, file, Ref(w.movie), dest, w.c)) << w.name;
      EXPECT_EQ(0, fileio_test::Get().misalignedTransfers) << w.name;
      EXPECT_GT(fileio_test::Get().unbufferedWrites, 0) << w.name;
    }
    AviReader source(Ref(w.movie).c_str()), out(dest.c_str());
    ASSERT_EQ(0, source.Open());
    ASSERT_EQ(0, out.Open()) << w.name;
    ASSERT_LE(uint32_t(w.c.start + w.c.frames), sourceFrames);
    if (w.c.video) {
      ASSERT_EQ(uint32_t(w.c.frames), out.frameCount) << w.name;
      for (int32_t i = 0; i < w.c.frames; ++i) ASSERT_EQ(Frame(source, w.c.start + i), Frame(out, i)) << w.name << i;
      ExpectAvifilReads(dest, source, w.c.start, w.c.frames);
    } else {
      EXPECT_EQ(0u, out.videoStreams);
    }
    if (w.c.sound && w.c.video) {
      const uint64_t rate = out.audioFormat.nSamplesPerSec;
      const AviStreamHeader* vh = source.StreamHeader(source.videoStream);
      const uint64_t first = uint64_t(w.c.start) * rate * vh->dwScale / vh->dwRate;
      const uint64_t n = out.GetAudioSampleCount();
      EXPECT_NEAR(double(w.c.frames) * rate * vh->dwScale / vh->dwRate, double(n), 2.0) << w.name;
      const std::string got = Sound(out, 0, n), want = Sound(source, first, n);
      EXPECT_EQ(want.size(), got.size()) << w.name;
      EXPECT_TRUE(want == got) << w.name;
    }
  }
}

TEST(Trim, CopyRefusalAndRewriteMatrix) {
  SimHost host;
  const std::string src = Ref("pic_v210.avi");
  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(src));
  auto fresh = [](const char* name) {
    std::string p = Scratch(name);
    DeleteFileA(p.c_str());
    return p;
  };
  TrimCase whole;
  whole.frames = 10;
  // The whole clip, both streams kept: a copy; never over an existing file.
  std::string copy = fresh("m_copy.avi");
  EXPECT_EQ(0, RunTrim(host, file, src, copy, whole));
  EXPECT_EQ(ReadWhole(src), ReadWhole(copy));
  EXPECT_EQ(22, RunTrim(host, file, src, copy, whole));
  // Longer than the clip with nothing dropped: refused, nothing written.
  TrimCase longer;
  longer.frames = 11;
  std::string none = fresh("m_none.avi");
  EXPECT_EQ(22, RunTrim(host, file, src, none, longer));
  EXPECT_FALSE(Exists(none));
  // Longer with the sound dropped: rewritten until the frames run out.
  longer.sound = false;
  std::string partial = fresh("m_partial.avi");
  EXPECT_EQ(22, RunTrim(host, file, src, partial, longer));
  EXPECT_TRUE(Exists(partial)) << "what was written stays";
  // Less than a frame: the streaming plan writes until a read fails.
  TrimCase tiny;
  tiny.frames = 0;
  tiny.sound = false;
  std::string streamed = fresh("m_stream.avi");
  EXPECT_EQ(22, RunTrim(host, file, src, streamed, tiny));
  {
    AviReader back(streamed.c_str());
    ASSERT_EQ(0, back.Open());
    EXPECT_EQ(10u, back.frameCount) << "every frame the source had";
  }
  // Flags and the buffer-size words of one and two streams.
  for (bool sound : {false, true}) {
    TrimCase c;
    c.start = 1, c.frames = 3, c.sound = sound;
    std::string p = fresh("m_flags.avi");
    ASSERT_EQ(0, RunTrim(host, file, src, p, c));
    const std::string bytes = ReadWhole(p);
    AviMainHeader h;
    std::memcpy(&h, bytes.data() + 32, sizeof h);
    EXPECT_EQ(sound ? 0x910u : 0x810u, h.dwFlags);
    EXPECT_EQ(1u, h.dwSuggestedBufferSize);
    EXPECT_EQ(0u, h.dwMaxBytesPerSec);
    EXPECT_EQ(sound ? 2u : 1u, h.dwStreams);
  }
  // Requests that do not fit.
  TrimCase nothing;
  nothing.frames = 3, nothing.video = false, nothing.sound = false;
  EXPECT_EQ(22, RunTrim(host, file, src, fresh("m_x.avi"), nothing)) << "no stream kept";
  TrimCase zero;
  zero.frames = 3, zero.sound = false, zero.tps = 25, zero.tpf = 0;
  zero.tpf = -1;
  EXPECT_EQ(22, RunTrim(host, file, src, fresh("m_x.avi"), zero)) << "negative ticks per frame";
  TrimCase noQuery;
  noQuery.frames = 3, noQuery.video = false;
  ImpTrimDestination d = {};
  lstrcpynA(d.path, fresh("m_q.avi").c_str(), sizeof d.path);
  ImpTrimRequest r = {};
  r.ticksPerSecond = 25;
  r.ticksPerFrame = 1;
  r.duration = 3;
  r.keepSound = 1;
  r.destination = &d;
  ImpFileRecord rec = {};
  lstrcpynA(rec.path, src.c_str(), sizeof rec.path);
  rec.fileType = 0x41564956;
  rec.reader = file.Reader();
  host.SetQuery(11, 0);
  EXPECT_EQ(22, xImportEntry(35, host.StdParms(), &rec, &r)) << "a zero timebase from the host";
  rec.fileType = 0;
  EXPECT_EQ(2, xImportEntry(35, host.StdParms(), &rec, &r));
}

int32_t HOST_API StopAtThird(int32_t, int32_t, void* user) { return ++*static_cast<int*>(user) < 3; }

TEST(Trim, ProgressAbortAndFailingDestinations) {
  SimHost host;
  const std::string src = Ref("pic_v210.avi");
  const std::string before = ReadWhole(src);
  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(src));
  int calls = 0;
  TrimCase c;
  c.start = 0, c.frames = 8, c.progress = StopAtThird, c.user = &calls;
  EXPECT_EQ(22, RunTrim(host, file, src, Scratch("f_abort.avi"), c));
  EXPECT_EQ(3, calls) << "stopped at the call that answered 0";
  c.progress = nullptr;
  // The source itself, spelled another way: refused before anything is made.
  std::string other = src;
  other.insert(other.rfind('\\'), "\\.");
  EXPECT_EQ(22, RunTrim(host, file, src, other, c));
  // A disk that fills at the first write, in the headers, in the frames.
  for (long after : {0l, 5l, 20l}) {
    fileio_test::Settings full;
    full.failWritesAfter = after;
    fileio_test::Scope io(full);
    EXPECT_EQ(22, RunTrim(host, file, src, Scratch("f_full.avi"), c)) << after;
  }
  EXPECT_EQ(before, ReadWhole(src)) << "the source is never touched";
  EXPECT_EQ(0, RunTrim(host, file, src, Scratch("f_after.avi"), c)) << "and still reads";
}

}  // namespace
