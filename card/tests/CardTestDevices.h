// Makes Wine's SetupAPI enumerate card interfaces: device instances under
// Enum and linked interfaces under DeviceClasses. The device files behind
// the paths are linked into the prefix by make-card-devices.sh.
#pragma once
#include <windows.h>

#include <cstdio>
#include <string>

namespace cardtest {

// The interface class GUID; it names the class key and ends every device path.
const char kGuidText[] = "{8cd24efd-9b42-4cf7-9aeb-748b404d931c}";
const char kClassKey[] = "System\\CurrentControlSet\\Control\\DeviceClasses\\{8cd24efd-9b42-4cf7-9aeb-748b404d931c}";
const char kEnumKey[] = "System\\CurrentControlSet\\Enum\\ROOT\\STRANDO";

// The path of interface n: \\?\root#strando#, the number in four digits, '#', then the GUID, so n
// = 3 puts 0003 in the middle.
inline std::string DevicePath(int n) {
  char path[128];
  std::snprintf(path, sizeof path, "\\\\?\\root#strando#%04d#%s", n, kGuidText);
  return path;
}

// Creates the key under HKEY_LOCAL_MACHINE if it is missing, and writes the text with its NUL
// counted in the size.
inline bool SetString(const std::string& key, const char* name, const std::string& value) {
  HKEY k;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr))
    return false;
  const LONG e = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>(value.size() + 1));
  RegCloseKey(k);
  return e == 0;
}

inline bool SetDword(const std::string& key, const char* name, DWORD value) {
  HKEY k;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr))
    return false;
  const LONG e = RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(k);
  return e == 0;
}

// Deletes both trees, so a later RegisterCards with a smaller count leaves no interfaces from an
// earlier call.
inline void RemoveCards() {
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kClassKey);
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kEnumKey);
}

// Registers interfaces 0..count-1, enumerated in that order.
inline bool RegisterCards(int count) {
  RemoveCards();
  bool ok = true;
  for (int n = 0; n < count; ++n) {
    char instance[64], name[192];
    std::snprintf(instance, sizeof instance, "ROOT\\STRANDO\\%04d", n);
    std::snprintf(name, sizeof name, "%s\\##?#ROOT#STRANDO#%04d#%s", kClassKey, n, kGuidText);
    const std::string enumKey = std::string("System\\CurrentControlSet\\Enum\\") + instance;
    // After the first failure the && skips every later write, but the loop still runs to the end;
    // the result is then false.
    ok = ok && SetString(enumKey, "ClassGUID", "{4d36e97d-e325-11ce-bfc1-08002be10318}");
    ok = ok && SetString(name, "DeviceInstance", instance);
    // The "#" subkey holds the link path, and its Control subkey carries the Linked value.
    ok = ok && SetString(std::string(name) + "\\#", "SymbolicLink", DevicePath(n));
    ok = ok && SetDword(std::string(name) + "\\#\\Control", "Linked", 1);
  }
  return ok;
}

}  // namespace cardtest
