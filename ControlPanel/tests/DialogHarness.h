// The settings dialog on a thread of its own, with its system answered.
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <string>
#include <vector>

#include "DialogThread.h"
#include "ReelgateCplDlg.h"
#include "ReelgateRegistry.h"
#include "UiSystem.h"

namespace reelgate_test {

// Answers message boxes and the folder browser, records registry writes and
// fails the ones it is told to; everything else goes to the real calls.
class FakeSystem : public vyrui::UiSystem {
 public:
  struct Box {
    std::wstring text, caption;
    UINT type;
  };
  std::vector<Box> boxes;
  std::vector<std::wstring> writes;  // value names, in the order attempted
  int failWriteFrom = -1;            // index of the first attempt that fails, -1 none
  int failWriteOnly = -1;            // index of the single attempt that fails, -1 none

  // Folder browser.
  bool browseChosen = false;
  std::wstring browsePath;
  std::wstring browseTitle;
  UINT browseFlags = 0;
  int browseCalls = 0;

  // Volume query: real unless fakeVolume.
  bool fakeVolume = false;
  BOOL volumeOk = TRUE;
  DWORD volumeFlags = 0;
  std::wstring volumeFs;
  std::vector<std::wstring> volumeRoots;

  int ShowMessage(HWND, const wchar_t* text, const wchar_t* caption, UINT type) override {
    boxes.push_back({text, caption, type});
    return IDOK;
  }
  bool BrowseForFolder(HWND, const wchar_t* title, UINT flags, std::wstring* path) override {
    ++browseCalls;
    browseTitle = title;
    browseFlags = flags;
    if (browseChosen) *path = browsePath;
    return browseChosen;
  }
  BOOL QueryVolume(const wchar_t* root, DWORD* flags, wchar_t* fs, DWORD fsChars) override {
    volumeRoots.push_back(root);
    if (!fakeVolume) return UiSystem::QueryVolume(root, flags, fs, fsChars);
    if (!volumeOk) return FALSE;
    *flags = volumeFlags;
    lstrcpynW(fs, volumeFs.c_str(), static_cast<int>(fsChars));
    return TRUE;
  }
  LSTATUS SetValue(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD bytes) override {
    int i = static_cast<int>(writes.size());
    writes.push_back(name);
    if ((failWriteFrom >= 0 && i >= failWriteFrom) || i == failWriteOnly) return ERROR_ACCESS_DENIED;
    return UiSystem::SetValue(key, name, type, data, bytes);
  }
};

class DialogRun : public vyrui_test::DialogThread<reelgate::CReelgateCplDlg> {
 public:
  explicit DialogRun(FakeSystem& system) : DialogThread(nullptr, system) {}
  void SelectIdentifier(int index) { Choose(1030, index); }
  LONG SliderPos() const { return static_cast<LONG>(SendMessageW(Item(1008), TBM_GETPOS, 0, 0)); }
  int IdentifierSel() const { return Sel(1030); }
};

// Registry helpers that do not go through the applet's own reader.
inline const std::wstring& Key() {
  static const std::wstring k = L"SYSTEM\\CurrentControlSet\\Services\\VYRQBox\\Parameters";
  return k;
}
inline void DeleteParameters() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, Key().c_str()); }

inline bool GetDword(const wchar_t* name, DWORD* v) {
  DWORD size = sizeof *v, type = 0;
  return RegGetValueW(HKEY_LOCAL_MACHINE, Key().c_str(), name, RRF_RT_REG_DWORD, &type, v, &size) == ERROR_SUCCESS &&
         type == REG_DWORD;
}
inline bool GetString(const wchar_t* name, std::wstring* v) {
  wchar_t buf[1024] = {};
  DWORD size = sizeof buf, type = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, Key().c_str(), name, RRF_RT_REG_SZ, &type, buf, &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  *v = buf;
  return true;
}
inline void PutRaw(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
  HKEY k = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, Key().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), bytes);
  RegCloseKey(k);
}
inline void PutDword(const wchar_t* name, DWORD v) { PutRaw(name, REG_DWORD, &v, sizeof v); }
inline void PutString(const wchar_t* name, const std::wstring& v) {
  PutRaw(name, REG_SZ, v.c_str(), static_cast<DWORD>((v.size() + 1) * 2));
}
// All eight values, as a user's earlier Apply left them.
inline void PutAll() {
  DeleteParameters();
  PutDword(L"MaxFramesPerDir", 1200);
  PutString(L"ScratchDirectory", L"\\??\\C:\\scratch");
  PutString(L"FramePrefix", L"Shot ");
  PutDword(L"FrameNumberPadding", 3);
  PutString(L"FrameDirPrefix", L"Reel ");
  PutDword(L"FrameNumberIsTC", 0);
  PutDword(L"TCIsDropframe", 0);
  PutDword(L"NoScaleCodecs", 0);
}

}  // namespace reelgate_test
