// The playback settings dialog (selector 34).
#pragma once
#include <cstdint>

#include "PlaybackSettings.h"
#include "UiDialog.h"
#include "host/HostRecords.h"

// What the dialog shows of the sequence, decided before it opens.
struct SettingsDialogSetup {
  bool hdLabel;        // "HD" in the real-time label (width above 999)
  bool groupEnabled;   // the 720p group
  bool nativeEnabled;  // "Use native format"
  bool variCamEnabled; // "Use VariCam format"
};
SettingsDialogSetup DecideSettingsDialog(const SequenceFacts& facts);

// Edits a working copy of the settings; the caller stores it after OK.
class CPlaybackSettingsDlg : public vyrui::Dialog {
 public:
  CPlaybackSettingsDlg(PlaybackSettings* working, const SettingsDialogSetup& setup);

 protected:
  BOOL OnInitDialog() override;
  void OnCommand(int id, int code, HWND control) override;
  void OnOK() override {}
  bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

 private:
  PlaybackSettings* working_;
  SettingsDialogSetup setup_;
};

// Selector 34: runs the dialog on the block whose pointer sits at offset 12
// of the record, and on OK stores a 12-byte block there. Always 13.
int32_t OnSettingsDialog(HostStdParms* stdParms, void* instanceArg, void* selectorArg);

// Byte offset of the host block's pointer in the selector's record.
const uint32_t kSettingsRecordBlockOffset = 12;
