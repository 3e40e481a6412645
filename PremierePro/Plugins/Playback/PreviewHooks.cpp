// Puts the desktop preview and the stored settings under the playback
// instance's hooks when the module loads.
#include <new>

#include "PlaybackSeams.h"
#include "PlaybackSettings.h"
#include "Preview.h"

namespace {

// The instance's view of a CPreview.
class PreviewAdapter : public PreviewWindow {
 public:
  PreviewAdapter(const HostFunctionTables* tables, OverlayCallback overlay, PlaybackInstance* instance, int32_t mode)
      : overlay_(overlay), preview_(tables, &PreviewAdapter::Overlay, this, mode), instance_(instance) {}
  int32_t SetWindowRect(const void* record) override {
    return preview_.SetWindowRect(static_cast<const PreviewWindowRecord*>(record));
  }
  int32_t SetSourceRect(const void* record) override {
    return preview_.SetSourceRect(static_cast<const PreviewSourceRect*>(record));
  }
  int32_t DrawFrame(const void* data, const FrameFormat* format, uint32_t rowBytes) override {
    return preview_.DrawFrame(data, format, static_cast<int32_t>(rowBytes));
  }
  CPreview& preview() { return preview_; }

 private:
  static int32_t Overlay(void* self) {
    PreviewAdapter* a = static_cast<PreviewAdapter*>(self);
    return a->overlay_ ? a->overlay_(a->instance_) : 0;
  }
  OverlayCallback overlay_;
  CPreview preview_;
  PlaybackInstance* instance_;
};

int32_t LoadSettings(const HostFunctionTables* tables, void* settings, char** hostBlock) {
  // The record carries the block's address itself.
  return LoadPlaybackSettings(tables, settings, hostBlock);
}

PreviewWindow* CreatePreview(const HostFunctionTables* tables, OverlayCallback overlay, PlaybackInstance* instance,
                             int32_t mode) {
  return new (std::nothrow) PreviewAdapter(tables, overlay, instance, mode);
}

void SetEnabled(PreviewWindow* p, int32_t enabled) { static_cast<PreviewAdapter*>(p)->preview().SetEnabled(enabled); }
void SetOverlay(PreviewWindow* p, bool overlay) { static_cast<PreviewAdapter*>(p)->preview().SetOverlay(overlay); }
void SetHiddenLines(PreviewWindow* p, uint32_t lines) {
  static_cast<PreviewAdapter*>(p)->preview().SetHiddenVancLines(static_cast<int32_t>(lines));
}

struct Installer {
  Installer() {
    PlaybackHooks& h = Hooks();
    h.loadSettings = LoadSettings;
    h.createPreview = CreatePreview;
    h.setEnabled = SetEnabled;
    h.setOverlay = SetOverlay;
    h.setHiddenLines = SetHiddenLines;
  }
} installer;

}  // namespace
