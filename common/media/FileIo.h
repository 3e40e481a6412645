// The Win32 file calls under the readers (and the importer's moves). Production code always goes through
// the real functions; only test code linked into a test program can swap the
// table (see tests/FileIoTesting.h). Nothing here is exported.
#pragma once
#include <windows.h>

struct FileIoTable {
  HANDLE(WINAPI* createFile)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* closeHandle)(HANDLE);
  BOOL(WINAPI* readFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* getOverlappedResult)(HANDLE, LPOVERLAPPED, LPDWORD, BOOL);
  BOOL(WINAPI* cancelIoEx)(HANDLE, LPOVERLAPPED);
  BOOL(WINAPI* getDiskFreeSpace)(LPCSTR, LPDWORD, LPDWORD, LPDWORD, LPDWORD);
  BOOL(WINAPI* getFileSizeEx)(HANDLE, PLARGE_INTEGER);
  BOOL(WINAPI* moveFile)(LPCSTR, LPCSTR);
};

// The table in force; points at the real functions unless a test replaced it.
extern const FileIoTable* g_fileIo;
// The real functions.
extern const FileIoTable kRealFileIo;
