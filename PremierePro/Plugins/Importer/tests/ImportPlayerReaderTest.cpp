// A reader the shipped player made for its own playback, found in its cache
// by the importer and used for the host's frames, then deleted by the
// importer's release once the player has let it go.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "AviReader.h"
#include "ImportEntry.h"
#include "ImportTestSupport.h"
#include "PixelLib.h"
#include "PlayerClip.h"
#include "ReaderCache.h"

using namespace imptest;

namespace {

TEST(PlayerMadeReader, TheImporterReadsAndFreesIt) {
  InitPixelLibrary();
  SimHost host{800};
  AddImporterSuites(host);
  const std::string clip = Ref("ntsc.avi");
  PlayerClip player(host, clip, 3);
  ASSERT_NE(nullptr, player.Instance());
  // Started as the host starts it, before its instance: it answered with its id.
  EXPECT_EQ(player.StartUpReply(), "C893439D-8565-45ba-9E33-0B033E38B7A1");
  HostStdParms* p = host.StdParms();

  // The player's reader, made by the player's own code.
  ReaderCache* cache = BindReaderCache();
  ASSERT_NE(nullptr, cache);
  // Cached by the file itself, whatever spelling opened it.
  const std::string key = ReaderCache::KeyOf(clip);
  ASSERT_EQ(1u, cache->readers.count(key));
  MediaReader* made = cache->readers[key];
  HMODULE owner = nullptr;
  ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 *reinterpret_cast<LPCSTR*>(made), &owner));
  EXPECT_EQ(player.Module(), owner) << "its operations are the player's";
  const LONG held = made->refCount;

  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(clip));
  EXPECT_EQ(static_cast<void*>(made), file.Reader());
  EXPECT_EQ(held + 1, made->refCount);
  EXPECT_EQ(720, file.Info().width);
  EXPECT_EQ(2, file.Info().fieldOrder);
  // Its frames, raw and converted, are the file's as this program reads it.
  AviReader mine(clip.c_str());
  ASSERT_EQ(0, mine.Open());
  avitest::AlignedBuffer buffer(mine.ReadBufferSize());
  for (uint32_t f = 0; f < 3; ++f) {
    void* stored = nullptr;
    ASSERT_EQ(0, mine.ReadFrame(f, buffer.data(), &stored));
    ImpRawFrameRequest req = {};
    req.reader = file.Reader();
    req.frame = f;
    void* data = nullptr;
    ASSERT_EQ(0, xImportEntry(17, p, &req, &data)) << f;
    EXPECT_EQ(0, std::memcmp(data, stored, 720 * 486 * 2)) << f;
    EXPECT_EQ(0, xImportEntry(18, p, data, nullptr));
    std::vector<uint8_t> pixels;
    int32_t rowBytes = 0;
    ASSERT_EQ(0, file.Frame(f, Fourcc("uyvy"), 720, 486, &pixels, &rowBytes)) << f;
    ASSERT_EQ(1440, rowBytes);
    EXPECT_EQ(0, std::memcmp(pixels.data(), stored, 720 * 486 * 2)) << f;
    ASSERT_EQ(0, file.Frame(f, Fourcc("bgra"), 180, 121, &pixels, nullptr)) << f;
  }

  // The player lets go; the importer's release deletes the player's reader.
  EXPECT_TRUE(player.Dispose());
  EXPECT_EQ(1u, cache->readers.count(key));
  EXPECT_EQ(1, made->refCount);
  file.Close();
  EXPECT_EQ(0u, cache->readers.count(key));
}


// Runs each body on a thread of its own at once. A thread still running
// after the bound (a deadlock) cannot be ended: the program ends as a failure.
void RunAtOnce(const std::vector<std::function<void()>>& bodies) {
  std::atomic<size_t> ended{0};
  std::vector<std::thread> threads;
  for (const auto& body : bodies)
    threads.emplace_back([&ended, body] {
      body();
      ++ended;
    });
  const DWORD started = GetTickCount();
  while (ended < bodies.size()) {
    if (GetTickCount() - started > 180000) {
      std::fprintf(stderr, "threads still running after 180 s\n");
      std::fflush(stderr);
      TerminateProcess(GetCurrentProcess(), 1);
    }
    Sleep(20);
  }
  for (std::thread& t : threads) t.join();
}

// Failures found on other threads, reported on the test's own.
struct Faults {
  std::mutex lock;
  std::vector<std::string> seen;
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    if (seen.size() < 20) seen.push_back(what);
  }
  std::string Text() {
    std::string t;
    for (const std::string& s : seen) t += s + "\n";
    return t;
  }
};

void Put(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Texts of write n: alternately longer than the lists' room (appended) and
// short (rewritten in place), each naming n in every field.
ImpTimeInfo TextsOf(int n) {
  ImpTimeInfo t = {};
  char tc[16];
  std::snprintf(tc, sizeof tc, "00:00:%02d:%02d", n / 30 % 60, n % 30);
  Put(t.timecode, sizeof t.timecode, tc);
  Put(t.userTimecode, sizeof t.userTimecode, std::string("01:") + (tc + 3));
  Put(t.reelName, sizeof t.reelName, "reel " + std::to_string(n));
  Put(t.userReelName, sizeof t.userReelName, "user reel " + std::to_string(n));
  Put(t.comment, sizeof t.comment, "comment " + std::to_string(n) + std::string(n % 2 ? 200 : 0, 'x'));
  return t;
}
bool SameTexts(const ImpTimeInfo& a, const ImpTimeInfo& b) {
  return std::memcmp(a.timecode, b.timecode, sizeof a.timecode + sizeof a.userTimecode + sizeof a.reelName +
                                                 sizeof a.userReelName + sizeof a.comment) == 0;
}

// Metadata writes through one clip while two others import the movie's
// frames and the player shows them as stills, each on a host thread of its
// own, all on the one cached reader: every frame answered is ffmpeg's, every
// set of texts read back is one that was written whole, and afterwards the
// frames on disk are still ffmpeg's (the script checks them with ffmpeg too).
TEST(OneMovieOnManyThreads, MetadataWritesLeaveEveryFrameAsItWas) {
  InitPixelLibrary();
  const std::string movie = CopyRef("ntsc.avi", "meta_threads.avi");
  ASSERT_FALSE(movie.empty());
  const std::string stored = ReadWhole(Ref("ntsc.video"));
  const size_t frameBytes = 720 * 486 * 2;
  ASSERT_EQ(3 * frameBytes, stored.size());
  SimHost host{800};
  AddImporterSuites(host);
  PlayerClip player(host, movie, 3);
  ASSERT_NE(nullptr, player.Instance());
  const int32_t on[2] = {1, 0};
  ASSERT_EQ(0, player.Call(62, const_cast<int32_t*>(on)));
  HostStdParms* p = host.StdParms();
  SimImportedFile writer(host, xImportEntry), first(host, xImportEntry), second(host, xImportEntry);
  for (SimImportedFile* f : {&writer, &first, &second}) ASSERT_EQ(0, f->Open(movie));
  ASSERT_EQ(writer.Reader(), first.Reader());
  ASSERT_EQ(writer.Reader(), second.Reader());

  const int kWrites = 40;
  std::atomic<bool> writing{true};
  std::atomic<int> frameReads{0}, textReads{0};
  Faults faults;
  std::atomic<int> stills{0};
  auto importFrames = [&](SimImportedFile& file) {
    for (uint32_t f = 0; writing; f = (f + 1) % 3) {
      ImpRawFrameRequest req = {};
      req.reader = file.Reader();
      req.frame = f;
      void* data = nullptr;
      const int32_t r = xImportEntry(17, p, &req, &data);
      if (r != 0) {
        faults.Add("raw frame " + std::to_string(f) + " answered " + std::to_string(r));
        continue;
      }
      if (std::memcmp(data, stored.data() + f * frameBytes, frameBytes) != 0)
        faults.Add("raw frame " + std::to_string(f) + " is not ffmpeg's");
      xImportEntry(18, p, data, nullptr);
      ++frameReads;
      ImpTimeInfo got = {};
      if (xImportEntry(10, p, file.Reader(), &got) != 0) faults.Add("texts not answered");
      bool known = got.comment[0] == 0;
      for (int n = 0; n < kWrites && !known; ++n) known = SameTexts(got, TextsOf(n));
      if (!known) faults.Add(std::string("texts not written as one: ") + got.comment);
      ++textReads;
    }
  };
  RunAtOnce({[&] {
               for (int n = 0; n < kWrites; ++n) {
                 ImpTimeInfo t = TextsOf(n);
                 const int32_t r = xImportEntry(11, p, writer.Reader(), &t);
                 if (r != 0) faults.Add("write " + std::to_string(n) + " answered " + std::to_string(r));
               }
               writing = false;
             },
             [&] { importFrames(first); },
             [&] { importFrames(second); },
             [&] {
               // Each still the card is given is the frame sought, as ffmpeg
               // stored it (its buffer is the player's until the next one).
               for (int f = 0; writing; f = (f + 1) % 3) {
                 const size_t before = player.Stills().size();
                 const int32_t r = player.SeekToFrame(f);
                 if (r != 0 || player.Stills().size() != before + 1) {
                   faults.Add("still " + std::to_string(f) + " answered " + std::to_string(r));
                   continue;
                 }
                 const std::vector<uint8_t> still = player.LastStillPixels();
                 if (still.size() != frameBytes || std::memcmp(still.data(), stored.data() + f * frameBytes, frameBytes) != 0)
                   faults.Add("still " + std::to_string(f) + " is not ffmpeg's");
                 ++stills;
               }
             }});
  EXPECT_TRUE(faults.seen.empty()) << faults.Text();
  EXPECT_GT(frameReads.load(), 0);
  EXPECT_GT(textReads.load(), 0);
  EXPECT_GT(stills.load(), 0);

  // On disk: the frames are ffmpeg's and a fresh open reads the last texts.
  EXPECT_TRUE(player.Dispose());
  writer.Close();
  first.Close();
  second.Close();
  AviReader fresh(movie.c_str());
  ASSERT_EQ(0, fresh.Open());
  avitest::AlignedBuffer buffer(fresh.ReadBufferSize());
  for (uint32_t f = 0; f < 3; ++f) {
    void* data = nullptr;
    ASSERT_EQ(0, fresh.ReadFrame(f, buffer.data(), &data));
    EXPECT_EQ(0, std::memcmp(data, stored.data() + f * frameBytes, frameBytes)) << f;
  }
  const ImpTimeInfo last = TextsOf(kWrites - 1);
  EXPECT_EQ(std::string(last.comment), fresh.comment.c_str());
  EXPECT_EQ(std::string(last.reelName), fresh.reelName.c_str());
  EXPECT_EQ(std::string(last.timecode), fresh.timecode.c_str());
}

// The sound of one movie imported through two clips on two host threads
// while a third trims it, all through the one cached reader: every sample
// answered and every trimmed movie's sound is ffmpeg's reading of the movie.
TEST(OneMovieOnManyThreads, SoundImportedAndTrimmedAtOnce) {
  const std::string movie = Ref("trim_ntsc.avi");
  const std::string pcm = ReadWhole(Ref("trim_ntsc.audio"));
  const size_t total = pcm.size() / 4;
  ASSERT_EQ(96096u, total);
  const int16_t* samples = reinterpret_cast<const int16_t*>(pcm.data());
  SimHost host{800};
  AddImporterSuites(host);
  SimImportedFile a(host, xImportEntry), b(host, xImportEntry), c(host, xImportEntry);
  for (SimImportedFile* f : {&a, &b, &c}) ASSERT_EQ(0, f->Open(movie));
  ASSERT_EQ(a.Reader(), b.Reader());
  ASSERT_EQ(2, a.Info().channels);
  Faults faults;
  std::atomic<bool> trimming{true};
  std::atomic<int> pieces{0};
  auto importSound = [&](SimImportedFile& file, uint32_t step, size_t start) {
    std::vector<std::vector<float>> got;
    for (int pass = 0; trimming || pass < 2; ++pass) {
      for (size_t at = start % total; at < total; at += step) {
        const uint32_t n = uint32_t(std::min<size_t>(step, total - at));
        const int32_t r = file.Audio(int64_t(at), n, &got);
        if (r != 0) {
          faults.Add("sound at " + std::to_string(at) + " answered " + std::to_string(r));
          continue;
        }
        for (uint32_t i = 0; i < n; ++i)
          for (int ch = 0; ch < 2; ++ch)
            if (got[ch][i] != samples[(at + i) * 2 + ch] / 32768.0f) {
              faults.Add("sample " + std::to_string(at + i) + " is not ffmpeg's");
              i = n;
              break;
            }
        ++pieces;
      }
      start = 0;
    }
  };
  RunAtOnce({[&] { importSound(a, 1601, 0); },
             [&] { importSound(b, 2999, 40000); },
             [&] {
               for (int k = 0; k < 6; ++k) {
                 const std::string out = Scratch("trim_threads_" + std::to_string(k) + ".avi");
                 DeleteFileA(out.c_str());
                 ImpFileRecord record = {};
                 record.fileType = kFileTypeAviv;
                 lstrcpynA(record.path, movie.c_str(), sizeof record.path);
                 record.reader = c.Reader();
                 ImpTrimDestination dest = {};
                 lstrcpynA(dest.path, out.c_str(), sizeof dest.path);
                 ImpTrimRequest r = {};
                 r.start = (10 + 5 * k) * 1001;
                 r.duration = 20 * 1001;
                 r.keepSound = 1;
                 r.keepVideo = 1;
                 r.destination = &dest;
                 r.ticksPerSecond = 30000;
                 r.ticksPerFrame = 1001;
                 const int32_t answer = c.Call(35, &record, &r);
                 if (answer != 0) {
                   faults.Add("trim " + std::to_string(k) + " answered " + std::to_string(answer));
                   continue;
                 }
                 // The kept range's sound, as ffmpeg reads the source.
                 AviReader got(out.c_str());
                 if (got.Open() != 0) {
                   faults.Add("trim " + std::to_string(k) + " does not open");
                   continue;
                 }
                 const uint64_t first = uint64_t(r.start) * 48000 / 30000, count = got.GetAudioSampleCount();
                 std::string sound;
                 OVERLAPPED ov = {};
                 ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                 while (sound.size() < count * 4) {
                   void* data;
                   uint32_t n;
                   if (got.ReadAudio(sound.size() / 4, &data, &n, &ov) != 0) break;
                   sound.append(static_cast<const char*>(data), n * 4);
                 }
                 CloseHandle(ov.hEvent);
                 if (count == 0 || sound.size() != count * 4 || pcm.compare(first * 4, sound.size(), sound) != 0)
                   faults.Add("trim " + std::to_string(k) + "'s sound is not ffmpeg's");
                 DeleteFileA(out.c_str());
               }
               trimming = false;
             }});
  EXPECT_TRUE(faults.seen.empty()) << faults.Text();
  EXPECT_GT(pieces.load(), 0);
}

}  // namespace
