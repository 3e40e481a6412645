// The few calls through which dialogs reach the user and the system:
// message boxes, the folder browser, volume queries and registry writes.
// Dialogs take one by reference; the shipped code passes Real(), tests pass
// a subclass that answers or fails single calls.
#pragma once
#include <windows.h>
#include <string>

namespace vyrui {

class UiSystem {
 public:
  virtual ~UiSystem() = default;

  virtual int ShowMessage(HWND owner, const wchar_t* text, const wchar_t* caption, UINT type);
  // Lets the user choose a folder. False when the user cancels or the chosen
  // item has no file-system path (or the shell's allocator is unavailable).
  virtual bool BrowseForFolder(HWND owner, const wchar_t* title, UINT flags, std::wstring* path);
  // Volume flags and file-system name of a volume root such as "C:\".
  virtual BOOL QueryVolume(const wchar_t* root, DWORD* flags, wchar_t* fsName, DWORD fsNameChars);
  virtual LSTATUS CreateKey(HKEY root, const wchar_t* subkey, REGSAM access, HKEY* key);
  virtual LSTATUS SetValue(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD bytes);

  // The real calls.
  static UiSystem& Real();
};

}  // namespace vyrui
