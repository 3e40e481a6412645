// The process-wide cache of open media readers. It lives in VYRPlayer; the
// importer reaches the same object through the player's getReader export, so
// its layout is a contract between two separately built modules.
#pragma once
#include <windows.h>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class MediaReader;

const uint32_t kReaderCacheGuard1 = 0x56524331;  // "1CRV"
const uint32_t kReaderCacheGuard2 = 0x56524332;  // "2CRV"

class ReaderCache {
 public:
  ReaderCache();
  ~ReaderCache();
  ReaderCache(const ReaderCache&) = delete;
  ReaderCache& operator=(const ReaderCache&) = delete;

  // True when both guard words hold their values; how the importer checks
  // that getReader handed it a compatible cache.
  static bool HasValidGuards(const void* cache);

  uint32_t guard1;
  std::map<std::string, MediaReader*> readers;
  uint32_t guard2;
  CRITICAL_SECTION lock;  // after the second guard: not part of the old layout
};

// Where the guard words sit, read by both plug-ins from this one definition.
typedef std::map<std::string, MediaReader*> ReaderMap;
struct ReaderCacheGuards {
  uint32_t guard1;
  alignas(ReaderMap) unsigned char map[sizeof(ReaderMap)];
  uint32_t guard2;
};
