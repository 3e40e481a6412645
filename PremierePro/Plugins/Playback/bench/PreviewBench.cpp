// Time of one preview draw of a 1920 x 1080 frame in each mode, beside a
// plain copy of the same frame measured in the same run. Run under a display
// (xvfb-run); modes that cannot be made here are reported as such.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "PixelLib.h"
#include "Preview.h"
#include "SimHost.h"

namespace {

// Converts the counter to milliseconds as ticks × 1000 / ticks per second, so a frequency of
// 10,000,000 and a count of 25,000,000 give 2500 ms; only the difference between two calls is
// used.
double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return double(c.QuadPart) * 1000.0 / double(f.QuadPart);
}

// Times each of the rounds on its own, sorts the times and returns the one at index size / 2, so
// for 60 rounds the 31st smallest; rounds must be positive, since with none there is no element to
// return.
template <class Fn>
double MedianMs(int rounds, Fn fn) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) {
    const double a = Now();
    fn();
    t.push_back(Now() - a);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  InitPixelLibrary();
  SimHost host;
  host.SetQuery(1, 1920);
  host.SetQuery(2, 1080);
  WNDCLASSA wc = {};
  wc.lpfnWndProc = DefWindowProcA;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "VyrPreviewBench";
  RegisterClassA(&wc);
  HWND window = CreateWindowExA(0, wc.lpszClassName, "bench", WS_POPUP | WS_VISIBLE, 0, 0, 960, 270, nullptr, nullptr,
                                wc.hInstance, nullptr);
  // Drains the queued messages so the window's creation and showing are handled before anything is
  // timed.
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);

  struct Layout {
    const char* name;
    uint32_t compression;
    uint16_t bits;
  };
  const Layout layouts[] = {{"v210", kFourccV210, 20}, {"UYVY", kFourccUYVY, 16}, {"BGRA", 0, 32}};
  const int rounds = 60;
  std::printf("SSE2 kernels: %s\n", Sse2Flag == 4 ? "yes" : "no");
  for (const Layout& l : layouts) {
    // One row of the layout at 1920 pixels, from which the 1080-row frame buffer is sized; every
    // byte is set to 0x80.
    const int32_t rowBytes = int32_t(FrameBytes(1920, 1, l.bits));
    std::vector<uint8_t> frame(size_t(rowBytes) * 1080, 0x80), copy(frame.size());
    FrameFormat fmt = {40, 1920, -1080, 1, l.bits, l.compression, uint32_t(frame.size()), 0, 0, 0, 0};
    // The plain copy is measured in the same run, so each draw time below has a reference taken on
    // the same machine state.
    const double memcpyMs = MedianMs(rounds, [&] { std::memcpy(copy.data(), frame.data(), frame.size()); });
    std::printf("%s 1920x1080 (%zu bytes): memcpy of the frame %.3f ms\n", l.name, frame.size(), memcpyMs);
    for (int32_t mode : {kPreviewGdi, kPreviewDirect3D, kPreviewOpenGL}) {
      // The label follows the mode values 0 and 1; any other value is labelled OpenGL.
      const char* name = mode == 0 ? "GDI" : mode == 1 ? "Direct3D" : "OpenGL";
      CPreview preview(host.Tables(), nullptr, nullptr, mode);
      PreviewWindowRecord rec = {uint32_t(reinterpret_cast<uintptr_t>(window)), 0, 0, 960, 270};
      preview.SetWindowRect(&rec);
      // The preview reports a different mode when the requested one could not be made, and that
      // mode is skipped rather than timed.
      if (preview.mode() != mode) {
        std::printf("  %-8s cannot be made here\n", name);
        continue;
      }
      // This draw is kept out of the median, so the rounds measure only draws on buffers that
      // already exist.
      preview.DrawFrame(frame.data(), &fmt, rowBytes);  // first use builds its buffers
      const double ms = MedianMs(rounds, [&] { preview.DrawFrame(frame.data(), &fmt, rowBytes); });
      // Only the GDI line carries the 5 ms goal.
      std::printf("  %-8s draw %.3f ms (median of %d)%s\n", name, ms, rounds, mode == 0 ? ", goal under 5 ms" : "");
    }
  }
  DestroyWindow(window);
  return 0;
}
