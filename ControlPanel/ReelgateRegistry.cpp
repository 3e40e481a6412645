/*
 * Reads and writes the driver's parameters in the registry. Reads open the key directly and sort
 * the result into read, not read, or too large for the buffer. Writes go through the UiSystem
 * object, creating the key when it is missing, and report success as 1.
 */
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

BOOL ReadRegistryValue(HKEY root, const wchar_t* subkey, const wchar_t* name, void* buffer, DWORD* size,
                       LSTATUS* status) {
  HKEY key = nullptr;
  LSTATUS r = RegOpenKeyExW(root, subkey, 0, KEY_ALL_ACCESS, &key);
  if (r == ERROR_SUCCESS) {
    r = RegQueryValueExW(key, name, nullptr, nullptr, static_cast<BYTE*>(buffer), size);
    RegCloseKey(key);
  }
  if (status) *status = r;
  // status holds the open error when opening fails, and the query's result otherwise.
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

namespace {
ValueRead Outcome(BOOL read, LSTATUS status) {
  if (read) return ValueRead::kRead;
  // ERROR_MORE_DATA means the value exists but exceeds the buffer. Any other failure, such as a
  // missing key or value, counts as not read.
  return status == ERROR_MORE_DATA ? ValueRead::kTooLarge : ValueRead::kNotRead;
}
}  // namespace

ValueRead ReadStringValue(HKEY root, const wchar_t* subkey, const wchar_t* name, std::wstring* value) {
  // The whole 2048 bytes are read; the terminator a stored value may lack
  // goes in the unit past them.
  wchar_t buf[kStringBufferBytes / sizeof(wchar_t) + 1];
  DWORD size = kStringBufferBytes;
  LSTATUS status = ERROR_SUCCESS;
  BOOL read = ReadRegistryValue(root, subkey, name, buf, &size, &status);
  if (read) {
    // size is the byte count read, so a 12-byte value puts the terminator at buf[6]. A full 2048
    // bytes puts it at buf[1024], the extra unit.
    buf[size / sizeof(wchar_t)] = L'\0';
    *value = buf;
  }
  return Outcome(read, status);
}

ValueRead ReadDwordValue(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD* value) {
  DWORD v = 0;
  DWORD size = sizeof v;
  LSTATUS status = ERROR_SUCCESS;
  BOOL read = ReadRegistryValue(root, subkey, name, &v, &size, &status);
  // A failed read leaves *value unchanged.
  if (read) *value = v;
  return Outcome(read, status);
}

}  // namespace reelgate
