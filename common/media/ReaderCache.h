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

  // Get-or-open: one file has one reader, found by the file itself
  // (its volume and index) whatever the spelling of its path; a path
  // always maps to the reader its file was first opened with.
  HRESULT OpenReader(const char* path, uint32_t fileType, bool still, MediaReader** reader) noexcept;
  // Drops one reference taken by OpenReader; the last one deletes the reader.
  void ReleaseReader(MediaReader* reader) noexcept;
  // Closes the cached handle of an AVI file before someone else changes it.
  HRESULT CloseFileForPath(const std::string& path) noexcept;
  // The key the file now at path is (or would be) cached under: taken
  // before a move or delete, which change what the path names.
  static std::string KeyOf(const std::string& path);
  // After the file at from (cached under fromKey, taken before the move;
  // empty for a move within a volume, which keeps the file's identity) was
  // moved to to: its reader follows it and reopens at the new path. A
  // reader still cached for to (its file gone without us) is detached first.
  HRESULT MovedFile(const std::string& from, const std::string& to,
                    const std::string& fromKey = std::string()) noexcept;
  // After the file at path was deleted (key: its key taken before), or a
  // new file was made there (no key): the reader of the old file leaves the
  // cache, so that the next open parses whatever file is there later.
  // Whoever still holds the reader keeps it until released; its reads fail.
  HRESULT DeletedFile(const std::string& path, const std::string& key = std::string()) noexcept;

  // True when both guard words hold their values; how the importer checks
  // that getReader handed it a compatible cache.
  static bool HasValidGuards(const void* cache);

  // The shared layout: the first guard at offset 0, the second at offset 16
  // in the shipped 32-bit build, whatever the size of the run-time
  // library's map, which therefore lives behind a reference.
  uint32_t guard1;
  ReaderMap& readers;
  uint32_t reserved[2];  // zero
  uint32_t guard2;
  // After the second guard: free for each build of this definition.
  // First in the lock order that MediaReader.h states: never taken while a
  // reader's fileLock or own lock is held.
  CRITICAL_SECTION lock;

 private:
  ReaderMap map_;
};

// Where the guard words sit, read by both plug-ins from this one definition.
struct ReaderCacheGuards {
  uint32_t guard1;
  void* readers;
  uint32_t reserved[2];
  uint32_t guard2;
};
const size_t kReaderCacheGuard2Offset = offsetof(ReaderCacheGuards, guard2);
static_assert(sizeof(void*) != 4 || kReaderCacheGuard2Offset == 16, "second guard word at offset 16");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(ReaderCache, guard1) == 0 && offsetof(ReaderCache, guard2) == kReaderCacheGuard2Offset,
              "the cache's guard words where the guard view reads them");
#pragma GCC diagnostic pop
