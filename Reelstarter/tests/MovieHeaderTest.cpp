// Movies made from the generated template for every format, rate and a set
// of widths: the 14 patched fields byte for byte, nothing else changed, and
// our own AVI reader's view of each. The movies stay behind, with a list,
// for ffprobe's reading (check-movies.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "AviReader.h"
#include "Harness.h"
#include "MovieFile.h"

using namespace reelstarter_test;

namespace {

// Microseconds per frame and scale for each rate.
const uint32_t kPairs[8][2] = {{41708, 417083}, {41666, 416666}, {40000, 400000}, {33366, 333667},
                               {33333, 333333}, {20000, 200000}, {16683, 166833}, {16666, 166666}};
struct Width {
  uint32_t w, h;
  // Group counts are the width divided by 48 or 64, rounded up: 721 gives 16 and 12, 2048 gives 43
  // and 32.
  uint32_t groups48, groups64;  // v210 groups of 48 pixels, r210 blocks of 64
};
// The odd widths 721 and 1921 exercise the rounding in each format's frame size.
const Width kWidths[] = {{720, 486, 15, 12}, {721, 576, 16, 12}, {1920, 1080, 40, 30}, {1921, 1080, 41, 31},
                         {2048, 1556, 43, 32}};
const uint32_t kUYVY = 0x59565955, kHDYC = 0x43594448, kV210 = 0x30313276, kR210 = 0x30313272;

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

TEST(MovieHeaders, EveryFormatRateAndWidthIsWrittenExactly) {
  const std::wstring source = ProgramFolder() + L"\\Generic Template.avi";
  const std::vector<unsigned char> tpl = ReadAll(source);
  // The highest patched field ends at byte 196, so a template shorter than this cannot be checked.
  ASSERT_GE(tpl.size(), 212u);
  const std::wstring out = ProgramFolder() + L"\\reelstarter-movies";
  CreateDirectoryW(out.c_str(), nullptr);
  FILE* list = _wfopen((out + L"\\movies.txt").c_str(), L"w");
  ASSERT_NE(list, nullptr);

  // Format 0 to 2, rate 0 to 7 (indexing kPairs) and five widths make 120 movies.
  for (uint8_t format = 0; format < 3; ++format) {
    for (uint8_t rate = 0; rate < 8; ++rate) {
      for (const Width& wd : kWidths) {
        wchar_t name[64];
        // For example f1-r3-1920.avi.
        swprintf(name, 64, L"f%u-r%u-%u.avi", format, rate, wd.w);
        const std::wstring path = out + L"\\" + name;
        // Removes any movie left by an earlier run before making it again.
        DeleteFileW(path.c_str());
        reelstarter::MovieSettings s = {static_cast<uint16_t>(wd.w), static_cast<uint16_t>(wd.h), rate, format};
        std::wstring created;
        ASSERT_EQ(reelstarter::CreateMovie(source, path, s, &created), reelstarter::CreateResult::kCreated) << name;
        ASSERT_EQ(created, path);

        uint32_t fourcc, bytes, bits;
        if (format == 0) {
          // Format 0 uses kUYVY up to 720 wide and kHDYC above that.
          fourcc = wd.w <= 720 ? kUYVY : kHDYC;
          // Odd widths are rounded up to even: 721×576 gives 722×576×2 = 831,744 bytes.
          bytes = (wd.w + wd.w % 2) * wd.h * 2;
          bits = 16;
        } else if (format == 1) {
          fourcc = kV210;
          // 128 bytes per 48-pixel group per row: 1920×1080 gives 40×128×1080 = 5,529,600 bytes.
          bytes = wd.groups48 * 128 * wd.h;
          bits = 20;
        } else {
          fourcc = kR210;
          // 256 bytes per 64-pixel block per row: 2048×1556 gives 32×256×1556 = 12,746,752 bytes.
          bytes = wd.groups64 * 256 * wd.h;
          bits = 30;
        }
        // Each row is offset, byte count and value; these are the only bytes allowed to differ
        // from the template, and offset 144 holds the frame size plus 8.
        const uint32_t expected[][3] = {
            {32, 4, kPairs[rate][0]}, {36, 4, 0},        {64, 4, wd.w},       {68, 4, wd.h},
            {112, 4, fourcc},         {128, 4, kPairs[rate][1]}, {132, 4, 10000000}, {144, 4, bytes + 8},
            {152, 4, 0},              {176, 4, wd.w},    {180, 4, wd.h},      {186, 2, bits},
            {188, 4, fourcc},         {192, 4, bytes},
        };
        std::vector<unsigned char> m = ReadAll(path);
        ASSERT_EQ(m.size(), tpl.size()) << name;
        std::set<size_t> patched;
        for (const auto& e : expected) {
          for (uint32_t i = 0; i < e[1]; ++i) {
            // Byte i of a field is value >> 8i, which checks little-endian order; the 2-byte field
            // at 186 compares only the low 16 bits.
            EXPECT_EQ(m[e[0] + i], static_cast<unsigned char>(e[2] >> (8 * i))) << name << " offset " << e[0] + i;
            patched.insert(e[0] + i);
          }
        }
        // Every byte outside the patched set must equal the template's; the first difference ends
        // the test.
        for (size_t i = 0; i < m.size(); ++i) {
          if (!patched.count(i)) {
            ASSERT_EQ(m[i], tpl[i]) << name << " changed at " << i;
          }
        }

        // Narrow keeps each wchar_t's low byte, so the output folder's path must be plain ASCII
        // for the reader to open it.
        AviReader reader(Narrow(path).c_str());
        ASSERT_EQ(reader.Open(), 0) << name;
        EXPECT_EQ(reader.frameCount, 0u);
        EXPECT_EQ(reader.videoStreams, 1u);
        EXPECT_EQ(reader.audioStreams, 0u);
        EXPECT_EQ(reader.format.format.biWidth, static_cast<LONG>(wd.w));
        EXPECT_EQ(reader.format.format.biHeight, static_cast<LONG>(wd.h));
        EXPECT_EQ(reader.format.format.biCompression, fourcc) << name;
        EXPECT_EQ(reader.format.format.biBitCount, bits);
        // frameDuration is compared with the scale column of kPairs, not the microseconds column.
        EXPECT_EQ(reader.frameDuration, kPairs[rate][1]) << name;
        reader.CloseFile();

        const wchar_t* tag = fourcc == kUYVY ? L"UYVY" : fourcc == kHDYC ? L"HDYC" : fourcc == kV210 ? L"v210" : L"r210";
        // One line per movie: file name, fourcc tag, width, height and rate index.
        fwprintf(list, L"%ls %ls %u %u %u\n", name, tag, wd.w, wd.h, rate);
      }
    }
  }
  fclose(list);
}

}  // namespace
