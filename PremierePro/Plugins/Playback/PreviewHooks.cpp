// Gives the module's playback instances their desktop preview and their
// stored settings. Only the shipped module links this file: the in-process
// tests drive instances without a preview and set their settings directly.
#include "PlaybackSeams.h"
#include "PlaybackSettings.h"
#include "Preview.h"

namespace {

// The instance sees the preview through PreviewWindow; CPreview keeps its
// own record types and calls the overlay with a plain argument.
class PreviewAdapter final : public PreviewWindow {
 public:
  PreviewAdapter(const HostFunctionTables* tables, OverlayCallback overlay, PlaybackInstance* instance,
                 int32_t mode)
      : overlay_(overlay), instance_(instance), preview_(tables, &PreviewAdapter::Overlay, this, mode) {}

  int32_t SetWindowRect(const void* record) override {
    return preview_.SetWindowRect(static_cast<const PreviewWindowRecord*>(record));
  }
  int32_t SetSourceRect(const void* record) override {
    return preview_.SetSourceRect(static_cast<const PreviewSourceRect*>(record));
  }
  int32_t DrawFrame(const void* data, const FrameFormat* format, uint32_t rowBytes) override {
    return preview_.DrawFrame(data, format, int32_t(rowBytes));
  }

  CPreview& preview() { return preview_; }

 private:
  static int32_t Overlay(void* argument) {
    PreviewAdapter* self = static_cast<PreviewAdapter*>(argument);
    return self->overlay_ ? self->overlay_(self->instance_) : 0;
  }

  OverlayCallback overlay_;
  PlaybackInstance* instance_;
  CPreview preview_;
};

int32_t LoadSettings(const HostFunctionTables* tables, void* settings, char** hostBlock) {
  // The host hands back the block the settings dialog stored.
  return LoadPlaybackSettings(tables, settings, hostBlock);
}

PreviewWindow* CreatePreview(const HostFunctionTables* tables, OverlayCallback overlay, PlaybackInstance* instance,
                             int32_t mode) {
  try {
    return new PreviewAdapter(tables, overlay, instance, mode);
  } catch (...) {
    return nullptr;
  }
}

void SetEnabled(PreviewWindow* preview, int32_t enabled) {
  if (preview) static_cast<PreviewAdapter*>(preview)->preview().SetEnabled(enabled);
}

void SetOverlay(PreviewWindow* preview, bool overlay) {
  if (preview) static_cast<PreviewAdapter*>(preview)->preview().SetOverlay(overlay);
}

void SetHiddenLines(PreviewWindow* preview, uint32_t lines) {
  if (preview) static_cast<PreviewAdapter*>(preview)->preview().SetHiddenVancLines(int32_t(lines));
}

[[maybe_unused]] const bool installed = [] {
  Hooks() = PlaybackHooks{&LoadSettings, &CreatePreview, &SetEnabled, &SetOverlay, &SetHiddenLines};
  return true;
}();

}  // namespace
