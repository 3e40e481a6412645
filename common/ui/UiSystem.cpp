/*
 * Implements UiSystem's calls by passing each straight to the matching Win32 or shell function.
 * Real() hands out one shared instance.
 */
#include "UiSystem.h"

#include <shlobj.h>

namespace vyrui {

int UiSystem::ShowMessage(HWND owner, const wchar_t* text, const wchar_t* caption, UINT type) {
  return MessageBoxW(owner, text, caption, type);
}

bool UiSystem::BrowseForFolder(HWND owner, const wchar_t* title, UINT flags, std::wstring* path) {
  IMalloc* alloc = nullptr;
  // This allocator later frees the item list the browser returns.
  if (FAILED(SHGetMalloc(&alloc)) || !alloc) return false;
  wchar_t display[MAX_PATH] = {};
  BROWSEINFOW bi = {};
  bi.hwndOwner = owner;
  bi.pszDisplayName = display;
  bi.lpszTitle = title;
  bi.ulFlags = flags;
  bool chosen = false;
  // Null when the user cancels.
  if (LPITEMIDLIST item = SHBrowseForFolderW(&bi)) {
    wchar_t buf[MAX_PATH] = {};
    if (SHGetPathFromIDListW(item, buf)) {
      *path = buf;
      chosen = true;
    }
    // Freed whether or not the item has a file-system path.
    alloc->Free(item);
  }
  alloc->Release();
  return chosen;
}

BOOL UiSystem::QueryVolume(const wchar_t* root, DWORD* flags, wchar_t* fsName, DWORD fsNameChars) {
  // Only the flags and file-system name are requested.
  return GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, flags, fsName, fsNameChars);
}

LSTATUS UiSystem::CreateKey(HKEY root, const wchar_t* subkey, REGSAM access, HKEY* key) {
  return RegCreateKeyExW(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, key, nullptr);
}

LSTATUS UiSystem::SetValue(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
  return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes);
}

UiSystem& UiSystem::Real() {
  // Created once, on the first call.
  static UiSystem real;
  return real;
}

}  // namespace vyrui
