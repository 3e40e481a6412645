// Opening, describing, metadata and file operations, with the importer's
// code linked in and the player's cache bound as the host would have it.
#include <gtest/gtest.h>

#include <memory>

#include "AviReader.h"
#include "FileIoTesting.h"
#include "ImportEntry.h"
#include "ImportTestSupport.h"
#include "MovieBuilder.h"
#include "ReaderCache.h"

using namespace imptest;

namespace {

// Drives the importer's single entry point, xImportEntry, through a simulated host to check
// opening, file description, pixel formats, detail text, data rates, metadata writes, and copy,
// move and delete of movie files. Each test builds a SimHost, opens movies through SimImportedFile
// or raw entry calls by selector number, and reads results back through the same entry point.
// Readers are shared through the player's cache, so tests check that the cache's reader count
// falls to zero once every clip closes, and that host block counts return to where they started.
// Canaried buffers catch any byte written past the field the importer owns. PlayerLoaded is
// registered as a global environment at static initialization, so gtest sets it up before any test
// binds the cache.
const auto* const kPlayer = ::testing::AddGlobalTestEnvironment(new PlayerLoaded);

// Counts readers in the bound cache. When binding fails it returns size_t(-1), so a check against
// 0u or 1u then fails instead of passing on an empty count.
size_t CachedReaders() {
  ReaderCache* cache = BindReaderCache();
  return cache ? cache->readers.size() : size_t(-1);
}

TEST(ImportBinding, ThePlayersCacheKeepsItsGuardsAtZeroAndSixteen) {
  // Read from the loaded player module as the host loaded it, at the offsets
  // both plug-ins agree on (the 64-bit build's map reference is wider).
  HMODULE player = GetModuleHandleA("VYRPlayer.prm");
  ASSERT_NE(nullptr, player);
  typedef void*(HOST_API * GetReaderFn)(void);
  GetReaderFn getReader =
      reinterpret_cast<GetReaderFn>(reinterpret_cast<void*>(GetProcAddress(player, "getReader")));
  ASSERT_NE(nullptr, getReader);
  // getReader hands back the cache's base address, read here as raw bytes so the layout is checked
  // independently of the importer's struct definition.
  const uint8_t* cache = static_cast<const uint8_t*>(getReader());
  uint32_t first, second;
  std::memcpy(&first, cache, 4);
  // The second guard sits 8 bytes later in a 64-bit build: offset 16 with 4-byte pointers, 24 with
  // 8-byte ones.
  std::memcpy(&second, cache + (sizeof(void*) == 4 ? 16 : 24), 4);
  EXPECT_EQ(0x56524331u, first);
  EXPECT_EQ(0x56524332u, second);
  // BindReaderCache must land on the same address the player exports, so importer and player work
  // on one cache object.
  EXPECT_EQ(static_cast<const void*>(cache), BindReaderCache());
}

// One expected outcome per test movie: the code the open returns (info) and the video and audio
// fields the opened file must report.
struct Accept {
  const char* movie;
  int32_t open;
  int32_t info;
  uint32_t codec;
  uint16_t depth;
  uint8_t layoutClass;
  int32_t height;
  uint8_t fieldOrder;
  uint8_t audio;
};

TEST(ImportOpen, AcceptanceTable) {
  SimHost host;
  AddImporterSuites(host);
  const Accept rows[] = {
      {"pic_v210.avi", 0, 0, Fourcc("v210"), 32, 5, 64, 2, 1},
      {"pic_r210.avi", 0, 0, Fourcc("r210"), 32, 5, 64, 2, 1},
      {"pic_uyvy.avi", 0, 0, Fourcc("UYVY"), 32, 5, 64, 2, 1},
      {"pic_hdyc.avi", 0, 0, Fourcc("HDYC"), 32, 5, 64, 2, 1},
      {"pic_bgra_td.avi", 0, 0, 0, 32, 1, 64, 2, 1},
      {"pic_bgra_bu.avi", 0, 0, 0, 32, 1, 64, 2, 1},
      {"pic_bgr24_td.avi", 0, 0, 0, 24, 5, 64, 2, 1},
      {"sound_u8.avi", 0, 11, Fourcc("UYVY"), 32, 5, 32, 2, 0},
      {"sound_s24.avi", 0, 11, Fourcc("UYVY"), 32, 5, 32, 2, 0},
      // Six channels in the extensible header: 16-bit integer PCM is sound;
      // 24-bit PCM and float are refused as in the plain header.
      {"sound_6ch.avi", 0, 0, Fourcc("UYVY"), 32, 5, 32, 2, 1},
      {"sound_s24_6ch.avi", 0, 11, Fourcc("UYVY"), 32, 5, 32, 2, 0},
      {"sound_f32_6ch.avi", 0, 11, Fourcc("UYVY"), 32, 5, 32, 2, 0},
      {"ntsc.avi", 0, 0, Fourcc("UYVY"), 32, 5, 486, 2, 0},
      {"pal.avi", 0, 0, Fourcc("UYVY"), 32, 5, 576, 1, 0},
      {"hd_still.avi", 0, 0, Fourcc("v210"), 32, 5, 1080, 1, 0},
  };
  for (const Accept& a : rows) {
    SimImportedFile file(host, xImportEntry);
    // The open's return is compared against info. Rows expecting 11 must still give a reader and
    // filled video fields; only their sound fields stay empty.
    EXPECT_EQ(a.info, file.Open(Ref(a.movie))) << a.movie;
    ASSERT_NE(nullptr, file.Reader()) << a.movie;
    const ImpFileInfo& i = file.Info();
    EXPECT_EQ(1, i.hasVideo) << a.movie;
    EXPECT_EQ(a.codec, i.codec) << a.movie;
    EXPECT_EQ(a.depth, i.depth) << a.movie;
    EXPECT_EQ(a.layoutClass, i.layoutClass) << a.movie;
    EXPECT_EQ(a.height, i.height) << a.movie;
    EXPECT_EQ(a.fieldOrder, i.fieldOrder) << a.movie;
    EXPECT_EQ(a.audio, i.hasAudio) << a.movie;
    // hd_still.avi is the only row expected to be marked as a still; every other row must report
    // 0.
    EXPECT_EQ(std::string(a.movie) == "hd_still.avi" ? 1 : 0, i.still) << a.movie;
    if (a.info == 11) {
      EXPECT_EQ(0, i.channels) << a.movie << ": sound fields stay unfilled";
    }
    // Each movie puts exactly one reader in the cache while open, and Close must take it out, so a
    // leaked reference shows up on that same row.
    EXPECT_EQ(1u, CachedReaders());
    file.Close();
    EXPECT_EQ(0u, CachedReaders()) << a.movie;
  }
  // 16-bit RGB: refused, and nothing stays in the cache.
  ImpFileRecord rec = {};
  // lstrcpynA copies at most sizeof rec.path - 1 characters and always ends with a NUL, unlike the
  // memset case further down.
  lstrcpynA(rec.path, Ref("rgb555.avi").c_str(), sizeof rec.path);
  void* ref = nullptr;
  // A refused open must return 9, leave ref null and add nothing to the cache.
  EXPECT_EQ(9, xImportEntry(7, host.StdParms(), &ref, &rec));
  EXPECT_EQ(nullptr, ref);
  EXPECT_EQ(0u, CachedReaders());
  lstrcpynA(rec.path, Scratch("no such movie.avi").c_str(), sizeof rec.path);
  // A path naming no file gives 2.
  EXPECT_EQ(2, xImportEntry(7, host.StdParms(), &ref, &rec));
  // A path that fills its field has no end: refused, not read past.
  std::memset(rec.path, 'a', sizeof rec.path);
  // The memset leaves no NUL anywhere in rec.path, so the entry must bound its read by the field's
  // size; it answers with the same 2 as a missing file.
  EXPECT_EQ(2, xImportEntry(7, host.StdParms(), &ref, &rec));
  // Zero live blocks means every host allocation made by the rows above was freed.
  EXPECT_EQ(0, SimHost::LiveBlocks());
}

TEST(ImportOpen, GoldenFileInformation) {
  SimHost host;
  // Snapshot of live host blocks, compared again at the end after the close and dispose calls.
  const long blocks = SimHost::LiveBlocks();
  ImpFileRecord rec = {};
  lstrcpynA(rec.path, Ref("pic_v210.avi").c_str(), sizeof rec.path);
  void* ref = nullptr;
  // The open must set rec.reader to the same pointer it returns through ref, and stamp the fixed
  // file type that the describe call checks later.
  ASSERT_EQ(0, xImportEntry(7, host.StdParms(), &ref, &rec));
  EXPECT_EQ(ref, rec.reader);
  EXPECT_EQ(0x41564956u, rec.fileType);

  // ImpFileInfo is wrapped in canary bytes; only privateData is cleared, so the describe call has
  // to allocate a fresh handle.
  Canaried<sizeof(ImpFileInfo)> raw;
  ImpFileInfo* info = reinterpret_cast<ImpFileInfo*>(raw.bytes);
  info->privateData = nullptr;
  ASSERT_EQ(0, xImportEntry(26, host.StdParms(), &rec, info));
  // The describe call locks and unlocks the private handle exactly once each.
  EXPECT_EQ(1, SimHost::HandleLocks());
  EXPECT_EQ(1, SimHost::HandleUnlocks());
  ImpFileInfo want;
  // want starts as a copy of raw, so bytes the importer must not touch keep their canary; only the
  // fields it fills are overwritten before the whole-struct memcmp.
  std::memcpy(&want, raw.bytes, sizeof want);
  want.hasVideo = 1;
  want.hasAudio = 1;
  want.width = 96;
  want.height = 64;
  want.depth = 32;
  want.codec = Fourcc("v210");
  want.fieldOrder = 2;
  want.layoutClass = 5;
  want.still = 0;
  want.zero32 = 0;
  want.aspectNumerator = 0;
  want.aspectDenominator = 0;
  want.rate = 25;
  want.scale = 1;
  // Ten frames at rate 25 over scale 1 last 0.4 s. At 48000 Hz that is 19200 sample frames, the
  // value checked both in sampleFrames and in audioTotal.
  want.duration = 10;
  want.channels = 2;
  want.sampleRate = 48000.0f;
  want.sampleKind = 3;
  want.sampleFrames = 19200;
  want.zero194 = 0;
  want.one206 = 1;
  // Every other byte is the host's and keeps its canary.
  EXPECT_EQ(0, std::memcmp(&want, raw.bytes, sizeof want));
  EXPECT_TRUE(raw.TailIntact());
  ASSERT_NE(nullptr, info->privateData);
  // privateData is a handle: dereferencing it gives the block with the importer's per-clip state,
  // which points at the open reader and starts audio at position 0.
  const ImporterPrivateData* priv = reinterpret_cast<const ImporterPrivateData*>(*info->privateData);
  EXPECT_EQ(ref, priv->reader);
  EXPECT_EQ(0, priv->audioPosition);
  EXPECT_EQ(19200, priv->audioTotal);

  // A second call keeps the handle.
  HostHandle first = info->privateData;
  // A second describe with privateData already set must reuse that handle rather than allocate
  // another, and still unlock it once more.
  ASSERT_EQ(0, xImportEntry(26, host.StdParms(), &rec, info));
  EXPECT_EQ(first, info->privateData);
  EXPECT_EQ(2, SimHost::HandleUnlocks());
  // A file record that is not ours is left undescribed.
  rec.fileType = 0x4D6F6F56;
  info->width = 7;
  EXPECT_EQ(0, xImportEntry(26, host.StdParms(), &rec, info));
  EXPECT_EQ(7, info->width);
  // No reader where the open puts it: an error, with the lock calls paired.
  rec.fileType = 0x41564956;
  // The reader is saved so the record is whole again for the close below.
  void* kept = rec.reader;
  rec.reader = nullptr;
  // With the file type right but no reader, describe returns 5, and every lock it took must still
  // be paired with an unlock.
  EXPECT_EQ(5, xImportEntry(26, host.StdParms(), &rec, info));
  EXPECT_EQ(SimHost::HandleLocks(), SimHost::HandleUnlocks());
  rec.reader = kept;

  // The close call clears ref and drops the reader from the cache. The dispose call after it frees
  // the private handle, bringing live blocks back to the snapshot.
  EXPECT_EQ(0, xImportEntry(8, host.StdParms(), &ref, nullptr));
  EXPECT_EQ(nullptr, ref);
  EXPECT_EQ(0u, CachedReaders());
  EXPECT_EQ(0, xImportEntry(9, host.StdParms(), &ref, info->privateData));
  EXPECT_EQ(blocks, SimHost::LiveBlocks());
}

TEST(ImportOpen, OutOfHostMemory) {
  SimHost host;
  ImpFileRecord rec = {};
  lstrcpynA(rec.path, Ref("pic_uyvy.avi").c_str(), sizeof rec.path);
  void* ref = nullptr;
  ASSERT_EQ(0, xImportEntry(7, host.StdParms(), &ref, &rec));
  ImpFileInfo info = {};
  // With allocations failing from the first, describe returns 4 and must leave privateData null so
  // nothing dangles. Passing -1 lifts the limit before the close.
  host.FailAllocationsAfter(0);
  EXPECT_EQ(4, xImportEntry(26, host.StdParms(), &rec, &info));
  host.FailAllocationsAfter(-1);
  EXPECT_EQ(nullptr, info.privateData);
  EXPECT_EQ(0, xImportEntry(8, host.StdParms(), &ref, nullptr));
}

TEST(ImportDescribe, PixelFormatsByLayoutAndWidth) {
  SimHost host;
  const struct {
    const char* movie;
    std::vector<uint32_t> formats;
  } rows[] = {
      {"w999.avi", {Fourcc("bgra"), Fourcc("v210"), Fourcc("uyvy")}},
      {"w1000.avi", {Fourcc("bgra"), Fourcc("v211"), Fourcc("uyv7")}},
      {"w1000_uyvy.avi", {Fourcc("bgra"), Fourcc("uyv7")}},
      {"pic_hdyc.avi", {Fourcc("bgra"), Fourcc("uyvy")}},
      {"pic_r210.avi", {Fourcc("bgra"), Fourcc("Bgra")}},
      {"pic_bgra_td.avi", {Fourcc("bgra")}},
  };
  // Lists are compared in order, so the order in which formats are offered is checked as well as
  // which ones appear.
  for (auto& r : rows) {
    SimImportedFile file(host, xImportEntry);
    ASSERT_EQ(0, file.Open(Ref(r.movie))) << r.movie;
    EXPECT_EQ(r.formats, file.PixelFormats()) << r.movie;
  }
  ImpPixelFormatRecord none = {};
  // With a null reader the pixel-format call still answers 0 and offers one format.
  EXPECT_EQ(0, xImportEntry(27, host.StdParms(), nullptr, &none));
  EXPECT_EQ(Fourcc("bgra"), none.format);
  none.format = 0;
  // With the pointer value 1 the call returns 301 and leaves the record's format at 0.
  EXPECT_EQ(301, xImportEntry(27, host.StdParms(), reinterpret_cast<void*>(intptr_t(1)), &none));
  EXPECT_EQ(0u, none.format);
}

TEST(ImportDescribe, ByteSizes) {
  const struct {
    int64_t value;
    uint32_t size;
    const char* text;
  } rows[] = {
      {0, 16, "0"},
      {1023, 16, "1023"},
      {1024, 16, "1.00Ki"},
      {1572864, 16, "1.50Mi"},
      {2147483648ll, 16, "2.00Gi"},
      {5529600000ll, 16, "5.15Gi"},
      {-5, 16, "-5"},
      {1572864, 4, "1.5"},
      {1023, 1, ""},
  };
  // Each row is a value, the buffer size given to the formatter, and the text expected. 1572864 is
  // 1.5 × 1048576, so "1.50Mi". 5529600000 over 1073741824 is about 5.1498, so "5.15Gi". With size
  // 4 the same "1.50Mi" is cut to three characters plus NUL, "1.5", and size 1 leaves only the
  // NUL.
  for (auto& r : rows) {
    char b[32];
    std::memset(b, kCanary, sizeof b);
    FormatByteSize(r.value, r.size, b);
    EXPECT_STREQ(r.text, b) << r.value;
    // Every byte from size onward keeps kCanary, so the formatter never writes past the size it is
    // given, even when it cuts the text.
    for (size_t i = r.size; i < sizeof b; ++i) EXPECT_EQ(kCanary, uint8_t(b[i])) << r.value;
  }
}

// Runs WriteFileDetails on a canaried 4096-byte buffer that already holds the host's text, and
// reports through intact whether bytes from size onward were left alone. before must fit in 4096
// bytes with its NUL.
std::string Details(void* reader, const std::string& before, uint32_t size, bool* intact) {
  Canaried<4096> buffer;
  std::memcpy(buffer.bytes, before.c_str(), before.size() + 1);
  ImpTextRecord rec = {};
  rec.size = size;
  rec.buffer = reinterpret_cast<char*>(buffer.bytes);
  EXPECT_EQ(0, WriteFileDetails(reader, &rec));
  *intact = buffer.TailIntact(size);
  // strnlen stops at size, so a buffer left without a terminator cannot run the returned text on.
  return std::string(rec.buffer, strnlen(rec.buffer, size));
}

TEST(ImportDescribe, DetailsTextAndItsBounds) {
  SimHost host;
  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(Ref("pic_v210.avi")));
  bool intact = false;
  const std::string full = Details(file.Reader(), "Host says:", 4096, &intact);
  // The details are appended after the host's text. Worked: 160.00Ki over 10 keyframes is the
  // 16.00Ki average frame. The audio is 19200 sample frames × 2 channels × 2 bytes = 76800 bytes,
  // which is 75.00Ki.
  EXPECT_EQ(
      "Host says:\n"
      "AVI File Details:\n"
      "Contains 1 video track(s) and 1 audio track(s).\n"
      "Interleave:\n"
      "\nVideo Track 1:\n"
      "Size is 160.00Ki bytes (average frame = 16.00Ki bytes)\n"
      "There are 10 keyframes.\n"
      "Frame rate is: 25.00 fps\n"
      "Frame size is: 96 x 64\n"
      "Video format is 'v210' 422 10-bit ITU-R 601\n"
      "\nAudio Track 1:\n"
      "Size is: 75.00Ki bytes\n"
      "Rate is: 48000 samples/sec\n"
      "Sample size is: 16 samples/sec\n",
      full);
  // With empty host text the details begin with a newline. A size of n keeps the first n-1
  // characters and the NUL: 1 gives "", 2 gives "\n", and 17 gives "\nAVI File Detail".
  for (uint32_t size : {1u, 2u, 17u}) {
    std::string got = Details(file.Reader(), "", size, &intact);
    EXPECT_EQ(std::string("\nAVI File Details").substr(0, size - 1), got) << size;
    EXPECT_TRUE(intact) << size;
  }
  // Host text that already fills the buffer stays, cut to end inside it.
  EXPECT_EQ("abcd", Details(file.Reader(), "abcdefgh", 5, &intact));

  // A movie of 1,000 frames of 1080 v210 at 29.97, without the 5.5 GB.
  AviReader stub("stub.avi");
  // The reader's fields are set directly, so its details can be formatted with no file read at
  // all.
  stub.videoStreams = 1;
  stub.frameCount = 1000;
  FrameFormatFromCodec(&stub.format.format, 1920, 1080, Fourcc("v210"));
  AviStreamHeader sh = {};
  // 30000 over 1001 is 29.97, the frame rate the text must show.
  sh.dwScale = 1001;
  sh.dwRate = 30000;
  std::memcpy(stub.streamHeaders[0].data, &sh, sizeof sh);
  stub.timecode = std::string("01:00:00;00\0", 12);  // as read from a file, with its zero
  stub.reelName = "Reel 7";
  // userReelName is set, but with no user timecode it must not appear, which the search for
  // "hidden" checks.
  stub.userReelName = "hidden without a user timecode";
  stub.creatorText = "Veyrand";
  const std::string hd = Details(&stub, "", 4096, &intact);
  EXPECT_NE(std::string::npos, hd.find("\nCreated with: Veyrand\n\nAVI File Details:\nTimecode: 01:00:00;00\n"
                                       "Reel name: 'Reel 7'\nContains 1 video track(s) and 0 audio track(s).\n"))
      << hd;
  // 5529600000 bytes over 1000 frames is 5529600 per frame, which divided by 1048576 is about
  // 5.27Mi. The total matches the 5.15Gi row in ByteSizes.
  EXPECT_NE(std::string::npos, hd.find("Size is 5.15Gi bytes (average frame = 5.27Mi bytes)\n")) << hd;
  EXPECT_NE(std::string::npos, hd.find("Frame rate is: 29.97 fps\n")) << hd;
  // This frame size is expected to report ITU-R 709, where the 96 × 64 movie above reports 601.
  EXPECT_NE(std::string::npos, hd.find("ITU-R 709\n")) << hd;
  EXPECT_EQ(std::string::npos, hd.find("hidden")) << hd;
  // No audio stream is set on the reader, so no audio section may be written.
  EXPECT_EQ(std::string::npos, hd.find("Audio Track")) << hd;
}

TEST(ImportDescribe, DataRatesAndFrameRanges) {
  SimHost host;
  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(Ref("pic_uyvy.avi")));
  ImpDataRateRecord rec = {};
  // Called with an empty record, the data-rate call only reports the bytes it needs: 80, eight
  // bytes for each of the movie's ten frames.
  EXPECT_EQ(0, xImportEntry(13, host.StdParms(), file.Reader(), &rec));
  EXPECT_EQ(80u, rec.size);
  Canaried<80> table;
  rec.table = reinterpret_cast<uint32_t*>(table.bytes);
  rec.size = 72;  // room for nine: the tenth entry is not written
  // zero is set nonzero to show that the call clears it.
  rec.zero = 7;
  EXPECT_EQ(0, xImportEntry(13, host.StdParms(), file.Reader(), &rec));
  EXPECT_EQ(0u, rec.zero);
  const uint32_t bytes = static_cast<MediaReader*>(file.Reader())->ReadBufferSize();
  for (int i = 0; i < 9; ++i) {
    // Each entry is two words: a fixed first word, then the reader's read buffer size.
    EXPECT_EQ(0x80000001u, table.Word(8 * i));
    EXPECT_EQ(bytes, table.Word(8 * i + 4));
  }
  // Bytes from 72 on keep their canary, so the call stops at rec.size instead of writing all 80
  // bytes it needs.
  EXPECT_TRUE(table.TailIntact(72));

  const struct {
    uint32_t first, second;
    int32_t result;
  } ranges[] = {{0, 9, 0}, {0, 10, 0}, {10, 10, 0}, {0, 11, 2}, {11, 0, 2}, {0xFFFFFFFFu, 0, 2}};
  // Ranges whose ends stay within 0 to 10 are accepted. An end of 11 on either side, or
  // 0xFFFFFFFF, gives 2.
  for (auto& r : ranges) {
    ImpRangeRecord range = {0, r.first, r.second};
    EXPECT_EQ(r.result, xImportEntry(21, host.StdParms(), file.Reader(), &range)) << r.first << " " << r.second;
  }
}

// Zero-fills the field, then copies at most size bytes. A text exactly as long as the field is
// left with no NUL, and a longer one is cut.
void SetField(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

TEST(ImportMetadata, WrittenAppendedThenInPlaceAndReadBack) {
  SimHost host;
  for (const char* name : {"meta_append.avi", "meta_inplace.avi"}) {
    std::string path = CopyRef("pic_uyvy.avi", name);
    ASSERT_FALSE(path.empty());
    // The first file gets one write. The second gets a further, shorter write, which must be
    // rewritten in place.
    const bool again = std::string(name) == "meta_inplace.avi";
    const std::string tc18 = "01:02:03:04-ABCDEF";  // fills its field: no NUL
    ASSERT_EQ(18u, tc18.size());
    {
      SimImportedFile file(host, xImportEntry);
      ASSERT_EQ(0, file.Open(path));
      ImpTimeInfo t = {};
      SetField(t.timecode, sizeof t.timecode, tc18);
      SetField(t.userTimecode, sizeof t.userTimecode, "10:00:00:00");
      SetField(t.reelName, sizeof t.reelName, "Reel A");
      SetField(t.userReelName, sizeof t.userReelName, std::string(40, 'u'));
      SetField(t.comment, sizeof t.comment, "first comment, long enough to leave room");
      EXPECT_EQ(0, xImportEntry(11, host.StdParms(), file.Reader(), &t));
      if (again) {
        // Shorter texts: the lists are rewritten where they are.
        SetField(t.comment, sizeof t.comment, "second");
        SetField(t.userReelName, sizeof t.userReelName, "B");
        EXPECT_EQ(0, xImportEntry(11, host.StdParms(), file.Reader(), &t));
      }
    }
    // The inner scope closed the writing clip, so the reopen below reads the file rather than
    // finding a cached reader.
    ASSERT_EQ(0u, CachedReaders());
    SimImportedFile file(host, xImportEntry);
    ASSERT_EQ(0, file.Open(path));
    Canaried<sizeof(ImpTimeInfo)> raw;
    ImpTimeInfo* t = reinterpret_cast<ImpTimeInfo*>(raw.bytes);
    // Reading into canaried memory shows exactly which bytes the read writes.
    EXPECT_EQ(0, xImportEntry(10, host.StdParms(), file.Reader(), t));
    EXPECT_EQ(tc18, std::string(t->timecode, 18));
    // The user timecode comes back with its NUL as the twelfth byte, and the byte after it must
    // still hold the canary.
    EXPECT_EQ(std::string("10:00:00:00\0", 12), std::string(t->userTimecode, 12));
    EXPECT_EQ(kCanary, uint8_t(t->userTimecode[12])) << "nothing written past the NUL";
    EXPECT_STREQ("Reel A", t->reelName);
    // After the in-place rewrite only the single byte "B" is compared.
    EXPECT_EQ(again ? std::string("B") : std::string(40, 'u'), std::string(t->userReelName, again ? 1 : 40));
    EXPECT_STREQ(again ? "second" : "first comment, long enough to leave room", t->comment);
    EXPECT_TRUE(raw.TailIntact());
  }
}

// Selector 11 twice to one clip, the first write appending a "Cdat" too
// long for the movie's own: the second goes where the next open reads it.
TEST(ImportMetadata, SecondWriteAfterAnAppendReadsBack) {
  // The first comment, 23 characters, is longer than the movie's 12-character "old comment!", so
  // the first write appends.
  SimHost host;
  avitest::MovieOptions o;
  o.beforeMovi = avitest::List("Tdat", avitest::MetadataItems({{"tc_O", "01:00:00:00"}, {"tc_A", "user timecode"},
                                                              {"rn_O", "reel name"}, {"rn_A", "user reel"}})) +
                 avitest::List("Cdat", avitest::MetadataItems({{"cmnt", "old comment!"}}));
  const std::string path = Scratch("meta_twice.avi");
  ASSERT_TRUE(avitest::WriteMovie(path, avitest::BuildMovie(o)));
  {
    SimImportedFile file(host, xImportEntry);
    ASSERT_EQ(0, file.Open(path));
    ImpTimeInfo t = {};
    SetField(t.timecode, sizeof t.timecode, "02:00:00:00");
    SetField(t.comment, sizeof t.comment, "a first comment, longer");
    ASSERT_EQ(0, xImportEntry(11, host.StdParms(), file.Reader(), &t));
    SetField(t.timecode, sizeof t.timecode, "03:00:00:00");
    SetField(t.comment, sizeof t.comment, "second");
    // This write must update the appended copy, because that is the one the reopen reads.
    ASSERT_EQ(0, xImportEntry(11, host.StdParms(), file.Reader(), &t));
  }
  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(path));
  ImpTimeInfo t = {};
  ASSERT_EQ(0, xImportEntry(10, host.StdParms(), file.Reader(), &t));
  EXPECT_STREQ("03:00:00:00", t.timecode);
  EXPECT_STREQ("second", t.comment);
  // The written record's empty reel name replaced the reel name the movie was built with.
  EXPECT_STREQ("", t.reelName);
}

// Spellings of one movie's path that Windows takes for the same file.
std::vector<std::string> Spellings(const std::string& path) {
  // Returns five spellings in the fixed order the tests index: the path, its uppercase form,
  // dir\.\name, the short name, and dir\..\lastdir\name. shortName starts zeroed, so it stays
  // empty if GetShortPathNameA fails.
  const std::string dir = path.substr(0, path.rfind('\\')), name = path.substr(path.rfind('\\') + 1);
  std::string upper = path;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  char shortName[MAX_PATH] = {};
  GetShortPathNameA(path.c_str(), shortName, MAX_PATH);
  return {path, upper, dir + "\\.\\" + name, shortName, dir + "\\..\\" + dir.substr(dir.rfind('\\') + 1) + "\\" + name};
}

// Clips of one movie opened through different spellings of its path, each
// writing in turn (the first appends longer texts, the later ones go in
// place): every clip shows the last write, and so does a fresh open.
TEST(ImportMetadata, OneMovieUnderManySpellingsKeepsTheLastWrite) {
  SimHost host;
  avitest::MovieOptions o;
  o.beforeMovi = avitest::List("Tdat", avitest::MetadataItems({{"tc_O", "01:00:00:00"}, {"tc_A", "user timecode"},
                                                              {"rn_O", "reel name"}, {"rn_A", "user reel"}})) +
                 avitest::List("Cdat", avitest::MetadataItems({{"cmnt", "old comment!"}}));
  const std::string path = Scratch("Meta Spelt Many Ways.avi");
  ASSERT_TRUE(avitest::WriteMovie(path, avitest::BuildMovie(o)));
  const std::vector<std::string> names = Spellings(path);
  // The test needs the short name to differ from the path; otherwise two spellings would be the
  // same string.
  ASSERT_NE(path, names[3]) << "a short name";
  std::vector<std::unique_ptr<SimImportedFile>> clips;
  for (const std::string& name : names) {
    clips.emplace_back(new SimImportedFile(host, xImportEntry));
    ASSERT_EQ(0, clips.back()->Open(name)) << name;
  }
  const std::string comments[] = {"a first comment, longer than the old", "second", "third", "fourth", "fifth"};
  for (size_t i = 0; i < clips.size(); ++i) {
    ImpTimeInfo t = {};
    // Clip i writes the timecode "0" + (i+2) + ":00:00:00": "02:00:00:00" for the first clip and
    // "06:00:00:00" for the fifth.
    const std::string timecode = "0" + std::to_string(i + 2) + ":00:00:00";
    SetField(t.timecode, sizeof t.timecode, timecode);
    SetField(t.reelName, sizeof t.reelName, "reel " + std::to_string(i));
    SetField(t.comment, sizeof t.comment, comments[i]);
    ASSERT_EQ(0, xImportEntry(11, host.StdParms(), clips[i]->Reader(), &t)) << names[i];
    // Every clip must see each write at once, whichever spelling opened it.
    for (size_t k = 0; k < clips.size(); ++k) {
      ImpTimeInfo back = {};
      ASSERT_EQ(0, xImportEntry(10, host.StdParms(), clips[k]->Reader(), &back));
      EXPECT_STREQ(timecode.c_str(), back.timecode) << "written through " << names[i] << ", read through " << names[k];
      EXPECT_STREQ(comments[i].c_str(), back.comment) << names[k];
    }
  }
  // Clearing the vector closes every clip, after which the cache must be empty.
  clips.clear();
  ASSERT_EQ(0u, CachedReaders());
  SimImportedFile fresh(host, xImportEntry);
  ASSERT_EQ(0, fresh.Open(path));
  ImpTimeInfo t = {};
  ASSERT_EQ(0, xImportEntry(10, host.StdParms(), fresh.Reader(), &t));
  EXPECT_STREQ("06:00:00:00", t.timecode);
  EXPECT_STREQ("reel 4", t.reelName);
  EXPECT_STREQ("fifth", t.comment);
  // None of the writes set a user timecode, so the one the movie was built with is gone once they
  // are done.
  EXPECT_STREQ("", t.userTimecode);
}

// A movie moved or deleted through one spelling while clips hold others:
// they follow it (or lose it) together, and a movie made at the old path
// is read as itself.
TEST(ImportFiles, MovesAndDeletesThroughAnotherSpelling) {
  SimHost host;
  fileio_test::Scope io;
  const std::string a = CopyRef("pic_uyvy.avi", "spelt_a.avi"), b = Scratch("spelt_b.avi");
  // b must not exist, so the move has a free destination.
  DeleteFileA(b.c_str());
  const std::vector<std::string> names = Spellings(a);
  SimImportedFile first(host, xImportEntry), second(host, xImportEntry);
  ASSERT_EQ(0, first.Open(names[0]));
  ASSERT_EQ(0, second.Open(names[2]));
  // The two spellings must share one reader.
  EXPECT_EQ(first.Reader(), second.Reader());
  std::vector<uint8_t> pixels;
  // Reading a frame makes the reader hold the file open before the move.
  ASSERT_EQ(0, first.Frame(0, Fourcc("bgra"), 96, 64, &pixels, nullptr));
  ImpSaveRecord rec = {};
  // The move names its source through the uppercase spelling, a form neither clip used to open it.
  lstrcpynA(rec.source, names[1].c_str(), sizeof rec.source);
  lstrcpynA(rec.destination, b.c_str(), sizeof rec.destination);
  rec.move = 1;
  ASSERT_EQ(0, xImportEntry(19, host.StdParms(), &rec, nullptr));
  // A different movie is copied to the old path, yet first's info still reports the moved movie's
  // codec.
  ASSERT_TRUE(CopyFileA(Ref("pic_v210.avi").c_str(), a.c_str(), FALSE));
  EXPECT_EQ(Fourcc("UYVY"), first.Info().codec);
  const std::string all = ReadWhole(Ref("pic_uyvy.video"));
  // The reference .video file holds ten equal frames, so its first tenth is frame 0 as stored.
  const std::string stored = all.substr(0, all.size() / 10);
  ASSERT_FALSE(stored.empty());
  for (SimImportedFile* clip : {&first, &second}) {
    ImpRawFrameRequest req = {};
    req.reader = clip->Reader();
    req.frame = 0;
    void* data = nullptr;
    // The raw-frame call returns the stored bytes in data, and the call with selector 18 then
    // releases them.
    ASSERT_EQ(0, xImportEntry(17, host.StdParms(), &req, &data));
    EXPECT_TRUE(stored == std::string(static_cast<const char*>(data), stored.size())) << "the moved movie's frame";
    xImportEntry(18, host.StdParms(), data, nullptr);
  }
  {
    SimImportedFile other(host, xImportEntry);
    // Opened through names[4], the new file at the old path gets its own reader and reads as v210.
    ASSERT_EQ(0, other.Open(names[4]));
    EXPECT_NE(first.Reader(), other.Reader());
    EXPECT_EQ(Fourcc("v210"), other.Info().codec);
  }
  // Deleted through yet another spelling: both clips lose it.
  std::string upperB = b;
  for (char& c : upperB) c = static_cast<char>(toupper(c));
  ImpDeleteRecord del = {};
  lstrcpynA(del.path, upperB.c_str(), sizeof del.path);
  ASSERT_EQ(0, xImportEntry(20, host.StdParms(), &del, nullptr));
  ASSERT_TRUE(CopyFileA(Ref("pic_v210.avi").c_str(), b.c_str(), FALSE));
  // After the delete, a new file at b must not be read through second's reader.
  EXPECT_NE(0, second.Frame(1, Fourcc("bgra"), 96, 64, &pixels, nullptr)) << "never reads the new file";
  first.Close();
  second.Close();
  EXPECT_EQ(0u, CachedReaders());
  DeleteFileA(a.c_str());
  DeleteFileA(b.c_str());
}

TEST(ImportFiles, CopyMoveAndDeleteOfOpenMovies) {
  SimHost host;
  fileio_test::Scope io;
  const std::string a = CopyRef("pic_uyvy.avi", "ops_a.avi"), b = CopyRef("pic_uyvy.avi", "ops_b.avi");
  const std::string c = Scratch("ops_c.avi");
  DeleteFileA(c.c_str());
  // Copies, or moves when move is true, from one path to another through the entry, and returns
  // the entry's code.
  auto save = [&](const std::string& from, const std::string& to, bool move) {
    ImpSaveRecord rec = {};
    lstrcpynA(rec.source, from.c_str(), sizeof rec.source);
    lstrcpynA(rec.destination, to.c_str(), sizeof rec.destination);
    rec.move = move ? 1 : 0;
    return xImportEntry(19, host.StdParms(), &rec, nullptr);
  };
  auto remove = [&](const std::string& path) {
    ImpDeleteRecord rec = {};
    lstrcpynA(rec.path, path.c_str(), sizeof rec.path);
    return xImportEntry(20, host.StdParms(), &rec, nullptr);
  };
  const std::string original = ReadWhole(Ref("pic_uyvy.avi"));
  // Onto existing names: refused, the destination unchanged.
  WriteWhole(b.substr(2), "keep");
  // Copy and move onto an existing name both return 14, and the destination still holds "keep".
  EXPECT_EQ(14, save(a, b, false));
  EXPECT_EQ(14, save(a, b, true));
  EXPECT_EQ("keep", ReadWhole(b));
  // A copy to a free name gives a byte-identical file.
  EXPECT_EQ(0, save(a, c, false));
  EXPECT_EQ(original, ReadWhole(c));

  // A movie whose reader holds it open (a frame was read) moves and deletes.
  // Frames as the file stores them, to tell two movies apart.
  auto stored = [](const std::string& ref, uint32_t frame) {
    // Frame n is the n-th tenth of the reference .video file: frame 7 is the bytes from 7/10 to
    // 8/10 of it.
    const std::string all = ReadWhole(Ref(ref + ".video"));
    return all.substr(frame * (all.size() / 10), all.size() / 10);
  };
  // Copies bytes of the clip's raw frame, then releases it. A failed fetch yields "no frame",
  // which matches no stored frame.
  auto raw = [&](SimImportedFile& f, uint32_t frame, size_t bytes) {
    ImpRawFrameRequest req = {};
    req.reader = f.Reader();
    req.frame = frame;
    void* data = nullptr;
    if (xImportEntry(17, host.StdParms(), &req, &data) != 0) return std::string("no frame");
    std::string got(static_cast<const char*>(data), bytes);
    xImportEntry(18, host.StdParms(), data, nullptr);
    return got;
  };
  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(c));
  std::vector<uint8_t> pixels;
  ASSERT_EQ(0, file.Frame(0, Fourcc("bgra"), 96, 64, &pixels, nullptr));
  // The frame read left at least one file handle open, so the move below acts on an open file.
  EXPECT_GE(fileio_test::Get().openHandles, 1);
  const std::string d = Scratch("ops_d.avi");
  DeleteFileA(d.c_str());
  EXPECT_EQ(0, save(c, d, true));
  EXPECT_FALSE(Exists(c));
  EXPECT_EQ(original, ReadWhole(d));
  // The clip follows its file to the new name.
  EXPECT_EQ(0, file.Frame(1, Fourcc("bgra"), 96, 64, &pixels, nullptr)) << "the moved clip still plays";
  // Frame 7 fetched through the clip must match the moved file's stored bytes.
  EXPECT_TRUE(stored("pic_uyvy", 7) == raw(file, 7, stored("pic_uyvy", 7).size())) << "frame 7 of pic_uyvy";
  // A different movie made at the old name is read as itself.
  ASSERT_TRUE(CopyFileA(Ref("pic_v210.avi").c_str(), c.c_str(), FALSE));
  {
    SimImportedFile other(host, xImportEntry);
    ASSERT_EQ(0, other.Open(c));
    EXPECT_NE(file.Reader(), other.Reader());
    EXPECT_EQ(Fourcc("v210"), other.Info().codec);
    EXPECT_TRUE(stored("pic_v210", 4) == raw(other, 4, stored("pic_v210", 4).size())) << "frame 4 of pic_v210";
  }
  // Opening the new name finds the moved clip's reader.
  {
    SimImportedFile same(host, xImportEntry);
    ASSERT_EQ(0, same.Open(d));
    // After the move the reader is found under d, so opening d shares it.
    EXPECT_EQ(file.Reader(), same.Reader());
  }

  // Deleted while the clip holds it: the clip's reads fail from then on, and
  // a movie made again at that name is read as itself, not through the
  // clip's reader.
  EXPECT_EQ(0, remove(d));
  EXPECT_FALSE(Exists(d));
  // Once d is deleted, the clip's frame read returns 2.
  EXPECT_EQ(2, file.Frame(2, Fourcc("bgra"), 96, 64, &pixels, nullptr)) << "its file is gone";
  ASSERT_TRUE(CopyFileA(Ref("pic_v210.avi").c_str(), d.c_str(), FALSE));
  // The new file at d still gives 2 through the old clip.
  EXPECT_EQ(2, file.Frame(2, Fourcc("bgra"), 96, 64, &pixels, nullptr)) << "never reads the new file";
  {
    SimImportedFile again(host, xImportEntry);
    ASSERT_EQ(0, again.Open(d));
    EXPECT_NE(file.Reader(), again.Reader());
    EXPECT_EQ(Fourcc("v210"), again.Info().codec);
    EXPECT_TRUE(stored("pic_v210", 9) == raw(again, 9, stored("pic_v210", 9).size())) << "frame 9 of pic_v210";
  }
  file.Close();
  // Closing the last clip frees the reader that the delete detached from its path.
  EXPECT_EQ(0u, CachedReaders()) << "the detached reader went with its last holder";
  EXPECT_EQ(0, remove(d));
  EXPECT_EQ(0, remove(c));
  // d was already removed, so removing it again returns 5.
  EXPECT_EQ(5, remove(d));
  // No file handles may remain once every clip and reader is gone.
  EXPECT_EQ(0, fileio_test::Get().openHandles);
}

// A movie open in the host whose file went without us: a copy made at its
// path is read as itself, not through the old clip's reader.
TEST(ImportFiles, CopyOntoThePathOfACachedReader) {
  SimHost host;
  const std::string path = CopyRef("pic_v210.avi", "ops_cached.avi");
  ASSERT_FALSE(path.empty());
  SimImportedFile old(host, xImportEntry);
  ASSERT_EQ(0, old.Open(path));
  // The file is deleted outside the importer, so the cached reader still sits under that path.
  ASSERT_TRUE(DeleteFileA(path.c_str()));
  ImpSaveRecord rec = {};
  lstrcpynA(rec.source, Ref("pic_uyvy.avi").c_str(), sizeof rec.source);
  lstrcpynA(rec.destination, path.c_str(), sizeof rec.destination);
  // The copy onto the path goes through the entry and succeeds even though a cached reader sits
  // under the destination.
  EXPECT_EQ(0, xImportEntry(19, host.StdParms(), &rec, nullptr));
  SimImportedFile fresh(host, xImportEntry);
  ASSERT_EQ(0, fresh.Open(path));
  // A fresh open must get a new reader for the copied file, not the old clip's.
  EXPECT_NE(old.Reader(), fresh.Reader());
  EXPECT_EQ(Fourcc("UYVY"), fresh.Info().codec);
  std::vector<uint8_t> pixels;
  // The old clip's reads fail because its file was deleted, while the fresh clip reads its frame.
  EXPECT_NE(0, old.Frame(0, Fourcc("bgra"), 96, 64, &pixels, nullptr)) << "its file is gone";
  EXPECT_EQ(0, fresh.Frame(0, Fourcc("bgra"), 96, 64, &pixels, nullptr));
}

}  // namespace
