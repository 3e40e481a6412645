// A module named VYRPlayer.prm for the binding tests: with getReader it
// hands out a real cache whose guard words a test may spoil; built without
// the export it has none.
#include <windows.h>

#include "ReaderCache.h"

#ifdef FAKE_PLAYER_EXPORTS_GET_READER
static ReaderCache g_cache;
static int g_mode = 0;

// 0: the cache as it is; 1: first guard wrong; 2: second guard wrong; 3: null.
extern "C" __declspec(dllexport) void FakePlayerSetMode(int mode) {
  g_mode = mode;
  g_cache.guard1 = mode == 1 ? 0x12345678u : kReaderCacheGuard1;
  g_cache.guard2 = mode == 2 ? 0x12345678u : kReaderCacheGuard2;
}

extern "C" __declspec(dllexport) void* __cdecl getReader(void) { return g_mode == 3 ? nullptr : &g_cache; }
#else
extern "C" __declspec(dllexport) int FakePlayerNothing(void) { return 0; }
#endif
