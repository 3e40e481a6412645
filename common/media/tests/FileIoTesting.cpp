/*
 * Swaps the process-wide file-call table g_fileIo for kTestIo, whose wrappers forward each call to
 * kRealFileIo after counting it, checking unbuffered transfers against a sector size, or answering
 * with an injected error or altered result. All wrappers share the single State g. The handle map,
 * the strings and largestRead are guarded by the critical section from Lock(), while the wrappers
 * change the volatile counters only through Interlocked calls. Install must run before a reader
 * opens its file, because reads and writes are judged by a map that only TestCreateFile fills, for
 * handles opened with FILE_FLAG_NO_BUFFERING.
 */
#include "FileIoTesting.h"

#include <cctype>
#include <map>
#include <set>

#include "FileIo.h"

namespace fileio_test {
namespace {

// The lambda runs once, under the thread-safe initialisation of function-local statics, so
// concurrent first callers all get an initialised section; it is never deleted.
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
  // Unbuffered handles and the sector size their volume answers.
  std::map<HANDLE, DWORD> unbuffered;
  volatile LONG unbufferedReads = 0, synchronousReads = 0, misaligned = 0, opens = 0, openHandles = 0,
                unbufferedWrites = 0, pastBlock = 0;
  uint64_t largestRead = 0;
  LastRead last = {nullptr, 0};
  std::string lastRoot;
  // Plain counter used for failWritesAfter and advanced only while that setting is non-negative;
  // unlike numberedWrites it is not interlocked.
  long writes = 0;
  long numberedWrites = 0;
  long moves = 0;
} g;

bool IsUnbuffered(HANDLE h) {
  EnterCriticalSection(Lock());
  bool yes = g.unbuffered.count(h) != 0;
  LeaveCriticalSection(Lock());
  return yes;
}

// "C:\\" for a path on drive C, empty for any other kind of path.
std::string RootOf(const char* name) {
  // GetFullPathNameA returns the length without the terminator on success and the needed size when
  // the buffer is short, so n >= sizeof full means the path did not fit. Relative names resolve
  // against the current directory. Paths without a drive letter, such as UNC paths, fail the
  // full[1] test.
  char full[MAX_PATH * 2];
  DWORD n = name ? GetFullPathNameA(name, sizeof full, full, nullptr) : 0;
  if (n < 2 || n >= sizeof full || full[1] != ':') return std::string();
  return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(full[0])))) + ":\\";
}

// The sector size the seam answers for a root, or -1 for the real one.
long long SectorSizeFor(const std::string& root) {
  // Upper-casing lets a root spelled "z:\\" find the "Z:\\" key; a root missing from the map falls
  // back to forcedSectorSize, whose -1 means keep the real size.
  std::string upper = root;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto it = g.settings.sectorSizeByRoot.find(upper);
  if (it != g.settings.sectorSizeByRoot.end()) return it->second;
  return g.settings.forcedSectorSize;
}

void NoteRead(DWORD count) {
  EnterCriticalSection(Lock());
  // The lock makes the compare and store of the 64-bit maximum one step for concurrent readers.
  if (count > g.largestRead) g.largestRead = count;
  LeaveCriticalSection(Lock());
}

// True when [buffer, buffer + count) lies in writable pages of one allocation.
bool InsideItsBlock(const void* buffer, DWORD count) {
  // Walks the regions VirtualQuery reports from buffer to buffer + count. Each must be committed,
  // writable, without a guard flag, and in the same allocation as the first byte. Example: a read
  // running from the last committed page into a reserved one fails on the second region's state.
  if (count == 0) return true;
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  const uint8_t* end = p + count;
  MEMORY_BASIC_INFORMATION first;
  if (!VirtualQuery(p, &first, sizeof first)) return false;
  for (const uint8_t* at = p; at < end;) {
    MEMORY_BASIC_INFORMATION m;
    if (!VirtualQuery(at, &m, sizeof m) || m.State != MEM_COMMIT || m.AllocationBase != first.AllocationBase ||
        (m.Protect & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE)) == 0 || (m.Protect & PAGE_GUARD))
      return false;
    at = static_cast<const uint8_t*>(m.BaseAddress) + m.RegionSize;
  }
  return true;
}

void CheckAlignment(HANDLE h, const void* buffer, DWORD count, const OVERLAPPED* ov) {
  EnterCriticalSection(Lock());
  auto it = g.unbuffered.find(h);
  // A handle stored with size 0 (real size, or a forced 0) is judged at CheckedSectorSize, as is
  // an unregistered handle.
  DWORD sector = it != g.unbuffered.end() && it->second ? it->second : CheckedSectorSize();
  LeaveCriticalSection(Lock());
  // Without an OVERLAPPED the offset becomes 1 and !ov is tested too, so such a transfer always
  // counts as misaligned. Example at sector 4096: aligned buffer and offset but count 1024 →
  // misaligned.
  uint64_t offset = ov ? (uint64_t(ov->OffsetHigh) << 32 | ov->Offset) : 1;
  if (reinterpret_cast<uintptr_t>(buffer) % sector || count % sector || !ov || offset % sector)
    InterlockedIncrement(&g.misaligned);
}

HANDLE WINAPI TestCreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                             DWORD disposition, DWORD flags, HANDLE templ) {
  // The injected error comes before the real call, so no handle is opened and nothing is counted.
  if (g.settings.openForWriteError && (access & (GENERIC_WRITE | FILE_WRITE_DATA))) {
    SetLastError(g.settings.openForWriteError);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = kRealFileIo.createFile(name, access, share, sa, disposition, flags, templ);
  if (h != INVALID_HANDLE_VALUE) {
    InterlockedIncrement(&g.opens);
    InterlockedIncrement(&g.openHandles);
    if (flags & FILE_FLAG_NO_BUFFERING) {
      // The size is fixed at open time from the file's own root, so handles on volumes with
      // different sectorSizeByRoot entries are checked at different sizes; -1 and 0 are stored as
      // 0.
      const long long sector = SectorSizeFor(RootOf(name));
      EnterCriticalSection(Lock());
      g.unbuffered[h] = sector > 0 ? static_cast<DWORD>(sector) : 0;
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
  // The largest count and the block check apply to buffered reads too; only unbuffered reads are
  // recorded as the last read and alignment-checked.
  NoteRead(count);
  if (!InsideItsBlock(buffer, count)) InterlockedIncrement(&g.pastBlock);
  if (!IsUnbuffered(h)) {
    InterlockedIncrement(&g.synchronousReads);
    return kRealFileIo.readFile(h, buffer, count, got, ov);
  }
  InterlockedIncrement(&g.unbufferedReads);
  EnterCriticalSection(Lock());
  g.last = LastRead{buffer, count};
  LeaveCriticalSection(Lock());
  CheckAlignment(h, buffer, count, ov);
  DWORD n = 0;
  BOOL ok = kRealFileIo.readFile(h, buffer, count, &n, ov);
  // Outside synchronous mode the real result passes through untouched; a pending read is shortened
  // later in TestGetOverlappedResult.
  if (!g.settings.synchronousCompletions || !ov) {
    if (got) *got = n;
    return ok;
  }
  // A pending read is waited for here, so the caller sees it finished. Example with shortBy 512:
  // 2048 bytes read are reported as 1536, 300 as 0.
  if (!ok) {
    if (GetLastError() != ERROR_IO_PENDING) return FALSE;
    if (!kRealFileIo.getOverlappedResult(h, ov, &n, TRUE)) return FALSE;
  }
  n = n > g.settings.shortBy ? n - g.settings.shortBy : 0;
  // GetOverlappedResult takes its byte count from InternalHigh, and setting the event lets a
  // caller's wait return at once.
  ov->InternalHigh = n;
  if (got) *got = n;
  SetEvent(ov->hEvent);
  return TRUE;
}

BOOL WINAPI TestWriteFile(HANDLE h, LPCVOID data, DWORD count, LPDWORD put, LPOVERLAPPED ov) {
  // Every call takes a number, failing or not, so failWriteNumber 3 fails the third write after
  // Install. With failWritesAfter 2, the first two writes see 0 and 1; the third sees 2 >= 2 and
  // fails, as does every later one.
  const long number = InterlockedIncrement(&g.numberedWrites);
  if ((g.settings.failWritesAfter >= 0 && g.writes++ >= g.settings.failWritesAfter) ||
      number == g.settings.failWriteNumber) {
    if (put) *put = 0;
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  if (IsUnbuffered(h)) {
    InterlockedIncrement(&g.unbufferedWrites);
    CheckAlignment(h, data, count, ov);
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
  // Recorded before the injected error, so a failing query still shows which root it was asked
  // about.
  g.lastRoot = root ? root : "";
  LeaveCriticalSection(Lock());
  if (g.settings.diskFreeSpaceError) {
    SetLastError(g.settings.diskFreeSpaceError);
    return FALSE;
  }
  BOOL ok = kRealFileIo.getDiskFreeSpace(root, spc, bps, freec, total);
  const long long sector = SectorSizeFor(root ? root : "");
  // Any configured size, 0 and 1000 included, replaces the real bytes-per-sector; only -1 keeps
  // it.
  if (ok && sector >= 0) *bps = static_cast<DWORD>(sector);
  return ok;
}

BOOL WINAPI TestGetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
  BOOL ok = kRealFileIo.getFileSizeEx(h, size);
  if (ok && size) size->QuadPart += static_cast<LONGLONG>(g.settings.extraFileSize);
  return ok;
}

BOOL WINAPI TestMoveFile(LPCSTR from, LPCSTR to) {
  // The increment runs only while failMovesAfter is non-negative; with 1, the first move counts 1
  // and succeeds, the second counts 2 and fails.
  if (g.settings.failMovesAfter >= 0 && InterlockedIncrement(&g.moves) > g.settings.failMovesAfter) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return kRealFileIo.moveFile(from, to);
}

const FileIoTable kTestIo = {TestCreateFile,          TestCloseHandle,    TestReadFile,
                             TestWriteFile,           TestGetOverlappedResult,
                             kRealFileIo.cancelIoEx,  TestGetDiskFreeSpace,
                             TestGetFileSizeEx,       TestMoveFile};
}  // namespace

void Install(const Settings& settings) {
  // Creates the critical section before any wrapper needs it; counters are reset before g_fileIo
  // is switched to kTestIo.
  Lock();
  g.settings = settings;
  g.unbufferedReads = g.synchronousReads = g.misaligned = g.opens = g.openHandles = g.unbufferedWrites = 0;
  g.pastBlock = 0;
  g.largestRead = 0;
  g.last = LastRead{nullptr, 0};
  g.lastRoot.clear();
  g.writes = 0;
  g.numberedWrites = 0;
  g.moves = 0;
  g_fileIo = &kTestIo;
}

void Remove() { g_fileIo = &kRealFileIo; }

Counters Get() {
  EnterCriticalSection(Lock());
  // Only the 64-bit largestRead is read under the lock; the long counters are copied one by one.
  const uint64_t largest = g.largestRead;
  LeaveCriticalSection(Lock());
  return Counters{g.unbufferedReads, g.synchronousReads, g.misaligned, g.opens, g.openHandles,
                  g.unbufferedWrites, g.pastBlock, largest};
}

LastRead LastUnbufferedRead() {
  EnterCriticalSection(Lock());
  LastRead r = g.last;
  LeaveCriticalSection(Lock());
  return r;
}

std::string LastRoot() {
  EnterCriticalSection(Lock());
  std::string r = g.lastRoot;
  LeaveCriticalSection(Lock());
  return r;
}

DWORD CheckedSectorSize() {
  // Example: forcedSectorSize 4096 gives 4096; -1 or 0 gives 512.
  return g.settings.forcedSectorSize > 0 ? static_cast<DWORD>(g.settings.forcedSectorSize) : 512;
}

}  // namespace fileio_test
