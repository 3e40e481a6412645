// Which file a path or a handle names, whatever the spelling: Windows names
// one file in many ways (case, relative forms, short names, \\?\ prefixes),
// so readers are told apart by the volume and the file's index instead.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

struct FileIdentity {
  uint32_t volume;
  uint32_t indexHigh;
  uint32_t indexLow;
  uint32_t known;  // 0: nothing recorded
  bool operator==(const FileIdentity& o) const {
    return known && o.known && volume == o.volume && indexHigh == o.indexHigh && indexLow == o.indexLow;
  }
  bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

// The identity of an open handle; false when the volume does not say.
bool IdentifyHandle(HANDLE handle, FileIdentity* id) noexcept;
// The identity of the file now at path. Opens it without data access, so
// it works beside any handle open on the file, whatever that one shares.
bool IdentifyPath(const char* path, FileIdentity* id) noexcept;
// A cache key for an identity; no path can be spelt so ('<' is not allowed
// in Windows names).
std::string IdentityKey(const FileIdentity& id);
