// Helpers of the still, sequence and movie reader tests.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MediaReader.h"

// A crash must fail the test: under Wine an unhandled exception otherwise
// ends in the debugger with exit code 0.
inline LONG WINAPI ExitOnCrash(EXCEPTION_POINTERS* e) {
  fprintf(stderr, "unhandled exception 0x%08lx\n", e ? e->ExceptionRecord->ExceptionCode : 0ul);
  fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}
struct CrashFails {
  CrashFails() { SetUnhandledExceptionFilter(ExitOnCrash); }
};
inline CrashFails g_crashFails;

// Starts a thread running a plain function (a capture-less lambda will do).
struct ThreadBody {
  DWORD (*fn)(void*);
  void* arg;
};
inline DWORD WINAPI RunThreadBody(void* p) {
  ThreadBody body = *static_cast<ThreadBody*>(p);
  delete static_cast<ThreadBody*>(p);
  return body.fn(body.arg);
}
inline HANDLE StartThread(DWORD (*fn)(void*), void* arg) {
  return CreateThread(nullptr, 0, RunThreadBody, new ThreadBody{fn, arg}, 0, nullptr);
}
// Runs fn on two threads at once, one argument each; true when both ended
// within the time allowed.
inline bool RunOnTwoThreads(DWORD (*fn)(void*), void* first, void* second, DWORD timeoutMs) {
  HANDLE t[2] = {StartThread(fn, first), StartThread(fn, second)};
  bool ended = t[0] && t[1];
  for (HANDLE h : t)
    if (h) {
      ended = WaitForSingleObject(h, timeoutMs) == WAIT_OBJECT_0 && ended;
      CloseHandle(h);
    }
  return ended;
}

// Folder of the reference files made by ffmpeg, as a Windows path with a
// trailing backslash.
inline std::string RefsDir() {
  const char* unix = getenv("VYR_STILLS_REFS");
  std::string p = std::string("Z:") + (unix ? unix : "/nonexistent");
  for (char& c : p)
    if (c == '/') c = '\\';
  return p + "\\";
}
inline std::string Ref(const std::string& name) { return RefsDir() + name; }

inline std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
inline bool Spit(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(f);
}

// A scratch folder of the test's own under the system's temporary folder.
inline std::string ScratchDir(const std::string& name) {
  char tmp[MAX_PATH];
  GetTempPathA(MAX_PATH, tmp);
  std::string dir = std::string(tmp) + "vyr_stills_" + name + "\\";
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
}

// A page-aligned read buffer with guard bytes after the reader's size.
// Page-aligned buffer: the bytes after the size asked for up to the next
// page must stay untouched, and the page after them faults on any access.
struct GuardedBuffer {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t pages = 0;
  explicit GuardedBuffer(uint32_t bytes) : size(bytes), pages((bytes + 4095) / 4096 * 4096) {
    data = static_cast<uint8_t*>(VirtualAlloc(nullptr, size_t(pages) + 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    memset(data, 0xCD, pages);
    DWORD old;
    VirtualProtect(data + pages, 4096, PAGE_NOACCESS, &old);
  }
  ~GuardedBuffer() { VirtualFree(data, 0, MEM_RELEASE); }
  bool GuardIntact() const {
    for (uint32_t i = size; i < pages; ++i)
      if (data[i] != 0xCD) return false;
    return true;
  }
};

// Rows of the reader's frame (in the order it delivers them) against ffmpeg's
// decode (top row first): true when every row matches.
inline ::testing::AssertionResult RowsMatch(const uint8_t* frame, uint32_t rowBytes, const std::vector<uint8_t>& ref,
                                            uint32_t refRowBytes, uint32_t rows, bool topDown) {
  if (ref.size() < size_t(refRowBytes) * rows) return ::testing::AssertionFailure() << "reference too short";
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* want = ref.data() + size_t(topDown ? r : rows - 1 - r) * refRowBytes;
    if (memcmp(frame + size_t(r) * rowBytes, want, refRowBytes) != 0)
      return ::testing::AssertionFailure() << "row " << r << " differs";
  }
  return ::testing::AssertionSuccess();
}
