#include "ReaderCache.h"

#include <cstring>

ReaderCache::ReaderCache() : guard1(kReaderCacheGuard1), guard2(kReaderCacheGuard2) {
  InitializeCriticalSection(&lock);
}

ReaderCache::~ReaderCache() { DeleteCriticalSection(&lock); }

bool ReaderCache::HasValidGuards(const void* cache) {
  if (!cache) return false;
  ReaderCacheGuards g;
  std::memcpy(&g, cache, sizeof g);
  return g.guard1 == kReaderCacheGuard1 && g.guard2 == kReaderCacheGuard2;
}
