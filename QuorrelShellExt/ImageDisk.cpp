#include "ImageDisk.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "AviContextMenu.h"
#include "MountDriver.h"

namespace rgmount {

// For index 3 this writes "\Device\QuorrelsDisk3".
void ImageDiskPath(DWORD index, wchar_t (&path)[64]) { swprintf(path, 64, L"%ls%u", kImageDiskStem, index); }

BOOL RemoveDosName(MountSystem& sys, const wchar_t* name, const wchar_t* target) {
  // Exact match: an older definition of the same name is someone else's.
  return sys.DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_RAW_TARGET_PATH, name,
                              target);
}

HANDLE OpenImageDisk(MountSystem& sys, const wchar_t* target, wchar_t (&name)[kTempNameChars]) {
  name[0] = 0;
  bool found = false;
  // Tries at most 100 candidate names; a failed or unusable candidate costs one attempt.
  for (int attempt = 0; attempt < 100 && !found; ++attempt) {
    wchar_t temp[MAX_PATH] = {};
    if (!sys.TempName(temp)) continue;
    size_t n = wcsnlen(temp, MAX_PATH);
    // At most 63 units, so the name and its NUL fit the 64-unit buffer that callers pass.
    if (n == 0 || n >= kTempNameChars) continue;
    // "\s1c." style names become plain device names: "ts1ct".
    if (temp[0] == L'\\') temp[0] = L't';
    if (temp[n - 1] == L'.') temp[n - 1] = L't';
    wchar_t existing[1024];
    // A name already defined is skipped, so an existing definition is never shadowed or replaced.
    if (sys.QueryDosDeviceW(temp, existing, 1024) != 0) continue;
    wcscpy(name, temp);
    found = true;
  }
  if (!found) {
    name[0] = 0;
    return nullptr;
  }
  // A failed definition leaves nothing to remove, so the answer is nullptr, not
  // INVALID_HANDLE_VALUE.
  if (!sys.DefineDosDeviceW(DDD_RAW_TARGET_PATH, name, target)) {
    name[0] = 0;
    return nullptr;
  }
  wchar_t path[256];
  // For the name "ts1ct" this builds "\\.\ts1ct".
  swprintf(path, 256, L"\\\\.\\%ls", name);
  HANDLE h = sys.CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    RemoveDosName(sys, name, target);
    name[0] = 0;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

// Starts from 2, so a missing key or value still scans two disks; a stored 0 scans none, and
// anything above 64 is cut to 64.
DWORD ReadImageDiskCount(MountSystem& sys) {
  DWORD count = 2;
  HKEY key = nullptr;
  if (sys.RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDiskParametersKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    // The value's type is not looked at: its first four bytes are the count.
    DWORD value = 0, bytes = sizeof(value);
    if (sys.RegQueryValueExW(key, kDiskCountValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &bytes) ==
            ERROR_SUCCESS &&
        bytes == sizeof(value))
      count = value;
    sys.RegCloseKey(key);
  }
  // A wild count would keep Explorer scanning for ever.
  return count > kMaxImageDisks ? kMaxImageDisks : count;
}

bool RecordHoldsPath(const VYRQDISK_IMAGE_RECORD& record, const wchar_t* path) {
  const WCHAR* mounted = record.Path + 4;
  // (544 - 32) / 2 - 4 = 252 units may follow the prefix, so wcsnlen never reads past Path into
  // DriveLetter.
  const size_t field = (offsetof(VYRQDISK_IMAGE_RECORD, DriveLetter) - offsetof(VYRQDISK_IMAGE_RECORD, Path)) /
                           sizeof(WCHAR) - 4;
  size_t a = wcsnlen(mounted, field);
  size_t b = wcsnlen(path, MAX_PATH);
  // Unequal lengths answer at once, and an empty record path never matches, even an empty path.
  if (a != b || a == 0) return false;
  return CompareStringOrdinal(mounted, static_cast<int>(a), path, static_cast<int>(b), TRUE) == CSTR_EQUAL;
}

bool ScanImageDisks(CAviContextMenu* object, bool* freeDisk, WCHAR* drive) {
  MountSystem& sys = object->System();
  object->m_nImageDisks = 2;
  *freeDisk = false;
  object->m_nImageDisks = ReadImageDiskCount(sys);
  // A drive root is matched by letter, any other path by the record's path.
  const bool root = IsDriveRoot(object->m_szFile);
  bool mounted = false;
  for (DWORD i = 0; i < object->m_nImageDisks; ++i) {
    wchar_t target[64];
    ImageDiskPath(i, target);
    wchar_t name[kTempNameChars];
    HANDLE h = OpenImageDisk(sys, target, name);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    VYRQDISK_IMAGE_RECORD record;
    memset(&record, 0, sizeof(record));
    DWORD returned = 0;
    BOOL ok = sys.DeviceIoControl(h, IOCTL_VYRQDISK_QUERY_IMAGE, nullptr, 0, &record, sizeof(record), &returned,
                                  nullptr);
    // Taken before CloseHandle and the name removal, which may change the thread's last error.
    DWORD error = ok ? 0 : GetLastError();
    sys.CloseHandle(h);
    RemoveDosName(sys, name, target);
    if (!ok) {
      // ERROR_NOT_READY marks a disk that holds no image, so it counts as free.
      if (error == ERROR_NOT_READY) *freeDisk = true;
      continue;
    }
    // A short answer still means the disk is taken, but says nothing of it.
    if (returned < offsetof(VYRQDISK_IMAGE_RECORD, DriveLetter) + sizeof(WCHAR)) continue;
    // A record shorter than 546 bytes, the end of DriveLetter, has already been skipped.
    if (root) {
      // A root stops at its first match, so later disks are not asked.
      if (object->m_szFile[0] == record.DriveLetter) {
        *drive = record.DriveLetter;
        return true;
      }
    } else if (RecordHoldsPath(record, object->m_szFile)) {
      *drive = record.DriveLetter;
      // A path match keeps scanning, so a later match overwrites *drive and later free disks still
      // set *freeDisk.
      mounted = true;
    }
  }
  return mounted;
}

}  // namespace rgmount
