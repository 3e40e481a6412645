// The mount settings dialog: shows, checks and writes the mounting driver's
// eight parameters.
#pragma once
#include <windows.h>
#include <string>

#include "UiControls.h"
#include "UiDialog.h"

namespace reelgate {

// Example frame filename for a template, as the preview shows it.
std::wstring BuildFilenamePreview(const std::wstring& templ, bool frameNumber, bool dropframe, DWORD padding);

class CReelgateCplDlg : public vyrui::Dialog {
 public:
  explicit CReelgateCplDlg(HWND parent, vyrui::UiSystem& system = vyrui::UiSystem::Real());
  ~CReelgateCplDlg() override;

  // Runs the dialog modally over the parent given at construction.
  INT_PTR DoModal() { return RunModal(parent_); }

  static const int kTipCount = 7;
  static const int kTipChars = 384;

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCommand(int id, int code, HWND control) override;
  bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

 private:
  // True when every value was written.
  bool OnApply();
  void OnSelectScratchFolder();
  void OnFramesPerFolderChange();
  void OnHScroll();
  void OnVScroll(int code, int pos);
  void OnIdentifierFormatChange();
  void OnFilenameTemplateChange();
  void OnSettingChanged();
  void UpdateFilenamePreview();

  // The eight values, in the order opening reads them.
  enum Value { kFrames, kScratch, kFramePrefix, kPadding, kDirPrefix, kIsTimecode, kDropframe, kNoScale };
  // The user changed the value's control: Apply writes it from now on.
  void Edited(Value v) { unread_ &= ~(1u << v); }
  // Apply writes what opening read or created, and what the user edited.
  bool Writes(Value v) const { return !(unread_ & (1u << v)); }

  // *unread gets the value's bit when it is stored too large to read.
  DWORD ReadDwordOrCreate(const wchar_t* name, DWORD def, Value v, unsigned* unread);
  std::wstring ReadStringOrCreate(const wchar_t* name, const wchar_t* def, Value v, unsigned* unread);
  void WriteDword(const wchar_t* name, DWORD value);
  void WriteString(const wchar_t* name, const std::wstring& value);

  HWND parent_;
  std::wstring scratch_;  // NT form, "\??\" + folder
  vyrui::Tooltips tooltips_;
  DWORD padding_ = 1;
  // Values stored too large to read that no edit has replaced: the dialog
  // shows their defaults but never writes them.
  unsigned unread_ = 0;
  wchar_t tips_[kTipCount][kTipChars] = {};
  bool comInitialised_ = false;
};

}  // namespace reelgate
