#include "FileIoTesting.h"

#include <set>

#include "FileIo.h"

namespace fileio_test {
namespace {

CRITICAL_SECTION* Lock() {
  static CRITICAL_SECTION cs;
  static bool made = [] {
    InitializeCriticalSection(&cs);
    return true;
  }();
  (void)made;
  return &cs;
}

struct State {
  Settings settings;
  std::set<HANDLE> unbuffered;
  volatile LONG unbufferedReads = 0, synchronousReads = 0, misaligned = 0, opens = 0, openHandles = 0,
                unbufferedWrites = 0;
  std::string lastRoot;
  long writes = 0;
} g;

bool IsUnbuffered(HANDLE h) {
  EnterCriticalSection(Lock());
  bool yes = g.unbuffered.count(h) != 0;
  LeaveCriticalSection(Lock());
  return yes;
}

void CheckAlignment(const void* buffer, DWORD count, const OVERLAPPED* ov) {
  DWORD sector = CheckedSectorSize();
  uint64_t offset = ov ? (uint64_t(ov->OffsetHigh) << 32 | ov->Offset) : 1;
  if (reinterpret_cast<uintptr_t>(buffer) % sector || count % sector || !ov || offset % sector)
    InterlockedIncrement(&g.misaligned);
}

HANDLE WINAPI TestCreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                             DWORD disposition, DWORD flags, HANDLE templ) {
  if (g.settings.openForWriteError && (access & (GENERIC_WRITE | FILE_WRITE_DATA))) {
    SetLastError(g.settings.openForWriteError);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = kRealFileIo.createFile(name, access, share, sa, disposition, flags, templ);
  if (h != INVALID_HANDLE_VALUE) {
    InterlockedIncrement(&g.opens);
    InterlockedIncrement(&g.openHandles);
    if (flags & FILE_FLAG_NO_BUFFERING) {
      EnterCriticalSection(Lock());
      g.unbuffered.insert(h);
      LeaveCriticalSection(Lock());
    }
  }
  return h;
}

BOOL WINAPI TestCloseHandle(HANDLE h) {
  EnterCriticalSection(Lock());
  g.unbuffered.erase(h);
  LeaveCriticalSection(Lock());
  InterlockedDecrement(&g.openHandles);
  return kRealFileIo.closeHandle(h);
}

BOOL WINAPI TestReadFile(HANDLE h, LPVOID buffer, DWORD count, LPDWORD got, LPOVERLAPPED ov) {
  if (!IsUnbuffered(h)) {
    InterlockedIncrement(&g.synchronousReads);
    return kRealFileIo.readFile(h, buffer, count, got, ov);
  }
  InterlockedIncrement(&g.unbufferedReads);
  CheckAlignment(buffer, count, ov);
  DWORD n = 0;
  BOOL ok = kRealFileIo.readFile(h, buffer, count, &n, ov);
  if (!g.settings.synchronousCompletions || !ov) {
    if (got) *got = n;
    return ok;
  }
  if (!ok) {
    if (GetLastError() != ERROR_IO_PENDING) return FALSE;
    if (!kRealFileIo.getOverlappedResult(h, ov, &n, TRUE)) return FALSE;
  }
  n = n > g.settings.shortBy ? n - g.settings.shortBy : 0;
  ov->InternalHigh = n;
  if (got) *got = n;
  SetEvent(ov->hEvent);
  return TRUE;
}

BOOL WINAPI TestWriteFile(HANDLE h, LPCVOID data, DWORD count, LPDWORD put, LPOVERLAPPED ov) {
  if (g.settings.failWritesAfter >= 0 && g.writes++ >= g.settings.failWritesAfter) {
    if (put) *put = 0;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  if (IsUnbuffered(h)) {
    InterlockedIncrement(&g.unbufferedWrites);
    CheckAlignment(data, count, ov);
  }
  return kRealFileIo.writeFile(h, data, count, put, ov);
}

BOOL WINAPI TestGetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD n, BOOL wait) {
  BOOL ok = kRealFileIo.getOverlappedResult(h, ov, n, wait);
  // Completions made inside ReadFile were shortened there already.
  if (ok && !g.settings.synchronousCompletions && g.settings.shortBy)
    *n = *n > g.settings.shortBy ? *n - g.settings.shortBy : 0;
  return ok;
}

BOOL WINAPI TestGetDiskFreeSpace(LPCSTR root, LPDWORD spc, LPDWORD bps, LPDWORD freec, LPDWORD total) {
  EnterCriticalSection(Lock());
  g.lastRoot = root ? root : "";
  LeaveCriticalSection(Lock());
  if (g.settings.diskFreeSpaceError) {
    SetLastError(g.settings.diskFreeSpaceError);
    return FALSE;
  }
  BOOL ok = kRealFileIo.getDiskFreeSpace(root, spc, bps, freec, total);
  if (ok && g.settings.forcedSectorSize >= 0) *bps = static_cast<DWORD>(g.settings.forcedSectorSize);
  return ok;
}

const FileIoTable kTestIo = {TestCreateFile,          TestCloseHandle,    TestReadFile,
                             TestWriteFile,           TestGetOverlappedResult,
                             kRealFileIo.cancelIoEx,  TestGetDiskFreeSpace};
}  // namespace

void Install(const Settings& settings) {
  Lock();
  g.settings = settings;
  g.unbufferedReads = g.synchronousReads = g.misaligned = g.opens = g.openHandles = g.unbufferedWrites = 0;
  g.lastRoot.clear();
  g.writes = 0;
  g_fileIo = &kTestIo;
}

void Remove() { g_fileIo = &kRealFileIo; }

Counters Get() {
  return Counters{g.unbufferedReads, g.synchronousReads, g.misaligned, g.opens, g.openHandles,
                  g.unbufferedWrites};
}

std::string LastRoot() {
  EnterCriticalSection(Lock());
  std::string r = g.lastRoot;
  LeaveCriticalSection(Lock());
  return r;
}

DWORD CheckedSectorSize() {
  return g.settings.forcedSectorSize > 0 ? static_cast<DWORD>(g.settings.forcedSectorSize) : 512;
}

}  // namespace fileio_test
