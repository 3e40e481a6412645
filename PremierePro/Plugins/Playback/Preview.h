// The desktop preview: the frames that go to the card, drawn reduced in
// height into the host's preview window with GDI, Direct3D 9 or OpenGL.
//
// Drawing comes from the output-clock thread and the host's thread, and the
// host's thread also rebuilds the mode's resources when the window changes:
// one lock covers every draw, build and release. An OpenGL context is made
// current only inside such a section and released at its end, so whichever
// thread draws next can take it.
#pragma once
#include <windows.h>

#include <cstdint>

#include "FrameFormat.h"
#include "host/HostRecords.h"

struct IDirect3D9;
struct IDirect3DDevice9;
struct IDirect3DVertexBuffer9;
struct IDirect3DTexture9;

// The host's window record (selector 5): handle, top, left, width, height of
// the drawing area in client coordinates.
struct PreviewWindowRecord {
  uint32_t window;
  int32_t top;
  int32_t left;
  int32_t width;
  int32_t height;
};
static_assert(sizeof(PreviewWindowRecord) == 20, "window record");

// The part of the frame shown, as fractions of the frame (selector 65).
struct PreviewSourceRect {
  float left, top, right, bottom;
};
static_assert(sizeof(PreviewSourceRect) == 16, "source rectangle");

// Draws the host's overlay in place of the frame; answers the draw's result.
typedef int32_t (*PreviewOverlayFn)(void* argument);

enum : int32_t { kPreviewGdi = 0, kPreviewDirect3D = 1, kPreviewOpenGL = 2 };

// Results besides 0.
const int32_t kPreviewFailed = 99;
const int32_t kPreviewDeviceFailed = static_cast<int32_t>(0x80000000u);
const int32_t kPreviewNoDevice = static_cast<int32_t>(0x80000001u);
const int32_t kPreviewNoDirect3D = static_cast<int32_t>(0x80000002u);
const int32_t kPreviewBadFrame = static_cast<int32_t>(0x80070057u);  // E_INVALIDARG

// One of the 22 vertices: the frame's quad (0 to 3) and the safe-area guides.
struct PreviewVertex {
  float x, y, z, rhw;
  uint32_t colour;
  float u, v;
};
static_assert(sizeof(PreviewVertex) == 28, "vertex");
const uint32_t kPreviewVertexFormat = 324;  // position with rhw, diffuse, one texture pair
const int kPreviewVertexCount = 22;

class CPreview {
 public:
  CPreview(const HostFunctionTables* host, PreviewOverlayFn overlay, void* overlayArgument, int32_t mode);
  virtual ~CPreview();
  CPreview(const CPreview&) = delete;
  CPreview& operator=(const CPreview&) = delete;

  // Copies the record when given, then (re)builds the mode's resources.
  virtual int32_t SetWindowRect(const PreviewWindowRecord* record);
  // Copies the rectangle when given; Direct3D recomputes its guides.
  virtual int32_t SetSourceRect(const PreviewSourceRect* record);
  virtual int32_t DrawFrame(const void* data, const FrameFormat* format, int32_t rowBytes);

  // The frame's own row bytes: biSizeImage / |biHeight|.
  int32_t DrawFrameOwnRowBytes(const void* data, const FrameFormat* format);
  void SetEnabled(int32_t enabled);
  void SetOverlay(bool overlay);
  void ShowSegmentText(const char*) {}
  // VANC lines the card hides at the top of the frame (0 to 3).
  void SetHiddenVancLines(int32_t count);

  int32_t mode() const { return mode_; }
  int32_t previewWidth() const { return previewWidth_; }
  int32_t previewHeight() const { return previewHeight_; }
  // What the mode draws with, for whoever reads the picture back.
  IDirect3DDevice9* direct3DDevice() const { return device_; }
  HGLRC glContext() const { return glContext_; }
  HDC glDeviceContext() const { return glDc_; }

 private:
  struct Frame;

  int32_t InitMode();
  void ReleaseMode();
  void FallBackToGdi();
  int32_t DrawMode(const Frame& f);

  int32_t DrawGdi(const Frame& f);
  void ReleaseGdi();

  int32_t InitDirect3D();
  void ReleaseDirect3D();
  int32_t DrawDirect3D(const Frame& f);
  void ComputeGuides();
  bool WriteVertices();

  int32_t InitOpenGL();
  void ReleaseOpenGL();
  int32_t DrawOpenGL(const Frame& f);
  void SetOpenGLView();

  bool EnsureBuffer(uint32_t bytes);
  HWND Window() const;

  const HostFunctionTables* host_;
  PreviewSourceRect source_ = {0, 0, 1, 1};
  PreviewWindowRecord window_ = {};
  volatile LONG enabled_ = 1;
  volatile LONG hiddenVancLines_ = 0;
  int32_t mode_ = kPreviewGdi;
  AlignedHostBuffer buffer_ = {};
  volatile LONG overlay_ = 0;
  PreviewOverlayFn overlayFn_;
  void* overlayArgument_;

  IDirect3D9* d3d_ = nullptr;
  IDirect3DDevice9* device_ = nullptr;
  IDirect3DVertexBuffer9* vertexBuffer_ = nullptr;
  IDirect3DTexture9* texture_ = nullptr;
  PreviewVertex vertices_[kPreviewVertexCount] = {};

  int32_t previewWidth_ = 0;
  int32_t previewHeight_ = 0;
  float scale_ = 0.5f;

  HDC glDc_ = nullptr;
  HWND glWindow_ = nullptr;
  HGLRC glContext_ = nullptr;
  uint32_t glTexture_ = 0;
  // The Direct3D or OpenGL texture's size.
  int32_t textureWidth_ = 0;
  int32_t textureHeight_ = 0;

  CriticalSection lock_;
};
