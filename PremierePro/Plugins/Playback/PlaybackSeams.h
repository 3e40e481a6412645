// What a playback instance needs of its desktop preview and of the stored
// playback settings. Their own files install these hooks at load; with a
// hook missing the instance runs without a preview (every caller checks)
// and with its settings left at zero.
#pragma once
#include <cstdint>

#include "FrameFormat.h"
#include "host/HostRecords.h"

struct PlaybackInstance;

// The preview's virtual operations, in the preview's slot order.
class PreviewWindow {
 public:
  virtual ~PreviewWindow() {}
  virtual int32_t SetWindowRect(const void* record) = 0;
  virtual int32_t SetSourceRect(const void* record) = 0;
  virtual int32_t DrawFrame(const void* data, const FrameFormat* format, uint32_t rowBytes) = 0;
};

typedef int32_t (*OverlayCallback)(PlaybackInstance* instance);

struct PlaybackHooks {
  // Fills the 12-byte settings at the start of the instance from the host's
  // block (or the defaults); 0 or 99.
  int32_t (*loadSettings)(const HostFunctionTables* tables, void* settings, char** hostBlock);
  // Makes the preview window; null when it cannot be made.
  PreviewWindow* (*createPreview)(const HostFunctionTables* tables, OverlayCallback overlay,
                                  PlaybackInstance* instance, int32_t mode);
  // The preview's plain members.
  void (*setEnabled)(PreviewWindow* preview, int32_t enabled);
  void (*setOverlay)(PreviewWindow* preview, bool overlay);
  void (*setHiddenLines)(PreviewWindow* preview, uint32_t lines);
};

PlaybackHooks& Hooks();
