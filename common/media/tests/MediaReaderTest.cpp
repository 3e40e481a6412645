// The reader base: sector arithmetic, the unbuffered overlapped reads under
// the checking I/O layer (alignment, 4096-byte sectors, synchronous
// completions, short reads, read counts), the sector-size query and the
// guarded open.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "AviReader.h"
#include "FileIoTesting.h"
#include "MovieBuilder.h"

using namespace avitest;

namespace {

// Minimal concrete reader: Open succeeds and both read hooks fail, so tests reach only the
// MediaReader base methods.
class PlainReader : public MediaReader {
 public:
  explicit PlainReader(const char* path) : MediaReader(path) {}
  HRESULT Open() noexcept override { return 0; }
  HRESULT BeginRead(uint32_t, void*, OVERLAPPED*) noexcept override { return E_FAIL; }
  HRESULT EndRead(uint32_t, void*, void**, OVERLAPPED*) noexcept override { return E_FAIL; }
};

// A fresh reader holds no file, a sector size of 0 and a reference count of 0 that AddRef and
// Release move by one. A null buffer is refused with E_POINTER, which TellFile reports through its
// out-parameter.
TEST(MediaReaderBase, ConstructedState) {
  PlainReader r("x.avi");
  EXPECT_EQ(0, r.refCount);
  EXPECT_EQ(nullptr, r.file);
  EXPECT_EQ(44u, r.format.format.biSize);
  EXPECT_EQ(18, r.audioFormat.cbSize);
  EXPECT_EQ(0u, r.sectorSize);
  EXPECT_EQ(1, r.AddRef());
  EXPECT_EQ(2, r.AddRef());
  EXPECT_EQ(1, r.Release());
  EXPECT_EQ(0, r.Release());
  EXPECT_EQ(E_POINTER, r.ReadBytes(nullptr, 1));
  HRESULT hr = 0;
  r.TellFile(&hr);
  EXPECT_EQ(E_POINTER, hr);
}

// FrameFormatFromDepth stores the height positive, so -1080 becomes 1080, unlike
// FrameFormatFromCodec. With a 512-byte sector, ReadBufferSize is 1032 bytes more than the
// 5529600-byte v210 frame. Depths 24 and 32 give compression 0.
TEST(MediaReaderBase, ReadBufferSizeAndFormats) {
  PlainReader r("x.avi");
  r.sectorSize = 512;
  FrameFormat f;
  ASSERT_EQ(0, MediaReader::FrameFormatFromDepth(&f, 1920, -1080, 20));
  EXPECT_EQ(1080, f.biHeight);
  EXPECT_EQ(kFourccV210, f.biCompression);
  EXPECT_EQ(5529600u, f.biSizeImage);
  r.format.format = f;
  EXPECT_EQ(5530632u, r.ReadBufferSize());
  struct {
    uint32_t depth, compression, bytes;
  } cases[] = {{30, kFourccR210, 3072 * 486}, {24, 0, 720 * 3 * 486}, {32, 0, 720 * 4 * 486},
               {16, kFourccUYVY, 720 * 2 * 486}};
  for (auto& c : cases) {
    ASSERT_EQ(0, MediaReader::FrameFormatFromDepth(&f, 720, 486, c.depth));
    EXPECT_EQ(c.compression, f.biCompression) << c.depth;
    EXPECT_EQ(c.bytes, f.biSizeImage) << c.depth;
  }
  EXPECT_EQ(E_POINTER, MediaReader::FrameFormatFromDepth(nullptr, 1, 1, 16));
  EXPECT_EQ(7680u, MediaReader::FrameBytes(1920, 1, 30));
  // Width x depth x rows past 32 bits, the frame not: counted whole. A frame
  // past the largest any movie has is refused.
  ASSERT_EQ(0, MediaReader::FrameFormatFromDepth(&f, 16384, 8192, 32));
  EXPECT_EQ(16384u * 8192 * 4, f.biSizeImage);
  EXPECT_EQ(16384u * 8192 * 3, MediaReader::FrameBytes(16384, 8192, 24));
  EXPECT_EQ(16384u * 8192 * 4, FrameFormatFromCodec(&f, 16384, -8192, 0));
  EXPECT_EQ(E_FAIL, MediaReader::FrameFormatFromDepth(&f, 65535, 65535, 32));
  EXPECT_EQ(0u, MediaReader::FrameBytes(65535, 65535, 32)) << "past 32 bits: no size";
}

// Reading 100 bytes at offset 1000 with 512-byte sectors rounds the start down to 512, giving lead
// = 1000 - 512 = 488. The end, 1100, rounds up to 1536, so a single read of 1024 bytes covers two
// sectors.
TEST(MediaReaderBase, AlignedReadWidensToWholeSectors) {
  std::string path = Ref("uyvy.avi");
  std::string bytes = ReadWhole(path);
  // The scope is opened before the reader, so its unbuffered handle is registered and counted.
  fileio_test::Scope io;
  PlainReader r(path.c_str());
  AlignedBuffer buffer(4096);
  uint32_t lead = 0;
  ASSERT_EQ(0, r.ReadAlignedAt(1000, buffer.data(), 100, &lead));
  EXPECT_EQ(512u, r.sectorSize);
  EXPECT_EQ(488u, lead);
  EXPECT_EQ(0, std::memcmp(buffer.data(), bytes.data() + 512, 1024));
  // Exactly the two sectors were read.
  EXPECT_EQ(0xA5, buffer.data()[1024]);
  EXPECT_EQ(1, fileio_test::Get().unbufferedReads);
  EXPECT_EQ(0, fileio_test::Get().misalignedTransfers);
  EXPECT_EQ("Z:\\", fileio_test::LastRoot());
}

struct IoCase {
  const char* name;
  long long sector;
  bool synchronous;
};

class UnbufferedReads : public ::testing::TestWithParam<IoCase> {};

// The four cases combine the real 512-byte or a forced 4096-byte sector with pending or
// synchronous completions. Every frame must take exactly one unbuffered read and leave the guard
// after the ReadBufferSize buffer intact. No transfer in any file may be misaligned.
TEST_P(UnbufferedReads, EveryReadIsAlignedAndCounted) {
  const IoCase& c = GetParam();
  fileio_test::Settings s;
  s.forcedSectorSize = c.sector;
  s.synchronousCompletions = c.synchronous;
  fileio_test::Scope io(s);
  for (const char* name : {"v210", "bgr24", "r210"}) {
    std::string video = ReadWhole(Ref(std::string(name) + ".video"));
    AviReader r(Ref(std::string(name) + ".avi").c_str());
    ASSERT_EQ(0, r.Open());
    EXPECT_EQ(static_cast<uint32_t>(c.sector > 0 ? c.sector : 512), r.sectorSize);
    // Frames are taken as equal in size: the .video length divided by the frame count.
    uint32_t frameBytes = static_cast<uint32_t>(video.size() / r.frameCount);
    long before = fileio_test::Get().unbufferedReads;
    AlignedBuffer buffer(r.ReadBufferSize());
    for (uint32_t f = 0; f < r.frameCount; ++f) {
      void* data = nullptr;
      ASSERT_EQ(0, r.ReadFrame(f, buffer.data(), &data)) << name << " " << f;
      ASSERT_EQ(0, std::memcmp(data, video.data() + size_t(f) * frameBytes, frameBytes)) << name << " " << f;
      ASSERT_TRUE(buffer.GuardIntact());
    }
    EXPECT_EQ(long(r.frameCount), fileio_test::Get().unbufferedReads - before) << name;
    // Sound: one read per call.
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    before = fileio_test::Get().unbufferedReads;
    void* data;
    uint32_t frames;
    ASSERT_EQ(0, r.ReadAudio(777, &data, &frames, &ov));
    EXPECT_EQ(1, fileio_test::Get().unbufferedReads - before);
    // Audio frame 777 starts 777 × 4 bytes into the .audio file, four bytes per audio frame.
    EXPECT_EQ(0, std::memcmp(data, ReadWhole(Ref(std::string(name) + ".audio")).data() + 777 * 4, frames * 4));
    CloseHandle(ov.hEvent);
  }
  EXPECT_EQ(0, fileio_test::Get().misalignedTransfers);
}

INSTANTIATE_TEST_SUITE_P(Io, UnbufferedReads,
                         ::testing::Values(IoCase{"pending_512", -1, false}, IoCase{"pending_4096", 4096, false},
                                           IoCase{"synchronous_512", -1, true},
                                           IoCase{"synchronous_4096", 4096, true}),
                         [](const ::testing::TestParamInfo<IoCase>& i) { return std::string(i.param.name); });

// Both completion paths are tried: pending reads are shortened in GetOverlappedResult, synchronous
// ones inside ReadFile. Either way ReadFrame and ReadAudio must fail with E_FAIL, and data stays
// null.
TEST(UnbufferedReadsShort, ShortReadsFailInBothPaths) {
  for (bool synchronous : {false, true}) {
    fileio_test::Settings s;
    s.synchronousCompletions = synchronous;
    s.shortBy = 512;  // a whole sector missing always cuts into the frame
    fileio_test::Scope io(s);
    AviReader r(Ref("v210.avi").c_str());
    ASSERT_EQ(0, r.Open());
    AlignedBuffer buffer(r.ReadBufferSize());
    void* data = nullptr;
    EXPECT_EQ(E_FAIL, r.ReadFrame(3, buffer.data(), &data)) << synchronous;
    EXPECT_EQ(nullptr, data);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    uint32_t frames;
    EXPECT_EQ(E_FAIL, r.ReadAudio(5, &data, &frames, &ov)) << synchronous;
    CloseHandle(ov.hEvent);
  }
}

TEST(UnbufferedReadsShort, LastFrameEndingMidSectorReads) {
  // The file ends inside the last frame's sector: the read brings less than
  // the rounded count, but all of the frame.
  MovieOptions o;
  o.audio = false;
  o.index = IndexKind::kOpenDml;
  o.indexFirst = true;
  o.frameBytes = 16 * 8 * 2;
  Movie m = BuildMovie(o);
  std::string bytes = m.Flat();
  // frameBytes is 16 × 8 × 2 = 256; the asserts prove the file length is not a sector multiple and
  // the last frame is its final bytes.
  ASSERT_NE(0u, bytes.size() % 512);
  ASSERT_EQ(m.frames.back(), bytes.substr(bytes.size() - o.frameBytes));
  std::string path = ScratchDir() + "\\endsinframe.avi";
  ASSERT_TRUE(WriteWhole(path, bytes));
  for (bool synchronous : {false, true}) {
    fileio_test::Settings s;
    s.synchronousCompletions = synchronous;
    fileio_test::Scope io(s);
    AviReader r(path.c_str());
    ASSERT_EQ(0, r.Open());
    AlignedBuffer buffer(r.ReadBufferSize());
    void* data = nullptr;
    // Unlike a shortened read, a count cut short by end of file that still covers the frame must
    // succeed.
    ASSERT_EQ(0, r.ReadFrame(o.frames - 1, buffer.data(), &data)) << synchronous;
    EXPECT_EQ(m.frames.back(), std::string(static_cast<char*>(data), o.frameBytes));
  }
}

struct SectorCase {
  const char* name;
  long long sector;
  DWORD error;
  HRESULT expected;
};

class SectorSizeQuery : public ::testing::TestWithParam<SectorCase> {};

// A forced sector size of 0 or 1000 fails the open with E_FAIL; a failing GetDiskFreeSpace fails
// it with that error as an HRESULT. Either way OpenFile leaves no handle open, Open returns the
// same result and a later ReadFrame fails.
TEST_P(SectorSizeQuery, UnusableSectorSizesFailTheOpen) {
  const SectorCase& c = GetParam();
  fileio_test::Settings s;
  s.forcedSectorSize = c.sector;
  s.diskFreeSpaceError = c.error;
  fileio_test::Scope io(s);
  AviReader r(Ref("uyvy.avi").c_str());
  EXPECT_EQ(c.expected, r.OpenFile(false, false));
  EXPECT_EQ(nullptr, r.file);
  EXPECT_EQ(0, fileio_test::Get().openHandles);
  EXPECT_EQ(c.expected, r.Open());
  AlignedBuffer buffer(1 << 16);
  void* data;
  EXPECT_NE(0, r.ReadFrame(0, buffer.data(), &data));
}

INSTANTIATE_TEST_SUITE_P(
    Query, SectorSizeQuery,
    ::testing::Values(SectorCase{"zero", 0, 0, E_FAIL}, SectorCase{"not_power_of_two", 1000, 0, E_FAIL},
                      SectorCase{"no_root", -1, ERROR_PATH_NOT_FOUND, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)}),
    [](const ::testing::TestParamInfo<SectorCase>& i) { return std::string(i.param.name); });

// The reader gets a bare name, so its root must come from the current directory; the old directory
// is restored for later tests.
TEST(SectorSizeQueryPaths, RelativePathFindsItsRoot) {
  char old[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, old);
  ASSERT_TRUE(SetCurrentDirectoryA(RefDir().c_str()));
  fileio_test::Scope io;
  AviReader r("uyvy.avi");
  EXPECT_EQ(0, r.Open());
  EXPECT_EQ(512u, r.sectorSize);
  EXPECT_EQ("Z:\\", fileio_test::LastRoot());
  SetCurrentDirectoryA(old);
}

TEST(MediaReaderFile, CloseThenReadReopens) {
  fileio_test::Scope io;
  AviReader r(Ref("uyvy.avi").c_str());
  ASSERT_EQ(0, r.Open());
  EXPECT_EQ(nullptr, r.file);  // the parse handle is closed again
  AlignedBuffer buffer(r.ReadBufferSize());
  void* data;
  ASSERT_EQ(0, r.ReadFrame(0, buffer.data(), &data));
  ASSERT_EQ(0, r.CloseFile());
  EXPECT_EQ(nullptr, r.file);
  // After CloseFile, ReadFrame opens the file again. Frame 1 starts one 64 × 32 × 2 = 4096-byte
  // frame into the .video data.
  ASSERT_EQ(0, r.ReadFrame(1, buffer.data(), &data));
  EXPECT_EQ(0, std::memcmp(data, ReadWhole(Ref("uyvy.video")).data() + 64 * 32 * 2, 64 * 32 * 2));
  // Open while open does nothing.
  HANDLE h = r.file;
  EXPECT_EQ(0, r.OpenFile(true, true));
  EXPECT_EQ(h, r.file);
}

// Two threads released together by go call OpenFile at once, over 100 rounds. Each time exactly
// one handle must remain open, and CloseFile must bring the count to 0. The file is a scratch
// copy, deleted once the reader's scope has ended.
TEST(MediaReaderFile, ConcurrentReopensOpenOneHandle) {
  std::string path = ScratchDir() + "\\race.avi";
  ASSERT_TRUE(CopyFileA(Ref("small.avi").c_str(), path.c_str(), FALSE));
  fileio_test::Scope io;
  {
    AviReader r(path.c_str());
    ASSERT_EQ(0, r.Open());
    for (int round = 0; round < 100; ++round) {
      volatile LONG go = 0;
      auto open = [&] {
        while (!go) YieldProcessor();
        r.OpenFile(false, false);
      };
      std::thread a(open), b(open);
      InterlockedExchange(&go, 1);
      a.join();
      b.join();
      ASSERT_EQ(1, fileio_test::Get().openHandles) << round;
      r.CloseFile();
      ASSERT_EQ(0, fileio_test::Get().openHandles) << round;
    }
  }
  EXPECT_TRUE(DeleteFileA(path.c_str())) << GetLastError();
}

}  // namespace
