// A test library built the way the importer is: its own build of the reader
// code, bound at run time to the player's cache through getReader.
#include <windows.h>

#include "MediaReader.h"
#include "ReaderCache.h"

namespace {
ReaderCache* BindCache() {
  HMODULE player = GetModuleHandleA("VYRPlayer.prm");
  if (!player) return nullptr;
  typedef void*(__cdecl * GetReaderFn)();
  GetReaderFn getReader = reinterpret_cast<GetReaderFn>(reinterpret_cast<void*>(GetProcAddress(player, "getReader")));
  if (!getReader) return nullptr;
  void* cache = getReader();
  return ReaderCache::HasValidGuards(cache) ? static_cast<ReaderCache*>(cache) : nullptr;
}
}  // namespace

extern "C" __declspec(dllexport) HRESULT StubOpenReader(const char* path, MediaReader** reader) {
  ReaderCache* cache = BindCache();
  return cache ? cache->OpenReader(path, 0x41564956, false, reader) : E_UNEXPECTED;
}

extern "C" __declspec(dllexport) void StubReleaseReader(MediaReader* reader) {
  if (ReaderCache* cache = BindCache()) cache->ReleaseReader(reader);
}

extern "C" __declspec(dllexport) HRESULT StubCloseFileForPath(const char* path) {
  ReaderCache* cache = BindCache();
  return cache ? cache->CloseFileForPath(path) : E_UNEXPECTED;
}

extern "C" __declspec(dllexport) void* StubCache() { return BindCache(); }
