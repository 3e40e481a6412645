/*
 * Routes six Win32 imports and the global operator new and delete through wrappers that can fail
 * on demand and that count what is still held. VirtualAlloc and every heap allocation share one
 * countdown, armed by FailAllocation. The call that brings it to zero fails and raises a flag that
 * AllocationFailed reports. The GDI wrappers fail whichever call FailGdi named, until it is reset
 * to kNoGdiCall. PlaceNextBlock arms a one-shot placement of the next large heap block at a chosen
 * address residue, and Release recognises that block so it can free the allocation that holds it.
 */
#include "FailureHooks.h"

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <new>

// The import pointers the linker hands to our wrappers, by their link names.
#ifdef _WIN64
#define VYR_IMPORT(name, bytes) "__imp_" #name
// On x64 the import pointer names carry no decoration, so the wrap and real names are the plain
// prefix and name.
#define VYR_LINK_PREFIX ""
#else
// 32-bit stdcall names carry a leading underscore and an @ suffix giving the argument bytes:
// VirtualAlloc takes four 4-byte arguments, hence 16.
#define VYR_IMPORT(name, bytes) "_imp__" #name "@" #bytes
#define VYR_LINK_PREFIX "_"
#endif
// Declares the real import pointer under its __real_ name and defines the __wrap_ pointer,
// initialised to the fake, which the linker's wrapping substitutes for the import.
#define VYR_WRAP(type, name, bytes, fake)                                                     \
  extern type real##name __asm__(VYR_LINK_PREFIX "__real_" VYR_IMPORT(name, bytes));         \
  type wrap##name __asm__(VYR_LINK_PREFIX "__wrap_" VYR_IMPORT(name, bytes)) = fake;

namespace {

// Zero or negative means disarmed; FailAllocation sets it.
volatile LONG g_countdown = 0;
volatile LONG g_failed = 0;
volatile LONG g_pages = 0;
failtest::GdiCall g_gdi = failtest::kNoGdiCall;

// Only the call that takes the countdown from 1 to 0 fails. For example, FailAllocation(3) lets
// calls at 3 and 2 pass and fails the third; afterwards the countdown sits at 0 and every call
// passes.
bool FailThisOne() {
  if (g_countdown <= 0) return false;
  if (InterlockedDecrement(&g_countdown) != 0) return false;
  g_failed = 1;
  return true;
}

// Declared ahead because the VYR_WRAP lines below initialise the wrap pointers with these
// functions before their definitions.
LPVOID WINAPI FakeVirtualAlloc(LPVOID, SIZE_T, DWORD, DWORD);
BOOL WINAPI FakeVirtualFree(LPVOID, SIZE_T, DWORD);
HDC WINAPI FakeCreateCompatibleDC(HDC);
HBITMAP WINAPI FakeCreateDIBSection(HDC, const BITMAPINFO*, UINT, void**, HANDLE, DWORD);
int WINAPI FakeStretchDIBits(HDC, int, int, int, int, int, int, int, int, const void*, const BITMAPINFO*, UINT,
                             DWORD);
int WINAPI FakeGetDIBits(HDC, HBITMAP, UINT, UINT, LPVOID, LPBITMAPINFO, UINT);

}  // namespace

VYR_WRAP(decltype(&VirtualAlloc), VirtualAlloc, 16, FakeVirtualAlloc)
VYR_WRAP(decltype(&VirtualFree), VirtualFree, 12, FakeVirtualFree)
VYR_WRAP(decltype(&CreateCompatibleDC), CreateCompatibleDC, 4, FakeCreateCompatibleDC)
VYR_WRAP(decltype(&CreateDIBSection), CreateDIBSection, 24, FakeCreateDIBSection)
VYR_WRAP(decltype(&StretchDIBits), StretchDIBits, 52, FakeStretchDIBits)
VYR_WRAP(decltype(&GetDIBits), GetDIBits, 28, FakeGetDIBits)

namespace {

LPVOID WINAPI FakeVirtualAlloc(LPVOID at, SIZE_T bytes, DWORD type, DWORD protect) {
  if (FailThisOne()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  LPVOID p = realVirtualAlloc(at, bytes, type, protect);
  // Only regions reserved at a system-chosen address are counted; commits into a region already
  // reserved are not, matching the MEM_RELEASE that frees a whole region below.
  if (p && !at && (type & MEM_RESERVE)) InterlockedIncrement(&g_pages);
  return p;
}

BOOL WINAPI FakeVirtualFree(LPVOID p, SIZE_T bytes, DWORD type) {
  BOOL ok = realVirtualFree(p, bytes, type);
  // A decommit (any type other than MEM_RELEASE) leaves the count alone.
  if (ok && type == MEM_RELEASE) InterlockedDecrement(&g_pages);
  return ok;
}

HDC WINAPI FakeCreateCompatibleDC(HDC dc) {
  return g_gdi == failtest::kCreateDc ? nullptr : realCreateCompatibleDC(dc);
}
HBITMAP WINAPI FakeCreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section,
                                    DWORD offset) {
  return g_gdi == failtest::kCreateBitmap ? nullptr : realCreateDIBSection(dc, info, usage, bits, section, offset);
}
int WINAPI FakeStretchDIBits(HDC dc, int x, int y, int w, int h, int sx, int sy, int sw, int sh, const void* bits,
                             const BITMAPINFO* info, UINT usage, DWORD rop) {
  // GDI_ERROR is the value StretchDIBits documents for failure.
  if (g_gdi == failtest::kStretch) return static_cast<int>(GDI_ERROR);
  return realStretchDIBits(dc, x, y, w, h, sx, sy, sw, sh, bits, info, usage, rop);
}
int WINAPI FakeGetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, LPVOID bits, LPBITMAPINFO info, UINT usage) {
  return g_gdi == failtest::kReadBack ? 0 : realGetDIBits(dc, bitmap, start, lines, bits, info, usage);
}

volatile LONG g_blocks = 0;

// One placed block at a time: its address and the allocation holding it.
volatile LONG g_placing = 0;
size_t g_placeMin = 0, g_placeModulus = 0, g_placeRemainder = 0;
void* volatile g_placed = nullptr;
void* g_placedBase = nullptr;

void* Allocate(size_t n) {
  if (FailThisOne()) return nullptr;
  // The cheap read skips the exchange when disarmed; InterlockedExchange then lets exactly one
  // allocation claim the arm.
  if (g_placing && n >= g_placeMin && InterlockedExchange(&g_placing, 0)) {
    // Two moduli of slack: with modulus 0x10000, base 0x1000010 and remainder 0xFFE8, start
    // 0x1010010 rounds down to 0x1010000, giving p 0x101FFE8, still inside base plus 2*modulus,
    // with n bytes after it.
    uint8_t* base = static_cast<uint8_t*>(std::malloc(n + 2 * g_placeModulus));
    if (!base) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(base) + g_placeModulus;
    uint8_t* p = reinterpret_cast<uint8_t*>((start & ~uintptr_t(g_placeModulus - 1)) + g_placeRemainder);
    // The malloc'd base is kept because p is not a pointer free accepts.
    g_placedBase = base;
    g_placed = p;
    InterlockedIncrement(&g_blocks);
    return p;
  }
  // malloc(0) may return null, so a zero-size new asks for one byte and still gets a distinct
  // pointer.
  void* p = std::malloc(n ? n : 1);
  if (p) InterlockedIncrement(&g_blocks);
  return p;
}
void Release(void* p) {
  if (!p) return;
  InterlockedDecrement(&g_blocks);
  // The placed block is found by address and its base is freed in its place.
  if (p == g_placed) {
    g_placed = nullptr;
    std::free(g_placedBase);
    return;
  }
  std::free(p);
}

}  // namespace

namespace failtest {
// The flag is cleared before arming so a later AllocationFailed reports only this arm; n of 0
// disarms.
void FailAllocation(long n) {
  g_failed = 0;
  g_countdown = n;
}
bool AllocationFailed() { return g_failed != 0; }
long PagesHeld() { return g_pages; }
long BlocksHeld() { return g_blocks; }
void FailGdi(GdiCall call) { g_gdi = call; }
void PlaceNextBlock(size_t minBytes, size_t modulus, size_t remainder) {
  g_placeMin = minBytes;
  g_placeModulus = modulus;
  g_placeRemainder = remainder;
  g_placing = 1;
}
}  // namespace failtest

// Replaces the program-wide throwing new: a failed Allocate becomes std::bad_alloc.
void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
// The nothrow forms pass a failure back as null instead.
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
// The sized forms ignore the size; Release needs only the pointer.
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
