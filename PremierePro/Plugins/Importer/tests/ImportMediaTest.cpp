// Frames in the host's formats at the file's size and others, raw frames and
// sound, against ffmpeg's readings of the same movies.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <memory>
#include <thread>

#include "AviReader.h"
#include "FileIoTesting.h"
#include "ImportEntry.h"
#include "ImportPixelSupport.h"
#include "PixelLib.h"
#include "ReaderCache.h"

using namespace imptest;

namespace {

const auto* const kPlayer = ::testing::AddGlobalTestEnvironment(new PlayerAndPixels);

const int kW = 96, kH = 64;

// A host buffer with a guard area after it, on a page boundary so that the
// SSE2 kernels can run.
struct HostBuffer {
  avitest::AlignedBuffer memory;
  int32_t rowBytes;
  int32_t height;
  HostBuffer(uint32_t format, int32_t width, int32_t h)
      : memory(size_t(HostRowBytes(format, width)) * size_t(h)), rowBytes(HostRowBytes(format, width)), height(h) {}
  const uint8_t* Row(int32_t y) const { return const_cast<avitest::AlignedBuffer&>(memory).data() + size_t(rowBytes) * y; }
};

// Frame n asked for as time n with duration 1, unless a time and duration are given.
const int32_t kFrameTime = INT_MAX;
int32_t ImportInto(SimImportedFile& file, uint32_t frame, uint32_t format, int32_t w, int32_t h, HostBuffer* out,
                   int32_t duration = 1, int32_t time = kFrameTime) {
  ImpImageRequest req = {};
  req.width = w;
  req.height = h;
  req.rowBytes = out->rowBytes;
  req.pixels = out->memory.data();
  req.format = format;
  req.duration = duration;
  req.time = time == kFrameTime ? static_cast<int32_t>(frame) : time;
  return xImportEntry(5, nullptr, file.Reader(), &req);
}

// Channel values of one pixel in 8-bit units: B G R A, or Y Cb Cr.
struct Pixel {
  double v[4];
  int n;
};

bool IsRgb(uint32_t format) { return format == Fourcc("bgra") || format == Fourcc("Bgra"); }

// A pixel of a host buffer at picture position (x, y), y from the top.
Pixel HostPixel(uint32_t format, const HostBuffer& b, int x, int y) {
  Pixel p = {{0, 0, 0, 0}, 0};
  const uint8_t* row = b.Row(IsRgb(format) ? b.height - 1 - y : y);
  if (format == Fourcc("bgra")) {
    for (int c = 0; c < 4; ++c) p.v[c] = row[4 * x + c];
    p.n = 4;
  } else if (format == Fourcc("Bgra")) {
    for (int c = 0; c < 4; ++c) p.v[c] = (row[8 * x + 2 * c] | row[8 * x + 2 * c + 1] << 8) / 257.0;
    p.n = 4;
  } else if (format == Fourcc("uyvy") || format == Fourcc("uyv7")) {
    const uint8_t* pair = row + 4 * (x / 2);
    p.v[0] = pair[x % 2 ? 3 : 1];
    p.v[1] = pair[0];
    p.v[2] = pair[2];
    p.n = 3;
  } else {
    // v210: sample i of the row in UYVY order, 10 bits.
    auto at = [&](int i) {
      uint32_t w;
      std::memcpy(&w, row + (i / 3) * 4, 4);
      return double((w >> (10 * (i % 3))) & 1023) / 4;
    };
    p.v[0] = at(2 * x + 1);
    p.v[1] = at(4 * (x / 2));
    p.v[2] = at(4 * (x / 2) + 2);
    p.n = 3;
  }
  return p;
}

const std::string& RefBytes(const std::string& name) {
  static std::map<std::string, std::string> cache;
  std::string& s = cache[name];
  if (s.empty()) s = ReadWhole(Ref(name));
  return s;
}

// ffmpeg's reading of the same pixel: frame rows top first. r210 holds
// video levels (64 to 940 is black to white): its 10-bit values as ffmpeg
// reads them are mapped so.
Pixel RefPixel(const std::string& movie, uint32_t format, int x, int y) {
  Pixel p = {{0, 0, 0, 0}, 0};
  if (movie == "pic_r210" && !IsRgb(format)) {
    // Its RGB through the published BT.601 studio-range matrix.
    const Pixel rgb = RefPixel(movie, Fourcc("bgra"), x, y);
    const double b = rgb.v[0], g = rgb.v[1], r = rgb.v[2];
    p.v[0] = 16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255;
    p.v[1] = 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
    p.v[2] = 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
    p.n = 3;
  } else if (movie == "pic_r210" && IsRgb(format)) {
    const std::string& s = RefBytes(movie + ".f3.bgra64");
    for (int c = 0; c < 3; ++c) {
      const size_t i = (size_t(y) * kW + x) * 8 + 2 * c;
      const double ten = std::round((uint8_t(s[i]) | uint8_t(s[i + 1]) << 8) / 65535.0 * 1023);
      p.v[c] = std::min(255.0, std::max(0.0, (ten - 64) * 255 / 876));
    }
    p.v[3] = 255;
    p.n = 4;
  } else if (format == Fourcc("bgra")) {
    const std::string& s = RefBytes(movie + ".f3.bgra");
    for (int c = 0; c < 4; ++c) p.v[c] = uint8_t(s[(y * kW + x) * 4 + c]);
    p.n = 4;
  } else if (format == Fourcc("Bgra")) {
    const std::string& s = RefBytes(movie + ".f3.bgra64");
    for (int c = 0; c < 4; ++c) {
      const size_t i = (size_t(y) * kW + x) * 8 + 2 * c;
      p.v[c] = (uint8_t(s[i]) | uint8_t(s[i + 1]) << 8) / 257.0;
    }
    p.n = 4;
  } else {
    const std::string& s = RefBytes(movie + ".f3.uyvy");
    const size_t pair = (size_t(y) * kW + x / 2 * 2) * 2;
    p.v[0] = uint8_t(s[pair + (x % 2 ? 3 : 1)]);
    p.v[1] = uint8_t(s[pair]);
    p.v[2] = uint8_t(s[pair + 2]);
    p.n = 3;
  }
  return p;
}

// Points inside flat areas: the corner marker, the four blocks and the patch
// whose grey level follows the frame number.
// The marker's point is its left half: chroma pairs there stay whole at every size.
const int kPoints[][2] = {{4, 8}, {32, 16}, {72, 16}, {24, 48}, {60, 40}, {88, 56}};

struct Movie {
  const char* name;  // reference movie (its ffmpeg readings share the name)
  const char* refs;  // whose readings to compare with
};

std::string ArgbMovie() {
  // "ARGB" frames (bytes A R G B) made from ffmpeg's bottom-up BGRA movie.
  static std::string path;
  if (!path.empty()) return path;
  std::string bytes = ReadWhole(Ref("pic_bgra_bu.avi"));
  size_t strf = bytes.find("strf");
  if (strf == std::string::npos) return path;
  std::memcpy(&bytes[strf + 8 + 16], "ARGB", 4);
  AviReader reader(Ref("pic_bgra_bu.avi").c_str());
  if (reader.Open() != 0) return path;
  for (uint32_t f = 0; f < reader.frameCount; ++f) {
    uint64_t offset;
    uint32_t length;
    reader.LocateFrame(f, &offset, &length);
    for (uint32_t i = 0; i + 4 <= length; i += 4) std::reverse(&bytes[offset + i], &bytes[offset + i + 4]);
  }
  path = Scratch("pic_argb.avi");
  if (!WriteWhole(path, bytes)) path.clear();
  return path;
}

// ffmpeg's 24-bit top-down movie with its format tagged "BGRA" or "ARGB".
std::string Tagged24(const char (&tag)[5]) {
  const std::string path = Scratch(std::string("pic_bgr24_") + tag + ".avi");
  std::string bytes = ReadWhole(Ref("pic_bgr24_td.avi"));
  size_t strf = bytes.find("strf");
  if (strf == std::string::npos) return std::string();
  std::memcpy(&bytes[strf + 8 + 16], tag, 4);
  return WriteWhole(path, bytes) ? path : std::string();
}

std::string MoviePath(const std::string& name) {
  if (name == "pic_argb") return ArgbMovie();
  if (name == "pic_bgr24_BGRA") return Tagged24("BGRA");
  if (name == "pic_bgr24_ARGB") return Tagged24("ARGB");
  return Ref(name + ".avi");
}

const Movie kMovies[] = {
    {"pic_v210", "pic_v210"},     {"pic_r210", "pic_r210"},         {"pic_uyvy", "pic_uyvy"},
    {"pic_hdyc", "pic_hdyc"},     {"pic_bgra_td", "pic_bgra_td"},   {"pic_bgra_bu", "pic_bgra_bu"},
    {"pic_bgr24_td", "pic_bgr24_td"}, {"pic_argb", "pic_bgra_bu"},
    // 16-bit frames of the same picture, stored both ways up.
    {"pic_b64a_td", "pic_bgra_td"},   {"pic_b64a_bu", "pic_bgra_td"},
    // 24-bit frames under the 32-bit layouts' tags.
    {"pic_bgr24_BGRA", "pic_bgr24_td"}, {"pic_bgr24_ARGB", "pic_bgr24_td"},
};

// Pairs at the file's own size that have no conversion.
bool Unlisted(const std::string& movie, uint32_t format) {
  const bool yuv = format == Fourcc("uyvy") || format == Fourcc("uyv7");
  const bool ten = format == Fourcc("v210") || format == Fourcc("v211");
  if (movie == "pic_r210") return yuv || ten;
  if (movie == "pic_argb") return format != Fourcc("bgra");
  if (movie == "pic_b64a_bu") return format != Fourcc("bgra") && format != Fourcc("Bgra");
  if (movie == "pic_uyvy" || movie == "pic_hdyc") return ten || format == Fourcc("Bgra");
  if (movie == "pic_v210") return format == Fourcc("Bgra");
  return false;
}

void CheckEveryPair(int sse2) {
  SimHost host;
  Sse2Flag = sse2;
  fileio_test::Scope io;
  const uint32_t formats[] = {Fourcc("bgra"), Fourcc("Bgra"), Fourcc("v210"), Fourcc("v211"), Fourcc("uyvy"),
                              Fourcc("uyv7")};
  const int sizes[][2] = {{kW, kH}, {48, 32}, {24, 16}, {kW * 2, kH * 2}};
  for (const Movie& m : kMovies) {
    const std::string path = MoviePath(m.name);
    SimImportedFile file(host, xImportEntry);
    ASSERT_EQ(0, file.Open(path)) << m.name;
    for (uint32_t format : formats) {
      for (auto& size : sizes) {
        const std::string label = std::string(m.name) + " as " + std::string(reinterpret_cast<char*>(&format), 4) +
                                  " " + std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                                  (sse2 ? " (SSE2)" : " (generic)");
        HostBuffer out(format, size[0], size[1]);
        const bool same = size[0] == kW && size[1] == kH;
        const int32_t r = ImportInto(file, 3, format, size[0], size[1], &out);
        EXPECT_TRUE(out.memory.GuardIntact()) << label;
        if (same && Unlisted(m.name, format)) {
          EXPECT_EQ(5, r) << label;
          continue;
        }
        ASSERT_EQ(0, r) << label;
        // The 16-bit host format only holds RGB: its reading is ffmpeg's 16-bit one.
        const uint32_t refFormat = format == Fourcc("v210") || format == Fourcc("v211") ? Fourcc("uyvy") : format;
        const bool tenBitSource = std::string(m.refs) == "pic_r210";
        for (auto& pt : kPoints) {
          const int x = pt[0] * size[0] / kW, y = pt[1] * size[1] / kH;
          Pixel got = HostPixel(format, out, x, y);
          Pixel want = RefPixel(m.refs, refFormat == Fourcc("uyv7") ? Fourcc("uyvy") : refFormat, pt[0], pt[1]);
          (void)tenBitSource;
          // The 10-bit encoder filters chroma over neighbouring pairs: a
          // marker narrower than 8 pixels keeps only its luma.
          const bool narrow = pt[0] < 16 && pt[1] < 16 && size[0] < 48 && !IsRgb(format) && refFormat != format;
          for (int c = 0; c < (narrow ? 1 : want.n); ++c)
            EXPECT_NEAR(want.v[c], got.v[c], 2.0)
                << label << " at " << pt[0] << "," << pt[1] << " channel " << c;
        }
      }
    }
  }
  EXPECT_EQ(0, fileio_test::Get().misalignedTransfers);
  Sse2Flag = 0;
  InitPixelLibrary();
}

TEST(ImportFrames, EveryPairAgainstFfmpegOnBothKernels) {
  InitPixelLibrary();
  const int sse2 = Sse2Flag;
  CheckEveryPair(0);
  if (sse2 == 4) CheckEveryPair(4);
}

// 1280 wide: the 4:2:2 layouts carry BT.709 values both ways, as ffmpeg
// reads and writes them with that matrix.
TEST(ImportFrames, WideFramesUseTheHdMatrix) {
  const int w = 1280, h = 720;
  SimHost host;
  const struct {
    const char* movie;
    uint32_t format;
    const char* ref;  // ffmpeg's reading of frame 3, in the host format's family
  } cases[] = {{"hd_v210", Fourcc("bgra"), "hd_v210.f3.bgra"},
               {"hd_hdyc", Fourcc("bgra"), "hd_hdyc.f3.bgra"},
               {"hd_bgra_td", Fourcc("uyv7"), "hd_bgra_td.f3.uyvy"},
               {"hd_bgra_td", Fourcc("v211"), "hd_bgra_td.f3.uyvy"}};
  for (int sse2 : {0, 4}) {
    InitPixelLibrary();
    if (sse2 && Sse2Flag != 4) continue;
    Sse2Flag = sse2;
    for (auto& c : cases) {
      const std::string label = std::string(c.movie) + " as " + std::string(reinterpret_cast<const char*>(&c.format), 4) +
                                (sse2 ? " (SSE2)" : " (generic)");
      SimImportedFile file(host, xImportEntry);
      ASSERT_EQ(0, file.Open(Ref(std::string(c.movie) + ".avi"))) << label;
      HostBuffer out(c.format, w, h);
      ASSERT_EQ(0, ImportInto(file, 3, c.format, w, h, &out)) << label;
      const std::string& ref = RefBytes(c.ref);
      for (auto& pt : kPoints) {
        const int x = pt[0] * w / kW, y = pt[1] * h / kH;
        const Pixel got = HostPixel(c.format, out, x, y);
        double want[3];
        if (IsRgb(c.format)) {
          for (int k = 0; k < 3; ++k) want[k] = uint8_t(ref[(size_t(y) * w + x) * 4 + k]);
        } else {
          const size_t pair = (size_t(y) * w + x / 2 * 2) * 2;
          want[0] = uint8_t(ref[pair + (x % 2 ? 3 : 1)]);
          want[1] = uint8_t(ref[pair]);
          want[2] = uint8_t(ref[pair + 2]);
        }
        for (int k = 0; k < 3; ++k)
          EXPECT_NEAR(want[k], got.v[k], 2.0) << label << " at " << x << "," << y << " channel " << k;
      }
    }
  }
  InitPixelLibrary();
}

TEST(ImportFrames, StoredLayoutsAreCopiedAsStored) {
  SimHost host;
  // Same layout, same size: the host gets the stored bytes of frame 3.
  const struct {
    const char* movie;
    uint32_t format;
  } rows[] = {{"pic_v210", Fourcc("v210")}, {"pic_uyvy", Fourcc("uyvy")}, {"pic_hdyc", Fourcc("uyvy")}};
  for (auto& r : rows) {
    SimImportedFile file(host, xImportEntry);
    ASSERT_EQ(0, file.Open(Ref(std::string(r.movie) + ".avi")));
    const std::string stored = ReadWhole(Ref(std::string(r.movie) + ".video"));
    const size_t frameBytes = stored.size() / 10, rowBytes = frameBytes / kH;
    HostBuffer out(r.format, kW, kH);
    ASSERT_EQ(0, ImportInto(file, 3, r.format, kW, kH, &out));
    for (int y = 0; y < kH; ++y)
      EXPECT_EQ(0, std::memcmp(out.Row(y), stored.data() + 3 * frameBytes + y * rowBytes, rowBytes)) << r.movie << y;
  }
}

// The source row a pixel of the rows movie came from.
int SourceRow(const HostBuffer& b, int x, int y) {
  const Pixel p = HostPixel(Fourcc("bgra"), b, x, y);
  return int(p.v[2]) + int(p.v[1]) / 64 * 256;
}

// GDI's own scaling of the whole rows picture, as the importer's path would
// hand it over undecimated.
std::vector<int> GdiRowsOfWholePicture(int w, int h) {
  const std::string& avi = RefBytes("rows.avi");
  AviReader reader(Ref("rows.avi").c_str());
  std::vector<int> rows;
  if (reader.Open() != 0) return rows;
  uint64_t offset;
  uint32_t length;
  if (reader.LocateFrame(0, &offset, &length) != 0) return rows;
  // Top-down 24-bit rows as stored, widened to 32-bit BGRA for GDI.
  std::vector<uint8_t> bgra(size_t(720) * 486 * 4);
  for (size_t i = 0; i < size_t(720) * 486; ++i) {
    std::memcpy(&bgra[i * 4], avi.data() + offset + i * 3, 3);
    bgra[i * 4 + 3] = 255;
  }
  HDC dc = CreateCompatibleDC(nullptr);
  BITMAPINFO target = {};
  target.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  target.bmiHeader.biWidth = w;
  target.bmiHeader.biHeight = -h;
  target.bmiHeader.biPlanes = 1;
  target.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &target, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, bitmap);
  SetStretchBltMode(dc, COLORONCOLOR);
  BITMAPINFO source = target;
  source.bmiHeader.biWidth = 720;
  source.bmiHeader.biHeight = -486;
  StretchDIBits(dc, 0, 0, w, h, 0, 0, 720, 486, bgra.data(), &source, DIB_RGB_COLORS, SRCCOPY);
  GdiFlush();
  for (int y = 0; y < h; ++y) {
    const uint8_t* px = static_cast<const uint8_t*>(bits) + size_t(y) * w * 4;
    rows.push_back(px[2] + px[1] / 64 * 256);
  }
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  return rows;
}

TEST(ImportFrames, RowDecimationOfTallFrames) {
  SimHost host;
  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(Ref("rows.avi")));
  // 486 rows for 100: every second row is used (k = 243 / 100 = 2, 243 of
  // them), then GDI scales those; for 70 every third (k = 3, 162 rows).
  // GDI alone would pick rows of both parities at these ratios.
  for (int k : {2, 3}) {
    const int wanted = k == 2 ? 100 : 70;
    HostBuffer small(Fourcc("bgra"), 180, wanted);
    ASSERT_EQ(0, ImportInto(file, 0, Fourcc("bgra"), 180, wanted, &small));
    int skipped = 0, last = -1, backwards = 0;
    for (int y = 0; y < wanted; ++y) {
      const int r = SourceRow(small, 90, y);
      skipped += r % k != 0;
      backwards += r <= last;
      last = r;
    }
    EXPECT_EQ(0, skipped) << "rows that are not multiples of " << k;
    EXPECT_EQ(0, backwards) << k;
    EXPECT_GE(last, 470) << "the rows reach the bottom of the picture";
  }
  // 486 rows for 243: h / 2 is not above 243, so no row is skipped before
  // GDI: the rows are GDI's own choice from the whole picture.
  HostBuffer half(Fourcc("bgra"), 360, 243);
  ASSERT_EQ(0, ImportInto(file, 0, Fourcc("bgra"), 360, 243, &half));
  const std::vector<int> gdi = GdiRowsOfWholePicture(360, 243);
  ASSERT_EQ(243u, gdi.size());
  std::vector<int> got;
  for (int y = 0; y < 243; ++y) got.push_back(SourceRow(half, 180, y));
  EXPECT_EQ(gdi, got);
}

// Bytes of private memory committed in regions of 4 MB or more: the frame
// buffers' own (the heap's small blocks, which it keeps, are not counted).
size_t CommittedBytes() {
  size_t total = 0;
  MEMORY_BASIC_INFORMATION m;
  for (const char* p = nullptr; VirtualQuery(p, &m, sizeof m) == sizeof m;
       p = static_cast<const char*>(m.BaseAddress) + m.RegionSize) {
    if (m.State == MEM_COMMIT && m.Type == MEM_PRIVATE && m.RegionSize >= (4u << 20)) total += m.RegionSize;
    if (static_cast<const char*>(m.BaseAddress) + m.RegionSize < p) break;
  }
  return total;
}

// Runs before any test here imports a frame this large.
TEST(ImportFrames, BuffersPastAnHdFrameAreFreedBeforeTheAnswer) {
  SimHost host;
  SimImportedFile warm(host, xImportEntry), tall(host, xImportEntry), hd(host, xImportEntry);
  ASSERT_EQ(0, warm.Open(Ref("pic_uyvy.avi")));
  ASSERT_EQ(0, tall.Open(Ref("tall_bgra_td.avi")));
  ASSERT_EQ(0, hd.Open(Ref("hd_still.avi")));
  HostBuffer small(Fourcc("bgra"), 48, 32), half(Fourcc("bgra"), 600, 1000), thumb(Fourcc("bgra"), 480, 270);
  ASSERT_EQ(0, ImportInto(warm, 0, Fourcc("bgra"), 48, 32, &small));
  const size_t before = CommittedBytes();
  // 9.6 MB frames, read and scaled at their full height: nothing of them
  // stays.
  ASSERT_EQ(0, ImportInto(tall, 1, Fourcc("bgra"), 600, 1000, &half));
  ASSERT_EQ(0, ImportInto(tall, 0, Fourcc("bgra"), 600, 1000, &half));
  EXPECT_LT(CommittedBytes(), before + (1u << 20)) << CommittedBytes() - before;
  // A 1080 frame's buffers are kept for the next call, and reused by it.
  ASSERT_EQ(0, ImportInto(hd, 0, Fourcc("bgra"), 480, 270, &thumb));
  const size_t kept = CommittedBytes();
  EXPECT_LT(kept, before + 2 * (1920u * 1080 * 4 + 2 * 65536 + 4096) + (1u << 20));
  ASSERT_EQ(0, ImportInto(hd, 0, Fourcc("bgra"), 480, 270, &thumb));
  EXPECT_LT(CommittedBytes(), kept + (256u << 10));
}

TEST(ImportFrames, TallTopDownMovie) {
  SimHost host;
  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(Ref("tall_bgra_td.avi")));
  EXPECT_EQ(1200, file.Info().width);
  EXPECT_EQ(2000, file.Info().height) << "the host sizes its buffers by a positive height";
  EXPECT_EQ(1, file.Info().fieldOrder);
  // Top-down: never the file's own size, so GDI draws it 1:1.
  HostBuffer out(Fourcc("bgra"), 1200, 2000);
  ASSERT_EQ(0, ImportInto(file, 0, Fourcc("bgra"), 1200, 2000, &out));
  const std::string& want = RefBytes("tall_bgra_td.f0.bgra");
  ASSERT_EQ(size_t(1200) * 2000 * 4, want.size());
  int wrong = 0;
  for (int y = 0; y < 2000; y += 7)
    for (int x = 0; x < 1200; x += 5)
      for (int c = 0; c < 3; ++c) wrong += HostPixel(Fourcc("bgra"), out, x, y).v[c] != uint8_t(want[(size_t(y) * 1200 + x) * 4 + c]);
  EXPECT_EQ(0, wrong);
}

TEST(ImportFrames, BadRequests) {
  SimHost host;
  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(Ref("pic_uyvy.avi")));
  HostBuffer out(Fourcc("bgra"), kW, kH);
  EXPECT_EQ(2, ImportInto(file, 0, Fourcc("bgra"), kW, kH, &out, 0, 0)) << "zero duration";
  EXPECT_EQ(2, ImportInto(file, 0, Fourcc("bgra"), kW, kH, &out, -1, INT_MIN)) << "INT_MIN / -1";
  EXPECT_EQ(2, ImportInto(file, 0, Fourcc("bgra"), kW, kH, &out, 1, 10)) << "past the last frame";
  EXPECT_EQ(2, ImportInto(file, 0, Fourcc("bgra"), kW, kH, &out, 1, -1)) << "before the first";
  EXPECT_EQ(0, ImportInto(file, 0, Fourcc("bgra"), kW, kH, &out, -2, -18)) << "frame 9";
  EXPECT_EQ(2, ImportInto(file, 0, Fourcc("bgra"), 0, kH, &out)) << "no width";
  EXPECT_EQ(0, ImportInto(file, 0, Fourcc("uyvy"), kW, kH, &out));
  EXPECT_EQ(5, ImportInto(file, 0, Fourcc("xxxx"), kW, kH, &out)) << "a format nobody offered";
  EXPECT_EQ(5, ImportInto(file, 0, Fourcc("xxxx"), 48, 32, &out));
  EXPECT_TRUE(out.memory.GuardIntact());
  ImpImageRequest none = {};
  EXPECT_EQ(5, xImportEntry(5, nullptr, file.Reader(), &none)) << "no host pixels";
  EXPECT_EQ(5, xImportEntry(5, nullptr, nullptr, &none));
}

// Scaled frames imported on two host threads while a third converts frames
// of its own (as the player does during playback), into host buffers on
// 16-byte and on 8-byte boundaries (the 32-bit heap gives both): every
// answer is the one the same request got alone into an aligned buffer.
TEST(ImportFrames, ScaledOnTwoThreadsWhileAnotherConverts) {
  SimHost host;
  struct Want {
    const char* movie;
    uint32_t frame, format;
    int32_t w, h;
    std::vector<uint8_t> bytes;
  };
  // Frame n into a host buffer offset bytes past a 16-byte boundary.
  auto importAt = [](SimImportedFile& file, const Want& w, size_t offset, std::vector<uint8_t>* out) {
    const int32_t rb = HostRowBytes(w.format, w.w);
    std::vector<uint8_t> store(size_t(rb) * size_t(w.h) + 32, 0x5A);
    uint8_t* at = store.data() + (16 - reinterpret_cast<uintptr_t>(store.data()) % 16) % 16 + offset;
    ImpImageRequest req = {};
    req.width = w.w;
    req.height = w.h;
    req.rowBytes = rb;
    req.pixels = at;
    req.format = w.format;
    req.duration = 1;
    req.time = static_cast<int32_t>(w.frame);
    const int32_t r = xImportEntry(5, nullptr, file.Reader(), &req);
    out->assign(at, at + size_t(rb) * size_t(w.h));
    return r;
  };
  std::vector<Want> wants;
  for (const char* movie : {"hd_v210.avi", "hd_hdyc.avi", "pic_uyvy.avi"})
    for (uint32_t frame : {0u, 3u})
      for (uint32_t format : {Fourcc("bgra"), Fourcc("uyvy"), Fourcc("v210")})
        wants.push_back({movie, frame, format, 360, 202, {}});
  // At the movie's own size no scaling: the conversion straight into the host's buffer.
  for (uint32_t format : {Fourcc("bgra"), Fourcc("uyvy")}) wants.push_back({"pic_uyvy.avi", 3, format, kW, kH, {}});
  {
    for (Want& w : wants) {
      SimImportedFile file(host, xImportEntry);
      ASSERT_EQ(0, file.Open(Ref(w.movie))) << w.movie;
      ASSERT_EQ(0, importAt(file, w, 0, &w.bytes)) << w.movie;
    }
  }
  std::atomic<bool> stop(false);
  std::atomic<int> converted(0);
  std::thread busy([&] {
    // The 1080 kernels a playing timeline runs, on destinations that take
    // the generic path.
    std::vector<uint8_t> v210(5120 * 1080), bgra(1920 * 4 * 1080 + 16);
    for (size_t i = 0; i < v210.size(); ++i) v210[i] = uint8_t(i * 7);
    while (!stop) {
      ConvertV210ToBgra(v210.data(), bgra.data() + 4, 1920, 5120, 1920 * 4, 64);
      ConvertBgraToUyvy(bgra.data(), v210.data() + 2, 1920, 1920 * 4, 3840, -64);
      ++converted;
    }
  });
  std::atomic<int> wrong(0), failed(0), answers(0);
  std::vector<std::atomic<int>> wrongOf(wants.size());
  std::vector<std::atomic<int>> worstOf(wants.size());
  auto importer = [&, importAt](int seed) {
    std::vector<std::unique_ptr<SimImportedFile>> files;
    for (const Want& w : wants) {
      files.emplace_back(new SimImportedFile(host, xImportEntry));
      if (files.back()->Open(Ref(w.movie)) != 0) ++failed;
    }
    std::vector<uint8_t> got;
    for (int round = 0; round < 12; ++round) {
      for (size_t k = 0; k < wants.size(); ++k) {
        const size_t i = (k * 7 + seed + round) % wants.size();
        const Want& w = wants[i];
        const int32_t r = importAt(*files[i], w, (round + seed) % 2 ? 8 : 0, &got);
        ++answers;
        if (r != 0) ++failed;
        else if (got != w.bytes) {
          ++wrong;
          ++wrongOf[i];
          int worst = 0;
          for (size_t j = 0; j < got.size() && j < w.bytes.size(); ++j)
            worst = std::max(worst, std::abs(int(got[j]) - int(w.bytes[j])));
          if (worst > worstOf[i]) worstOf[i] = worst;
        }
      }
    }
  };
  std::thread a(importer, 0), b(importer, 5);
  a.join();
  b.join();
  stop = true;
  busy.join();
  for (size_t i = 0; i < wants.size(); ++i)
    if (wrongOf[i])
      ADD_FAILURE() << wants[i].movie << " frame " << wants[i].frame << " as " << std::string(
                           reinterpret_cast<const char*>(&wants[i].format), 4)
                    << ": " << wrongOf[i].load() << " wrong answers, bytes up to " << worstOf[i].load() << " away";
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(0, wrong.load()) << "of " << answers.load() << " answers, while " << converted.load()
                             << " frames were converted";
}

TEST(ImportFrames, CopyRowsBothOrientations) {
  std::vector<uint8_t> src(2880 * 3), dst(3072 * 3, 0xEE);
  for (int r = 0; r < 3; ++r) std::memset(&src[r * 2880], 'a' + r, 2880);
  CopyRows(dst.data(), 2880, 3, src.data(), 3072);
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ('a' + r, dst[r * 3072]);
    EXPECT_EQ('a' + r, dst[r * 3072 + 2879]);
    EXPECT_EQ(0xEE, dst[r * 3072 + 2880]);
  }
  CopyRows(dst.data(), 2880, -3, src.data(), 3072);
  for (int r = 0; r < 3; ++r) EXPECT_EQ('a' + (2 - r), dst[r * 3072 + 100]);
}

TEST(ImportRaw, FramesAsStoredAtEverySectorSize) {
  SimHost host;
  std::map<std::string, std::string> picturesAt512;
  for (long long sector : {512ll, 4096ll, 65536ll}) {
    fileio_test::Settings s;
    s.forcedSectorSize = sector;
    fileio_test::Scope io(s);
    for (const char* movie : {"pic_v210", "pic_uyvy", "pic_bgra_td", "pic_r210"}) {
      SimImportedFile file(host, xImportEntry);
      ASSERT_EQ(0, file.Open(Ref(std::string(movie) + ".avi")));
      const std::string stored = ReadWhole(Ref(std::string(movie) + ".video"));
      const size_t frameBytes = stored.size() / 10;
      for (uint32_t f = 0; f < 10; ++f) {
        ImpRawFrameRequest req = {};
        req.reader = file.Reader();
        req.frame = f;
        void* data = nullptr;
        ASSERT_EQ(0, xImportEntry(17, host.StdParms(), &req, &data)) << movie << f;
        EXPECT_EQ(0, std::memcmp(data, stored.data() + f * frameBytes, frameBytes)) << movie << " frame " << f;
        // The host hands every block back: each is the importer's own.
        EXPECT_EQ(0, xImportEntry(18, host.StdParms(), data, nullptr)) << movie << " frame " << f << " at " << sector;
      }
      // The same picture whatever the sector size.
      HostBuffer out(Fourcc("bgra"), kW, kH);
      ASSERT_EQ(0, ImportInto(file, 7, Fourcc("bgra"), kW, kH, &out)) << movie << " at " << sector;
      const std::string picture(reinterpret_cast<const char*>(out.memory.data()), size_t(out.rowBytes) * kH);
      if (sector == 512)
        picturesAt512[movie] = picture;
      else
        EXPECT_TRUE(picture == picturesAt512[movie]) << movie << " at " << sector;
      ImpRawFrameRequest past = {};
      past.reader = file.Reader();
      past.frame = 10;
      void* data = nullptr;
      EXPECT_EQ(2, xImportEntry(17, host.StdParms(), &past, &data));
      EXPECT_EQ(nullptr, data);
    }
    EXPECT_EQ(0, fileio_test::Get().misalignedTransfers) << sector;
  }
  // A block the importer did not hand out is not freed.
  std::vector<uint8_t> foreign(256, 0);
  EXPECT_EQ(5, xImportEntry(18, host.StdParms(), foreign.data() + 128, nullptr));
  EXPECT_EQ(5, xImportEntry(18, host.StdParms(), nullptr, nullptr));
  ImpRawFrameRequest none = {};
  void* data = nullptr;
  EXPECT_EQ(5, xImportEntry(17, host.StdParms(), &none, &data));
}

// A movie moved from a volume of 512-byte sectors to one of 4,096: the
// reopened file reads at the new size, so a raw frame's block and a frame's
// read buffer are sized for it, and every read stays inside its block at
// the new volume's alignment.
TEST(ImportRaw, AfterAMoveToAVolumeOfLargerSectors) {
  SimHost host;
  const std::string otherVolume = "C:\\windows\\temp\\";
  ASSERT_TRUE(Exists(otherVolume)) << otherVolume;
  fileio_test::Settings s;
  s.sectorSizeByRoot = {{"Z:\\", 512}, {"C:\\", 4096}};
  fileio_test::Scope io(s);
  const std::string from = CopyRef("pic_uyvy.avi", "raw_move.avi");
  ASSERT_FALSE(from.empty());
  const std::string to = otherVolume + "vyr_raw_moved.avi";
  DeleteFileA(to.c_str());
  const std::string stored = ReadWhole(Ref("pic_uyvy.video"));
  const size_t frameBytes = stored.size() / 10;
  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(from));
  auto rawFrames = [&](const char* where) {
    for (uint32_t f = 0; f < 10; ++f) {
      ImpRawFrameRequest req = {};
      req.reader = file.Reader();
      req.frame = f;
      void* data = nullptr;
      ASSERT_EQ(0, xImportEntry(17, host.StdParms(), &req, &data)) << where << " frame " << f;
      EXPECT_EQ(0, std::memcmp(data, stored.data() + f * frameBytes, frameBytes)) << where << " frame " << f;
      // The block the importer allocated, from the words in front of the data.
      uint32_t low, high;
      std::memcpy(&low, static_cast<uint8_t*>(data) - 24, 4);
      std::memcpy(&high, static_cast<uint8_t*>(data) - 16, 4);
      const uint8_t* block =
          reinterpret_cast<const uint8_t*>(sizeof(void*) == 8 ? uintptr_t(uint64_t(high) << 32 | low) : uintptr_t(low));
      const fileio_test::LastRead read = fileio_test::LastUnbufferedRead();
      const uint8_t* at = static_cast<const uint8_t*>(read.buffer);
      ASSERT_TRUE(at >= block && at + read.count <= block + _msize(const_cast<uint8_t*>(block)))
          << where << " frame " << f << ": a read of " << read.count << " bytes ends "
          << (at + read.count) - (block + _msize(const_cast<uint8_t*>(block))) << " bytes past its block";
      EXPECT_EQ(0, xImportEntry(18, host.StdParms(), data, nullptr));
    }
  };
  rawFrames("before the move");
  ImpSaveRecord rec = {};
  lstrcpynA(rec.source, from.c_str(), sizeof rec.source);
  lstrcpynA(rec.destination, to.c_str(), sizeof rec.destination);
  rec.move = 1;
  ASSERT_EQ(0, xImportEntry(19, host.StdParms(), &rec, nullptr));
  rawFrames("after the move");
  HostBuffer out(Fourcc("bgra"), kW, kH);
  EXPECT_EQ(0, ImportInto(file, 7, Fourcc("bgra"), kW, kH, &out));
  EXPECT_EQ(0, fileio_test::Get().misalignedTransfers);
  EXPECT_EQ(0, fileio_test::Get().readsPastTheirBlock);
  file.Close();
  EXPECT_TRUE(DeleteFileA(to.c_str()));
}

std::vector<int16_t> Pcm(const std::string& name) {
  std::string s = ReadWhole(Ref(name));
  std::vector<int16_t> v(s.size() / 2);
  std::memcpy(v.data(), s.data(), v.size() * 2);
  return v;
}

// The delivered floats against 16-bit stereo samples [first, first + n).
void ExpectSound(const std::vector<std::vector<float>>& ch, size_t at, const std::vector<int16_t>& pcm, size_t first,
                 size_t n, const char* label) {
  ASSERT_EQ(2u, ch.size());
  int wrong = 0;
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 2; ++c) wrong += std::lround(ch[c][at + i] * 32768.0f) != pcm[2 * (first + i) + c];
  EXPECT_EQ(0, wrong) << label;
}

TEST(ImportSound, SlicesTailsAndChunks) {
  SimHost host;
  AddImporterSuites(host);
  fileio_test::Scope io;
  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(Ref("pic_v210.avi")));
  const std::vector<int16_t> all = Pcm("pic_v210.audio");
  ASSERT_EQ(19200u * 2, all.size());
  std::vector<std::vector<float>> ch;

  // ffmpeg's own slice of the same samples.
  ASSERT_EQ(0, file.Audio(1000, 5000, &ch));
  ExpectSound(ch, 0, Pcm("pic_v210.1000-6000.audio"), 0, 5000, "atrim slice");

  // 300-sample chunks: one conversion a chunk, the channel pointers moving on.
  ResetAudioConversions();
  ASSERT_EQ(0, file.Audio(0, 1000, &ch));
  EXPECT_EQ((std::vector<int32_t>{300, 300, 300, 100}), AudioConversions());
  ExpectSound(ch, 0, all, 0, 1000, "from 0");
  ResetAudioConversions();
  ASSERT_EQ(0, file.Audio(-1, 500, &ch));
  EXPECT_EQ((std::vector<int32_t>{200, 300}), AudioConversions());
  ExpectSound(ch, 0, all, 1000, 500, "going on");

  // 400 before the end: 400 real sample frames, 600 zeros, then the end.
  ASSERT_EQ(0, file.Audio(18800, 1000, &ch));
  ExpectSound(ch, 0, all, 18800, 400, "the last 400");
  for (int c = 0; c < 2; ++c)
    for (size_t i = 400; i < 1000; ++i) ASSERT_EQ(0.0f, ch[c][i]) << i;
  ASSERT_EQ(0, file.Audio(-1, 1000, &ch));
  for (int c = 0; c < 2; ++c)
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(0.0f, ch[c][i]) << "past the end " << i;
  EXPECT_EQ(19200, reinterpret_cast<ImporterPrivateData*>(*file.PrivateData())->audioPosition);
  EXPECT_EQ(0, fileio_test::Get().misalignedTransfers);

  // No suite getter: nothing written, success.
  host.SetSuitesAvailable(false);
  ASSERT_EQ(0, file.Audio(0, 100, &ch));
  EXPECT_EQ(-7.0f, ch[0][0]);
  host.SetSuitesAvailable(true);
}

// ffmpeg stores six channels with the extensible header: every sample
// frame arrives as ffmpeg reads it.
TEST(ImportSound, SixChannelsInTheExtensibleHeader) {
  SimHost host;
  AddImporterSuites(host);
  fileio_test::Scope io;
  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(Ref("sound_6ch.avi")));
  const std::vector<int16_t> pcm = Pcm("sound_6ch.audio");
  ASSERT_EQ(6, file.Info().channels);
  ASSERT_EQ(48000.0f, file.Info().sampleRate);
  ASSERT_EQ(int64_t(pcm.size() / 6), file.Info().sampleFrames);
  std::vector<std::vector<float>> ch;
  const uint32_t n = static_cast<uint32_t>(pcm.size() / 6);
  ASSERT_EQ(0, file.Audio(0, n, &ch));
  ASSERT_EQ(6u, ch.size());
  int wrong = 0, silent = 0;
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 6; ++c) {
      wrong += std::lround(ch[c][i] * 32768.0f) != pcm[6 * i + c];
      silent += pcm[6 * i + c] == 0;
    }
  EXPECT_EQ(0, wrong);
  EXPECT_LT(silent, int(pcm.size() / 2)) << "ffmpeg's reading holds sound";
}

TEST(ImportSound, WithoutTheSuite) {
  SimHost host;  // no audio suite registered
  SimImportedFile file(host, xImportEntry);
  ASSERT_EQ(0, file.Open(Ref("pic_v210.avi")));
  std::vector<std::vector<float>> ch;
  ResetAudioConversions();
  EXPECT_EQ(5, file.Audio(0, 100, &ch));
  EXPECT_TRUE(AudioConversions().empty());
  EXPECT_EQ(SimHost::SuiteAcquires(), SimHost::SuiteReleases());
  ImpAudioRequest none = {};
  EXPECT_EQ(5, xImportEntry(25, host.StdParms(), file.Reader(), &none));
}

}  // namespace
