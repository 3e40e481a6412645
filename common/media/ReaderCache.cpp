#include "ReaderCache.h"

#include <cstring>
#include <new>

#include "MediaReader.h"
#include "ReaderFactory.h"

namespace {
struct CacheLock {
  explicit CacheLock(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~CacheLock() { LeaveCriticalSection(cs_); }
  CRITICAL_SECTION* cs_;
};

// Readers made here run this module's code from the map of a cache that may
// live in another module: this module must then stay loaded for good.
void PinThisModuleFor(const void* cache) {
  HMODULE self = nullptr, owner = nullptr;
  const DWORD lookup = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
  if (!GetModuleHandleExA(lookup, reinterpret_cast<LPCSTR>(&PinThisModuleFor), &self)) return;
  if (GetModuleHandleExA(lookup, static_cast<LPCSTR>(cache), &owner) && owner == self) return;
  HMODULE pinned;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCSTR>(&PinThisModuleFor), &pinned);
}
// A key no file can have ('<' and '>' are not allowed in Windows names):
// a detached reader stays in the map under it, so that its holders can still
// release it by its path, and any reopen of it fails.
std::string DetachedKey(const MediaReader* reader, const std::string& path) {
  char tag[32];
  wsprintfA(tag, "<gone %p> ", static_cast<const void*>(reader));
  return tag + path;
}

// Moving an entry to a new key, in two steps: Prepare makes everything that
// allocates, so that a failure changes nothing; Commit cannot fail.
struct Rekeying {
  ReaderMap::iterator entry;
  std::string key;
  std::string path;
};
Rekeying Prepare(ReaderMap::iterator entry, const std::string& key) { return Rekeying{entry, key, key}; }
void Commit(ReaderMap& readers, Rekeying& r) noexcept {
  MediaReader* reader = r.entry->second;
  auto node = readers.extract(r.entry);
  node.key().swap(r.key);
  readers.insert(std::move(node));
  // The render thread reads the path in OpenFile under the reader's file
  // lock: it changes under the same lock.
  EnterCriticalSection(&reader->fileLock);
  reader->CloseFile();
  reader->path.swap(r.path);
  LeaveCriticalSection(&reader->fileLock);
}
}  // namespace

ReaderCache::ReaderCache() : guard1(kReaderCacheGuard1), readers(map_), reserved(), guard2(kReaderCacheGuard2) {
  InitializeCriticalSection(&lock);
}

ReaderCache::~ReaderCache() {
  for (auto& entry : readers) delete entry.second;
  readers.clear();
  DeleteCriticalSection(&lock);
}

bool ReaderCache::HasValidGuards(const void* cache) {
  if (!cache) return false;
  ReaderCacheGuards g;
  std::memcpy(&g, cache, sizeof g);
  return g.guard1 == kReaderCacheGuard1 && g.guard2 == kReaderCacheGuard2;
}

HRESULT ReaderCache::OpenReader(const char* path, uint32_t fileType, bool still,
                                MediaReader** reader) noexcept {
  if (!path || !reader) return E_POINTER;
  if (!*path) return E_INVALIDARG;
  CacheLock hold(&lock);
  MediaReader* made = nullptr;
  try {
    std::string key(path);
    auto found = readers.find(key);
    if (found != readers.end()) {
      found->second->AddRef();
      *reader = found->second;
      return 0;
    }
    made = NewMediaReader(path, fileType, still);
    // An unknown type answers as a failed allocation does.
    if (!made) return E_OUTOFMEMORY;
    made->AddRef();
    HRESULT hr = made->Open();
    if (hr < 0) {
      delete made;
      *reader = nullptr;
      return hr;
    }
    readers.emplace(key, made);
    PinThisModuleFor(this);
    *reader = made;
    return hr;
  } catch (...) {
    delete made;
    return E_OUTOFMEMORY;
  }
}

void ReaderCache::ReleaseReader(MediaReader* reader) noexcept {
  if (!reader) return;
  CacheLock hold(&lock);
  auto found = readers.find(reader->path);
  if (found == readers.end()) return;
  MediaReader* cached = found->second;
  if (cached->Release() == 0) {
    readers.erase(found);
    delete cached;
  }
}

HRESULT ReaderCache::CloseFileForPath(const std::string& path) noexcept {
  if (path.empty()) return E_POINTER;
  if (path.rfind(".avi") == std::string::npos && path.rfind(".AVI") == std::string::npos) return 0;
  CacheLock hold(&lock);
  auto found = readers.find(path);
  if (found == readers.end()) return 0;
  return found->second->CloseFile();
}

HRESULT ReaderCache::MovedFile(const std::string& from, const std::string& to) noexcept {
  if (from.empty() || to.empty()) return E_POINTER;
  if (from == to) return 0;
  CacheLock hold(&lock);
  try {
    auto stale = readers.find(to);
    auto moved = readers.find(from);
    Rekeying detach, follow;
    if (stale != readers.end()) detach = Prepare(stale, DetachedKey(stale->second, to));
    if (moved != readers.end()) follow = Prepare(moved, to);
    if (stale != readers.end()) Commit(readers, detach);
    if (moved != readers.end()) Commit(readers, follow);
    return 0;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT ReaderCache::DeletedFile(const std::string& path) noexcept {
  if (path.empty()) return E_POINTER;
  CacheLock hold(&lock);
  try {
    auto gone = readers.find(path);
    if (gone != readers.end()) {
      Rekeying detach = Prepare(gone, DetachedKey(gone->second, path));
      Commit(readers, detach);
    }
    return 0;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
