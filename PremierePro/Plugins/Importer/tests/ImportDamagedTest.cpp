// Damaged movies through the importer's selectors: refused at open, or
// frames and sound that are the file's own bytes; never a read outside a
// buffer.
#include <gtest/gtest.h>

#include "AviReader.h"
#include "ImportEntry.h"
#include "ImportTestSupport.h"
#include "MovieBuilder.h"
#include "PixelLib.h"

using namespace imptest;
using namespace avitest;

namespace {

class PlayerAndPixels : public PlayerLoaded {
 public:
  void SetUp() override {
    PlayerLoaded::SetUp();
    InitPixelLibrary();
  }
};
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

}  // namespace
