// Every conversion a still or file source may choose puts the picture's top
// row first on the card: a picture whose top is white and bottom black goes
// through each path, and the row the card shows first (the last stored row
// of a frame the card's descriptor marks bottom-up, else the first) must be
// the white one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "CardContext.h"
#include "CardOutput.h"
#include "FrameSource.h"
#include "PixelLib.h"
#include "Scheduler.h"
#include "TestFormats.h"

namespace {


// Stored bytes of one row at level (0 black, 1 white) in the layout.
void FillRow(uint8_t* row, int32_t w, uint16_t bits, uint32_t compression, bool white) {
  if (compression == kFourccR210) {
    const uint32_t v = white ? 0x3FFu : 0u;
    const uint32_t word = (v << 20) | (v << 10) | v;  // R, G, B
    const uint8_t be[4] = {uint8_t(word >> 24), uint8_t(word >> 16), uint8_t(word >> 8), uint8_t(word)};
    for (int32_t x = 0; x < w; ++x) std::memcpy(row + 4 * x, be, 4);
  } else if (compression == kFourccUYVY) {
    for (int32_t x = 0; x < w / 2; ++x) {
      const uint8_t y = white ? 235 : 16;
      const uint8_t px[4] = {128, y, 128, y};
      std::memcpy(row + 4 * x, px, 4);
    }
  } else {
    std::memset(row, white ? 0xFF : 0x00, size_t(w) * bits / 8);
  }
}

// Brightness of the first pixel of a row of the output layout.
int Level(const uint8_t* row, uint32_t compression) {
  if (compression == kFourccUYVY) return row[1];
  if (compression == kFourccR210) return (row[0] << 4 | row[1] >> 4) / 4;  // red, 10 bits big-endian
  return row[0];
}

TEST(RowOrder, EveryPathShowsTheTopRowFirst) {
  Sse2Flag = 0;
  for (int pass = 0; pass < 2; ++pass) {
    struct Row {
      int32_t w;
      uint16_t bits;
      uint32_t compression;
      bool hd422, noR210;
      bool topDown = false;  // RGB rows stored top row first, with a negative height
    } rows[] = {
        {1280, 32, 0, true, false},            // BGRA to UYVY
        {1280, 24, 0, true, false},            // 24-bit to UYVY
        {64, 24, 0, false, false},             // 24-bit to BGRA
        {64, 24, 0, false, false, true},       // the same, top-down
        {64, 30, kFourccR210, false, true},    // r210 to BGRA
        {1440, 32, 0, false, false},           // the 1440 stretch
        {64, 16, kFourccUYVY, false, false},   // as it is
        {64, 32, 0, false, false},             // as it is, bottom-up
        {720, 64, kFourccB64A, false, false},  // b64a to r210
        {720, 64, kFourccB64A, false, false, true},
        {720, 64, kFourccB64A, false, true},   // b64a to BGRA
        {720, 64, kFourccB64A, false, true, true},
        {1280, 64, kFourccB64A, true, true},   // b64a through BGRA to UYVY, a band at a time
        {1280, 64, kFourccB64A, true, false, true},
        {1280, 30, kFourccR210, true, false},  // r210 through BGRA to UYVY
        {1280, 32, kFourccARGB, true, false},  // ARGB through BGRA to UYVY
        {1280, 32, kFourccARGB, true, false, true},
        {64, 32, kFourccARGB, false, false},   // ARGB as it is
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << r.w << "x" << r.bits << " " << std::hex << r.compression << std::dec
                                      << (r.topDown ? " top-down" : "") << " sse2 " << pass);
      // Three bands of rows, the last one short.
      const int32_t h = 2 * int32_t(kBandRows) + 8;
      const FrameFormat f = Fmt(r.w, r.topDown ? -h : h, r.bits, r.compression);
      const uint32_t rowBytes = FrameBytes(r.w, 1, r.bits);
      std::vector<uint8_t> data(size_t(rowBytes) * h + 64);
      uint8_t* base = data.data() + (16 - reinterpret_cast<uintptr_t>(data.data()) % 16) % 16;
      // RGB layouts are stored bottom-up unless the height is negative: the
      // top is then the last row. 4:2:2, r210 and ARGB are stored top-down.
      const bool bottomUp = (r.compression == 0 || r.compression == kFourccB64A) && !r.topDown;
      for (int32_t y = 0; y < h; ++y) {
        const bool top = bottomUp ? y >= h / 2 : y < h / 2;
        FillRow(base + size_t(y) * rowBytes, r.w, r.bits, r.compression, top);
      }
      FrameSource s;
      ASSERT_EQ(0, s.SetupStill(base, &f, rowBytes, r.hd422, r.noR210));
      BufferPool pool(1);
      ASSERT_EQ(0, pool.Resize(std::max(FrameBytes(1920, h, 32) + 4096, s.RequiredBufferBytes())));
      PlaybackFrame frame(0, &pool, &pool);
      ASSERT_EQ(0, s.PrepareFrame(&frame, nullptr, 0, 1, 0, 1));
      ASSERT_EQ(0, s.ProduceFrame(&frame, 1));
      const FrameFormat& out = frame.outFormat.format;
      const uint8_t* stored = static_cast<const uint8_t*>(frame.buffers[2]);
      // The card's own reading of the frame's row order.
      CardFrameDescriptor shown;
      ASSERT_EQ(0, MakeCardFrameDescriptor(&shown, frame.outFormat.rowBytes, &out, stored));
      const bool cardFlips = (shown.flags & kCardFrameBottomUp) != 0;
      const uint32_t outRow = frame.outFormat.rowBytes;
      ASSERT_EQ(std::abs(out.biHeight), h);
      // Every row the card shows, in the order it shows them.
      for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = stored + size_t(outRow) * size_t(cardFlips ? h - 1 - y : y);
        if (y < h / 2)
          EXPECT_GT(Level(row, out.biCompression), 128) << "row " << y;
        else
          EXPECT_LT(Level(row, out.biCompression), 128) << "row " << y;
      }
    }
    InitPixelLibrary();  // the second pass on the SSE2 kernels where the processor has them
  }
}

}  // namespace
