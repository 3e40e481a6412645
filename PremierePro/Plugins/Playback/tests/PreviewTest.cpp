// The desktop preview drawing into real windows, read back from what each
// mode really drew: GDI from the window's pixels, Direct3D from its back
// buffer, OpenGL from its colour buffer. Direct3D and OpenGL cases skip when
// no device or context can be made here.
#include <gtest/gtest.h>

#include <d3d9.h>
#include <GL/gl.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PixelLib.h"
#include "Preview.h"
#include "SimHost.h"

namespace {

const uint32_t kBackground = 0x00305070;  // 0x00RRGGBB of the windows' own paint

struct Image {
  int w = 0, h = 0;
  std::vector<uint32_t> px;  // 0x00RRGGBB, top row first
  uint32_t At(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)] & 0xFFFFFF; }
};

int Channel(uint32_t c, int i) { return int((c >> (8 * i)) & 0xFF); }
int Distance(uint32_t a, uint32_t b) {
  int d = 0;
  for (int i = 0; i < 3; ++i) d = std::max(d, std::abs(Channel(a, i) - Channel(b, i)));
  return d;
}
std::string Hex(uint32_t c) {
  char b[16];
  std::snprintf(b, sizeof b, "%06x", c & 0xFFFFFF);
  return b;
}

LRESULT CALLBACK TestWindowProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_ERASEBKGND) {
    RECT r;
    GetClientRect(h, &r);
    HBRUSH b = CreateSolidBrush(RGB(0x30, 0x50, 0x70));
    FillRect(reinterpret_cast<HDC>(w), &r, b);
    DeleteObject(b);
    return 1;
  }
  return DefWindowProcA(h, m, w, l);
}

void Pump() {
  MSG msg;
  for (int i = 0; i < 20; ++i) {
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    Sleep(5);
  }
}

class TestWindow {
 public:
  TestWindow(int w, int h) {
    static bool registered = false;
    if (!registered) {
      WNDCLASSA wc = {};
      wc.lpfnWndProc = TestWindowProc;
      wc.hInstance = GetModuleHandleA(nullptr);
      wc.lpszClassName = "VyrPreviewTest";
      RegisterClassA(&wc);
      registered = true;
    }
    hwnd_ = CreateWindowExA(WS_EX_TOPMOST, "VyrPreviewTest", "preview", WS_POPUP | WS_VISIBLE, 0, 0, w, h, nullptr,
                            nullptr, GetModuleHandleA(nullptr), nullptr);
    Pump();
  }
  ~TestWindow() {
    if (hwnd_) DestroyWindow(hwnd_);
  }
  HWND hwnd() const { return hwnd_; }
  PreviewWindowRecord Record(int left, int top, int w, int h) const {
    PreviewWindowRecord r;
    r.window = uint32_t(reinterpret_cast<uintptr_t>(hwnd_));
    r.top = top;
    r.left = left;
    r.width = w;
    r.height = h;
    return r;
  }

 private:
  HWND hwnd_ = nullptr;
};

// What the preview drew, as the user sees it in the window.
Image Capture(CPreview& p, HWND window) {
  RECT rc;
  GetClientRect(window, &rc);
  Image img;
  img.w = rc.right;
  img.h = rc.bottom;
  img.px.assign(size_t(img.w) * size_t(img.h), 0);
  if (p.mode() == kPreviewGdi) {
    HDC dc = GetDC(window);
    HDC mem = CreateCompatibleDC(dc);
    BITMAPINFO bi = {};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), img.w, -img.h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, img.w, img.h, dc, 0, 0, SRCCOPY);
    GdiFlush();
    std::memcpy(img.px.data(), bits, img.px.size() * 4);
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(window, dc);
  } else if (p.mode() == kPreviewDirect3D) {
    IDirect3DDevice9* dev = p.direct3DDevice();
    IDirect3DSurface9 *back = nullptr, *copy = nullptr;
    if (dev && SUCCEEDED(dev->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &back))) {
      D3DSURFACE_DESC d;
      back->GetDesc(&d);
      if (SUCCEEDED(dev->CreateOffscreenPlainSurface(d.Width, d.Height, d.Format, D3DPOOL_SYSTEMMEM, &copy, nullptr)) &&
          SUCCEEDED(dev->GetRenderTargetData(back, copy))) {
        D3DLOCKED_RECT lr;
        if (SUCCEEDED(copy->LockRect(&lr, nullptr, D3DLOCK_READONLY))) {
          for (int y = 0; y < img.h && y < int(d.Height); ++y)
            std::memcpy(&img.px[size_t(y) * size_t(img.w)], static_cast<uint8_t*>(lr.pBits) + y * lr.Pitch,
                        size_t(std::min(img.w, int(d.Width))) * 4);
          copy->UnlockRect();
        }
      }
      if (copy) copy->Release();
      back->Release();
    }
  } else if (p.glContext() && wglMakeCurrent(p.glDeviceContext(), p.glContext())) {
    std::vector<uint32_t> rows(img.px.size());
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, img.w, img.h, GL_BGRA_EXT, GL_UNSIGNED_BYTE, rows.data());
    for (int y = 0; y < img.h; ++y)
      std::memcpy(&img.px[size_t(y) * size_t(img.w)], &rows[size_t(img.h - 1 - y) * size_t(img.w)], size_t(img.w) * 4);
    wglMakeCurrent(nullptr, nullptr);
  }
  return img;
}

// A frame in host memory's form: bytes, format, row bytes.
struct TestFrame {
  std::vector<uint8_t> bytes;
  FrameFormat format = {};
  int32_t rowBytes = 0;
};

enum Layout { kUyvy, kHdyc, kV210, kR210, kArgb, kBgraUp, kBgraDown, kBgr24Up };
const char* Name(Layout l) {
  const char* n[] = {"UYVY", "HDYC", "v210", "r210", "ARGB", "BGRA bottom-up", "BGRA top-down", "BGR24 bottom-up"};
  return n[l];
}

// Builds a frame from a picture given top row first (0x00RRGGBB), one row at
// a time so that no converter's row order matters.
TestFrame MakeFrame(Layout layout, int w, int h, const std::vector<uint32_t>& picture, int padding = 0) {
  TestFrame f;
  FrameFormat& fmt = f.format;
  fmt.biSize = 40;
  fmt.biWidth = w;
  fmt.biHeight = h;
  fmt.biPlanes = 1;
  uint32_t bits = 32;
  switch (layout) {
    case kUyvy: fmt.biCompression = kFourccUYVY; bits = 16; break;
    case kHdyc: fmt.biCompression = kFourccHDYC; bits = 16; break;
    case kV210: fmt.biCompression = kFourccV210; bits = 20; break;
    case kR210: fmt.biCompression = kFourccR210; bits = 30; break;
    case kArgb: fmt.biCompression = kFourccARGB; break;
    case kBgraUp: break;
    case kBgraDown: fmt.biHeight = -h; break;
    case kBgr24Up: bits = 24; break;
  }
  fmt.biBitCount = uint16_t(bits);
  f.rowBytes = int32_t(FrameBytes(w, 1, bits)) + padding;
  fmt.biSizeImage = uint32_t(f.rowBytes * h);
  f.bytes.assign(size_t(f.rowBytes) * size_t(h), 0xEE);
  std::vector<uint8_t> row(size_t(w) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t c = picture[size_t(y) * size_t(w) + size_t(x)];
      row[4 * x] = uint8_t(c), row[4 * x + 1] = uint8_t(c >> 8), row[4 * x + 2] = uint8_t(c >> 16);
      row[4 * x + 3] = 255;
    }
    const bool bottomUp = layout == kBgraUp || layout == kBgr24Up;
    uint8_t* dst = f.bytes.data() + size_t(f.rowBytes) * size_t(bottomUp ? h - 1 - y : y);
    switch (layout) {
      case kUyvy:
      case kHdyc: ConvertBgraToUyvy(row.data(), dst, uint32_t(w), w * 4, f.rowBytes, 1); break;
      case kV210: ConvertBgraToV210(row.data(), dst, uint32_t(w), w * 4, f.rowBytes, 1); break;
      case kR210: ConvertBgra8ToR210(row.data(), dst, uint32_t(w), w * 4, f.rowBytes, 1); break;
      case kArgb: ConvertBgraToArgb(row.data(), dst, uint32_t(w), w * 4, f.rowBytes, 1); break;
      case kBgraUp:
      case kBgraDown: std::memcpy(dst, row.data(), row.size()); break;
      case kBgr24Up:
        for (int x = 0; x < w; ++x) std::memcpy(dst + 3 * x, &row[4 * x], 3);
        break;
    }
  }
  return f;
}

// Four bands from top to bottom.
const uint32_t kBands[4] = {0xC02020, 0x20C020, 0x2020C0, 0xB4B4B4};
std::vector<uint32_t> BandPicture(int w, int h) {
  std::vector<uint32_t> p(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[size_t(y) * size_t(w) + size_t(x)] = kBands[y * 4 / h];
  return p;
}

class Preview : public ::testing::Test {
 protected:
  void SetUp() override {
    InitPixelLibrary();
    live_ = SimHost::LiveBlocks();
  }
  void TearDown() override {
    preview.reset();
    EXPECT_TRUE(SimHost::GuardsIntact());
    EXPECT_EQ(SimHost::LiveBlocks(), live_) << "the preview gave its memory back";
  }
  void Sequence(uint32_t w, uint32_t h) {
    host.SetQuery(1, w);
    host.SetQuery(2, h);
  }
  // A preview of the mode, set up on the window; false when the mode cannot
  // be had here.
  bool Make(int32_t mode, const TestWindow& win, int w, int h, int left = 0, int top = 0) {
    preview.reset(new CPreview(host.Tables(), nullptr, nullptr, mode));
    const PreviewWindowRecord r = win.Record(left, top, w, h);
    preview->SetWindowRect(&r);
    if (preview->mode() != mode) return false;
    if (mode == kPreviewDirect3D) return preview->direct3DDevice() != nullptr;
    if (mode == kPreviewOpenGL) return preview->glContext() != nullptr;
    return true;
  }
  SimHost host;
  std::unique_ptr<CPreview> preview;
  long live_ = 0;
};

const int32_t kModes[] = {kPreviewGdi, kPreviewDirect3D, kPreviewOpenGL};
const char* ModeName(int32_t m) { return m == 0 ? "GDI" : m == 1 ? "Direct3D" : "OpenGL"; }
#define SKIP_UNLESS_MADE(made, mode) \
  if (!(made)) GTEST_SKIP() << ModeName(mode) << " cannot be used here"

// Every layout comes out upright in every mode, narrow frames from every
// 2nd row and wide ones from every 4th.
TEST_F(Preview, OrientationByLayoutAndMode) {
  for (int32_t mode : kModes) {
    for (int wide = 0; wide < 2; ++wide) {
      const int w = wide ? 1280 : 64, h = 64, rows = wide ? 16 : 32;
      // Wide uncompressed frames reach Direct3D's texture every 4th pixel.
      const int shown = wide ? 320 : 64;
      Sequence(uint32_t(w), uint32_t(h));
      TestWindow win(shown + 8, rows + 8);
      if (!Make(mode, win, shown, rows)) {
        std::printf("%s cannot be used here: skipped\n", ModeName(mode));
        continue;
      }
      for (Layout l : {kUyvy, kHdyc, kV210, kR210, kArgb, kBgraUp, kBgraDown, kBgr24Up}) {
        SCOPED_TRACE(std::string(ModeName(mode)) + " " + Name(l) + (wide ? " wide" : ""));
        TestFrame f = MakeFrame(l, w, h, BandPicture(w, h));
        ASSERT_EQ(preview->DrawFrame(f.bytes.data(), &f.format, f.rowBytes), 0);
        const Image img = Capture(*preview, win.hwnd());
        for (int band = 0; band < 4; ++band) {
          const int y = band * rows / 4 + rows / 8;
          for (int x : {2, shown / 2, shown - 3})
            EXPECT_LE(Distance(img.At(x, y), kBands[band]), 12) << "band " << band << " at " << x << "," << y
                                                                << ": " << Hex(img.At(x, y));
        }
      }
    }
  }
}

// The record is handle, top, left, width, height: the picture goes to
// (left, top), the rest of the window keeps its own paint (black in the
// device modes).
TEST_F(Preview, WindowRecordPlacesThePicture) {
  for (int32_t mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    Sequence(64, 64);
    TestWindow win(200, 120);
    if (!Make(mode, win, 64, 32, 50, 20)) continue;
    TestFrame f = MakeFrame(kBgraDown, 64, 64, BandPicture(64, 64));
    ASSERT_EQ(preview->DrawFrame(f.bytes.data(), &f.format, f.rowBytes), 0);
    const Image img = Capture(*preview, win.hwnd());
    const uint32_t outside = mode == kPreviewGdi ? kBackground : 0;
    EXPECT_LE(Distance(img.At(50, 20), kBands[0]), 2) << Hex(img.At(50, 20));
    EXPECT_LE(Distance(img.At(113, 51), kBands[3]), 2) << Hex(img.At(113, 51));
    EXPECT_LE(Distance(img.At(48, 30), outside), 2) << Hex(img.At(48, 30));
    EXPECT_LE(Distance(img.At(80, 18), outside), 2) << Hex(img.At(80, 18));
    EXPECT_LE(Distance(img.At(115, 30), outside), 2) << Hex(img.At(115, 30));
    EXPECT_LE(Distance(img.At(80, 53), outside), 2) << Hex(img.At(80, 53));
  }
}

// A marker row per drawn row at the top shows where drawing starts; the
// card's hidden VANC lines cut the top.
TEST_F(Preview, DecimationAndVancCropping) {
  struct Row {
    int w, h, hidden, drawn, firstShown;  // firstShown: index of the first drawn row shown
  };
  const Row rows[] = {{720, 486, 0, 243, 0}, {720, 486, 1, 242, 1}, {720, 486, 2, 242, 1}, {720, 486, 3, 241, 2},
                      {1280, 720, 0, 180, 0}, {1280, 720, 1, 179, 1}, {1280, 720, 3, 179, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " hiding " + std::to_string(r.hidden));
    Sequence(uint32_t(r.w), uint32_t(r.h));
    const int shown = r.w > 720 ? r.w / 2 : r.w;
    TestWindow win(shown, r.drawn + 4);
    ASSERT_TRUE(Make(kPreviewGdi, win, shown, r.drawn));
    const PreviewSourceRect half = {0.0f, 0.0f, r.w > 720 ? 0.5f : 1.0f, 1.0f};
    preview->SetSourceRect(&half);
    preview->SetHiddenVancLines(r.hidden);
    // Drawn rows are frame rows 0, step, 2 x step...: each gets its own grey
    // level; the rows between are red, which must never show.
    const int step = r.w > 720 ? 4 : 2;
    std::vector<uint32_t> pic(size_t(r.w) * size_t(r.h));
    for (int y = 0; y < r.h; ++y) {
      const uint32_t g = uint32_t(y / step) & 0xFF;
      const uint32_t c = y % step ? 0xFF0000 : (g << 16 | g << 8 | g);
      for (int x = 0; x < r.w; ++x) pic[size_t(y) * size_t(r.w) + size_t(x)] = c;
    }
    TestFrame f = MakeFrame(kBgraDown, r.w, r.h, pic);
    ASSERT_EQ(preview->DrawFrame(f.bytes.data(), &f.format, f.rowBytes), 0);
    const Image img = Capture(*preview, win.hwnd());
    for (int y = 0; y < r.drawn; ++y) {
      const uint32_t g = uint32_t(r.firstShown + y) & 0xFF;
      ASSERT_EQ(img.At(shown / 2, y), g << 16 | g << 8 | g) << "window row " << y;
    }
    EXPECT_EQ(img.At(shown / 2, r.drawn), kBackground) << "nothing below";
  }
}

int32_t g_overlayCalls = 0;
int32_t CountingOverlay(void* argument) {
  ++g_overlayCalls;
  return *static_cast<int32_t*>(argument);
}

// With the overlay on in GDI mode the host's callback draws in place of the
// frame, once per frame; a disabled preview touches nothing at all.
TEST_F(Preview, OverlayAndDisabled) {
  Sequence(64, 64);
  TestWindow win(64, 40);
  int32_t answer = 7;
  preview.reset(new CPreview(host.Tables(), CountingOverlay, &answer, kPreviewGdi));
  const PreviewWindowRecord rec = win.Record(0, 0, 64, 32);
  ASSERT_EQ(preview->SetWindowRect(&rec), 0);
  TestFrame f = MakeFrame(kBgraDown, 64, 64, BandPicture(64, 64));
  preview->SetOverlay(true);
  g_overlayCalls = 0;
  const long live = SimHost::LiveBlocks();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(preview->DrawFrame(f.bytes.data(), &f.format, f.rowBytes), 7);
  EXPECT_EQ(g_overlayCalls, 3);
  EXPECT_EQ(SimHost::LiveBlocks(), live) << "no conversion buffer";
  EXPECT_EQ(Capture(*preview, win.hwnd()).At(32, 4), kBackground);

  // No callback: the draw fails.
  CPreview bare(host.Tables(), nullptr, nullptr, kPreviewGdi);
  bare.SetWindowRect(&rec);
  bare.SetOverlay(true);
  EXPECT_EQ(bare.DrawFrame(f.bytes.data(), &f.format, f.rowBytes), kPreviewFailed);

  // Disabled: a frame it may not even read, and the overlay on.
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  void* forbidden = VirtualAlloc(nullptr, si.dwPageSize, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
  preview->SetEnabled(0);
  EXPECT_EQ(preview->DrawFrame(forbidden, &f.format, f.rowBytes), 0);
  EXPECT_EQ(g_overlayCalls, 3);
  preview->SetOverlay(false);
  EXPECT_EQ(preview->DrawFrame(forbidden, &f.format, f.rowBytes), 0);
  EXPECT_EQ(SimHost::LiveBlocks(), live);
  EXPECT_EQ(Capture(*preview, win.hwnd()).At(32, 4), kBackground);
  VirtualFree(forbidden, 0, MEM_RELEASE);
  // Enabled again, it draws.
  preview->SetEnabled(1);
  EXPECT_EQ(preview->DrawFrame(f.bytes.data(), &f.format, f.rowBytes), 0);
  EXPECT_LE(Distance(Capture(*preview, win.hwnd()).At(32, 4), kBands[0]), 2);
}

// In Direct3D mode the overlay switch draws the safe-area guides over the
// frame, in the white of the frame's first texel.
TEST_F(Preview, Direct3DGuides) {
  Sequence(200, 200);
  TestWindow win(200, 100);
  SKIP_UNLESS_MADE(Make(kPreviewDirect3D, win, 200, 100), kPreviewDirect3D);
  TestFrame f = MakeFrame(kBgraDown, 200, 200, BandPicture(200, 200));
  ASSERT_EQ(preview->DrawFrame(f.bytes.data(), &f.format, f.rowBytes), 0);
  Image img = Capture(*preview, win.hwnd());
  EXPECT_LE(Distance(img.At(100, 5), kBands[0]), 2) << Hex(img.At(100, 5));
  preview->SetOverlay(true);
  ASSERT_EQ(preview->DrawFrame(f.bytes.data(), &f.format, f.rowBytes), 0);
  img = Capture(*preview, win.hwnd());
  const uint32_t white = 0xFFFFFF;
  // The outer box runs through 5% and 95%, the inner one through 10% and 90%,
  // the ticks cross the inner box's sides at their middles.
  for (int x : {20, 100, 180}) EXPECT_EQ(img.At(x, 5), white) << x;
  for (int y : {20, 50, 80}) EXPECT_EQ(img.At(10, y), white) << y;
  for (int x : {30, 100, 170}) EXPECT_EQ(img.At(x, 10), white) << x;
  EXPECT_EQ(img.At(100, 9), white);
  EXPECT_EQ(img.At(0, 0), white) << "the first texel";
  EXPECT_LE(Distance(img.At(100, 30), kBands[1]), 2) << Hex(img.At(100, 30));
  EXPECT_LE(Distance(img.At(60, 70), kBands[2]), 2) << Hex(img.At(60, 70));
}

// Direct3D that cannot serve the sequence leaves the preview to GDI.
TEST_F(Preview, FallbackToGdi) {
  Sequence(16385, 64);  // wider than any texture here
  CPreview wide(host.Tables(), nullptr, nullptr, kPreviewDirect3D);
  EXPECT_EQ(wide.mode(), kPreviewGdi);
  CPreview unknown(host.Tables(), nullptr, nullptr, 7);
  EXPECT_EQ(unknown.mode(), kPreviewGdi);
  Sequence(1920, 1080);
  CPreview hd(host.Tables(), nullptr, nullptr, kPreviewDirect3D);
  EXPECT_EQ(hd.previewWidth(), 1920);
  EXPECT_EQ(hd.previewHeight(), 270);
  Sequence(720, 486);
  CPreview sd(host.Tables(), nullptr, nullptr, kPreviewGdi);
  EXPECT_EQ(sd.previewHeight(), 243);
  // The falling-back preview draws through GDI.
  Sequence(16385, 64);
  TestWindow win(64, 40);
  ASSERT_TRUE(Make(kPreviewGdi, win, 64, 32));
  preview.reset(new CPreview(host.Tables(), nullptr, nullptr, kPreviewDirect3D));
  const PreviewWindowRecord rec = win.Record(0, 0, 64, 32);
  EXPECT_EQ(preview->SetWindowRect(&rec), 0);
  TestFrame f = MakeFrame(kUyvy, 64, 64, BandPicture(64, 64));
  EXPECT_EQ(preview->DrawFrame(f.bytes.data(), &f.format, f.rowBytes), 0);
  EXPECT_LE(Distance(Capture(*preview, win.hwnd()).At(32, 4), kBands[0]), 12);
}

// The host's thread moves the preview between windows, rebuilding the mode
// each time, while the clock thread and the host's stills draw frames of two
// sizes through the one conversion buffer.
TEST_F(Preview, ConcurrentWindowChangesAndDraws) {
  for (int32_t mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    Sequence(720, 486);
    TestWindow win(720, 250), other(360, 130);
    if (!Make(mode, win, 720, 243)) continue;
    TestFrame f = MakeFrame(kUyvy, 720, 486, BandPicture(720, 486));
    TestFrame still = MakeFrame(kBgraUp, 720, 576, BandPicture(720, 576));
    std::atomic<bool> stop(false);
    std::atomic<int> draws(0), failures(0);
    auto drawing = [&](const TestFrame& frame) {
      while (!stop) {
        if (preview->DrawFrame(frame.bytes.data(), &frame.format, frame.rowBytes) != 0) ++failures;
        ++draws;
      }
    };
    std::thread clock(drawing, std::cref(f)), stills(drawing, std::cref(still));
    const DWORD start = GetTickCount();
    int changes = 0;
    while (GetTickCount() - start < 1500) {
      const PreviewWindowRecord r = changes % 2 ? other.Record(0, 0, 360, 120) : win.Record(0, 0, 720, 243);
      preview->SetWindowRect(&r);
      const PreviewSourceRect s = {0.0f, 0.0f, changes % 2 ? 0.5f : 1.0f, 1.0f};
      preview->SetSourceRect(&s);
      ++changes;
      Sleep(1);
    }
    stop = true;
    clock.join();
    stills.join();
    std::printf("%s: %d window changes, %d draws\n", ModeName(mode), changes, draws.load());
    EXPECT_GT(draws.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(preview->mode(), mode);
    const PreviewWindowRecord r = win.Record(0, 0, 720, 243);
    preview->SetWindowRect(&r);
    const PreviewSourceRect all = {0, 0, 1, 1};
    preview->SetSourceRect(&all);
    ASSERT_EQ(preview->DrawFrame(f.bytes.data(), &f.format, f.rowBytes), 0);
    EXPECT_LE(Distance(Capture(*preview, win.hwnd()).At(360, 200), kBands[3]), 12);
  }
}

// OpenGL draws from whichever thread asks, and leaves its context current
// on none.
TEST_F(Preview, OpenGLDrawsFromAnyThread) {
  Sequence(64, 64);
  TestWindow win(64, 40);
  SKIP_UNLESS_MADE(Make(kPreviewOpenGL, win, 64, 32), kPreviewOpenGL);
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  TestFrame f = MakeFrame(kV210, 64, 64, BandPicture(64, 64));
  int32_t result = -1;
  HGLRC current = reinterpret_cast<HGLRC>(1);
  std::thread clock([&] {
    result = preview->DrawFrame(f.bytes.data(), &f.format, f.rowBytes);
    current = wglGetCurrentContext();
  });
  clock.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(current, nullptr);
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
  const Image img = Capture(*preview, win.hwnd());
  EXPECT_LE(Distance(img.At(32, 4), kBands[0]), 12) << Hex(img.At(32, 4));
  EXPECT_LE(Distance(img.At(32, 28), kBands[3]), 12) << Hex(img.At(32, 28));
  // And the host's thread can take it next.
  EXPECT_EQ(preview->DrawFrame(f.bytes.data(), &f.format, f.rowBytes), 0);
  EXPECT_EQ(wglGetCurrentContext(), nullptr);
}

uint16_t X87ControlWord() {
  uint16_t cw = 0;
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
  return cw;
}

// Making the Direct3D device keeps the thread's x87 precision.
TEST_F(Preview, Direct3DKeepsTheFpuControlWord) {
  Sequence(64, 64);
  TestWindow win(64, 40);
  const uint16_t before = X87ControlWord();
  SKIP_UNLESS_MADE(Make(kPreviewDirect3D, win, 64, 32), kPreviewDirect3D);
  EXPECT_EQ(X87ControlWord(), before);
  TestFrame f = MakeFrame(kUyvy, 64, 64, BandPicture(64, 64));
  EXPECT_EQ(preview->DrawFrame(f.bytes.data(), &f.format, f.rowBytes), 0);
  EXPECT_EQ(X87ControlWord(), before);
}

// A device that needs a reset is rebuilt by the next draw and draws again.
TEST_F(Preview, Direct3DResetIsRebuilt) {
  Sequence(64, 64);
  TestWindow win(64, 40);
  SKIP_UNLESS_MADE(Make(kPreviewDirect3D, win, 64, 32), kPreviewDirect3D);
  IDirect3DDevice9* dev = preview->direct3DDevice();
  D3DPRESENT_PARAMETERS pp = {};
  pp.Windowed = TRUE;
  pp.SwapEffect = D3DSWAPEFFECT_COPY;
  pp.BackBufferFormat = D3DFMT_X8R8G8B8;
  pp.hDeviceWindow = win.hwnd();
  // A reset while the preview's texture lives fails and leaves the device
  // waiting for a reset.
  dev->Reset(&pp);
  if (dev->TestCooperativeLevel() != D3DERR_DEVICENOTRESET) GTEST_SKIP() << "no way to lose the device here";
  TestFrame f = MakeFrame(kUyvy, 64, 64, BandPicture(64, 64));
  EXPECT_EQ(preview->DrawFrame(f.bytes.data(), &f.format, f.rowBytes), 0);
  ASSERT_NE(preview->direct3DDevice(), nullptr);
  EXPECT_EQ(preview->direct3DDevice()->TestCooperativeLevel(), D3D_OK);
  EXPECT_EQ(preview->DrawFrame(f.bytes.data(), &f.format, f.rowBytes), 0);
  EXPECT_LE(Distance(Capture(*preview, win.hwnd()).At(32, 28), kBands[3]), 12);
}

// Memory that ends where a frame ends: a read past it faults.
struct GuardedFrame {
  uint8_t* base = nullptr;
  uint8_t* data = nullptr;
  size_t reserved = 0;
  explicit GuardedFrame(const TestFrame& f) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const size_t page = si.dwPageSize, n = f.bytes.size();
    const size_t pages = (n + page - 1) / page;
    reserved = (pages + 1) * page;
    base = static_cast<uint8_t*>(VirtualAlloc(nullptr, reserved, MEM_RESERVE, PAGE_NOACCESS));
    VirtualAlloc(base, pages * page, MEM_COMMIT, PAGE_READWRITE);
    data = base + pages * page - n;
    std::memcpy(data, f.bytes.data(), n);
  }
  ~GuardedFrame() { VirtualFree(base, 0, MEM_RELEASE); }
};

// Frames that do not fit what the sequence made: rows past the texture or
// buffer are cut, reads stay inside the frame's rows, degenerate and NaN
// source rectangles are clamped.
TEST_F(Preview, FramesThatDoNotFit) {
  const float nan = std::nanf("");
  for (int32_t mode : kModes) {
    SCOPED_TRACE(ModeName(mode));
    Sequence(720, 480);
    TestWindow win(720, 250);
    if (!Make(mode, win, 720, 240)) continue;
    struct Case {
      const char* name;
      Layout layout;
      int w, h, padding;
    };
    const Case cases[] = {
        {"narrow rows at the end of memory", kBgraDown, 100, 480, 0},
        {"narrow 24-bit rows", kBgr24Up, 101, 480, 0},
        {"486 lines in a 480-line sequence", kUyvy, 720, 486, 0},
        {"wider and taller than the sequence", kBgraDown, 1000, 2200, 0},
        {"4096 wide", kV210, 4096, 600, 0},
        {"padded rows", kBgraUp, 600, 480, 100},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TestFrame f = MakeFrame(c.layout, c.w, c.h, BandPicture(c.w, c.h), c.padding);
      GuardedFrame g(f);
      EXPECT_EQ(preview->DrawFrame(g.data, &f.format, f.rowBytes), 0);
      EXPECT_TRUE(SimHost::GuardsIntact());
    }
    // Rows shorter than the layout needs are refused.
    TestFrame f = MakeFrame(kV210, 720, 480, BandPicture(720, 480));
    EXPECT_EQ(preview->DrawFrame(f.bytes.data(), &f.format, 100), kPreviewBadFrame);
    EXPECT_EQ(preview->DrawFrame(nullptr, &f.format, f.rowBytes), kPreviewBadFrame);
    EXPECT_EQ(preview->DrawFrame(f.bytes.data(), nullptr, f.rowBytes), kPreviewBadFrame);
    // Source rectangles: NaN takes the full frame's edge, the rest clamps.
    const PreviewSourceRect odd[] = {{nan, nan, nan, nan}, {0.5f, 0.5f, 0.5f, 0.5f}, {-3, -1, 7, 1e30f},
                                     {0.9f, 0.8f, 0.1f, 0.2f}};
    for (const PreviewSourceRect& s : odd) {
      EXPECT_EQ(preview->SetSourceRect(&s), 0);
      EXPECT_EQ(preview->DrawFrame(f.bytes.data(), &f.format, f.rowBytes), 0);
    }
    preview->SetSourceRect(&odd[0]);
    ASSERT_EQ(preview->DrawFrame(f.bytes.data(), &f.format, f.rowBytes), 0);
    const Image img = Capture(*preview, win.hwnd());
    EXPECT_LE(Distance(img.At(360, 10), kBands[0]), 12) << Hex(img.At(360, 10));
    EXPECT_LE(Distance(img.At(360, 230), kBands[3]), 12) << Hex(img.At(360, 230));
  }
}

// With VYR_SCREENSHOTS set, a read-back picture as a BMP file there.
void SaveImage(const Image& img, const std::string& name) {
  const char* dir = std::getenv("VYR_SCREENSHOTS");
  if (!dir || !*dir) return;
  FILE* f = std::fopen((std::string(dir) + "\\" + name + ".bmp").c_str(), "wb");
  if (!f) return;
  BITMAPINFOHEADER bh = {sizeof bh, img.w, -img.h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  BITMAPFILEHEADER fh = {};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof bh;
  fh.bfSize = fh.bfOffBits + uint32_t(img.px.size() * 4);
  std::fwrite(&fh, sizeof fh, 1, f);
  std::fwrite(&bh, sizeof bh, 1, f);
  std::fwrite(img.px.data(), 4, img.px.size(), f);
  std::fclose(f);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> b;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    b.resize(size_t(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(b.data(), 1, b.size(), f) != b.size()) b.clear();
    std::fclose(f);
  }
  return b;
}

// Colours against ffmpeg's own conversion of the same frame, on areas of flat
// chroma (the kernels average the chroma of odd pixels, swscale interpolates).
TEST_F(Preview, ColoursMatchFfmpeg) {
  const char* refs = std::getenv("VYR_PREVIEW_REFS");
  ASSERT_NE(refs, nullptr);
  struct Ref {
    const char* name;
    int w, h;
    uint32_t compression;
    uint16_t bits;
  };
  const Ref list[] = {{"sd_uyvy", 720, 486, kFourccUYVY, 16}, {"hd_v210", 1920, 1080, kFourccV210, 20}};
  for (int32_t mode : kModes) {
    for (const Ref& r : list) {
      SCOPED_TRACE(std::string(ModeName(mode)) + " " + r.name);
      const std::vector<uint8_t> raw = ReadFile(std::string(refs) + "/" + r.name + ".raw");
      const std::vector<uint8_t> want = ReadFile(std::string(refs) + "/" + r.name + ".bgra");
      ASSERT_EQ(want.size(), size_t(r.w) * size_t(r.h) * 4);
      const int32_t rowBytes = int32_t(FrameBytes(r.w, 1, r.bits));
      ASSERT_EQ(raw.size(), size_t(rowBytes) * size_t(r.h));
      FrameFormat fmt = {40, r.w, r.h, 1, r.bits, r.compression, uint32_t(raw.size()), 0, 0, 0, 0};
      const int step = r.w > 720 ? 4 : 2, rows = r.h / step;
      // Wide frames are shown a half at a time, at one window pixel a pixel.
      const int halves = r.w > 1000 ? 2 : 1, shown = r.w / halves;
      Sequence(uint32_t(r.w), uint32_t(r.h));
      TestWindow win(shown, rows);
      if (!Make(mode, win, shown, rows)) break;
      int compared = 0, worst = 0;
      for (int half = 0; half < halves; ++half) {
        const PreviewSourceRect s = {float(half) / float(halves), 0.0f, float(half + 1) / float(halves), 1.0f};
        preview->SetSourceRect(&s);
        ASSERT_EQ(preview->DrawFrame(raw.data(), &fmt, rowBytes), 0);
        const Image img = Capture(*preview, win.hwnd());
        SaveImage(img, std::string("preview-") + ModeName(mode) + "-" + r.name + "-" + std::to_string(half));
        for (int y = 0; y < rows; ++y) {
          const uint8_t* ref = want.data() + size_t(y * step) * size_t(r.w) * 4;
          for (int x = 3; x < shown - 3; ++x) {
            const int fx = half * shown + x;
            bool flat = true;
            for (int d = -3; d <= 3 && flat; ++d)
              flat = std::memcmp(ref + 4 * (fx + d), ref + 4 * fx, 3) == 0;
            if (!flat) continue;
            const uint32_t expect = uint32_t(ref[4 * fx + 2]) << 16 | uint32_t(ref[4 * fx + 1]) << 8 | ref[4 * fx];
            const int d = Distance(img.At(x, y), expect);
            worst = std::max(worst, d);
            ++compared;
            if (d > 3) {
              ADD_FAILURE() << "pixel " << fx << "," << y * step << ": " << Hex(img.At(x, y)) << " against ffmpeg's "
                            << Hex(expect);
              return;
            }
          }
        }
      }
      std::printf("%s %s: %d pixels compared, largest difference %d\n", ModeName(mode), r.name, compared, worst);
      EXPECT_GT(compared, rows * shown / 2);
    }
  }
}

}  // namespace
