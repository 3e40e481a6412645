// Damaged movies through the importer's selectors: refused at open, or
// frames and sound that are the file's own bytes; never a read outside a
// buffer.
#include <gtest/gtest.h>

#include <random>

#include "AviReader.h"
#include "FileIoTesting.h"
#include "ImportEntry.h"
#include "ImportPixelSupport.h"
#include "MovieBuilder.h"
#include "PixelLib.h"

using namespace imptest;
using namespace avitest;

namespace {

const auto* const kPlayer = ::testing::AddGlobalTestEnvironment(new PlayerAndPixels);

void Put16(std::string& s, size_t at, uint16_t v) { std::memcpy(&s[at], &v, 2); }
void Put32(std::string& s, size_t at, uint32_t v) { std::memcpy(&s[at], &v, 4); }
size_t Nth(const std::string& s, const char* code, int n) {
  size_t at = std::string::npos;
  for (int i = 0; i <= n; ++i) at = s.find(std::string(code, 4), at + 1);
  return at;
}

MovieOptions Layout(const char* code, uint16_t bitCount, uint32_t frameBytes) {
  MovieOptions o;
  o.width = 1024;
  o.height = 4;
  o.compression = AviCode(*reinterpret_cast<const char(*)[5]>(code));
  o.bitCount = bitCount;
  o.frameBytes = frameBytes;
  o.frames = 2;
  o.audio = false;
  return o;
}

struct Case {
  const char* name;
  std::string bytes;
  int32_t open;   // selectors 7 then 26
  int32_t frame;  // frame 1 in "bgra" at the file's size, when opened
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    // "b64a" stored at 16 bits: read and converted at its 8 bytes a pixel.
    std::string m = BuildMovie(Layout("b64a", 16, 1024 * 4 * 8)).Flat();
    cases.push_back({"b64a_at_16_bits", m, 0, 0});
  }
  {
    std::string m = BuildMovie(Layout("ARGB", 32, 1024 * 4 * 4)).Flat();
    Put32(m, Nth(m, "strf", 0) + 8 + 20, 16);
    cases.push_back({"argb_size_16", m, 2, 0});
  }
  {
    // Sound whose blocks are smaller than a 16-bit sample of every channel.
    MovieOptions o;
    for (auto ch : {std::make_pair<uint16_t, uint16_t>(200, 4), std::make_pair<uint16_t, uint16_t>(2, 1),
                    std::make_pair<uint16_t, uint16_t>(2, 6)}) {
      std::string m = BuildMovie(o).Flat();
      const size_t wfx = Nth(m, "strf", 1) + 8;
      Put16(m, wfx + 2, ch.first);
      Put16(m, wfx + 12, ch.second);
      cases.push_back({ch.first == 200 ? "sound_200_channels_4_byte_blocks"
                       : ch.second == 1 ? "sound_2_channels_1_byte_blocks" : "sound_2_channels_6_byte_blocks",
                       m, 11, 0});
    }
  }
  {
    // Frame 1's chunk holds 1,000 bytes of a 933,120-byte v210 frame.
    MovieOptions o = Layout("v210", 20, 933120);
    o.width = 720;
    o.height = 486;
    cases.push_back({"v210_whole", BuildMovie(o).Flat(), 0, 0});
    o.shortFrame = 1;
    o.shortBytes = 1000;
    cases.push_back({"v210_frame_1_short", BuildMovie(o).Flat(), 0, 2});
    // Every chunk far smaller than the frame its header claims.
    o.shortFrame = 0xFFFFFFFFu;
    o.frameBytes = 1000;
    cases.push_back({"v210_every_chunk_short", BuildMovie(o).Flat(), 2, 0});
  }
  cases.push_back({"tdat_item_claims_4_gb", FourGigabyteItemMovie(), 2, 0});
  // Frame 1's index entry claims a whole frame, its chunk holds 100 bytes:
  // the rest would be the next chunk's header and sound.
  for (IndexKind index : {IndexKind::kLegacy, IndexKind::kOpenDml}) {
    MovieOptions o;
    o.index = index;
    o.lyingFrame = 1;
    o.lyingSound = 2;
    cases.push_back({index == IndexKind::kLegacy ? "idx1_entry_past_its_chunk" : "ix00_entry_past_its_chunk",
                     BuildMovie(o).Flat(), 0, 2});
  }
  return cases;
}

TEST(ImportDamaged, RefusedOrTheFilesOwnFrames) {
  SimHost host;
  AddImporterSuites(host);
  for (const Case& c : Cases()) {
    std::string path = Scratch("damaged.avi");
    ASSERT_TRUE(WriteWhole(path, c.bytes)) << c.name;
    SimImportedFile file(host, xImportEntry);
    EXPECT_EQ(c.open, file.Open(path)) << c.name;
    if (c.open != 0 || !file.Reader()) continue;
    std::vector<uint8_t> pixels;
    int32_t rowBytes = 0;
    const ImpFileInfo& info = file.Info();
    EXPECT_EQ(c.frame, file.Frame(1, Fourcc("bgra"), info.width, info.height, &pixels, &rowBytes)) << c.name;
    if (std::string(c.name).compare(0, 4, "b64a") == 0) {
      // Each 8-byte pixel's three 16-bit channels brought to 8 bits (a level
      // either way between the kernels); the rows in either order.
      const std::string stored = FramePattern(1, 1024 * 4 * 8);
      auto levelOf = [](uint8_t got, const char* at) {
        const uint32_t v = uint8_t(at[0]) | uint8_t(at[1]) << 8;
        return std::abs(int(got) - int((v * 255u + 32768u) >> 16)) <= 1;
      };
      for (int row = 0; row < 4; ++row) {
        bool same[2] = {true, true};
        for (int k = 0; k < 2; ++k) {
          const int fileRow = k ? 3 - row : row;
          for (int x = 0; x < 1024; ++x) {
            const char* px = &stored[(size_t(fileRow) * 1024 + x) * 8];
            const uint8_t* out = &pixels[size_t(row) * rowBytes + 4 * x];
            same[k] = same[k] && levelOf(out[0], px) && levelOf(out[1], px + 2) && levelOf(out[2], px + 4);
          }
        }
        EXPECT_TRUE(same[0] || same[1]) << c.name << " row " << row;
      }
    }
  }
}

// Bounded random mutations of the cases above and of a plain movie through
// the importer's selectors: open and describe (7, 26), pixel formats (27),
// frames at the file's size and scaled (5) into host buffers with a guard
// page behind them, raw frames (17, 18) that must be the file's bytes,
// sound (25) and the metadata write (11), which may change no byte outside
// the lists' own items and the RIFF size and must read back when it
// answers 0.
TEST(ImportDamaged, RandomMutationsThroughTheSelectors) {
  SimHost host;
  AddImporterSuites(host);
  std::vector<std::string> seeds;
  for (const Case& c : Cases()) seeds.push_back(c.bytes);
  MovieOptions plain;
  plain.index = IndexKind::kOpenDml;
  plain.width = 64;
  plain.height = 16;
  plain.frameBytes = 64 * 16 * 2;
  seeds.push_back(BuildMovie(plain).Flat());
  // A standard index chunk claiming 4 GiB, in a file the seam makes as large.
  const size_t fourGigabyteSeed = seeds.size();
  {
    plain.frames = 3;
    std::string m = BuildMovie(plain).Flat();
    const size_t ix = m.find("ix00");
    ASSERT_NE(std::string::npos, ix);
    Put32(m, ix + 4, 0xFFFFFFF8u);
    seeds.push_back(m);
  }
  fileio_test::Settings fourGigabytes;
  fourGigabytes.extraFileSize = 1ull << 32;
  std::mt19937 random(20261216);
  const std::string path = Scratch("mutated.avi");
  int opened = 0, frames = 0, writes = 0;
  const ULONGLONG started = GetTickCount64();
  const int kCases = 600;
  for (int c = 0; c < kCases; ++c) {
    std::string bytes = seeds[c % seeds.size()];
    for (int m = 0, n = 1 + random() % 3; m < n; ++m) {
      size_t at = random() % 3 ? random() % std::min<size_t>(bytes.size(), 500) : random() % bytes.size();
      if (random() % 2)
        bytes[at] = static_cast<char>(random());
      else if (at + 4 <= bytes.size())
        Put32(bytes, at, random() % 2 ? static_cast<uint32_t>(random()) % (bytes.size() + 64) : 0xFFFFFFF0u);
    }
    ASSERT_TRUE(WriteWhole(path, bytes));
    fileio_test::Scope io(c % seeds.size() == fourGigabyteSeed ? fourGigabytes : fileio_test::Settings());
    SimImportedFile file(host, xImportEntry);
    if (file.Open(path) != 0 || !file.Reader()) continue;
    ++opened;
    AviReader* avi = AsAviReader(file.Reader());
    ASSERT_NE(nullptr, avi);
    file.PixelFormats();
    const ImpFileInfo info = file.Info();
    if (info.width > 0 && info.height > 0 && uint64_t(info.width) * info.height <= (1u << 22)) {
      for (uint32_t n = 0; n < avi->frameCount && n < 3; ++n) {
        for (int32_t scale : {1, 2}) {
          const int32_t w = info.width / scale, h = info.height / scale;
          if (w <= 0 || h <= 0) continue;
          GuardPageBuffer pixels(size_t(w) * 4 * size_t(h));
          ImpImageRequest req = {};
          req.width = w;
          req.height = h;
          req.rowBytes = w * 4;
          req.pixels = pixels.data();
          req.format = Fourcc("bgra");
          req.duration = 1;
          req.time = static_cast<int32_t>(n);
          frames += xImportEntry(5, host.StdParms(), file.Reader(), &req) == 0;
        }
        ImpRawFrameRequest raw = {};
        raw.reader = file.Reader();
        raw.frame = n;
        void* data = nullptr;
        if (xImportEntry(17, host.StdParms(), &raw, &data) == 0) {
          uint64_t offset;
          uint32_t length;
          ASSERT_EQ(0, avi->LocateFrame(n, &offset, &length)) << "case " << c;
          ASSERT_LE(offset + length, bytes.size()) << "case " << c;
          ASSERT_TRUE(HeldByItsChunk(bytes, offset, offset, length, avi->videoStream, true))
              << "case " << c << ": raw frame " << n << " is not the bytes of its own chunk";
          ASSERT_EQ(0, std::memcmp(data, &bytes[offset], length)) << "case " << c << ": raw frame " << n;
          EXPECT_EQ(0, xImportEntry(18, host.StdParms(), data, nullptr));
        }
      }
    }
    std::vector<std::vector<float>> sound;
    if (info.hasAudio) file.Audio(0, 3000, &sound);
    if (c % 3) continue;
    ++writes;
    const uint64_t riff = avi->riffPosition, tdat = avi->tdatPosition, cdat = avi->cdatPosition;
    const uint32_t tdatSize = avi->tdatSize, cdatSize = avi->cdatSize;
    ImpTimeInfo t = {};
    lstrcpynA(t.timecode, "01:02:03:04", sizeof t.timecode);
    lstrcpynA(t.reelName, "reel", sizeof t.reelName);
    lstrcpynA(t.comment, "a comment", sizeof t.comment);
    const int32_t wrote = xImportEntry(11, host.StdParms(), file.Reader(), &t);
    const std::string after = ReadWhole(path);
    ASSERT_GE(after.size(), bytes.size()) << "case " << c;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == after[i]) continue;
      const bool own = (i >= riff + 4 && i < riff + 8) || (tdat && i >= tdat && i < tdat + tdatSize) ||
                       (cdat && i >= cdat && i < cdat + cdatSize);
      ASSERT_TRUE(own) << "case " << c << ": the metadata write changed byte " << i << " outside the lists";
    }
    if (wrote != 0) continue;
    AviReader back(path.c_str());
    ASSERT_EQ(0, back.Open()) << "case " << c;
    EXPECT_STREQ("01:02:03:04", back.timecode.c_str()) << "case " << c;
    EXPECT_STREQ("reel", back.reelName.c_str()) << "case " << c;
    EXPECT_STREQ("a comment", back.comment.c_str()) << "case " << c;
  }
  EXPECT_GT(opened, kCases / 10);
  std::printf("%d mutated movies from %d seeds through the importer: %d opened, %d frames imported, %d metadata writes, %.1f s\n",
              kCases, static_cast<int>(seeds.size()), opened, frames, writes, (GetTickCount64() - started) / 1000.0);
}

}  // namespace
