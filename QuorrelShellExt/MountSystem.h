// The Win32 calls through which rgmount reaches the mounting system's
// drivers, the DOS device names, the user and Explorer. The shipped module
// uses the real calls; a build for tests puts simulated drivers behind them.
#pragma once
#include <windows.h>

namespace rgmount {

class MountSystem {
 public:
  virtual ~MountSystem() = default;

  virtual HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                             DWORD flags, HANDLE templ);
  virtual BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inBytes, LPVOID out, DWORD outBytes,
                               LPDWORD returned, LPOVERLAPPED overlapped);
  virtual BOOL CloseHandle(HANDLE handle);
  virtual BOOL DefineDosDeviceW(DWORD flags, LPCWSTR device, LPCWSTR target);
  virtual DWORD QueryDosDeviceW(LPCWSTR device, LPWSTR target, DWORD chars);
  virtual DWORD GetLogicalDriveStringsW(DWORD chars, LPWSTR buffer);
  // The run time's temporary-file-name generator (_wtmpnam): at least
  // L_tmpnam units; false when it has no name left.
  virtual bool TempName(wchar_t* buffer);
  virtual LSTATUS RegOpenKeyExW(HKEY root, LPCWSTR subkey, DWORD options, REGSAM access, PHKEY key);
  virtual LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                   LPDWORD bytes);
  virtual LSTATUS RegCloseKey(HKEY key);
  virtual void Sleep(DWORD ms);
  virtual DWORD GetTickCount();
  virtual int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
  virtual UINT GetWindowsDirectoryW(LPWSTR buffer, UINT chars);
  virtual BOOL CreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                              LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags, LPVOID environment,
                              LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info);

  // The real calls.
  static MountSystem& Real();
};

// The system the module's objects use: the real one in rgmount.dll, the
// simulated drivers in the test build of it.
MountSystem& DefaultMountSystem();

}  // namespace rgmount
