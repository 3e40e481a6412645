// The mounting driver's parameters in the registry.
#pragma once
#include <windows.h>
#include <string>

#include "UiSystem.h"

namespace reelgate {

// HKEY_LOCAL_MACHINE subkey of the mounting driver's parameters.
std::wstring ParametersKey();

// Opens the subkey with KEY_ALL_ACCESS and queries the value into buffer
// (*size bytes in, bytes read out). 1 on success, 0 when either step fails;
// *status, when given, receives the failing step's error.
BOOL ReadRegistryValue(HKEY root, const wchar_t* subkey, const wchar_t* name, void* buffer, DWORD* size,
                       LSTATUS* status = nullptr);

// Creates or opens the subkey (non-volatile, KEY_ALL_ACCESS) and sets the
// value. 1 on success, 0 when either step fails.
BOOL WriteRegistryValue(vyrui::UiSystem& system, HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD type,
                        const void* data, DWORD size);

// What reading one value found. A value that is there but larger than its
// buffer is kTooLarge: it must not be replaced by a default.
enum class ValueRead { kRead, kNotRead, kTooLarge };

// A string value read into 2048 bytes: up to 1023 characters with their
// terminator, or 1024 without one; always terminated, whatever the stored
// type.
ValueRead ReadStringValue(HKEY root, const wchar_t* subkey, const wchar_t* name, std::wstring* value);
// A 4-byte value; a shorter one of another type leaves the rest zero.
ValueRead ReadDwordValue(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD* value);

}  // namespace reelgate
