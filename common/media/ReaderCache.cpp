#include "ReaderCache.h"

#include <cstring>
#include <new>

#include "FileIdentity.h"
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
// A detached reader stays in the map under a key no file can have ('<' is
// not allowed in Windows names, and no identity key is this short), so that
// its holders can still release it, and its path is cleared so that any
// reopen fails. Done in place: the key is written into the storage of the
// old one, at least the string's own short buffer, so nothing allocates and
// a detach cannot fail.
void DetachInPlace(ReaderMap& readers, ReaderMap::iterator entry) noexcept {
  MediaReader* reader = entry->second;
  char tag[2 + sizeof reader];
  tag[0] = '<';
  std::memcpy(tag + 1, &reader, sizeof reader);
  tag[1 + sizeof reader] = '>';
  auto node = readers.extract(entry);
  node.key().assign(tag, sizeof tag);
  readers.insert(std::move(node));
  EnterCriticalSection(&reader->fileLock);
  reader->CloseFile();
  reader->path.clear();
  LeaveCriticalSection(&reader->fileLock);
}

// Moving an entry to a new key, in two steps: Prepare makes everything that
// allocates, so that a failure changes nothing; Commit cannot fail.
struct Rekeying {
  ReaderMap::iterator entry;
  std::string key;
  std::string path;
  FileIdentity identity;  // the reader's file from now on, when known
};
Rekeying Prepare(ReaderMap::iterator entry, const std::string& key, const std::string& path,
                 const FileIdentity& identity = FileIdentity()) {
  return Rekeying{entry, key, path, identity};
}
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
  if (r.identity.known) reader->identity = r.identity;
  LeaveCriticalSection(&reader->fileLock);
}

// The key of a file identified as id (when known), else of the path as given.
std::string KeyFor(const FileIdentity& id, const std::string& path) {
  return id.known ? IdentityKey(id) : path;
}

ReaderMap::iterator FindReader(ReaderMap& readers, const MediaReader* reader) {
  for (auto it = readers.begin(); it != readers.end(); ++it)
    if (it->second == reader) return it;
  return readers.end();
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

std::string ReaderCache::KeyOf(const std::string& path) {
  FileIdentity id;
  IdentifyPath(path.c_str(), &id);
  return KeyFor(id, path);
}

HRESULT ReaderCache::OpenReader(const char* path, uint32_t fileType, bool still,
                                MediaReader** reader) noexcept {
  if (!path || !reader) return E_POINTER;
  if (!*path) return E_INVALIDARG;
  // One file has one reader however its path is spelt. Asked before the
  // lock: it opens the file.
  FileIdentity id;
  IdentifyPath(path, &id);
  CacheLock hold(&lock);
  MediaReader* made = nullptr;
  try {
    std::string key = KeyFor(id, path);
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
    // Keyed by the file the reader parsed, which a file made at the path
    // since the look above may not be.
    if (made->identity.known) key = IdentityKey(made->identity);
    found = readers.find(key);
    if (found != readers.end()) {
      delete made;
      found->second->AddRef();
      *reader = found->second;
      return 0;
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
  auto found = FindReader(readers, reader);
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
  try {
    FileIdentity id;
    IdentifyPath(path.c_str(), &id);
    CacheLock hold(&lock);
    auto found = readers.find(KeyFor(id, path));
    if (found == readers.end()) found = readers.find(path);
    if (found == readers.end()) return 0;
    return found->second->CloseFile();
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT ReaderCache::MovedFile(const std::string& from, const std::string& to, const std::string& fromKey) noexcept {
  if (from.empty() || to.empty()) return E_POINTER;
  if (from == to) return 0;
  try {
    // The file is at to now; a move within a volume keeps its identity.
    FileIdentity id;
    IdentifyPath(to.c_str(), &id);
    const std::string toKey = KeyFor(id, to);
    CacheLock hold(&lock);
    auto moved = readers.find(fromKey.empty() ? toKey : fromKey);
    if (moved == readers.end()) moved = readers.find(from);
    // Without the key from before the move (which may have changed the
    // file's identity): the reader opened with the source's spelling.
    for (auto it = readers.begin(); moved == readers.end() && fromKey.empty() && it != readers.end(); ++it)
      if (it->second->path == from) moved = it;
    Rekeying follow;
    if (moved != readers.end()) follow = Prepare(moved, toKey, to, id);
    // A reader cached under the new key or the new path that is not the
    // moved file's parsed a file that is gone.
    auto stale = readers.find(toKey);
    if (stale != readers.end() && stale != moved) DetachInPlace(readers, stale);
    stale = readers.find(to);
    if (stale != readers.end() && stale != moved) DetachInPlace(readers, stale);
    if (moved != readers.end()) Commit(readers, follow);
    return 0;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

HRESULT ReaderCache::DeletedFile(const std::string& path, const std::string& key) noexcept {
  if (path.empty()) return E_POINTER;
  try {
    // Without a key taken before the delete: whatever file is at the path
    // now (one made over the old) is new to every reader. With one, nothing
    // here allocates.
    const std::string* now = &key;
    std::string probed;
    if (key.empty()) {
      probed = KeyOf(path);
      now = &probed;
    }
    CacheLock hold(&lock);
    auto gone = readers.find(*now);
    if (gone != readers.end()) DetachInPlace(readers, gone);
    gone = readers.find(path);
    if (gone != readers.end()) DetachInPlace(readers, gone);
    return 0;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}
