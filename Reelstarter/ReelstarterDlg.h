// The new-movie dialog: preset, size, frame rate and AVI format, and Create.
#pragma once
#include <windows.h>

#include <string>

#include "MountMovie.h"
#include "MovieTables.h"
#include "UiDialog.h"

namespace reelstarter {

extern const wchar_t kErrorCaption[];
extern const wchar_t kRegistryKey[];  // under HKEY_LOCAL_MACHINE, 64-bit view

class CReelstarterDlg : public vyrui::Dialog {
 public:
  // commandLine: the program's whole command line, as GetCommandLineW gives it.
  explicit CReelstarterDlg(const wchar_t* commandLine, ReelstarterSystem& system = ReelstarterSystem::Real());
  ~CReelstarterDlg() override;

  INT_PTR DoModal() { return RunModal(nullptr); }

  // Reads the four fields; true with the row when a preset matches them.
  // Enables Create only for sizes in 1..4000.
  bool ReadMovieSettings(int* preset, MovieSettings* settings);

  const std::wstring& targetFolder() const { return targetFolder_; }
  const std::wstring& templateFolder() const { return templateFolder_; }
  int lastValidPreset() const { return lastValidPreset_; }

  static const int kCustomIndex = kPresetCount;

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override { OnBnClickedCreate(); }
  void OnCommand(int id, int code, HWND control) override;
  bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

 private:
  void StartUp();
  void OnCbnSelchangePreset();
  // The preset item a move from sel in the direction (+1 down, -1 up) ends
  // on: the first one that is not a separator; -1 when there is none.
  int NextValidPreset(int sel, int direction) const;
  static LRESULT CALLBACK PresetProc(HWND combo, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR self);
  void OnMovieSettingChanged();
  void OnBnClickedCreate();
  void OnPaint();
  ReelstarterSystem& sys() const { return static_cast<ReelstarterSystem&>(system()); }

  std::wstring commandLine_;
  HICON icon_ = nullptr;
  HICON smallIcon_ = nullptr;
  std::wstring templateFolder_;
  std::wstring targetFolder_;
  int customIndex_ = kCustomIndex;
  int lastValidPreset_ = 0;
  // Direction in which the keyboard or the wheel is moving the preset
  // selection while the combo handles the move; 0 otherwise (a click).
  int presetTravel_ = 0;
  bool comInitialised_ = false;
};

}  // namespace reelstarter
