// The mounting driver's parameters in the registry.
#pragma once
#include <windows.h>
#include <string>

#include "UiSystem.h"

namespace reelgate {

// HKEY_LOCAL_MACHINE subkey of the mounting driver's parameters.
std::wstring ParametersKey();

// Opens the subkey with KEY_ALL_ACCESS and queries the value into buffer
// (*size bytes in, bytes read out). 1 on success, 0 when either step fails.
BOOL ReadRegistryValue(HKEY root, const wchar_t* subkey, const wchar_t* name, void* buffer, DWORD* size);

// Creates or opens the subkey (non-volatile, KEY_ALL_ACCESS) and sets the
// value. 1 on success, 0 when either step fails.
BOOL WriteRegistryValue(vyrui::UiSystem& system, HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD type,
                        const void* data, DWORD size);

// A string value read into 2048 bytes: at most 1023 characters, always
// terminated, whatever the stored type or terminator.
bool ReadStringValue(HKEY root, const wchar_t* subkey, const wchar_t* name, std::wstring* value);
// A 4-byte value; a shorter one of another type leaves the rest zero.
bool ReadDwordValue(HKEY root, const wchar_t* subkey, const wchar_t* name, DWORD* value);

}  // namespace reelgate
