// Test-only: when this pointer is set, the card library sends every control
// request through it instead of DeviceIoControl. Only code linked into a
// test program includes this header and may point it at a simulated driver.
#pragma once
#include <windows.h>

typedef BOOL(WINAPI* CardIoControlFn)(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                                      DWORD outSize, LPDWORD returned, LPOVERLAPPED overlapped);

namespace cardio {
extern CardIoControlFn g_ioControl;
}
