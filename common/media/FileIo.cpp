/*
 * Gives the table of Win32 file calls its real entries. Each wrapper passes its arguments to the
 * matching call and returns that call's result unchanged, and g_fileIo starts out pointing at this
 * table.
 */
#include "FileIo.h"

namespace {
HANDLE WINAPI RealCreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                             DWORD disposition, DWORD flags, HANDLE templ) {
  return CreateFileA(name, access, share, sa, disposition, flags, templ);
}
BOOL WINAPI RealCloseHandle(HANDLE h) { return CloseHandle(h); }
BOOL WINAPI RealReadFile(HANDLE h, LPVOID b, DWORD n, LPDWORD got, LPOVERLAPPED ov) {
  return ReadFile(h, b, n, got, ov);
}
BOOL WINAPI RealWriteFile(HANDLE h, LPCVOID b, DWORD n, LPDWORD put, LPOVERLAPPED ov) {
  return WriteFile(h, b, n, put, ov);
}
BOOL WINAPI RealGetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD n, BOOL wait) {
  return GetOverlappedResult(h, ov, n, wait);
}
BOOL WINAPI RealCancelIoEx(HANDLE h, LPOVERLAPPED ov) { return CancelIoEx(h, ov); }
BOOL WINAPI RealGetDiskFreeSpace(LPCSTR root, LPDWORD spc, LPDWORD bps, LPDWORD freec,
                                 LPDWORD total) {
  return GetDiskFreeSpaceA(root, spc, bps, freec, total);
}
BOOL WINAPI RealGetFileSizeEx(HANDLE h, PLARGE_INTEGER size) { return GetFileSizeEx(h, size); }
BOOL WINAPI RealMoveFile(LPCSTR from, LPCSTR to) { return MoveFileA(from, to); }
}  // namespace

// Entries follow the field order of FileIoTable. Every field has a different function type, so an
// entry out of place fails to compile.
const FileIoTable kRealFileIo = {RealCreateFile,          RealCloseHandle, RealReadFile,
                                 RealWriteFile,           RealGetOverlappedResult,
                                 RealCancelIoEx,          RealGetDiskFreeSpace,
                                 RealGetFileSizeEx,       RealMoveFile};
// Both objects are constant-initialised, so the pointer is already set before any dynamic
// initialiser in the program can use it.
const FileIoTable* g_fileIo = &kRealFileIo;
