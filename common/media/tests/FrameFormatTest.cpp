/*
 * Tests the frame-format helpers: frame sizes from width, height and bit depth, and the mapping of
 * codec codes into a filled FrameFormat. It also covers black frames and aligned buffers allocated
 * through SimHost's memory tables, frames built from bitmap resources, frame-rate conversions and
 * the CriticalSection/ScopedLock wrappers. After every HostFrames test the fixture checks that
 * SimHost's guards are intact and no block is left live, so each of those tests frees what it
 * allocates. FailAllocationsAfter(0) makes allocations fail, and -1 undoes it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "FrameFormat.h"
#include "SimHost.h"

namespace {

// Both the 32-bit and 64-bit forms must match every row. v210 rows come in 48-pixel groups of 128
// bytes: 1920 / 48 = 40 groups, 5120 bytes a row, 5529600 for 1080 rows; 49 pixels need two
// groups, 256 bytes. At 30 bits, 720 pixels (2880 bytes) come out as 3072, a multiple of 256,
// while 24-bit rows are unpadded (322 × 3 = 966). A negative height counts as its magnitude;
// depths 8 and 0 give 0.
TEST(FrameBytes, Table) {
  struct Row {
    int32_t w, h;
    uint32_t bits, bytes;
  } rows[] = {
      // Packet sizes ffmpeg's v210 and r210 encoders write.
      {720, 576, 20, 1105920},
      {1280, 720, 20, 2488320},
      {1920, 1080, 20, 5529600},
      {720, 486, 30, 1492992},
      {1920, -1080, 20, 5529600},
      {1920, 1, 30, 7680},
      {720, 1, 30, 3072},
      {720, 486, 16, 699840},
      {322, 2, 24, 1932},
      {1920, 1080, 32, 8294400},
      {1920, 1080, 64, 16588800},
      {1, 1, 20, 128},
      {48, 1, 20, 128},
      {49, 1, 20, 256},
      {1920, 1080, 8, 0},
      {1920, 1080, 0, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(FrameBytes(r.w, r.h, r.bits), r.bytes) << r.w << "x" << r.h << "x" << r.bits;
    EXPECT_EQ(FrameBytes64(r.w, r.h, r.bits), r.bytes) << r.w << "x" << r.h << "x" << r.bits;
  }
  // Past 32 bits only the wide form keeps the value.
  EXPECT_EQ(FrameBytes64(65536, 65536, 32), 17179869184ull);
}

// Filling f with 0x5A first proves that the call writes every checked field. The height stays
// -1080 in the format, while the size is computed for 1080 rows.
TEST(FrameFormatFromCodec, CodeTable) {
  struct Row {
    uint32_t code;
    uint16_t bits;
    uint32_t compression;
  } rows[] = {
      {0, 32, 0},
      {0x41524742, 32, 0},
      {0x52415720, 32, 0},
      {0x42475241, 32, kFourccARGB},
      {0x42475220, 32, kFourccARGB},
      {0x30313272, 30, kFourccR210},
      {0x30313276, 20, kFourccV210},
      {0x76323130, 20, kFourccV210},
      {0x30313256, 20, kFourccV210},
      {0x56323130, 20, kFourccV210},
      {0x43594448, 16, kFourccHDYC},
      {0x48445943, 16, kFourccHDYC},
      {0x59565955, 16, kFourccUYVY},
      {0x55595659, 16, kFourccUYVY},
      {0x79757632, 16, kFourccUYVY},
      {0x32767579, 16, kFourccUYVY},
      {0x79755632, 16, kFourccUYVY},
      {0x32567579, 16, kFourccUYVY},
  };
  for (const Row& r : rows) {
    FrameFormat f;
    std::memset(&f, 0x5A, sizeof f);
    const uint32_t size = FrameFormatFromCodec(&f, 1920, -1080, r.code);
    EXPECT_EQ(f.biSize, 40u);
    EXPECT_EQ(f.biWidth, 1920);
    EXPECT_EQ(f.biHeight, -1080);
    EXPECT_EQ(f.biPlanes, 1);
    EXPECT_EQ(f.biBitCount, r.bits) << std::hex << r.code;
    EXPECT_EQ(f.biCompression, r.compression) << std::hex << r.code;
    EXPECT_EQ(size, FrameBytes(1920, 1080, r.bits));
    EXPECT_EQ(f.biSizeImage, size);
    EXPECT_EQ(f.biXPelsPerMeter | f.biYPelsPerMeter | f.biClrUsed | f.biClrImportant, 0u);
  }
}

// An unrecognised code returns 0 and zeroes biBitCount but leaves biCompression as it was; a null
// format also returns 0.
TEST(FrameFormatFromCodec, UnknownCodeKeepsCompression) {
  FrameFormat f = {};
  f.biCompression = 0x12345678;
  // "r210" is known only in memory order.
  for (uint32_t code : {0x72323130u, 0x4745504Au}) {
    EXPECT_EQ(FrameFormatFromCodec(&f, 720, 486, code), 0u);
    EXPECT_EQ(f.biBitCount, 0);
    EXPECT_EQ(f.biCompression, 0x12345678u);
  }
  EXPECT_EQ(FrameFormatFromCodec(nullptr, 720, 486, 0), 0u);
}

class HostFrames : public ::testing::Test {
 protected:
  // A broken guard means a write outside a block; a live block means a missing free.
  void TearDown() override {
    EXPECT_TRUE(SimHost::GuardsIntact());
    EXPECT_EQ(SimHost::LiveBlocks(), 0);
  }
  void Free(void* block) { host.Tables()->memory->free(block); }
  SimHost host;
};

// Unpacks 10-bit samples the way a v210 reader does: three per word.
std::vector<uint32_t> UnpackV210(const void* data, uint32_t bytes, bool* highBitsClear) {
  // Each 32-bit word holds three 10-bit samples in bits 0-9, 10-19 and 20-29; highBitsClear turns
  // false if any word sets bits 30-31.
  std::vector<uint32_t> samples;
  const uint32_t* w = static_cast<const uint32_t*>(data);
  *highBitsClear = true;
  for (uint32_t i = 0; i < bytes / 4; ++i) {
    samples.push_back(w[i] & 0x3FF);
    samples.push_back((w[i] >> 10) & 0x3FF);
    samples.push_back((w[i] >> 20) & 0x3FF);
    if (w[i] >> 30) *highBitsClear = false;
  }
  return samples;
}

TEST_F(HostFrames, BlackV210IsLumaSixtyFourChromaFiveTwelve) {
  FrameFormat f;
  FrameFormatFromCodec(&f, 1280, 720, kFourccV210);
  void* frame = nullptr;
  ASSERT_EQ(AllocBlackFrame(host.Tables(), &f, &frame), S_OK);
  bool clear = false;
  std::vector<uint32_t> s = UnpackV210(frame, f.biSizeImage, &clear);
  EXPECT_TRUE(clear);
  ASSERT_EQ(s.size(), size_t(f.biSizeImage / 4 * 3));
  size_t wrong = 0;
  // Samples must alternate 512 at even positions and 64 at odd ones.
  for (size_t k = 0; k < s.size(); ++k) wrong += s[k] != ((k & 1) ? 64u : 512u);
  EXPECT_EQ(wrong, 0u);
  Free(frame);
}

TEST_F(HostFrames, BlackPatternsByLayout) {
  struct Row {
    uint32_t code;
    uint8_t first4[4];
  } rows[] = {
      {kFourccUYVY, {0x80, 0x10, 0x80, 0x10}},  // U 128, Y 16
      {kFourccHDYC, {0x80, 0x10, 0x80, 0x10}},
      {0, {0, 0, 0, 0xFF}},                     // B G R A
      {kFourccARGB, {0xFF, 0, 0, 0}},           // A R G B
      {kFourccR210, {0, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    FrameFormat f;
    FrameFormatFromCodec(&f, 722, 3, r.code);
    void* frame = nullptr;
    ASSERT_EQ(AllocBlackFrame(host.Tables(), &f, &frame), S_OK);
    const uint8_t* p = static_cast<const uint8_t*>(frame);
    size_t wrong = 0;
    // Every byte of the 722 × 3 image, over its whole biSizeImage, must repeat the row's four-byte
    // pattern.
    for (uint32_t i = 0; i < f.biSizeImage; ++i) wrong += p[i] != r.first4[i % 4];
    EXPECT_EQ(wrong, 0u) << std::hex << r.code;
    Free(frame);
  }
}

// For this depth the call reports E_FAIL yet still hands back an allocated block, which the caller
// must free; LiveBlocks 1 shows it is live.
TEST_F(HostFrames, B64aFailsButHandsOutTheBlock) {
  FrameFormat f = {};
  f.biWidth = 16;
  f.biHeight = 2;
  f.biBitCount = 64;
  f.biCompression = kFourccB64A;
  f.biSizeImage = FrameBytes(16, 2, 64);
  void* frame = nullptr;
  EXPECT_EQ(AllocBlackFrame(host.Tables(), &f, &frame), E_FAIL);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(SimHost::LiveBlocks(), 1);
  Free(frame);
}

TEST_F(HostFrames, BlackFrameErrors) {
  FrameFormat f;
  FrameFormatFromCodec(&f, 64, 2, kFourccUYVY);
  void* frame = nullptr;
  EXPECT_EQ(AllocBlackFrame(nullptr, &f, &frame), E_POINTER);
  EXPECT_EQ(AllocBlackFrame(host.Tables(), nullptr, &frame), E_POINTER);
  EXPECT_EQ(AllocBlackFrame(host.Tables(), &f, nullptr), E_POINTER);
  // With allocations failing, the call returns E_OUTOFMEMORY and leaves frame null.
  host.FailAllocationsAfter(0);
  EXPECT_EQ(AllocBlackFrame(host.Tables(), &f, &frame), E_OUTOFMEMORY);
  EXPECT_EQ(frame, nullptr);
  host.FailAllocationsAfter(-1);
  // A claimed image size past the block is not written past it.
  f.biSizeImage *= 4;
  ASSERT_EQ(AllocBlackFrame(host.Tables(), &f, &frame), S_OK);
  // Intact guards show the fill stopped at the end of the block.
  EXPECT_TRUE(SimHost::GuardsIntact());
  Free(frame);
}

TEST_F(HostFrames, AlignedBuffers) {
  // Power-of-two alignments succeed. The aligned pointer lies less than one alignment past raw and
  // has room for all 1000 bytes, and freeing nulls both fields.
  for (uint32_t a : {1u, 2u, 16u, 64u, 4096u}) {
    AlignedHostBuffer b = {1000, a, nullptr, nullptr};
    ASSERT_EQ(AllocAlignedHostBuffer(host.Tables(), &b), 0);
    const uintptr_t aligned = reinterpret_cast<uintptr_t>(b.aligned);
    const uintptr_t raw = reinterpret_cast<uintptr_t>(b.raw);
    EXPECT_EQ(aligned % a, 0u);
    EXPECT_LT(aligned - raw, a);
    std::memset(b.aligned, 1, 1000);  // the whole size fits
    EXPECT_EQ(FreeAlignedHostBuffer(host.Tables(), &b), 0);
    EXPECT_EQ(b.aligned, nullptr);
    EXPECT_EQ(b.raw, nullptr);
  }
  // Alignment 0 and non-powers of two such as 12 and 48 are refused with 99, as are null buffers
  // and a failed allocation below.
  for (uint32_t a : {0u, 12u, 48u}) {
    AlignedHostBuffer b = {1000, a, nullptr, nullptr};
    EXPECT_EQ(AllocAlignedHostBuffer(host.Tables(), &b), 99) << a;
  }
  EXPECT_EQ(AllocAlignedHostBuffer(host.Tables(), nullptr), 99);
  EXPECT_EQ(FreeAlignedHostBuffer(host.Tables(), nullptr), 99);
  host.FailAllocationsAfter(0);
  AlignedHostBuffer b = {1000, 16, nullptr, nullptr};
  EXPECT_EQ(AllocAlignedHostBuffer(host.Tables(), &b), 99);
  host.FailAllocationsAfter(-1);
}

// With a null free function, FreeAlignedHostBuffer still returns 0 and clears the fields, but the
// block stays live, so the test frees it through the host itself.
TEST_F(HostFrames, FreeWithoutHostFreeOnlyClears) {
  AlignedHostBuffer b = {64, 16, nullptr, nullptr};
  ASSERT_EQ(AllocAlignedHostBuffer(host.Tables(), &b), 0);
  void* raw = b.raw;
  HostFunctionTables noFree = *host.Tables();
  HostMemoryFuncs mem = *noFree.memory;
  mem.free = nullptr;
  noFree.memory = &mem;
  EXPECT_EQ(FreeAlignedHostBuffer(&noFree, &b), 0);
  EXPECT_EQ(b.raw, nullptr);
  EXPECT_EQ(SimHost::LiveBlocks(), 1);
  Free(raw);
}

TEST_F(HostFrames, Buffer512) {
  void* aligned = nullptr;
  void* raw = AllocHostBuffer512(host.Tables(), &aligned, 4096);
  ASSERT_NE(raw, nullptr);
  const uintptr_t a = reinterpret_cast<uintptr_t>(aligned), r = reinterpret_cast<uintptr_t>(raw);
  // The returned pointer sits 16 bytes past a 512-byte boundary and at least 20 bytes after raw.
  // IsHostBufferAligned accepts that address and rejects the boundary 16 bytes below it.
  EXPECT_EQ(a % 512, 16u);
  EXPECT_GE(a - r, 20u);
  EXPECT_TRUE(IsHostBufferAligned(aligned, 512));
  EXPECT_FALSE(IsHostBufferAligned(reinterpret_cast<void*>(a - 16), 512));
  std::memset(aligned, 7, 4096);
  Free(raw);
  host.FailAllocationsAfter(0);
  // On a failed allocation the function returns null and leaves the out-pointer as it was, shown
  // by presetting it to a known address.
  void* untouched = &aligned;
  aligned = untouched;
  EXPECT_EQ(AllocHostBuffer512(host.Tables(), &aligned, 16), nullptr);
  EXPECT_EQ(aligned, untouched);
  host.FailAllocationsAfter(-1);
}

// Resource 201 is expected to cover a 4 × 2 area at column (8 - 4) / 2 = 2 and row (4 - 2) / 2 =
// 1, with pixels 0x01010101 times 1..8 in row order. Every other pixel is 0xFF000000, and the
// format becomes 32-bit with biSizeImage 8 × 4 × 4 = 128.
TEST_F(HostFrames, BitmapCentredInFrame) {
  FrameFormat f = {};
  f.biWidth = 8;
  f.biHeight = 4;
  void* frame = nullptr;
  ASSERT_EQ(MakeFrameFromBitmapResource(host.Tables(), 201, &f, &frame), S_OK);
  EXPECT_EQ(f.biBitCount, 32);
  EXPECT_EQ(f.biSizeImage, 8u * 4 * 4);
  const uint32_t* px = static_cast<const uint32_t*>(frame);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      uint32_t want = 0xFF000000u;
      if (y >= 1 && y < 3 && x >= 2 && x < 6) want = 0x01010101u * uint32_t((y - 1) * 4 + (x - 2) + 1);
      EXPECT_EQ(px[y * 8 + x], want) << x << "," << y;
    }
  Free(frame);
}

// The frame keeps the caller's 4 × 4 size, so the larger bitmap is cropped to its centre; intact
// guards show nothing was written past the 64-byte frame.
TEST_F(HostFrames, BitmapLargerThanFrameIsCut) {
  FrameFormat f = {};
  f.biWidth = 4;
  f.biHeight = 4;
  void* frame = nullptr;
  ASSERT_EQ(MakeFrameFromBitmapResource(host.Tables(), 202, &f, &frame), S_OK);
  EXPECT_TRUE(SimHost::GuardsIntact());
  const uint32_t* px = static_cast<const uint32_t*>(frame);
  // The middle 4x4 of the 8x6 bitmap: rows 1..4, columns 2..5.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(px[y * 4 + x], uint32_t(0x20 + y * 0x10 + x + 2)) << x << "," << y;
  Free(frame);
}

TEST_F(HostFrames, BitmapErrors) {
  FrameFormat f = {};
  f.biWidth = 8;
  f.biHeight = 4;
  void* frame = nullptr;
  // An unknown resource id gives E_FAIL; any null argument gives E_POINTER.
  EXPECT_EQ(MakeFrameFromBitmapResource(host.Tables(), 999, &f, &frame), E_FAIL);
  EXPECT_EQ(MakeFrameFromBitmapResource(nullptr, 201, &f, &frame), E_POINTER);
  EXPECT_EQ(MakeFrameFromBitmapResource(host.Tables(), 201, nullptr, &frame), E_POINTER);
  EXPECT_EQ(MakeFrameFromBitmapResource(host.Tables(), 201, &f, nullptr), E_POINTER);
}

TEST(Rates, Fixed16Table) {
  struct Row {
    uint32_t num, den, value;
  } rows[] = {
      {24000, 1001, 1571291}, {2398, 100, 1571553},  {24, 1, 0x180000},     {25, 1, 0x190000},
      {30000, 1001, 1964114}, {2997, 100, 1964114},  {30, 1, 0x1E0000},     {50, 1, 0x320000},
      {60000, 1001, 3928228}, {60, 1, 0x3C0000},     {48, 1, 0},            {30, 0, 0},
      {0, 0, 0},              {15, 1, 0},            {0, 1, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(RateToFixed16(r.num, r.den), r.value) << r.num << "/" << r.den;
}

// The expectations are the first rate minus the second in whole frames per second: 30 - 25 = 5, 25
// - 24 = 1. 24000/1001 against 24 and 30000/1001 against 30 give 0, and a null or zero-denominator
// first rate counts as 0, giving -25.
TEST(Rates, Difference) {
  RatePair ntsc24 = {24000, 1001}, film = {24, 1}, r30 = {30, 1}, r25 = {25, 1}, ntsc30 = {30000, 1001},
           zero = {25, 0};
  EXPECT_EQ(RateDifference(&ntsc24, &film), 0);
  EXPECT_EQ(RateDifference(&r30, &r25), 5);
  EXPECT_EQ(RateDifference(nullptr, &r25), -25);
  EXPECT_EQ(RateDifference(&ntsc30, &r30), 0);
  EXPECT_EQ(RateDifference(&r25, &film), 1);
  EXPECT_EQ(RateDifference(&zero, &r25), -25);
}

// Durations are in truncated 100-ns units: 1001/30000 s is 333666.67 → 333666, 1/24 s → 416666.
// The 0xFFFFFFFF-second case needs 64 bits, and a zero denominator gives 0.
TEST(Rates, FrameDuration) {
  EXPECT_EQ(FrameDurationFromRate(1001, 30000), 333666);
  EXPECT_EQ(FrameDurationFromRate(1, 25), 400000);
  EXPECT_EQ(FrameDurationFromRate(1, 24), 416666);
  EXPECT_EQ(FrameDurationFromRate(0xFFFFFFFFu, 1), int64_t(0xFFFFFFFFu) * 10000000);
  EXPECT_EQ(FrameDurationFromRate(1, 0), 0);
}

// UYVY and HDYC share one driver code; BGRA and B64A have none and give 0.
TEST(Rates, DriverPixelFormats) {
  EXPECT_EQ(DriverPixelFormat(0), 0x42475241u);
  EXPECT_EQ(DriverPixelFormat(kFourccARGB), 32u);
  EXPECT_EQ(DriverPixelFormat(kFourccR210), 0x72323130u);
  EXPECT_EQ(DriverPixelFormat(kFourccV210), 0x76323130u);
  EXPECT_EQ(DriverPixelFormat(kFourccUYVY), 0x32767579u);
  EXPECT_EQ(DriverPixelFormat(kFourccHDYC), 0x32767579u);
  EXPECT_EQ(DriverPixelFormat(kFourccBGRA), 0u);
  EXPECT_EQ(DriverPixelFormat(kFourccB64A), 0u);
}

// Exits 1 if it could take the section, releasing it again, and 0 if the section was held.
DWORD WINAPI TryEnterFromThread(void* p) {
  CRITICAL_SECTION* c = static_cast<CRITICAL_SECTION*>(p);
  if (TryEnterCriticalSection(c)) {
    LeaveCriticalSection(c);
    return 1;
  }
  return 0;
}

// ScopedLock must hold cs for its whole scope, shown by the other thread failing to enter, and
// release it at scope end, after which this thread enters and leaves. The exit code starts at 2 so
// a failed GetExitCodeThread is not read as either answer.
TEST(Locks, ScopedLockEntersAndLeaves) {
  CriticalSection cs;
  {
    ScopedLock l(cs);
    // Held: another thread cannot enter.
    HANDLE t = CreateThread(nullptr, 0, TryEnterFromThread, &cs, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    DWORD code = 2;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    EXPECT_EQ(code, 0u);
  }
  cs.Enter();  // left by the scope
  cs.Leave();
  cs.DeleteLock();
  NoOperation();
}

}  // namespace
