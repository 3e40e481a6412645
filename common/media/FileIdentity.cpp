/*
 * Turns a handle or a path into the volume serial and file index that name one file, and into a
 * text key for caches. An identity left with known at 0 never compares equal, not even to itself.
 */
#include "FileIdentity.h"

bool IdentifyHandle(HANDLE handle, FileIdentity* id) noexcept {
  // id is cleared right after this test, so every later false return leaves known at 0.
  if (!id) return false;
  *id = FileIdentity();
  BY_HANDLE_FILE_INFORMATION info;
  if (!handle || handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info)) return false;
  // A volume that keeps no file indexes answers zeros: nothing to tell
  // its files apart by.
  if (!info.nFileIndexHigh && !info.nFileIndexLow) return false;
  id->volume = info.dwVolumeSerialNumber;
  id->indexHigh = info.nFileIndexHigh;
  id->indexLow = info.nFileIndexLow;
  id->known = 1;
  return true;
}

bool IdentifyPath(const char* path, FileIdentity* id) noexcept {
  if (id) *id = FileIdentity();
  if (!path || !*path || !id) return false;
  HANDLE h = CreateFileA(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = IdentifyHandle(h, id);
  CloseHandle(h);
  return ok;
}

std::string IdentityKey(const FileIdentity& id) {
  char key[48];
  // The key is at most 32 characters plus the terminator, well inside the 48-byte buffer, and the
  // fixed-width hex keeps distinct identities distinct.
  wsprintfA(key, "<file %08lx %08lx%08lx>", static_cast<unsigned long>(id.volume),
            static_cast<unsigned long>(id.indexHigh), static_cast<unsigned long>(id.indexLow));
  return key;
}
