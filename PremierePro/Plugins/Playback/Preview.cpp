/*
 * Draws a reduced copy of each playback frame into a host window through Direct3D 9, OpenGL or
 * GDI. The constructor sizes the preview from host queries and picks the mode. SetWindowRect
 * stores the window record and (re)builds that mode, falling back to GDI where the window exists
 * but the mode cannot serve it. DrawFrame describes every 2nd or 4th row of the caller's frame in
 * a Frame, then draws it with the mode's Draw method, which reads the window and source
 * rectangles. lock_ guards the mode's objects and rectangles. The enabled, overlay and hidden-line
 * values are set by interlocked exchange without it. Draws give no picture until SetWindowRect has
 * given a window.
 */
#include "Preview.h"

#include <d3d9.h>
#include <GL/gl.h>
#include <GL/glu.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "HostGuard.h"
#include "PixelLib.h"

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

namespace {

// Frames up to this width draw every 2nd row at preview scale 0.5; wider ones draw every 4th row
// at 0.25.
const int32_t kSdWidth = 720;
const uint32_t kWhite = 0xFFFFFFFFu;
// Floor on a source span, so ComputeGuides never divides by zero when the left edge equals the
// right.
const float kMinSpan = 1.0f / 65536.0f;
// Caps a host answer so that it fits int32_t and a sensible texture size.
const int32_t kLargestSide = 65535;

typedef void (*BgraConversion)(const void* src, void* dst, uint32_t width, int32_t srcRowBytes, int32_t dstRowBytes,
                               int32_t height);

// The conversion into 32-bit BGRA that a compression takes, or null when the
// rows are copied as they are.
BgraConversion ConversionFor(uint32_t compression) {
  switch (compression) {
    case kFourccR210:
      return ConvertR210ToBgra;
    case kFourccV210:
      return ConvertV210ToBgra;
    case kFourccARGB:
      return ConvertArgbToBgra;
    case kFourccHDYC:
    case kFourccUYVY:
      return ConvertUyvyToBgra;
    default:
      return nullptr;
  }
}

// Only these compressions may be copied as 24-bit pixels; all other copied formats count as 32
// bits.
bool Uncompressed(uint32_t compression) { return compression == BI_RGB || compression == BI_BITFIELDS; }

// NaN fails every comparison and reaches the fallback. For example, 1.3 gives 1, -0.2 gives 0, and
// a NaN right edge gives 1.
float Fraction(float v, float fallback) {
  if (v >= 0.0f && v <= 1.0f) return v;
  if (v > 1.0f) return 1.0f;
  if (v < 0.0f) return 0.0f;
  return fallback;  // NaN
}

int32_t Side(uint32_t answer) { return answer > uint32_t(kLargestSide) ? kLargestSide : int32_t(answer); }

}  // namespace

// The rows a draw uses: the picture's rows from the top, every 2nd (up to
// 720 pixels wide) or every 4th.
struct CPreview::Frame {
  const uint8_t* top;  // first byte of the picture's top drawn row
  intptr_t step;       // bytes from one drawn row to the next one down the picture
  int32_t rows;
  int32_t width;
  int32_t rowBytes;
  BgraConversion convert;
  uint16_t copyBits;  // rows copied: bits of a source pixel (24 or 32)
  bool wide;

  // Writes rows x cols pixels to dst, the picture's top row first or (bottomUp)
  // its bottom row first. Conversions and texture copies write 32-bit BGRA;
  // keepBits copies the frame's own pixels. hstep > 1 takes every hstep-th
  // pixel of a copied row.
  void Fill(uint8_t* dst, int32_t pitch, int32_t fillRows, int32_t cols, bool bottomUp, int32_t hstep,
            bool keepBits) const {
    if (fillRows <= 0 || cols <= 0) return;
    // Bottom-up starts at the last drawn row and walks back. With fillRows 3, src is top + 2*step.
    const uint8_t* src = bottomUp ? top + step * (fillRows - 1) : top;
    const intptr_t srcStep = bottomUp ? -step : step;
    if (convert) {
      // A negative height keeps the rows in the order given, in every kernel.
      convert(src, dst, uint32_t(cols), int32_t(srcStep), pitch, -fillRows);
      return;
    }
    // 3 for 24-bit copies, 4 otherwise.
    const int32_t bpp = copyBits / 8;
    for (int32_t r = 0; r < fillRows; ++r, src += srcStep, dst += pitch) {
      // A whole-row copy is used when keeping the frame's bits, or when the pixels are already
      // 32-bit at full width. n is capped by rowBytes so it never reads past a source row.
      if (keepBits || (hstep == 1 && bpp == 4)) {
        const int32_t n = std::min(cols * bpp, rowBytes);
        std::memcpy(dst, src, size_t(n));
        continue;
      }
      uint8_t* o = dst;
      const uint8_t* s = src;
      // Widens 24-bit pixels to 32 with opaque alpha, and/or takes every hstep-th pixel.
      for (int32_t x = 0; x < cols; ++x, o += 4, s += hstep * bpp) {
        o[0] = s[0];
        o[1] = s[1];
        o[2] = s[2];
        o[3] = bpp == 4 ? s[3] : 255;
      }
    }
  }

  // Pixels of a row that a texture copy may read with this step.
  int32_t ColumnsFor(int32_t hstep) const {
    if (convert) return width;
    // Rounds up. For example, width 1922 at 32 bits with rowBytes 7688 and hstep 4 gives
    // (1922+3)/4 = 480 columns.
    const int32_t stored = std::min(width, rowBytes / (copyBits / 8));
    return (stored + hstep - 1) / hstep;
  }
};

CPreview::CPreview(const HostFunctionTables* host, PreviewOverlayFn overlay, void* overlayArgument, int32_t mode)
    : host_(host), overlayFn_(overlay), overlayArgument_(overlayArgument) {
  buffer_.alignment = 16;
  HostQueryFn query = host && host->utility ? host->utility->query : nullptr;
  uint32_t answer = 0;
  // A query that goes unanswered leaves previewWidth_ as it was. For example, 1920 gives scale
  // 0.25, and a height of 1080 then gives previewHeight_ 270.
  if (GuardedHostQuery(query, 1, &answer)) previewWidth_ = Side(answer);
  scale_ = previewWidth_ <= kSdWidth ? 0.5f : 0.25f;
  answer = 0;
  if (GuardedHostQuery(query, 2, &answer)) previewHeight_ = int32_t(float(Side(answer)) * scale_);

  // Direct3D is tested with a temporary interface: the HAL's texture limits must cover the full
  // preview width and the scaled height, else the preview starts in GDI.
  if (mode == kPreviewDirect3D) {
    bool usable = false;
    if (IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION)) {
      D3DCAPS9 caps;
      if (SUCCEEDED(d3d->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps)) && caps.MaxTextureWidth >= DWORD(previewWidth_) &&
          caps.MaxTextureHeight >= DWORD(previewHeight_))
        usable = true;
      d3d->Release();
    }
    mode_ = usable ? kPreviewDirect3D : kPreviewGdi;
  } else if (mode == kPreviewOpenGL) {
    mode_ = kPreviewOpenGL;
  }
}

// Releases under the lock, then deletes the lock once it is no longer held.
CPreview::~CPreview() {
  {
    ScopedLock hold(lock_);
    ReleaseMode();
  }
  lock_.DeleteLock();
}

HWND CPreview::Window() const {
  // The record holds the handle as a 32-bit value, which is sign-extended here. IsWindow makes a
  // destroyed window read as null.
  HWND w = reinterpret_cast<HWND>(static_cast<intptr_t>(static_cast<int32_t>(window_.window)));
  return w && IsWindow(w) ? w : nullptr;
}

int32_t CPreview::SetWindowRect(const PreviewWindowRecord* record) {
  ScopedLock hold(lock_);
  // A null record rebuilds the mode with the stored window.
  if (record) window_ = *record;
  return InitMode();
}

int32_t CPreview::SetSourceRect(const PreviewSourceRect* record) {
  ScopedLock hold(lock_);
  if (record) {
    source_.left = Fraction(record->left, 0.0f);
    source_.top = Fraction(record->top, 0.0f);
    source_.right = Fraction(record->right, 1.0f);
    source_.bottom = Fraction(record->bottom, 1.0f);
  }
  // Only Direct3D bakes the source rectangle into vertices; GDI and OpenGL read source_ at each
  // draw.
  if (mode_ == kPreviewDirect3D && vertexBuffer_) {
    ComputeGuides();
    WriteVertices();
  }
  return 0;
}

void CPreview::SetEnabled(int32_t enabled) { InterlockedExchange(&enabled_, enabled); }
void CPreview::SetOverlay(bool overlay) { InterlockedExchange(&overlay_, overlay ? 1 : 0); }
void CPreview::SetHiddenVancLines(int32_t count) {
  // Clamped to 0 to 3 lines.
  InterlockedExchange(&hiddenVancLines_, std::max(0, std::min(3, count)));
}

int32_t CPreview::DrawFrameOwnRowBytes(const void* data, const FrameFormat* format) {
  if (!format || format->biHeight == 0) return kPreviewBadFrame;
  const int32_t rows = format->biHeight < 0 ? -format->biHeight : format->biHeight;
  // For example, a 1920x1080 frame with biSizeImage 8294400 gives 7680 row bytes.
  return DrawFrame(data, format, int32_t(format->biSizeImage / uint32_t(rows)));
}

int32_t CPreview::DrawFrame(const void* data, const FrameFormat* format, int32_t rowBytes) {
  // Only exactly 1 draws. A disabled preview returns 0, so the caller does not see it as a
  // failure.
  if (enabled_ != 1) return 0;
  {
    // The host's overlay draws instead of the frame; it runs outside the
    // lock, since the host may call back into the preview.
    lock_.Enter();
    const bool hostOverlay = mode_ == kPreviewGdi && overlay_;
    PreviewOverlayFn fn = overlayFn_;
    void* argument = overlayArgument_;
    lock_.Leave();
    if (hostOverlay) return fn ? fn(argument) : kPreviewFailed;
  }
  if (!data || !format || format->biWidth <= 0 || format->biHeight == 0 || rowBytes <= 0) return kPreviewBadFrame;

  Frame f;
  const int32_t width = format->biWidth;
  const int32_t height = format->biHeight < 0 ? -format->biHeight : format->biHeight;
  f.width = width;
  f.rowBytes = rowBytes;
  f.convert = ConversionFor(format->biCompression);
  f.copyBits = Uncompressed(format->biCompression) && format->biBitCount == 24 ? 24 : 32;
  if (f.convert) {
    // What the conversion reads of every row.
    uint32_t bits = 32;
    // Bits a converted pixel occupies in the source, so a row shorter than one full row of the
    // frame is rejected before any kernel reads it.
    if (format->biCompression == kFourccV210) bits = 20;
    else if (format->biCompression == kFourccR210) bits = 30;
    else if (format->biCompression == kFourccUYVY || format->biCompression == kFourccHDYC) bits = 16;
    if (uint32_t(rowBytes) < FrameBytes(width, 1, bits)) return kPreviewBadFrame;
  } else if (rowBytes < f.copyBits / 8) {
    return kPreviewBadFrame;
  }
  f.wide = width > kSdWidth;
  const int32_t shift = f.wide ? 2 : 1;
  // For example, 1080 rows >> 2 give 270 and 486 >> 1 give 243. A 1-row SD frame gives 0 and draws
  // nothing, with success.
  f.rows = height >> shift;
  if (f.rows == 0) return 0;
  const bool bottomUp = !RowsStoredTopDown(*format);
  const uint8_t* base = static_cast<const uint8_t*>(data);
  const intptr_t stride = intptr_t(rowBytes) << shift;
  // A bottom-up frame's picture top is its last stored row. top points there, and the negative
  // step walks down the picture.
  f.top = bottomUp ? base + intptr_t(rowBytes) * (height - 1) : base;
  f.step = bottomUp ? -stride : stride;

  // Only the draw itself holds the lock; the Frame describes caller memory, which is read under
  // the lock.
  ScopedLock hold(lock_);
  return DrawMode(f);
}

int32_t CPreview::InitMode() {
  switch (mode_) {
    case kPreviewDirect3D: {
      const int32_t r = InitDirect3D();
      // A window Direct3D cannot serve still gets its preview, through GDI.
      if (r == kPreviewNoDirect3D || (r == kPreviewDeviceFailed && Window())) {
        FallBackToGdi();
        return 0;
      }
      return r;
    }
    case kPreviewOpenGL: {
      const int32_t r = InitOpenGL();
      if (r != 0 && Window()) {
        FallBackToGdi();
        return 0;
      }
      return r;
    }
    default:
      return 0;
  }
}

void CPreview::ReleaseMode() {
  switch (mode_) {
    case kPreviewDirect3D:
      ReleaseDirect3D();
      break;
    case kPreviewOpenGL:
      ReleaseOpenGL();
      break;
    default:
      ReleaseGdi();
      break;
  }
}

void CPreview::FallBackToGdi() {
  // Releases through the old mode first, so its device or context is freed by the matching
  // release.
  ReleaseMode();
  mode_ = kPreviewGdi;
}

int32_t CPreview::DrawMode(const Frame& f) {
  switch (mode_) {
    case kPreviewDirect3D:
      return DrawDirect3D(f);
    case kPreviewOpenGL:
      return DrawOpenGL(f);
    default:
      return DrawGdi(f);
  }
}

bool CPreview::EnsureBuffer(uint32_t bytes) {
  // The buffer only grows. A failed allocation leaves size 0 so that the next call allocates
  // again.
  if (buffer_.aligned && buffer_.size >= bytes) return true;
  FreeAlignedHostBuffer(host_, &buffer_);
  buffer_.size = bytes;
  buffer_.alignment = 16;
  if (AllocAlignedHostBuffer(host_, &buffer_) != 0) {
    buffer_.size = 0;
    return false;
  }
  return true;
}

// ---- GDI

void CPreview::ReleaseGdi() {
  FreeAlignedHostBuffer(host_, &buffer_);
  buffer_.size = 0;
}

int32_t CPreview::DrawGdi(const Frame& f) {
  // Converted rows are 32-bit BGRA; copied rows keep 24 or 32 bits.
  const uint16_t bits = f.convert ? 32 : f.copyBits;
  // DIB rows are whole 32-bit words.
  const uint32_t rowLength = (FrameBytes(f.width, 1, bits) + 3) & ~3u;
  const uint64_t imageBytes = uint64_t(rowLength) * uint32_t(f.rows);
  const uint64_t first = uint64_t(FrameBytes(f.width, previewHeight_, 32));
  if (imageBytes > 0x7FFFFFFFu) return kPreviewFailed;
  // Sized to at least a full-width 32-bit frame at preview height, capped below 2 GB, so frames of
  // varying size do not reallocate each draw.
  if (!EnsureBuffer(uint32_t(std::max(imageBytes, std::min<uint64_t>(first, 0x7FFFFFFFu))))) return kPreviewFailed;

  uint8_t* pixels = static_cast<uint8_t*>(buffer_.aligned);
  // keepBits keeps 24-bit pixels as 24, and bottom-up filling matches the positive biHeight.
  f.Fill(pixels, int32_t(rowLength), f.rows, f.width, true, 1, true);

  BITMAPINFO info;
  std::memset(&info, 0, sizeof info);
  BITMAPINFOHEADER& h = info.bmiHeader;
  h.biSize = sizeof h;
  h.biWidth = f.width;
  h.biHeight = f.rows;  // bottom-up: that is how the buffer is filled
  h.biPlanes = 1;
  h.biBitCount = bits;
  h.biCompression = BI_RGB;
  h.biSizeImage = uint32_t(imageBytes);

  // The source area in image rows counted from the bottom.
  const int32_t rows = f.rows;
  // DIB rows count from the bottom. For example, with 270 rows and source top 0 and bottom 1,
  // bottom is 0 and top is 270.
  const int32_t bottom = int32_t(float(rows) * (1.0f - source_.bottom));
  int32_t top = int32_t(float(rows) * (1.0f - source_.top));
  const int32_t left = int32_t(float(f.width) * source_.left);
  const int32_t right = int32_t(float(f.width) * source_.right);
  const int32_t hidden = hiddenVancLines_;
  // When the source reaches the picture's top, hidden lines cut its top rows. One drawn row is cut
  // for wide frames or for up to 2 lines, and two rows for 3 lines on SD. For example, SD with 3
  // lines and top 243 gives 241.
  if (hidden > 0) {
    if (f.wide || hidden <= 2) {
      if (top == rows) top -= 1;
    } else if (top >= rows - 1) {
      top -= 2;
    }
  }
  int32_t sourceWidth = right - left;
  int32_t sourceHeight = top - bottom;
  if (sourceWidth == 0) sourceWidth = 1;
  if (sourceHeight == 0) sourceHeight = 1;

  HWND window = Window();
  // The window's DC is taken for each draw and released after it.
  HDC dc = window ? GetDC(window) : nullptr;
  if (!dc) return kPreviewFailed;
  // COLORONCOLOR drops rows and columns when shrinking instead of blending them.
  SetStretchBltMode(dc, COLORONCOLOR);
  StretchDIBits(dc, window_.left, window_.top, window_.width, window_.height, left, bottom, sourceWidth, sourceHeight,
                pixels, &info, DIB_RGB_COLORS, SRCCOPY);
  ReleaseDC(window, dc);
  return 0;
}

// ---- Direct3D 9

void CPreview::ReleaseDirect3D() {
  if (device_) {
    // Unbinds the stream and texture so the device holds no reference to them when they are
    // released.
    device_->SetStreamSource(0, nullptr, 0, 0);
    device_->SetTexture(0, nullptr);
  }
  if (texture_) texture_->Release();
  if (vertexBuffer_) vertexBuffer_->Release();
  if (device_) device_->Release();
  if (d3d_) d3d_->Release();
  texture_ = nullptr;
  vertexBuffer_ = nullptr;
  device_ = nullptr;
  d3d_ = nullptr;
  textureWidth_ = textureHeight_ = 0;
}

int32_t CPreview::InitDirect3D() {
  // Each call rebuilds everything. A vertex buffer that cannot be made still returns 0, and draws
  // then only clear and present. A texture that cannot be made leaves draws with the guides but no
  // picture.
  ReleaseDirect3D();
  d3d_ = Direct3DCreate9(D3D_SDK_VERSION);
  if (!d3d_) return kPreviewNoDirect3D;
  HWND window = Window();
  D3DPRESENT_PARAMETERS pp;
  std::memset(&pp, 0, sizeof pp);
  pp.Windowed = TRUE;
  // Copy, not discard: the back buffer keeps the picture after it is shown,
  // so what the preview drew can be read back from it (a discarded one reads
  // black).
  pp.SwapEffect = D3DSWAPEFFECT_COPY;
  pp.BackBufferFormat = D3DFMT_X8R8G8B8;
  pp.hDeviceWindow = window;
  // FPU_PRESERVE: without it the device drops the calling thread's x87
  // precision to single, which changes every double computed on the host's
  // thread afterwards.
  if (!window || FAILED(d3d_->CreateDevice(0, D3DDEVTYPE_HAL, window,
                                           D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_FPU_PRESERVE, &pp,
                                           &device_))) {
    device_ = nullptr;
    d3d_->Release();
    d3d_ = nullptr;
    return kPreviewDeviceFailed;
  }
  device_->SetVertexShader(nullptr);
  device_->SetFVF(kPreviewVertexFormat);
  if (FAILED(device_->CreateVertexBuffer(sizeof vertices_, D3DUSAGE_WRITEONLY, kPreviewVertexFormat,
                                         D3DPOOL_DEFAULT, &vertexBuffer_, nullptr))) {
    vertexBuffer_ = nullptr;
    return 0;
  }
  device_->SetStreamSource(0, vertexBuffer_, 0, sizeof(PreviewVertex));
  device_->SetRenderState(D3DRS_LIGHTING, FALSE);
  if (previewWidth_ > 0 && previewHeight_ > 0 &&
      SUCCEEDED(device_->CreateTexture(UINT(previewWidth_), UINT(previewHeight_), 1, D3DUSAGE_DYNAMIC,
                                       D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, &texture_, nullptr))) {
    textureWidth_ = previewWidth_;
    textureHeight_ = previewHeight_;
    // Vertices 0 to 3 form the picture quad; 4 to 21 hold the guides.
    std::memset(vertices_, 0, sizeof vertices_);
    for (PreviewVertex& v : vertices_) {
      v.rhw = 1.0f;
      v.colour = kWhite;
    }
    // Pixel centres sit on whole coordinates: the quad's edges lie half a
    // pixel before the first and after the last pixel of the area.
    const float x0 = float(window_.left) - 0.5f, x1 = float(window_.left + window_.width) - 0.5f;
    const float y0 = float(window_.top) - 0.5f, y1 = float(window_.top + window_.height) - 0.5f;
    const float corners[4][4] = {{x0, y0, 0, 0}, {x1, y0, 1, 0}, {x0, y1, 0, 1}, {x1, y1, 1, 1}};
    for (int i = 0; i < 4; ++i) {
      vertices_[i].x = corners[i][0];
      vertices_[i].y = corners[i][1];
      vertices_[i].z = 0.1f;
      vertices_[i].u = corners[i][2];
      vertices_[i].v = corners[i][3];
    }
    ComputeGuides();
    WriteVertices();
    device_->SetTexture(0, texture_);
  } else {
    texture_ = nullptr;
  }
  // Clears to opaque black so the window shows black until the first frame.
  device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0);
  return 0;
}

void CPreview::ComputeGuides() {
  const float spanX = std::max(source_.right - source_.left, kMinSpan);
  const float spanY = std::max(source_.bottom - source_.top, kMinSpan);
  // Maps a frame fraction through the source rectangle into window pixels. For example, with
  // source 0 to 1, left 0 and width 640, 0.05 maps to 32.
  auto put = [&](int i, float fx, float fy) {
    vertices_[i].x = float(window_.left) + (fx - source_.left) / spanX * float(window_.width);
    vertices_[i].y = float(window_.top) + (fy - source_.top) / spanY * float(window_.height);
    vertices_[i].u = vertices_[i].v = 0.0f;
  };
  auto box = [&](int first, float a, float b) {
    put(first, a, a);
    put(first + 1, b, a);
    put(first + 2, b, b);
    put(first + 3, a, b);
    put(first + 4, a, a);
  };
  // Two closed boxes of five points each, inset 5% and 10%, then four tick pairs across the inner
  // box's edge centres.
  box(4, 0.05f, 0.95f);
  box(9, 0.1f, 0.9f);
  put(14, 0.5f, 0.09f);
  put(15, 0.5f, 0.11f);
  put(16, 0.5f, 0.89f);
  put(17, 0.5f, 0.91f);
  put(18, 0.91f, 0.5f);
  put(19, 0.89f, 0.5f);
  put(20, 0.09f, 0.5f);
  put(21, 0.11f, 0.5f);
}

bool CPreview::WriteVertices() {
  if (!vertexBuffer_) return false;
  void* p = nullptr;
  if (FAILED(vertexBuffer_->Lock(0, 0, &p, 0)) || !p) return false;
  std::memcpy(p, vertices_, sizeof vertices_);
  vertexBuffer_->Unlock();
  return true;
}

int32_t CPreview::DrawDirect3D(const Frame& f) {
  if (!device_) return kPreviewNoDevice;
  const HRESULT level = device_->TestCooperativeLevel();
  // Rebuilt on whichever thread draws next; a rebuild that fails leaves the
  // preview to GDI as at the window's first setting.
  if (level == D3DERR_DEVICENOTRESET) return InitMode();
  if (FAILED(level)) return 0;  // lost: drawn again once it can be reset

  device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0);
  if (FAILED(device_->BeginScene())) return kPreviewDeviceFailed;
  float uScale = 1.0f, vScale = 1.0f;
  if (texture_) {
    D3DLOCKED_RECT locked;
    if (SUCCEEDED(texture_->LockRect(0, &locked, nullptr, D3DLOCK_DISCARD))) {
      // Rows and columns stay inside both the frame and the texture.
      const int32_t hstep = !f.convert && f.wide ? 4 : 1;
      const int32_t cols = std::min(f.ColumnsFor(hstep), textureWidth_);
      const int32_t rows = std::min(f.rows, textureHeight_);
      f.Fill(static_cast<uint8_t*>(locked.pBits), locked.Pitch, rows, cols, false, hstep, false);
      // The guides take their colour from the first texel.
      if (overlay_) std::memcpy(locked.pBits, &kWhite, 4);
      texture_->UnlockRect(0);
      // The texture may be larger than the picture. For example, 480 columns in a 1920-wide
      // texture give uScale 0.25, so the source fractions address only the filled part.
      uScale = float(cols) / float(textureWidth_);
      vScale = float(rows) / float(textureHeight_);
    }
  }
  if (vertexBuffer_) {
    const float u0 = source_.left * uScale, u1 = source_.right * uScale;
    const float v0 = source_.top * vScale, v1 = source_.bottom * vScale;
    // Strip order is top-left, top-right, bottom-left, bottom-right, making two triangles.
    vertices_[0].u = u0, vertices_[0].v = v0;
    vertices_[1].u = u1, vertices_[1].v = v0;
    vertices_[2].u = u0, vertices_[2].v = v1;
    vertices_[3].u = u1, vertices_[3].v = v1;
    WriteVertices();
    device_->DrawPrimitive(D3DPT_TRIANGLESTRIP, 0, 2);
    if (overlay_) {
      // Each five-point line strip draws four lines, and the eight-point line list draws four
      // ticks.
      device_->DrawPrimitive(D3DPT_LINESTRIP, 4, 4);
      device_->DrawPrimitive(D3DPT_LINESTRIP, 9, 4);
      device_->DrawPrimitive(D3DPT_LINELIST, 14, 4);
    }
  }
  device_->EndScene();
  device_->Present(nullptr, nullptr, nullptr, nullptr);
  return 0;
}

// ---- OpenGL

void CPreview::ReleaseOpenGL() {
  if (glContext_) {
    // The texture can be deleted only when the context can be made current on this thread. The
    // context and DC are released either way.
    if (glDc_ && wglMakeCurrent(glDc_, glContext_)) {
      if (glTexture_) glDeleteTextures(1, &glTexture_);
      wglMakeCurrent(nullptr, nullptr);
    }
    wglDeleteContext(glContext_);
  }
  if (glDc_) ReleaseDC(glWindow_, glDc_);
  glContext_ = nullptr;
  glDc_ = nullptr;
  glWindow_ = nullptr;
  glTexture_ = 0;
  textureWidth_ = textureHeight_ = 0;
  FreeAlignedHostBuffer(host_, &buffer_);
  buffer_.size = 0;
}

int32_t CPreview::InitOpenGL() {
  HWND window = Window();
  // A context belongs to its window's device context: a new window needs a
  // new one.
  if ((glDc_ || glContext_) && glWindow_ != window) ReleaseOpenGL();
  if (glDc_ || glContext_) return 0;  // the view follows the record at every draw
  if (!window) return kPreviewFailed;
  glWindow_ = window;
  glDc_ = GetDC(window);
  if (!glDc_) {
    glWindow_ = nullptr;
    return kPreviewFailed;
  }
  PIXELFORMATDESCRIPTOR pfd;
  std::memset(&pfd, 0, sizeof pfd);
  pfd.nSize = sizeof pfd;
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 32;
  pfd.iLayerType = PFD_MAIN_PLANE;
  // A window keeps the first pixel format it is given.
  bool ok = GetPixelFormat(glDc_) != 0;
  if (!ok) {
    const int format = ChoosePixelFormat(glDc_, &pfd);
    ok = format != 0 && SetPixelFormat(glDc_, format, &pfd);
  }
  if (ok) glContext_ = wglCreateContext(glDc_);
  if (!glContext_ || !wglMakeCurrent(glDc_, glContext_)) {
    ReleaseOpenGL();
    return kPreviewFailed;
  }
  // A fixed 512-row texture 1024 or 2048 wide. The proxy query gives width 0 when the driver
  // cannot hold it.
  const GLsizei width = previewWidth_ <= 1024 ? 1024 : 2048, height = 512;
  glTexImage2D(GL_PROXY_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA_EXT, GL_UNSIGNED_BYTE, nullptr);
  GLint proxyWidth = 0;
  glGetTexLevelParameteriv(GL_PROXY_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &proxyWidth);
  bool made = proxyWidth != 0;
  if (made) {
    glGenTextures(1, &glTexture_);
    glBindTexture(GL_TEXTURE_2D, glTexture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA_EXT, GL_UNSIGNED_BYTE, nullptr);
    glEnable(GL_TEXTURE_2D);
    glShadeModel(GL_SMOOTH);
    glClearColor(0.0f, 0.0f, 0.0f, 0.5f);
    textureWidth_ = width;
    textureHeight_ = height;
    // The staging buffer covers the whole texture and is zeroed, so unfilled texels stay black.
    made = EnsureBuffer(uint32_t(width) * uint32_t(height) * 4);
    if (made) std::memset(buffer_.aligned, 0, buffer_.size);
  }
  // Leaves the context current on no thread, so a draw on any thread can make it current.
  wglMakeCurrent(nullptr, nullptr);
  if (!made) {
    ReleaseOpenGL();
    return kPreviewFailed;
  }
  return 0;
}

void CPreview::SetOpenGLView() {
  RECT client = {};
  GetClientRect(glWindow_, &client);
  // GL's viewport origin is bottom-left. For example, client height 600 with top 100 and height
  // 300 gives y 200.
  const GLint y = GLint(client.bottom - client.top) - (window_.top + window_.height);
  glViewport(window_.left, y, window_.width, window_.height);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  const double aspect = window_.height > 0 ? double(window_.width) / double(window_.height) : 1.0;
  gluPerspective(45.0, aspect, 0.1, 100.0);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

int32_t CPreview::DrawOpenGL(const Frame& f) {
  if (!buffer_.aligned || !glDc_ || !glContext_) return kPreviewNoDevice;
  const int32_t cols = std::min(f.ColumnsFor(1), textureWidth_);
  const int32_t rows = std::min(f.rows, textureHeight_);
  // Bottom row first: GL's first texture row is the bottom of the quad.
  f.Fill(static_cast<uint8_t*>(buffer_.aligned), textureWidth_ * 4, rows, cols, true, 1, false);
  if (!wglMakeCurrent(glDc_, glContext_)) return kPreviewDeviceFailed;
  SetOpenGLView();
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  // At this distance the 45-degree view is exactly two units high, so the
  // quad fills the viewport.
  const float distance = float(1.0 / std::tan(22.5 * 3.14159265358979323846 / 180.0));
  // The distance is about 2.414.
  glTranslatef(0.0f, 0.0f, -distance);
  glBindTexture(GL_TEXTURE_2D, glTexture_);
  // The staging rows are textureWidth_ texels apart while only cols are uploaded. The row length
  // is reset afterwards so later uploads are unaffected.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, textureWidth_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, cols, rows, GL_BGRA_EXT, GL_UNSIGNED_BYTE, buffer_.aligned);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  const float uScale = float(cols) / float(textureWidth_), vScale = float(rows) / float(textureHeight_);
  const float u0 = source_.left * uScale, u1 = source_.right * uScale;
  // The buffer was filled bottom-up, so t runs from the bottom. For example, source top 0 gives
  // tTop = vScale.
  const float tTop = (1.0f - source_.top) * vScale, tBottom = (1.0f - source_.bottom) * vScale;
  // x spans plus or minus the window's aspect, matching gluPerspective's aspect, so the quad fills
  // the viewport's width.
  const float a = window_.height > 0 ? float(window_.width) / float(window_.height) : 1.0f;
  glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
  glBegin(GL_QUADS);
  glTexCoord2f(u0, tBottom);
  glVertex3f(-a, -1.0f, 0.0f);
  glTexCoord2f(u1, tBottom);
  glVertex3f(a, -1.0f, 0.0f);
  glTexCoord2f(u1, tTop);
  glVertex3f(a, 1.0f, 0.0f);
  glTexCoord2f(u0, tTop);
  glVertex3f(-a, 1.0f, 0.0f);
  glEnd();
  glFlush();
  SwapBuffers(glDc_);
  wglMakeCurrent(nullptr, nullptr);
  return 0;
}
