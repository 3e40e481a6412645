// Targa and BMP readers against files and decodes made by ffmpeg.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "BmpReader.h"
#include "FileIo.h"
#include "StillsTestUtil.h"
#include "TgaReader.h"
#include "TgaRle.h"

namespace {

// Reads the one frame synchronously into a guarded buffer.
HRESULT ReadStill(MediaReader* r, GuardedBuffer** out, uint8_t** data) {
  *out = new GuardedBuffer(r->ReadBufferSize());
  // The caller owns *out whether or not the read succeeds; *data takes the frame pointer the
  // reader reports rather than the buffer start.
  void* p = nullptr;
  HRESULT hr = r->ReadFrame(0, (*out)->data, &p);
  *data = static_cast<uint8_t*>(p);
  return hr;
}

// rowBytes is width times bytes per pixel, padded for BMP: 64 x 3 = 192, 64 x 4 = 256, and 34 x 3
// = 102 rounded up to 104.
struct StillCase {
  const char* file;
  const char* ref;
  uint32_t bits;
  bool topDown;       // rows delivered top row first
  uint32_t rowBytes;  // as stored in the frame
};

class TargaReference : public ::testing::TestWithParam<StillCase> {};

TEST_P(TargaReference, MatchesFfmpegDecode) {
  const StillCase& c = GetParam();
  // Starting at 1 makes the check below prove that the constructor reported success.
  HRESULT hr = 1;
  TgaReader r(Ref(c.file).c_str(), &hr);
  ASSERT_EQ(hr, 0);
  ASSERT_EQ(r.Open(), 0);
  const FrameFormat& f = r.format.format;
  // 40 is the size of the info header the reader fills in, and compression 0 means plain
  // uncompressed rows.
  EXPECT_EQ(f.biSize, 40u);
  EXPECT_EQ(f.biWidth, 64);
  // Top-down frames carry a negative height, bottom-up ones a positive height.
  EXPECT_EQ(f.biHeight, c.topDown ? -48 : 48);
  EXPECT_EQ(f.biBitCount, c.bits);
  EXPECT_EQ(f.biCompression, 0u);
  // 9216 bytes at 24 bits and 12288 at 32 bits, with no row padding since 64 pixels fill whole
  // four-byte rows at either depth.
  EXPECT_EQ(f.biSizeImage, 64u * 48 * c.bits / 8);
  EXPECT_EQ(r.frameCount, 1u);
  EXPECT_EQ(r.videoStreams, 1u);
  EXPECT_EQ(r.file, nullptr) << "the parse handle stays open";

  GuardedBuffer* raw;
  uint8_t* data;
  ASSERT_EQ(ReadStill(&r, &raw, &data), 0);
  std::unique_ptr<GuardedBuffer> buf(raw);
  EXPECT_TRUE(RowsMatch(data, c.rowBytes, Slurp(Ref(c.ref)), c.rowBytes, 48, c.topDown));
  EXPECT_TRUE(buf->GuardIntact());
  // Any frame number reads the one image.
  void* again = nullptr;
  // Frame 7 lies past a count of one yet succeeds and returns the same pointer as frame 0.
  ASSERT_EQ(r.ReadFrame(7, buf->data, &again), 0);
  EXPECT_EQ(again, data);
}

// The _bl files come out bottom-up, so their height is positive; the nofooter files end with their
// pixels.
INSTANTIATE_TEST_SUITE_P(
    Files, TargaReference,
    ::testing::Values(StillCase{"tga24_rle.tga", "tga24_rle.bgr", 24, true, 192},
                      StillCase{"tga32_rle.tga", "tga32_rle.bgra", 32, true, 256},
                      StillCase{"tga24_raw.tga", "tga24_raw.bgr", 24, true, 192},
                      StillCase{"tga32_raw.tga", "tga32_raw.bgra", 32, true, 256},
                      StillCase{"tga32_raw_bl.tga", "tga32_raw_bl.bgra", 32, false, 256},
                      StillCase{"tga24_rle_bl.tga", "tga24_rle_bl.bgr", 24, false, 192},
                      StillCase{"tga24_rle_nofooter.tga", "tga24_rle_nofooter.bgr", 24, true, 192},
                      StillCase{"tga32_raw_nofooter.tga", "tga32_raw_nofooter.bgra", 32, true, 256}));

TEST(TargaReader, FooterAndDataLength) {
  HRESULT hr;
  TgaReader with(Ref("tga24_raw.tga").c_str(), &hr), without(Ref("tga32_raw_nofooter.tga").c_str(), &hr);
  ASSERT_EQ(with.Open(), 0);
  ASSERT_EQ(without.Open(), 0);
  EXPECT_EQ(memcmp(with.footer.signature, "TRUEVISION-XFILE", 16), 0);
  // 18 is the fixed Targa header size, so this file has no image id before its pixels.
  EXPECT_EQ(with.dataOffset, 18u);
  // With a footer the data ends where the frame does, 64 x 48 x 3 = 9216 bytes; without one the
  // length is taken up to the file end, here 12288.
  EXPECT_EQ(with.dataLength, 64u * 48 * 3);
  EXPECT_EQ(without.dataLength, 64u * 48 * 4) << "runs to the end of the file";
  EXPECT_EQ(with.runLengthEncoded, 0u);
}

// An uncompressed file with a large area between the pixels and the footer:
// the read takes the frame only and stays inside the read buffer.
TEST(TargaReader, RawReadCoversTheFrameOnly) {
  std::vector<uint8_t> src = Slurp(Ref("tga32_raw.tga"));
  // 26 bytes is the footer length: strip it, pad 20000 bytes of 0x5A after the pixels, then put
  // the footer back so the file still has one.
  std::vector<uint8_t> f(src.begin(), src.end() - 26);
  f.insert(f.end(), 20000, 0x5A);
  f.insert(f.end(), src.end() - 26, src.end());
  const std::string path = ScratchDir("tga") + "trailing.tga";
  ASSERT_TRUE(Spit(path, f));
  HRESULT hr;
  TgaReader r(path.c_str(), &hr);
  ASSERT_EQ(r.Open(), 0);
  // The data length counts the padding, 12288 + 20000 = 32288, while the frame read must stay at
  // 12288 bytes.
  EXPECT_EQ(r.dataLength, 64u * 48 * 4 + 20000);
  GuardedBuffer* raw;
  uint8_t* data;
  ASSERT_EQ(ReadStill(&r, &raw, &data), 0);
  std::unique_ptr<GuardedBuffer> buf(raw);
  EXPECT_TRUE(buf->GuardIntact());
  EXPECT_TRUE(RowsMatch(data, 256, Slurp(Ref("tga32_raw.bgra")), 256, 48, true));
}

// File calls counted around the readers.
struct CountingIo {
  // Static because the hook is a plain function pointer with no context; each CountingIo resets it
  // to zero.
  static LONG reads;
  static BOOL WINAPI ReadFileCounted(HANDLE h, LPVOID b, DWORD n, LPDWORD got, LPOVERLAPPED ov) {
    InterlockedIncrement(&reads);
    // The real table does the read, so behaviour is unchanged apart from the count.
    return kRealFileIo.readFile(h, b, n, got, ov);
  }
  FileIoTable table;
  const FileIoTable* saved;
  // Copies the real table, swaps in the counting read and installs it globally; the destructor
  // puts back whichever table was installed before.
  CountingIo() : table(kRealFileIo), saved(g_fileIo) {
    table.readFile = ReadFileCounted;
    reads = 0;
    g_fileIo = &table;
  }
  ~CountingIo() { g_fileIo = saved; }
};
LONG CountingIo::reads = 0;

TEST(TargaReader, OverlappingRunLengthReadsShareOneFileRead) {
  HRESULT hr;
  TgaReader r(Ref("tga32_rle.tga").c_str(), &hr);
  ASSERT_EQ(r.Open(), 0);
  ASSERT_EQ(r.runLengthEncoded, 1u);
  GuardedBuffer a(r.ReadBufferSize()), b(r.ReadBufferSize());
  OVERLAPPED oa = {}, ob = {};
  // Manual-reset events start unsignalled, so a signalled ob event at the end would show that a
  // read was issued on it.
  oa.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ob.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<uint8_t> ref = Slurp(Ref("tga32_rle.bgra"));
  {
    CountingIo io;
    // A result of 1 means the first read is still pending and its OVERLAPPED must go to EndRead; 0
    // means it has finished.
    HRESULT first = r.BeginRead(0, a.data, &oa);
    ASSERT_GE(first, 0);
    ASSERT_EQ(r.BeginRead(0, b.data, &ob), 0) << "the second caller only counts itself in";
    // users counts callers between BeginRead and EndRead; sharedBuffer holds the data they share.
    EXPECT_EQ(r.users, 2u);
    EXPECT_NE(r.sharedBuffer, nullptr);
    void *da = nullptr, *db = nullptr;
    // The second caller finishes first: it waits for the first caller's read.
    ASSERT_EQ(r.EndRead(0, b.data, &db, nullptr), 0);
    EXPECT_EQ(r.users, 1u);
    EXPECT_NE(r.sharedBuffer, nullptr);
    // Only a pending first read passes its OVERLAPPED, so EndRead has something to wait on.
    ASSERT_EQ(r.EndRead(0, a.data, &da, first == 1 ? &oa : nullptr), 0);
    EXPECT_EQ(CountingIo::reads, 1) << "one file read for two decodes";
    EXPECT_EQ(r.users, 0u);
    EXPECT_EQ(r.sharedBuffer, nullptr) << "the last user frees the shared data";
    EXPECT_TRUE(RowsMatch(static_cast<uint8_t*>(da), 256, ref, 256, 48, true));
    EXPECT_TRUE(RowsMatch(static_cast<uint8_t*>(db), 256, ref, 256, 48, true));
  }
  EXPECT_EQ(WaitForSingleObject(ob.hEvent, 0), DWORD(WAIT_TIMEOUT)) << "no read was issued for the second caller";
  EXPECT_TRUE(a.GuardIntact());
  EXPECT_TRUE(b.GuardIntact());
  CloseHandle(oa.hEvent);
  CloseHandle(ob.hEvent);
}

TEST(TargaReader, RunLengthReadsFromTwoThreads) {
  HRESULT hr;
  TgaReader r(Ref("tga24_rle.tga").c_str(), &hr);
  ASSERT_EQ(r.Open(), 0);
  struct Job {
    TgaReader* r;
    const std::vector<uint8_t>* ref;
    int bad = 0;
  };
  std::vector<uint8_t> ref = Slurp(Ref("tga24_rle.bgr"));
  auto run = [](void* p) -> DWORD {
    Job* j = static_cast<Job*>(p);
    GuardedBuffer buf(j->r->ReadBufferSize());
    // 200 reads per thread of the same frame; a failed read, a mismatch or a broken guard each
    // count as bad.
    for (int i = 0; i < 200; ++i) {
      void* d = nullptr;
      if (j->r->ReadFrame(0, buf.data, &d) != 0 ||
          !RowsMatch(static_cast<uint8_t*>(d), 192, *j->ref, 192, 48, true) || !buf.GuardIntact())
        ++j->bad;
    }
    return 0;
  };
  Job j1{&r, &ref}, j2{&r, &ref};
  ASSERT_TRUE(RunOnTwoThreads(run, &j1, &j2, 60000));
  EXPECT_EQ(j1.bad + j2.bad, 0);
  // With both threads done no caller is left counted and the shared data has been freed.
  EXPECT_EQ(r.users, 0u);
  EXPECT_EQ(r.sharedBuffer, nullptr);
}

// ---- run-length decoding ----
TEST(TargaRunLength, PacketsThatDoNotFitAreSkippedWhole) {
  // Packets here are 3 bytes per pixel: a header byte with the top bit set is a run of (low bits +
  // 1) copies of one pixel, otherwise (low bits + 1) raw pixels follow.
  struct Case {
    const char* name;
    std::vector<uint8_t> src;
    uint32_t dstLength;
    uint64_t pixels;
    std::vector<uint8_t> want;  // destination afterwards (0xEE = untouched)
  };
  const uint8_t E = 0xEE;
  // 0x81 is a run of 2 and 0x00 one raw pixel; 0x01 wants 6 bytes of which 5 remain; the final
  // 0x81 has only 2 of its 3 value bytes; 0x83 is 4 pixels, 12 bytes, against a 9-byte
  // destination; with a pixel total of 1 the second packet is never read.
  const Case cases[] = {
      {"run and raw", {0x81, 1, 2, 3, 0x00, 4, 5, 6}, 9, 3, {1, 2, 3, 1, 2, 3, 4, 5, 6}},
      {"raw packet past the source end", {0x01, 1, 2, 3, 4, 5}, 6, 2, {E, E, E, E, E, E}},
      {"run value past the source end", {0x00, 9, 9, 9, 0x81, 1, 2}, 9, 3, {9, 9, 9, E, E, E, E, E, E}},
      {"run larger than the destination", {0x83, 1, 2, 3}, 9, 4, {E, E, E, E, E, E, E, E, E}},
      {"stops at the pixel total", {0x00, 1, 2, 3, 0x00, 4, 5, 6}, 6, 1, {1, 2, 3, E, E, E}},
  };
  for (const Case& c : cases) {
    // 16 spare bytes after dstLength stay 0xEE unless the decoder writes past its limit.
    std::vector<uint8_t> dst(c.dstLength + 16, E);
    TgaDecodeRle(c.src.data(), uint32_t(c.src.size()), dst.data(), c.dstLength, 3, c.pixels);
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + c.dstLength), c.want) << c.name;
    for (size_t i = c.dstLength; i < dst.size(); ++i) ASSERT_EQ(dst[i], E) << c.name;
  }
}

// ---- BMP ----
class BmpReference : public ::testing::TestWithParam<StillCase> {};

TEST_P(BmpReference, MatchesFfmpegDecode) {
  const StillCase& c = GetParam();
  HRESULT hr = 1;
  BmpReader r(Ref(c.file).c_str(), &hr);
  ASSERT_EQ(hr, 0);
  ASSERT_EQ(r.Open(), 0);
  const FrameFormat& f = r.format.format;
  EXPECT_EQ(f.biSize, 40u);
  EXPECT_EQ(f.biWidth, 34);
  // A positive height: these BMPs are stored bottom row first.
  EXPECT_EQ(f.biHeight, 20);
  EXPECT_EQ(f.biBitCount, c.bits);
  EXPECT_EQ(f.biSizeImage, c.rowBytes * 20) << "rows padded to 4 bytes";
  EXPECT_EQ(r.file, nullptr);
  GuardedBuffer* raw;
  uint8_t* data;
  ASSERT_EQ(ReadStill(&r, &raw, &data), 0);
  std::unique_ptr<GuardedBuffer> buf(raw);
  // The frame keeps the padded stride while the reference rows are packed at 102 or 136 bytes, so
  // the strides differ at 24 bits.
  EXPECT_TRUE(RowsMatch(data, c.rowBytes, Slurp(Ref(c.ref)), 34 * c.bits / 8, 20, c.topDown));
  EXPECT_TRUE(buf->GuardIntact());
}

INSTANTIATE_TEST_SUITE_P(Files, BmpReference,
                         ::testing::Values(StillCase{"bmp24.bmp", "bmp24.bgr", 24, false, 104},
                                           StillCase{"bmp24_size0.bmp", "bmp24_size0.bgr", 24, false, 104},
                                           StillCase{"bmp32.bmp", "bmp32.bgra", 32, false, 136}));

// ---- malformed files ----
void Put16(std::vector<uint8_t>& f, size_t at, uint16_t v) { memcpy(&f[at], &v, 2); }
// Values go in host byte order, which on Windows is the little-endian order both formats use.
void Put32(std::vector<uint8_t>& f, size_t at, uint32_t v) { memcpy(&f[at], &v, 4); }

struct Corruption {
  const char* name;
  const char* base;
  void (*apply)(std::vector<uint8_t>&);
};

// Targa offsets: 0 image id length, 1 colour map type, 2 image type, 12 width, 14 height, 16 pixel
// depth. BMP offsets: 10 pixel data offset, 14 info header size, 18 width, 22 height, 30
// compression, 34 image size.
const Corruption kCorruptions[] = {
    {"tga empty", "tga24_raw.tga", [](std::vector<uint8_t>& f) { f.clear(); }},
    {"tga header cut", "tga24_raw.tga", [](std::vector<uint8_t>& f) { f.resize(10); }},
    {"tga colour-mapped", "tga24_raw.tga", [](std::vector<uint8_t>& f) { f[1] = 1; }},
    {"tga image type 1", "tga24_raw.tga", [](std::vector<uint8_t>& f) { f[2] = 1; }},
    {"tga image type 9", "tga24_rle.tga", [](std::vector<uint8_t>& f) { f[2] = 9; }},
    {"tga depth 16", "tga24_raw.tga", [](std::vector<uint8_t>& f) { f[16] = 16; }},
    {"tga width 0", "tga24_raw.tga", [](std::vector<uint8_t>& f) { Put16(f, 12, 0); }},
    {"tga height 0", "tga24_rle.tga", [](std::vector<uint8_t>& f) { Put16(f, 14, 0); }},
    // The image id runs past the end of a short file: dataLength would wrap.
    {"tga id past the end", "tga24_raw.tga",
     [](std::vector<uint8_t>& f) {
       // 40 bytes with a 200-byte id: the pixels would start at 218, past the file end.
       f.resize(40);
       f[0] = 200;
     }},
    {"bmp info header 12 bytes", "bmp24.bmp", [](std::vector<uint8_t>& f) { Put32(f, 14, 12); }},
    {"bmp RLE8", "bmp24.bmp", [](std::vector<uint8_t>& f) { Put32(f, 30, 1); }},
    {"bmp bit fields", "bmp32.bmp", [](std::vector<uint8_t>& f) { Put32(f, 30, 3); }},
    {"bmp width 0", "bmp24.bmp", [](std::vector<uint8_t>& f) { Put32(f, 18, 0); }},
    {"bmp height 0", "bmp24.bmp", [](std::vector<uint8_t>& f) { Put32(f, 22, 0); }},
    {"bmp frame past 32 bits", "bmp32.bmp",
     [](std::vector<uint8_t>& f) {
       // 65536 x 65536 x 4 bytes is 16 GiB, and a zero size field leaves the reader to work the
       // size out itself.
       Put32(f, 18, 0x10000);
       Put32(f, 22, 0x10000);
       Put32(f, 34, 0);
     }},
    {"bmp pixels past the end", "bmp24.bmp", [](std::vector<uint8_t>& f) { f.resize(f.size() - 1); }},
    {"bmp offset past the end", "bmp24.bmp", [](std::vector<uint8_t>& f) { Put32(f, 10, 0x7FFFFFF0); }},
    {"bmp cut in the info header", "bmp24.bmp", [](std::vector<uint8_t>& f) { f.resize(30); }},
};

MediaReader* MakeStill(const std::string& base, const std::string& path) {
  HRESULT hr;
  // The reader type follows the unmutated base name, since the mutated bytes may no longer look
  // like either format.
  if (base.find(".tga") != std::string::npos) return new TgaReader(path.c_str(), &hr);
  return new BmpReader(path.c_str(), &hr);
}

TEST(MalformedStills, AreRefused) {
  const std::string dir = ScratchDir("bad");
  for (const Corruption& c : kCorruptions) {
    std::vector<uint8_t> f = Slurp(Ref(c.base));
    ASSERT_FALSE(f.empty()) << c.base;
    c.apply(f);
    // Every case rewrites the same file, one per extension.
    const std::string path = dir + "bad" + (strstr(c.base, ".tga") ? ".tga" : ".bmp");
    ASSERT_TRUE(Spit(path, f));
    std::unique_ptr<MediaReader> r(MakeStill(c.base, path));
    // Any negative HRESULT counts as refused, and the file handle must be closed again afterwards.
    EXPECT_LT(r->Open(), 0) << c.name;
    EXPECT_EQ(r->file, nullptr) << c.name;
  }
}

TEST(MalformedStills, NoFileLeavesItOpen) {
  HRESULT hr;
  TgaReader t("Z:\\nonexistent\\none.tga", &hr);
  BmpReader b("Z:\\nonexistent\\none.bmp", &hr);
  EXPECT_LT(t.Open(), 0);
  EXPECT_LT(b.Open(), 0);
}

// A truncated run-length file opens and decodes what it holds, and nothing
// past the frame is written.
TEST(MalformedStills, TruncatedRunLengthDecodesWhatItHas) {
  std::vector<uint8_t> f = Slurp(Ref("tga32_rle.tga"));
  // Half of the packets are gone, so the decoder runs out of source before the frame is full.
  f.resize(f.size() / 2);
  const std::string path = ScratchDir("bad") + "half.tga";
  ASSERT_TRUE(Spit(path, f));
  HRESULT hr;
  TgaReader r(path.c_str(), &hr);
  ASSERT_EQ(r.Open(), 0);
  GuardedBuffer* raw;
  uint8_t* data;
  ASSERT_EQ(ReadStill(&r, &raw, &data), 0);
  std::unique_ptr<GuardedBuffer> buf(raw);
  EXPECT_TRUE(buf->GuardIntact());
  std::vector<uint8_t> ref = Slurp(Ref("tga32_rle.bgra"));
  // Only the first 256-byte row is compared, since later rows depend on the removed half.
  EXPECT_EQ(memcmp(data, ref.data(), 256), 0) << "the first row is there";
}

// An uncompressed file shorter than its image opens, but gives no frame.
TEST(MalformedStills, ShortUncompressedFileFailsItsRead) {
  for (const char* base : {"tga32_raw_nofooter.tga", "tga24_raw.tga"}) {
    const std::vector<uint8_t> whole = Slurp(Ref(base));
    ASSERT_FALSE(whole.empty()) << base;
    const bool footer = std::string(base) == "tga24_raw.tga";
    for (size_t cut : {size_t(1), whole.size() / 2}) {
      // For the footer file the 26 footer bytes come off first and go back after the cut, so only
      // the pixel data is short.
      std::vector<uint8_t> f(whole.begin(), whole.end() - (footer ? 26 : 0));
      f.resize(f.size() - cut);
      if (footer) f.insert(f.end(), whole.end() - 26, whole.end());
      const std::string path = ScratchDir("bad") + "short.tga";
      ASSERT_TRUE(Spit(path, f));
      HRESULT hr;
      TgaReader r(path.c_str(), &hr);
      // Open succeeds; the shortage shows only when the frame is read.
      ASSERT_EQ(r.Open(), 0) << base << " cut " << cut;
      GuardedBuffer* raw = nullptr;
      uint8_t* data = nullptr;
      EXPECT_LT(ReadStill(&r, &raw, &data), 0) << base << " cut " << cut;
      std::unique_ptr<GuardedBuffer> buf(raw);
      // ReadStill sets raw before reading, so the guard is checked after a failed read too.
      if (buf) EXPECT_TRUE(buf->GuardIntact());
    }
  }
}

// Targa headers of 16384 x 8192 at 32 bits: width x depth x rows passes 32
// bits (the frame, 512 MiB, does not), and once counted in 32 bits gave a
// frame of 0 bytes and a read buffer of two sectors. The frame is counted
// whole, the read stays inside a buffer of the reader's size, and a frame
// past the largest any movie has is refused.
TEST(MalformedStills, FrameSizesPastThirtyTwoBitsOfBits) {
  // 16384 x 8192 x 4 = 536870912 bytes; in bits it is exactly 2^32, which wraps to 0 in 32-bit
  // arithmetic.
  const uint32_t picture = 16384u * 8192 * 4;
  for (const char* base : {"tga32_raw.tga", "tga32_rle.tga"}) {
    std::vector<uint8_t> f = Slurp(Ref(base));
    ASSERT_FALSE(f.empty()) << base;
    Put16(f, 12, 16384);
    Put16(f, 14, 8192);
    const std::string path = ScratchDir("bad") + "wrapped.tga";
    ASSERT_TRUE(Spit(path, f));
    HRESULT hr;
    TgaReader r(path.c_str(), &hr);
    ASSERT_EQ(0, r.Open()) << base;
    EXPECT_EQ(picture, r.format.format.biSizeImage) << base;
    const uint32_t size = r.ReadBufferSize();
    ASSERT_GE(size, picture) << base;
    // Pages taken only where the read writes, and one that faults behind them.
    const size_t pages = (size_t(size) + 4095) / 4096 * 4096;
    uint8_t* buffer = static_cast<uint8_t*>(VirtualAlloc(nullptr, pages + 4096, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(nullptr, buffer);
    ASSERT_NE(nullptr, VirtualAlloc(buffer, pages, MEM_COMMIT, PAGE_READWRITE));
    void* data = nullptr;
    const HRESULT read = r.ReadFrame(0, buffer, &data);
    // The uncompressed file holds no whole frame; the run-length one decodes what it has.
    if (r.runLengthEncoded)
      EXPECT_EQ(0, read) << base;
    else
      EXPECT_LT(read, 0) << base;
    VirtualFree(buffer, 0, MEM_RELEASE);
    // 65535 x 65535 x 4 is about 17.2e9 bytes, more than a frame is allowed to be.
    Put16(f, 12, 65535);
    Put16(f, 14, 65535);
    const std::string hugePath = ScratchDir("bad") + "huge.tga";
    ASSERT_TRUE(Spit(hugePath, f));
    TgaReader huge(hugePath.c_str(), &hr);
    EXPECT_LT(huge.Open(), 0) << base << ": a frame of 16 GiB";
  }
}

// Bounded random mutations with a fixed seed: each opens cleanly or fails,
// and a read never writes outside its buffer.
TEST(MalformedStills, RandomMutations) {
  // A fixed seed repeats the same 480 files on every run.
  std::mt19937 rng(20261215);
  const char* bases[] = {"tga24_rle.tga", "tga32_raw.tga", "tga32_rle.tga", "bmp24.bmp", "bmp32.bmp",
                         "tga32_raw_nofooter.tga", "tga32_raw.tga", "tga32_rle.tga"};
  const std::string dir = ScratchDir("fuzz");
  int opened = 0;
  const ULONGLONG started = GetTickCount64();
  for (int i = 0; i < 480; ++i) {
    // Slots 0 to 4 are plain files, slot 5 is cut short, and slots 6 and 7 carry the 16384 x 8192
    // header.
    const std::string base = bases[i % 8];
    std::vector<uint8_t> f = Slurp(Ref(base));
    // The short uncompressed Targa of the test above as a seed.
    if (i % 8 == 5) f.resize(f.size() - 1 - rng() % 1000);
    // The headers whose size passes 32 bits of bits, as seeds.
    if (i % 8 >= 6) {
      Put16(f, 12, 16384);
      Put16(f, 14, 8192);
    }
    const int edits = 1 + int(rng() % 4);
    // A cut can empty the file, which ends the edits for this iteration.
    for (int e = 0; e < edits && !f.empty(); ++e) {
      switch (rng() % 4) {
        case 0:  // a header byte
          // 54 covers the BMP file and info headers and the whole Targa header.
          f[rng() % std::min<size_t>(f.size(), 54)] = uint8_t(rng());
          break;
        case 1:  // anywhere
          f[rng() % f.size()] = uint8_t(rng());
          break;
        case 2:  // cut
          f.resize(rng() % f.size());
          break;
        default:  // an extreme 16 or 32-bit value in the header
          // An offset of 2 to 53 plus 4 bytes writes no further than byte 56, inside any file of
          // at least 58 bytes.
          if (f.size() >= 58) Put32(f, 2 + rng() % 52, rng() % 2 ? 0xFFFFFFFFu : 0x7FFF0000u + rng() % 0x10000);
          break;
      }
    }
    // Keeps the base's extension, so one file per format is rewritten each iteration.
    const std::string path = dir + "m" + base.substr(base.size() - 4);
    ASSERT_TRUE(Spit(path, f));
    std::unique_ptr<MediaReader> r(MakeStill(base, path));
    if (r->Open() < 0) continue;
    ++opened;
    const uint32_t size = r->ReadBufferSize();
    // The read buffer must hold at least the frame.
    ASSERT_GE(size, r->format.format.biSizeImage);
    // The frame holds the picture the header describes.
    TgaReader* described = dynamic_cast<TgaReader*>(r.get());
    // The product is formed in 64 bits so a header near the limits cannot wrap past the check.
    if (described)
      ASSERT_GE(r->format.format.biSizeImage,
                uint64_t(described->header.width) * described->header.height * (described->header.pixelDepth / 8))
          << "iteration " << i;
    // 64 MiB caps the guarded allocation.
    if (size > (64u << 20)) continue;  // a legal but huge frame: nothing to learn from reading it
    GuardedBuffer buf(size);
    void* d = nullptr;
    const HRESULT hr = r->ReadFrame(0, buf.data, &d);
    ASSERT_TRUE(buf.GuardIntact()) << "iteration " << i;
    // A frame answered as good is the file's own bytes where they are
    // stored as they are.
    TgaReader* tga = dynamic_cast<TgaReader*>(r.get());
    // An uncompressed Targa frame must come straight from the file: the range is checked to lie
    // inside the mutated file before the bytes are compared.
    if (hr == 0 && tga && !tga->runLengthEncoded) {
      const uint32_t bytes = r->format.format.biSizeImage;
      ASSERT_LE(uint64_t(tga->dataOffset) + bytes, f.size()) << "iteration " << i;
      ASSERT_EQ(0, memcmp(d, f.data() + tga->dataOffset, bytes)) << "iteration " << i;
    }
  }
  EXPECT_GT(opened, 0);
  // Prints how many of the 480 opened and the elapsed seconds from the tick counter.
  std::printf("480 mutated stills, %d opened, %.1f s\n", opened, (GetTickCount64() - started) / 1000.0);
}

}  // namespace
