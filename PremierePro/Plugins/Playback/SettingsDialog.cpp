/*
 * Handles the playback settings selector. OnSettingsDialog loads a working copy from the host
 * block whose pointer sits in the selector record. It decides from the sequence's size and rate
 * which 720p controls are enabled and which real-time label to show. It then runs the dialog
 * modally over a window of this process. The dialog writes each click into the working copy, which
 * is stored back only when the dialog ends with the OK id; the handler returns 13 in every case.
 */
#include "SettingsDialog.h"

#include <windows.h>

#include <cstring>

#include "PlaybackResource.h"

namespace {

const int32_t kSettingsDone = 13;

HMODULE ThisModule() {
  HMODULE module = nullptr;
  // The address of this function names the module that holds it; the unchanged-refcount flag means
  // no FreeLibrary is owed for the handle.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// The dialog sits over the host's foreground window. A foreground window of
// another program is no owner: the modal run would disable it, and its end
// would end the dialog.
HWND OwnerWindow() {
  HWND foreground = GetForegroundWindow();
  DWORD process = 0;
  // A null result gives the dialog no owner.
  if (!foreground || !GetWindowThreadProcessId(foreground, &process) || process != GetCurrentProcessId())
    return nullptr;
  return foreground;
}

void* ReadBlockPointer(const void* record) {
  void* block = nullptr;
  // memcpy reads the pointer whatever the alignment of offset 12 within the record.
  std::memcpy(&block, static_cast<const char*>(record) + kSettingsRecordBlockOffset, sizeof block);
  return block;
}

void WriteBlockPointer(void* record, void* block) {
  std::memcpy(static_cast<char*>(record) + kSettingsRecordBlockOffset, &block, sizeof block);
}

// After OK: the host's block holds the 12 bytes. A block of another size is
// replaced, and only once its successor exists; when no new block can be
// had the old one stays as it was.
void StoreSettings(const HostFunctionTables* host, void* record, const PlaybackSettings& s) {
  HostMemoryFuncs* memory = host ? host->memory : nullptr;
  if (!memory) return;
  void* old = ReadBlockPointer(record);
  // A block of exactly the settings size is rewritten in place.
  if (old && memory->blockSize && memory->blockSize(old) == kPlaybackSettingsBytes) {
    std::memcpy(old, &s, sizeof s);
    return;
  }
  if (!memory->allocate) return;
  void* block = memory->allocate(kPlaybackSettingsBytes);
  if (!block) return;
  std::memcpy(block, &s, sizeof s);
  WriteBlockPointer(record, block);
  // The old block is freed only after the record points at its replacement.
  if (old && memory->free) memory->free(old);
}

}  // namespace

SettingsDialogSetup DecideSettingsDialog(const SequenceFacts& facts) {
  SettingsDialogSetup d = {};
  // Example: a 1280x720 sequence at 60 fps gets the HD label and the group, with native enabled
  // (60 >= 50) and VariCam disabled (60 is not below 60). At 25 fps native is disabled and VariCam
  // enabled.
  d.hdLabel = facts.width > 999;
  const float rate = SequenceRate(facts);
  // With an unknown rate every 720p control is enabled; at any known rate, a height other than 720
  // leaves all three off.
  if (facts.rateNumerator == 0 || facts.rateDenominator == 0) {
    d.groupEnabled = d.nativeEnabled = d.variCamEnabled = true;
  } else if (facts.height == 720) {
    d.groupEnabled = true;
    d.nativeEnabled = rate >= 50.0f;
    d.variCamEnabled = rate < 60.0f;
  }
  return d;
}

CPlaybackSettingsDlg::CPlaybackSettingsDlg(PlaybackSettings* working, const SettingsDialogSetup& setup)
    : Dialog(IDD_PLAYBACK_SETTINGS), working_(working), setup_(setup) {}

BOOL CPlaybackSettingsDlg::OnInitDialog() {
  CheckItem(IDC_ABORT_ON_DROP, working_->abortOnDroppedFrame != 0);
  SetItemText(IDC_REALTIME_TRANSITIONS, setup_.hdLabel ? L"&Render HD transitions in real time"
                                                       : L"&Render SD transitions in real time");
  CheckItem(IDC_REALTIME_TRANSITIONS, working_->realTimeTransitions != 0);
  EnableItem(IDC_720P_GROUP, setup_.groupEnabled);
  EnableItem(IDC_720P_NATIVE, setup_.nativeEnabled);
  EnableItem(IDC_720P_VARICAM, setup_.variCamEnabled);
  // The saved 720p choice is shown only while its group is enabled.
  if (setup_.groupEnabled) CheckItem(working_->variCam ? IDC_720P_VARICAM : IDC_720P_NATIVE, true);
  // A stored mode outside the three buttons checks none of them.
  if (working_->previewMode <= 2) CheckItem(IDC_PREVIEW_NONE + static_cast<int>(working_->previewMode), true);
  return TRUE;
}

void CPlaybackSettingsDlg::OnCommand(int id, int code, HWND) {
  // Button clicks only: the full command word is the control's id.
  if (code != BN_CLICKED) return;
  switch (id) {
    case IDC_SETTINGS_OK:
    case IDC_SETTINGS_CANCEL:
      // OK and Cancel both close the dialog with their own id; the caller stores the copy only for
      // OK.
      End(id);
      break;
    case IDC_REALTIME_TRANSITIONS:
      working_->realTimeTransitions = ItemChecked(id) ? 1 : 0;
      break;
    case IDC_ABORT_ON_DROP:
      working_->abortOnDroppedFrame = ItemChecked(id) ? 1 : 0;
      break;
    case IDC_PREVIEW_NONE:
    case IDC_PREVIEW_DIRECT3D:
    case IDC_PREVIEW_OPENGL:
      // This relies on the three preview ids being consecutive, so the offset from
      // IDC_PREVIEW_NONE is the mode 0, 1 or 2 that OnInitDialog checks.
      if (ItemChecked(id)) working_->previewMode = static_cast<uint32_t>(id - IDC_PREVIEW_NONE);
      break;
    case IDC_720P_NATIVE:
    case IDC_720P_VARICAM:
      // Only the button now checked writes, so the working copy follows the selected radio button.
      if (ItemChecked(id)) working_->variCam = id == IDC_720P_VARICAM ? 1 : 0;
      break;
    default:
      break;
  }
}

bool CPlaybackSettingsDlg::OnMessage(UINT msg, WPARAM, LPARAM, LRESULT* result) {
  // Every other message goes to default handling; WM_DESTROY is claimed with a result of 0.
  if (msg != WM_DESTROY) return false;
  *result = 0;
  return true;
}

int32_t OnSettingsDialog(HostStdParms* stdParms, void*, void* selectorArg) {
  // Missing arguments still return 13, with nothing shown or stored.
  if (!stdParms || !stdParms->funcs || !selectorArg) return kSettingsDone;
  const HostFunctionTables* host = stdParms->funcs;
  PlaybackSettings working;
  LoadPlaybackSettings(host, &working, ReadBlockPointer(selectorArg));
  const SettingsDialogSetup setup = DecideSettingsDialog(AskSequenceFacts(host));
  // Dialog resources are looked up in this module before the dialog is built.
  vyrui::SetResourceModule(ThisModule());
  CPlaybackSettingsDlg dialog(&working, setup);
  // Cancel, or closing by any other means, leaves the host block untouched.
  if (dialog.RunModal(OwnerWindow()) == IDC_SETTINGS_OK) StoreSettings(host, selectorArg, working);
  return kSettingsDone;
}
