#include "ReelgateRegistry.h"

#include <cwchar>

namespace reelgate {

namespace {
const wchar_t kServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\VYRQBox";
const wchar_t kParameters[] = L"\\Parameters";
const DWORD kStringBufferBytes = 2048;
}  // namespace

std::wstring ParametersKey() {
  wchar_t key[128];
  swprintf(key, 128, L"%ls%ls", kServiceKey, kParameters);
  return key;
}

BOOL ReadRegistryValue(HKEY root, const wchar_t* subkey, const wchar_t* name, void* buffer, DWORD* size) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, subkey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 0;
  LSTATUS r = RegQueryValueExW(key, name, nullptr, nullptr, static_cast<BYTE*>(buffer), size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS ? 1 : 0;
}

BOOL WriteRegistryValue(vyrui::UiSystem& system, HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD type,
                        const void* data, DWORD size) {
  HKEY key = nullptr;
  if (system.CreateKey(root, subkey, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 0;
  LSTATUS r = system.SetValue(key, name, type, data, size);
  RegCloseKey(key);
  return r == ERROR_SUCCESS ? 1 : 0;
}

bool ReadStringValue(HKEY root, const wchar_t* subkey, const wchar_t* name, std::wstring* value) {
  wchar_t buf[kStringBufferBytes / sizeof(wchar_t)];
  // One character is kept back for the terminator the stored value may lack.
  DWORD size = kStringBufferBytes - sizeof(wchar_t);
  if (!ReadRegistryValue(root, subkey, name, buf, &size)) return false;
  buf[size / sizeof(wchar_t)] = L'\0';
  *value = buf;
  return true;
}

bool ReadDwordValue(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD* value) {
  DWORD v = 0;
  DWORD size = sizeof v;
  if (!ReadRegistryValue(root, subkey, name, &v, &size)) return false;
  *value = v;
  return true;
}

}  // namespace reelgate
