// Out of memory and GDI failures in every path that allocates: each answers
// its number, frees what it took and leaves no file behind. Allocations fail
// through the test program's own hooks (FailureHooks.h).
#include <gtest/gtest.h>

#include "AviReader.h"
#include "FailureHooks.h"
#include "FileIoTesting.h"
#include "ImportEntry.h"
#include "ImportPixelSupport.h"
#include "MovieBuilder.h"
#include "PixelLib.h"

using namespace imptest;

namespace {

const auto* const kPlayer = ::testing::AddGlobalTestEnvironment(new PlayerAndPixels);

// A frame into a buffer of the test's, so that the host allocates nothing
// during the call.
int32_t Frame(SimImportedFile& file, int32_t w, int32_t h, std::vector<uint8_t>* pixels) {
  if (pixels->size() < size_t(w) * h * 4) return -1;
  ImpImageRequest req = {};
  req.width = w;
  req.height = h;
  req.rowBytes = w * 4;
  req.pixels = pixels->data();
  req.format = Fourcc("bgra");
  req.duration = 1;
  req.time = 2;
  return xImportEntry(5, nullptr, file.Reader(), &req);
}

// Fails the first, second, ... allocation of a call until one runs through:
// every failed one answers an answer of want, with nothing left allocated
// beyond what keep allows.
// Heap blocks are counted only where the call keeps no state of its own
// (readers build their tables on first use, the frame buffers stay).
template <class Call>
void EveryAllocationFails(const char* what, Call call, std::vector<int32_t> want, long keptPages = 0,
                          bool countBlocks = true) {
  long n = 1;
  for (; n < 400; ++n) {
    const long pages = failtest::PagesHeld(), blocks = failtest::BlocksHeld();
    failtest::FailAllocation(n);
    const int32_t r = call();
    const bool failed = failtest::AllocationFailed();
    failtest::FailAllocation(0);
    if (!failed) {
      EXPECT_EQ(0, r) << what << ": the call that had all it asked for";
      break;
    }
    EXPECT_NE(want.end(), std::find(want.begin(), want.end(), r)) << what << ": allocation " << n << " answered " << r;
    EXPECT_LE(failtest::PagesHeld(), pages + keptPages) << what << ": allocation " << n;
    if (countBlocks) EXPECT_LE(failtest::BlocksHeld(), blocks) << what << ": allocation " << n;
  }
  EXPECT_GT(n, 1) << what << " allocates";
  EXPECT_LT(n, 400) << what;
}

TEST(ImportOutOfMemory, FramesRawFramesAndSound) {
  SimHost host;
  AddImporterSuites(host);
  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(Ref("pic_uyvy.avi")));
  std::vector<uint8_t> pixels(96 * 64 * 4);
  // The frame buffers up to an HD frame stay for the next call.
  EveryAllocationFails("frame at its size", [&] { return Frame(file, 96, 64, &pixels); }, {kImpOutOfMemory}, 2,
                       false);
  EveryAllocationFails("scaled frame", [&] { return Frame(file, 48, 32, &pixels); }, {kImpOutOfMemory}, 2, false);
  EveryAllocationFails("raw frame", [&] {
    ImpRawFrameRequest req = {};
    req.reader = file.Reader();
    req.frame = 4;
    void* data = nullptr;
    const int32_t r = xImportEntry(17, host.StdParms(), &req, &data);
    if (r == 0) EXPECT_EQ(0, xImportEntry(18, host.StdParms(), data, nullptr));
    return r;
  }, {kImpOutOfMemory});
  std::vector<std::vector<float>> channels(2, std::vector<float>(2000));
  float* pointers[2] = {channels[0].data(), channels[1].data()};
  auto sound = [&] {
    ImpAudioRequest req = {};
    req.first = 1000;
    req.count = 2000;
    req.channels = pointers;
    req.privateData = file.PrivateData();
    return xImportEntry(25, host.StdParms(), file.Reader(), &req);
  };
  ASSERT_EQ(0, sound()) << "the reader's sound tables, once";
  EveryAllocationFails("sound", sound, {kImpOutOfMemory});
}

// A raw frame's block is freed wherever the heap puts it: on 64 KB sectors
// the frame's data may lie two sectors, the block's header words and its
// chunk header in (a frame chunk at the last byte of a sector, in a block
// just before a sector boundary, as a 32-bit heap hands out).
TEST(ImportRawBlocks, FreedWhereverTheBlockLies) {
  const uint32_t kSector = 65536;
  avitest::MovieOptions o;
  o.audio = false;
  o.frames = 2;
  const size_t plain = avitest::BuildMovie(o).Flat().find("00dc", 200);
  const size_t junk = (kSector - 1 - plain % kSector + kSector) % kSector;
  avitest::Riff filler;
  filler.Chunk("JUNK", std::string(junk < 8 ? junk + kSector - 8 : junk - 8, '\0'));
  o.beforeMovi = filler.bytes;
  const avitest::Movie m = avitest::BuildMovie(o);
  const std::string bytes = m.Flat();
  ASSERT_EQ(kSector - 1, bytes.find("00dc", 200) % kSector);
  const std::string path = Scratch("raw_at_sector_end.avi");
  ASSERT_TRUE(avitest::WriteWhole(path, bytes));
  fileio_test::Settings s;
  s.forcedSectorSize = kSector;
  fileio_test::Scope io(s);
  SimHost host;
  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(path));
  // The first read opens the file for its reads, which stay.
  ImpRawFrameRequest first = {};
  first.reader = file.Reader();
  void* firstData = nullptr;
  ASSERT_EQ(0, xImportEntry(17, host.StdParms(), &first, &firstData));
  ASSERT_EQ(0, xImportEntry(18, host.StdParms(), firstData, nullptr));
  // Where an 8-aligned block may start in its sector: the worst place first.
  for (size_t remainder : {size_t(kSector - 24), size_t(kSector - 32), size_t(0), size_t(8), size_t(kSector / 2)}) {
    const long blocks = failtest::BlocksHeld();
    failtest::PlaceNextBlock(3 * kSector, kSector, remainder);
    ImpRawFrameRequest req = {};
    req.reader = file.Reader();
    req.frame = 0;
    void* data = nullptr;
    ASSERT_EQ(0, xImportEntry(17, host.StdParms(), &req, &data)) << remainder;
    EXPECT_EQ(m.frames[0], std::string(static_cast<char*>(data), m.frames[0].size())) << remainder;
    EXPECT_EQ(0, xImportEntry(18, host.StdParms(), data, nullptr)) << "block at " << remainder << " in its sector";
    EXPECT_EQ(blocks, failtest::BlocksHeld()) << "block at " << remainder << " in its sector";
  }
  EXPECT_EQ(0, fileio_test::Get().misalignedTransfers);
}

TEST(ImportOutOfMemory, TrimsPlanAndWriteOrLeaveNothing) {
  SimHost host;
  AddImporterSuites(host);
  SimImportedFile file(host, xImportEntry);
  const std::string source = Ref("trim_ntsc.avi");
  ASSERT_EQ(0, file.Open(source));
  const std::string out = Scratch("oom_trim.avi");
  EveryAllocationFails("trim", [&] {
    DeleteFileA(out.c_str());
    ImpFileRecord record = {};
    record.fileType = kFileTypeAviv;
    lstrcpynA(record.path, source.c_str(), sizeof record.path);
    record.reader = file.Reader();
    ImpTrimDestination dest = {};
    lstrcpynA(dest.path, out.c_str(), sizeof dest.path);
    ImpTrimRequest r = {};
    r.start = 5 * 1001;
    r.duration = 10 * 1001;
    r.keepSound = r.keepVideo = 1;
    r.destination = &dest;
    r.ticksPerSecond = 30000;
    r.ticksPerFrame = 1001;
    const int32_t answer = file.Call(35, &record, &r);
    // Out of memory (4), a plan that could not be made (5), a write that
    // could not go on (22): whichever, no file is left.
    if (answer != 0) EXPECT_FALSE(Exists(out)) << answer;
    return answer;
  }, {kImpOutOfMemory, kImpFailed, kImpWriteFailed});
  EXPECT_TRUE(Exists(out));
}

TEST(ImportGdi, EachFailingCallAnswersFiveAndFreesItsObjects) {
  SimHost host;
  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(Ref("pic_v210.avi")));
  std::vector<uint8_t> pixels(96 * 64 * 4);
  ASSERT_EQ(0, Frame(file, 48, 32, &pixels));
  const DWORD objects = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  const long pages = failtest::PagesHeld();
  for (auto call : {failtest::kCreateDc, failtest::kCreateBitmap, failtest::kStretch, failtest::kReadBack}) {
    failtest::FailGdi(call);
    EXPECT_EQ(kImpFailed, Frame(file, 48, 32, &pixels)) << call;
    failtest::FailGdi(failtest::kNoGdiCall);
    EXPECT_EQ(objects, GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS)) << call;
    EXPECT_EQ(pages, failtest::PagesHeld()) << call;
  }
  // At the file's own size no GDI is used.
  failtest::FailGdi(failtest::kCreateDc);
  EXPECT_EQ(0, Frame(file, 96, 64, &pixels));
  failtest::FailGdi(failtest::kNoGdiCall);
  EXPECT_EQ(0, Frame(file, 48, 32, &pixels));
}

// The host's move of a movie (selector 19, move set).
int32_t MoveThroughImporter(SimHost& host, const std::string& from, const std::string& to) {
  ImpSaveRecord rec = {};
  lstrcpynA(rec.source, from.c_str(), sizeof rec.source);
  lstrcpynA(rec.destination, to.c_str(), sizeof rec.destination);
  rec.move = 1;
  return xImportEntry(19, host.StdParms(), &rec, nullptr);
}

// A move whose reader cannot follow its file (out of memory at any step)
// is undone: either the movie moved and its clip reads it at the new path,
// or it stayed and its clip reads it there.
TEST(ImportOutOfMemory, MovesAreFollowedOrUndone) {
  SimHost host;
  const std::string a = Scratch("oom_move_a.avi"), b = Scratch("oom_move_b.avi");
  DeleteFileA(a.c_str());
  DeleteFileA(b.c_str());
  ASSERT_TRUE(CopyFileA(Ref("pic_uyvy.avi").c_str(), a.c_str(), FALSE));
  SimImportedFile clip(host, xImportEntry);
  ASSERT_EQ(0, clip.Open(a));
  std::vector<uint8_t> pixels(96 * 64 * 4);
  auto move = [&](const std::string& from, const std::string& to) { return MoveThroughImporter(host, from, to); };
  long n = 1;
  for (; n < 100; ++n) {
    failtest::FailAllocation(n);
    const int32_t r = move(a, b);
    const bool failed = failtest::AllocationFailed();
    failtest::FailAllocation(0);
    const std::string& at = r == 0 ? b : a;
    EXPECT_TRUE(r == 0 || r == kImpSaveFailed || r == kImpOutOfMemory) << "allocation " << n << ": " << r;
    EXPECT_TRUE(Exists(at)) << "allocation " << n;
    EXPECT_FALSE(Exists(r == 0 ? a : b)) << "allocation " << n;
    EXPECT_EQ(0, Frame(clip, 96, 64, &pixels)) << "allocation " << n << ": the clip reads its movie";
    SimImportedFile same(host, xImportEntry);
    EXPECT_EQ(0, same.Open(at)) << "allocation " << n;
    EXPECT_EQ(clip.Reader(), same.Reader()) << "allocation " << n << ": the cached reader is the clip's";
    same.Close();
    if (r == 0) ASSERT_EQ(0, move(b, a));
    if (!failed) break;
  }
  EXPECT_GT(n, 1);
  EXPECT_LT(n, 100);
}

// A move whose reader cannot follow and whose undo fails too (the movie
// stays at the destination): answered as failed, and the destination's
// next open parses the movie there, not through a reader of a file that
// was at that path before.
TEST(ImportOutOfMemory, AMoveThatCannotBeUndoneLeavesNoStaleReader) {
  SimHost host;
  const std::string a = Scratch("oom_undo_a.avi"), b = Scratch("oom_undo_b.avi"), gone = b + ".gone";
  auto move = [&](const std::string& from, const std::string& to) { return MoveThroughImporter(host, from, to); };
  long n = 1;
  int stayed = 0;
  for (; n < 100; ++n) {
    for (const std::string& p : {a, b, gone}) DeleteFileA(p.c_str());
    ASSERT_TRUE(CopyFileA(Ref("pic_uyvy.avi").c_str(), a.c_str(), FALSE));
    ASSERT_TRUE(CopyFileA(Ref("pic_v210.avi").c_str(), b.c_str(), FALSE));
    // A clip of the destination whose file went without us (kept elsewhere,
    // so that its file index is not reused).
    SimImportedFile stale(host, xImportEntry), clip(host, xImportEntry);
    ASSERT_EQ(0, stale.Open(b));
    ASSERT_TRUE(MoveFileA(b.c_str(), gone.c_str()));
    ASSERT_EQ(0, clip.Open(a));
    fileio_test::Settings undoFails;
    undoFails.failMovesAfter = 1;
    fileio_test::Install(undoFails);
    failtest::FailAllocation(n);
    const int32_t r = move(a, b);
    const bool failed = failtest::AllocationFailed();
    failtest::FailAllocation(0);
    fileio_test::Remove();
    EXPECT_TRUE(r == 0 || r == kImpSaveFailed || r == kImpOutOfMemory) << "allocation " << n << ": " << r;
    if (Exists(b)) {
      EXPECT_FALSE(Exists(a)) << "allocation " << n;
      if (r != 0) ++stayed;
      SimImportedFile there(host, xImportEntry);
      ASSERT_EQ(0, there.Open(b)) << "allocation " << n;
      EXPECT_NE(stale.Reader(), there.Reader()) << "allocation " << n << ": answered " << r;
      EXPECT_EQ(Fourcc("UYVY"), there.Info().codec) << "allocation " << n;
      std::vector<uint8_t> pixels(96 * 64 * 4);
      EXPECT_EQ(0, Frame(there, 96, 64, &pixels)) << "allocation " << n;
      if (r == 0) EXPECT_EQ(clip.Reader(), there.Reader()) << "allocation " << n << ": the clip followed";
    } else {
      EXPECT_NE(0, r) << "allocation " << n;
      EXPECT_TRUE(Exists(a)) << "allocation " << n;
    }
    if (!failed) break;
  }
  EXPECT_GT(stayed, 0) << "no allocation failed the follow after the move";
  EXPECT_LT(n, 100);
  for (const std::string& p : {a, b, gone}) DeleteFileA(p.c_str());
}

// A delete answers 0 only when the clip's reader has left the path: a movie
// made there later is read as itself.
TEST(ImportOutOfMemory, DeletesAnswerZeroOnlyWithTheReaderGone) {
  SimHost host;
  const std::string path = Scratch("oom_delete.avi");
  long n = 1;
  for (; n < 100; ++n) {
    ASSERT_TRUE(CopyFileA(Ref("pic_v210.avi").c_str(), path.c_str(), FALSE));
    SimImportedFile clip(host, xImportEntry);
    ASSERT_EQ(0, clip.Open(path));
    ImpDeleteRecord rec = {};
    lstrcpynA(rec.path, path.c_str(), sizeof rec.path);
    failtest::FailAllocation(n);
    const int32_t r = xImportEntry(20, host.StdParms(), &rec, nullptr);
    const bool failed = failtest::AllocationFailed();
    failtest::FailAllocation(0);
    EXPECT_TRUE(r == 0 || r == kImpFailed || r == kImpOutOfMemory) << "allocation " << n << ": " << r;
    if (r == 0) {
      ASSERT_TRUE(CopyFileA(Ref("pic_uyvy.avi").c_str(), path.c_str(), TRUE)) << "allocation " << n;
      SimImportedFile again(host, xImportEntry);
      ASSERT_EQ(0, again.Open(path)) << "allocation " << n;
      EXPECT_NE(clip.Reader(), again.Reader()) << "allocation " << n;
      EXPECT_EQ(Fourcc("UYVY"), again.Info().codec) << "allocation " << n;
    }
    clip.Close();
    DeleteFileA(path.c_str());
    if (!failed) break;
  }
  EXPECT_GT(n, 1);
  EXPECT_LT(n, 100);
}

}  // namespace
