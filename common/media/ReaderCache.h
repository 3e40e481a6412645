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

typedef std::map<std::string, MediaReader*> ReaderMap;

class ReaderCache {
 public:
  ReaderCache();
  ~ReaderCache();
  ReaderCache(const ReaderCache&) = delete;
  ReaderCache& operator=(const ReaderCache&) = delete;

  // Get-or-open: a path always maps to the reader it was first opened with.
  HRESULT OpenReader(const char* path, uint32_t fileType, bool still, MediaReader** reader) noexcept;
  // Drops one reference taken by OpenReader; the last one deletes the reader.
  void ReleaseReader(MediaReader* reader) noexcept;
  // Closes the cached handle of an AVI file before someone else changes it.
  HRESULT CloseFileForPath(const std::string& path) noexcept;
  // After the file at from was moved to to: its reader follows it and
  // reopens at the new path. A reader still cached under to (its file gone
  // without us) is detached first.
  HRESULT MovedFile(const std::string& from, const std::string& to) noexcept;
  // After the file at path was deleted: its reader leaves the path, so that
  // the next open parses whatever file is made there later. Whoever still
  // holds the reader keeps it until released; its reads fail.
  HRESULT DeletedFile(const std::string& path) noexcept;

  // True when both guard words hold their values; how the importer checks
  // that getReader handed it a compatible cache.
  static bool HasValidGuards(const void* cache);

  uint32_t guard1;
  ReaderMap readers;
  uint32_t guard2;
  CRITICAL_SECTION lock;  // after the second guard: not part of the old layout
};

// Where the guard words sit, read by both plug-ins from this one definition.
struct ReaderCacheGuards {
  uint32_t guard1;
  alignas(ReaderMap) unsigned char map[sizeof(ReaderMap)];
  uint32_t guard2;
};
const size_t kReaderCacheGuard2Offset = offsetof(ReaderCacheGuards, guard2);
static_assert(kReaderCacheGuard2Offset == (sizeof(void*) == 4 ? 28 : 56),
              "second guard word of this toolchain's cache layout");
static_assert(sizeof(ReaderCacheGuards) <= sizeof(ReaderCache), "guard view inside the cache");
