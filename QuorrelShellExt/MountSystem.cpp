/*
 * Each MountSystem virtual forwards, arguments and result unchanged, to the Win32 or C run-time
 * call of the same name, so the shipped module behaves exactly as direct calls would. A test build
 * can derive from MountSystem, override only the calls it simulates and inherit the real ones for
 * the rest. Real() hands out one shared instance that needs no setup before its first use.
 */
#include "MountSystem.h"

#include <cstdio>
#include <cwchar>

namespace rgmount {

HANDLE MountSystem::CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                DWORD disposition, DWORD flags, HANDLE templ) {
  // The :: qualifier is required: unqualified, the name would resolve to this member itself and
  // recurse forever.
  return ::CreateFileW(name, access, share, sa, disposition, flags, templ);
}
BOOL MountSystem::DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inBytes, LPVOID out, DWORD outBytes,
                                  LPDWORD returned, LPOVERLAPPED overlapped) {
  return ::DeviceIoControl(device, code, in, inBytes, out, outBytes, returned, overlapped);
}
BOOL MountSystem::CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }
BOOL MountSystem::DefineDosDeviceW(DWORD flags, LPCWSTR device, LPCWSTR target) {
  return ::DefineDosDeviceW(flags, device, target);
}
DWORD MountSystem::QueryDosDeviceW(LPCWSTR device, LPWSTR target, DWORD chars) {
  return ::QueryDosDeviceW(device, target, chars);
}
DWORD MountSystem::GetLogicalDriveStringsW(DWORD chars, LPWSTR buffer) {
  return ::GetLogicalDriveStringsW(chars, buffer);
}
// With a caller buffer, _wtmpnam writes the name there and returns that buffer, or returns null
// when it has no unique name left, so non-null maps to true.
bool MountSystem::TempName(wchar_t* buffer) { return _wtmpnam(buffer) != nullptr; }
LSTATUS MountSystem::RegOpenKeyExW(HKEY root, LPCWSTR subkey, DWORD options, REGSAM access, PHKEY key) {
  return ::RegOpenKeyExW(root, subkey, options, access, key);
}
LSTATUS MountSystem::RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                      LPDWORD bytes) {
  return ::RegQueryValueExW(key, name, reserved, type, data, bytes);
}
LSTATUS MountSystem::RegCloseKey(HKEY key) { return ::RegCloseKey(key); }
void MountSystem::Sleep(DWORD ms) { ::Sleep(ms); }
// The tick count wraps to zero after about 49.7 days, so callers should compare ticks by unsigned
// subtraction.
DWORD MountSystem::GetTickCount() { return ::GetTickCount(); }
int MountSystem::MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  return ::MessageBoxW(owner, text, caption, type);
}
UINT MountSystem::GetWindowsDirectoryW(LPWSTR buffer, UINT chars) { return ::GetWindowsDirectoryW(buffer, chars); }
BOOL MountSystem::CreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                 LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags,
                                 LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                                 LPPROCESS_INFORMATION info) {
  return ::CreateProcessW(application, commandLine, processAttributes, threadAttributes, inherit, flags, environment,
                          directory, startup, info);
}

MountSystem& MountSystem::Real() {
  // A function-local static is built once, on the first call, and C++11 makes that construction
  // thread-safe.
  static MountSystem real;
  return real;
}

}  // namespace rgmount
