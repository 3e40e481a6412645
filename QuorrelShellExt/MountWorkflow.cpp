#include "MountWorkflow.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "AviContextMenu.h"
#include "ImageDisk.h"
#include "MountDriver.h"
#include "MountProgress.h"

namespace rgmount {
namespace {

const wchar_t kCannotPerform[] = L"Reelgate cannot perform this operation at this time.";
const wchar_t kErrorCaption[] = L"Reelgate Error";
const wchar_t kImproperlyInstalled[] = L"This movie cannot be mounted as Reelgate is improperly installed.";
const wchar_t kInternalError[] = L"Reelgate cannot mount this movie due to an internal error.";
const wchar_t kNoLetters[] = L"Reelgate cannot mount this movie as there are no free drive letters.";
const wchar_t kOpenRefused[] = L"Reelgate cannot mount this movie at this time, try again later.";
const wchar_t kLinkFailed[] = L"Reelgate cannot mount this movie as a drive, try again later.";
const wchar_t kRootFailed[] = L"Reelgate encountered an internal error and cannot mount this movie.";
const wchar_t kLimit[] = L"Reelgate movie limit exceeded. You must unmounting a movie before mounting this one.";

const wchar_t kBusyText[] =
    L"The movie cannot be unmounted at this time.\n\nEnsure all files and applications accessing the volume are "
    L"closed and try again shortly.";
const wchar_t kBusyCaption[] = L"Reelgate Busy";
const wchar_t kUnlockText[] = L"Warning, Reelgate was unable to unlock the volume.";
const wchar_t kNotReleasedText[] =
    L"Reelgate could not release the movie after the failed mount.\n\nUnmount the movie to release it.";
const wchar_t kInvalidFramesText[] =
    L"Warning! %u invalid frames have not been written to the movie.\n\nEnsure all frames are of a valid format "
    L"(ie. DPX) and have dimensions that match the movie.\nUnmounting the movie at this time will cause the invalid "
    L"frames to be lost.\n\nDo you still wish to unmount the movie?";
const wchar_t kInvalidFramesCaption[] = L"Data Loss Warning";
const wchar_t kSurplusFilesText[] =
    L"Warning! %llu files were not recognised as frames and will not be included in the movie.\n\nIf these are "
    L"simply temporary files you can ignore this warning. Otherwise, ensure your\nframe names match the format of "
    L"other frames in the movie, otherwise Reelgate will not\nrecognize them as valid frames.\n\nDo you still wish "
    L"to unmount this movie?";
const wchar_t kSurplusFilesCaption[] = L"Unrecognized Files Detected";

void Post(CAviContextMenu* object, UINT msg) { PostMessageW(object->m_hDlg, msg, 0, 0); }

// The first letter from D to Z that the drive strings do not hold, upper case; 0 when all are taken.
WCHAR FreeLetter(const wchar_t* strings, DWORD units) {
  for (wchar_t c = L'd'; c <= L'z'; ++c) {
    wchar_t upper = static_cast<wchar_t>(c - L'a' + L'A');
    bool taken = false;
    for (DWORD i = 0; i < units && !taken; ++i) taken = strings[i] == c || strings[i] == upper;
    if (!taken) return upper;
  }
  return 0;
}

// Where an unmount stopped. kNotOurs: the letter or its disk is another
// mount's now; kNoImage: our letter leads to our disk, which holds nothing.
enum class UnmountStop {
  kUnmounted, kNotOpened, kNotLocked, kDeclined, kNotClosed, kNotDismounted, kNotOurs, kNoImage
};

// A mount being rolled back: its disk, the movie and letter it gave the
// image, and the disk handle it kept (or none). Only what still holds
// that movie on that letter is the rollback's to take.
struct OurMount {
  const wchar_t* diskTarget;  // "\Device\QuorrelsDisk<i>"
  const wchar_t* file;
  WCHAR letter;
  HANDLE disk;
};

UnmountStop UnmountVolume(CAviContextMenu* object, HWND owner, bool silent, const WCHAR* drive,
                          const OurMount* mine);

enum class Holds { kOurs, kFree, kOther, kUnknown };

// What a disk, or a movie volume (which passes the request down to its
// disk), holds.
Holds AskImage(MountSystem& sys, HANDLE device, const wchar_t* file, WCHAR letter) {
  VYRQDISK_IMAGE_RECORD record;
  memset(&record, 0, sizeof(record));
  DWORD returned = 0;
  if (!sys.DeviceIoControl(device, IOCTL_VYRQDISK_QUERY_IMAGE, nullptr, 0, &record, sizeof(record), &returned,
                           nullptr))
    return GetLastError() == ERROR_NOT_READY ? Holds::kFree : Holds::kUnknown;
  if (returned < offsetof(VYRQDISK_IMAGE_RECORD, DriveLetter) + sizeof(WCHAR)) return Holds::kUnknown;
  return record.DriveLetter == letter && RecordHoldsPath(record, file) ? Holds::kOurs : Holds::kOther;
}

// Opens a disk by a temporary name for one request: Run(handle) answers
// through it. False when the disk does not open.
template <typename F>
bool WithNewDiskHandle(MountSystem& sys, const wchar_t* target, F run) {
  wchar_t name[kTempNameChars];
  HANDLE h = OpenImageDisk(sys, target, name);
  if (!h || h == INVALID_HANDLE_VALUE) return false;
  run(h);
  sys.CloseHandle(h);
  RemoveDosName(sys, name, target);
  return true;
}

// What our mount's disk holds: through the handle it kept, else through a
// new open of the disk.
Holds AskOurDisk(MountSystem& sys, const OurMount& mine) {
  if (mine.disk) return AskImage(sys, mine.disk, mine.file, mine.letter);
  Holds holds = Holds::kUnknown;
  WithNewDiskHandle(sys, mine.diskTarget, [&](HANDLE h) { holds = AskImage(sys, h, mine.file, mine.letter); });
  return holds;
}

enum class Detach { kGone, kOther, kStays };

// Takes our image off the disk for a volume that never opened for us: no
// lock can be had there, so no file of it is proved closed (a program may
// have opened the volume between our opens); the record is checked first.
// Tries the handle the mount kept, then once more by a new open of the
// disk the image sits on. kGone: the disk holds no image of ours any more;
// kOther: another movie's or another letter's, left alone.
Detach DetachThroughDisk(MountSystem& sys, const OurMount& mine) {
  auto attempt = [&](HANDLE h) {
    Holds holds = AskImage(sys, h, mine.file, mine.letter);
    if (holds == Holds::kFree) return Detach::kGone;
    if (holds == Holds::kOther) return Detach::kOther;
    DWORD returned = 0;
    if (holds == Holds::kOurs &&
        sys.DeviceIoControl(h, IOCTL_VYRQDISK_CLOSE_IMAGE, nullptr, 0, nullptr, 0, &returned, nullptr))
      return Detach::kGone;
    return Detach::kStays;
  };
  Detach result = Detach::kStays;
  if (mine.disk) result = attempt(mine.disk);
  if (result == Detach::kStays) WithNewDiskHandle(sys, mine.diskTarget, [&](HANDLE h) { result = attempt(h); });
  return result;
}

// An image of the object's movie attached for letter while the letter
// leads elsewhere: a mount left half made (its link refused, its image
// refused to let go). No letter is ever taken from an attached image, so
// no file can be open on it. Takes it off its disk; true when one went.
bool ReleaseUnlinkedImage(CAviContextMenu* object, WCHAR letter) {
  MountSystem& sys = object->System();
  if (!object->m_szFile[0] || IsDriveRoot(object->m_szFile)) return false;
  wchar_t name[3] = {letter, L':', 0};
  wchar_t target[1024] = {};
  if (sys.QueryDosDeviceW(name, target, 1024) == 0) target[0] = 0;
  const DWORD disks = ReadImageDiskCount(sys);
  bool released = false;
  for (DWORD i = 0; i < disks && !released; ++i) {
    wchar_t diskTarget[64];
    ImageDiskPath(i, diskTarget);
    if (wcscmp(target, diskTarget) == 0) continue;  // the letter's own disk
    WithNewDiskHandle(sys, diskTarget, [&](HANDLE h) {
      DWORD returned = 0;
      released = AskImage(sys, h, object->m_szFile, letter) == Holds::kOurs &&
                 sys.DeviceIoControl(h, IOCTL_VYRQDISK_CLOSE_IMAGE, nullptr, 0, nullptr, 0, &returned, nullptr);
    });
  }
  return released;
}

}  // namespace

bool MountAvi(CAviContextMenu* object, HWND owner, DWORD flags) {
  MountSystem& sys = object->System();
  object->m_dwMountFlags = flags;
  object->m_bBoxOpened = false;
  object->m_bSuccess = false;
  object->m_hDlg = nullptr;
  ResetEvent(object->m_hReadyEvent);
  HANDLE thread = CreateThread(nullptr, 0, MountDialogThread, object, 0, nullptr);
  bool ready = thread && WaitForSingleObject(object->m_hReadyEvent, INFINITE) == WAIT_OBJECT_0;
  if (!ready || !object->m_bBoxOpened) {
    if (thread) {
      WaitForSingleObject(thread, INFINITE);
      CloseHandle(thread);
    }
    sys.MessageBoxW(owner, kCannotPerform, kErrorCaption, MB_ICONWARNING);
    return false;
  }
  Post(object, WM_MOUNT_SEARCHING);

  HANDLE disk = nullptr;
  wchar_t tempName[kTempNameChars] = {};
  wchar_t diskTarget[64] = {};
  bool linked = false;
  bool attached = false;  // the image-disk driver took our image
  bool found = false;
  wchar_t letterName[3] = {};
  bool volumeOpened = false;  // the new root opened once
  auto fail = [&](const wchar_t* text) {
    // Once our image is attached the handle stays for the rollback.
    if (disk && !attached) {
      sys.CloseHandle(disk);
      disk = nullptr;
    }
    object->m_strStatus = text;
    Post(object, WM_MOUNT_ERROR);
  };

  for (DWORD i = 0; i < object->m_nImageDisks && !found; ++i) {
    ImageDiskPath(i, diskTarget);
    HANDLE h = OpenImageDisk(sys, diskTarget, tempName);
    if (h == INVALID_HANDLE_VALUE) {
      fail(kImproperlyInstalled);
      found = true;  // the failure ends the search
      break;
    }
    if (!h) continue;
    VYRQDISK_IMAGE_RECORD record;
    memset(&record, 0, sizeof(record));
    DWORD returned = 0;
    BOOL ok = sys.DeviceIoControl(h, IOCTL_VYRQDISK_QUERY_IMAGE, nullptr, 0, &record, sizeof(record), &returned,
                                  nullptr);
    if (ok || GetLastError() != ERROR_NOT_READY) {
      sys.CloseHandle(h);
      RemoveDosName(sys, tempName, diskTarget);
      tempName[0] = 0;
      continue;
    }
    found = true;
    disk = h;

    wchar_t strings[2048];
    DWORD units = sys.GetLogicalDriveStringsW(2048, strings);
    if (units == 0 || units > 2048) {
      fail(kInternalError);
      break;
    }
    WCHAR letter = FreeLetter(strings, units);
    if (!letter) {
      fail(kNoLetters);
      break;
    }
    object->m_chDrive = letter;
    // A path the record cannot hold would attach another file.
    if (!PathFitsImageRecord(object->m_szFile)) {
      fail(kInternalError);
      break;
    }
    memset(&record, 0, sizeof(record));
    swprintf(reinterpret_cast<wchar_t*>(record.Path), 256, L"\\??\\%ls", object->m_szFile);
    record.DriveLetter = letter;
    Post(object, WM_MOUNT_LOADING);
    if (!sys.DeviceIoControl(disk, IOCTL_VYRQDISK_OPEN_IMAGE, &record, sizeof(record), nullptr, 0, &returned,
                             nullptr)) {
      fail(kOpenRefused);
      break;
    }
    attached = true;
    letterName[0] = letter;
    letterName[1] = L':';
    if (!sys.DefineDosDeviceW(DDD_RAW_TARGET_PATH, letterName, diskTarget)) {
      fail(kLinkFailed);
      break;
    }
    linked = true;
    // The disk handle stays until the new root has opened: a rollback of a
    // volume that never opened takes the image away through it.
    Post(object, WM_MOUNT_MOUNTING);
    sys.Sleep(100);
    wchar_t root[8];
    swprintf(root, 8, L"\\\\.\\%lc:", letter);
    HANDLE volume = sys.CreateFileW(root, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    if (volume != INVALID_HANDLE_VALUE) {
      sys.CloseHandle(volume);
      volumeOpened = true;
      sys.CloseHandle(disk);
      disk = nullptr;
      Post(object, WM_MOUNT_FINISH);
    } else {
      sys.Sleep(1000);
      fail(kRootFailed);
    }
  }
  if (!found) fail(kLimit);

  bool ended = WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0;
  CloseHandle(thread);
  object->m_hDlg = nullptr;
  if ((!ended || !object->m_bSuccess) && attached) {
    // No failed mount may keep the movie, and none may take a disk from
    // under open files: the image goes through the locked volume, or
    // through the disk only when the volume never opened. While the user
    // read the failure, another window may have unmounted our letter and
    // mounted its own movie on the same disk and letter: only what still
    // holds our movie on our letter is taken.
    const OurMount mine = {diskTarget, object->m_szFile, object->m_chDrive, disk};
    UnmountStop stop = UnmountStop::kNotOpened;
    if (linked) stop = UnmountVolume(object, owner, true, &object->m_chDrive, &mine);
    bool letterGoes = false;
    if (stop == UnmountStop::kUnmounted || stop == UnmountStop::kNotOurs) {
      // Done, letter and all; or nothing here is ours any more.
    } else if (stop == UnmountStop::kNotOpened && !volumeOpened) {
      Detach detach = DetachThroughDisk(sys, mine);
      letterGoes = detach == Detach::kGone && linked;
      // The scan still finds the movie; its next unmount releases it.
      if (detach == Detach::kStays) sys.MessageBoxW(owner, kNotReleasedText, kErrorCaption, MB_ICONWARNING);
    } else if (stop == UnmountStop::kNotDismounted || stop == UnmountStop::kNoImage) {
      // The image is off the disk; only our letter is left.
      letterGoes = true;
    }
    // Else the letter stays with the image, so that the next scan finds the
    // movie where it is and the Unmount item can take it away later.
    if (letterGoes) RemoveDosName(sys, letterName, diskTarget);
  }
  if (disk) sys.CloseHandle(disk);
  if (tempName[0]) RemoveDosName(sys, tempName, diskTarget);
  return ended && object->m_bSuccess;
}

bool UnmountAvi(CAviContextMenu* object, HWND owner, bool silent, const WCHAR* drive) {
  return UnmountVolume(object, owner, silent, drive, nullptr) == UnmountStop::kUnmounted;
}

namespace {

UnmountStop UnmountVolume(CAviContextMenu* object, HWND owner, bool silent, const WCHAR* drive,
                          const OurMount* mine) {
  MountSystem& sys = object->System();
  WCHAR letter = drive ? *drive : object->m_chDrive;
  std::wstring reason;
  UnmountStop stop = UnmountStop::kNotOpened;
  bool locked = false;
  HANDLE volume = INVALID_HANDLE_VALUE;
  wchar_t name[3] = {0, L':', 0};
  wchar_t target[1024] = {};

  do {
    // Only a letter that is one of our image disks is ours to take away.
    if (letter >= L'a' && letter <= L'z') letter = static_cast<WCHAR>(letter - L'a' + L'A');
    if (letter < L'A' || letter > L'Z') {
      reason = L"Unable to open symlink ...";
      break;
    }
    name[0] = letter;
    if (sys.QueryDosDeviceW(name, target, 1024) == 0 ||
        wcsncmp(target, kImageDiskStem, wcslen(kImageDiskStem)) != 0) {
      // A movie whose mount was left without its letter goes by its disk.
      if (!mine && ReleaseUnlinkedImage(object, letter)) {
        stop = UnmountStop::kUnmounted;
        break;
      }
      reason = L"Unable to open symlink ...";
      break;
    }
    if (mine) {
      if (wcscmp(target, mine->diskTarget) != 0) {
        stop = UnmountStop::kNotOurs;
        break;
      }
      Holds holds = AskOurDisk(sys, *mine);
      if (holds == Holds::kUnknown) break;  // nothing touched
      if (holds != Holds::kOurs) {
        stop = holds == Holds::kFree ? UnmountStop::kNoImage : UnmountStop::kNotOurs;
        break;
      }
    }
    wchar_t path[8];
    swprintf(path, 8, L"\\\\.\\%lc:", letter);
    volume = sys.CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    if (volume == INVALID_HANDLE_VALUE) {
      reason = L"Unable to open symlink ...";
      break;
    }
    DWORD returned = 0;
    for (int attempt = 0; attempt < 4 && !locked; ++attempt) {
      locked = sys.DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr) != FALSE;
      if (!locked) sys.Sleep(400);
    }
    if (!locked) {
      reason = L"Unable to lock volume ...";
      stop = UnmountStop::kNotLocked;
      break;
    }
    if (mine) {
      // Under the lock nobody else can unmount it: ask again, through the
      // locked volume.
      Holds holds = AskImage(sys, volume, mine->file, mine->letter);
      if (holds == Holds::kUnknown) {
        stop = UnmountStop::kNotLocked;  // not proved ours: it keeps its letter
        break;
      }
      if (holds != Holds::kOurs) {
        stop = holds == Holds::kFree ? UnmountStop::kNoImage : UnmountStop::kNotOurs;
        break;
      }
    } else if (!drive && object->m_szFile[0] && !IsDriveRoot(object->m_szFile) &&
               AskImage(sys, volume, object->m_szFile, letter) == Holds::kOther) {
      // Explorer's item was shown for this movie: another one mounted on
      // its letter since is not the item's to take.
      reason = L"Unable to open symlink ...";
      break;
    }
    stop = UnmountStop::kDeclined;
    if (!silent) {
      VYRQBOX_MOVIE_STATUS status;
      memset(&status, 0, sizeof(status));
      if (sys.DeviceIoControl(volume, IOCTL_VYRQBOX_GET_MOVIE_STATUS, nullptr, 0, &status, sizeof(status), &returned,
                              nullptr)) {
        // Only an explicit Yes goes on; a box that could not be shown is a No.
        wchar_t text[1024];
        if (status.InvalidFrames > 0) {
          swprintf(text, 1024, kInvalidFramesText, status.InvalidFrames);
          if (sys.MessageBoxW(owner, text, kInvalidFramesCaption, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) !=
              IDYES)
            break;
        } else if (static_cast<uint64_t>(status.Files) > static_cast<uint64_t>(status.FrameCount) + 5) {
          swprintf(text, 1024, kSurplusFilesText,
                   static_cast<unsigned long long>(static_cast<uint64_t>(status.Files) - status.FrameCount));
          if (sys.MessageBoxW(owner, text, kSurplusFilesCaption, MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
            break;
        }
      }
    }
    if (!sys.DeviceIoControl(volume, IOCTL_VYRQDISK_CLOSE_IMAGE, nullptr, 0, nullptr, 0, &returned, nullptr)) {
      reason = L"Unable to close volume ...";
      stop = UnmountStop::kNotClosed;
      break;
    }
    if (!sys.DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr)) {
      reason = L"Unable to dismount volume ...";
      stop = UnmountStop::kNotDismounted;
      break;
    }
    RemoveDosName(sys, name, target);
    stop = UnmountStop::kUnmounted;
  } while (false);

  if (stop != UnmountStop::kUnmounted && !silent && !reason.empty())
    sys.MessageBoxW(owner, kBusyText, kBusyCaption, MB_ICONINFORMATION);
  if (locked) {
    DWORD returned = 0;
    if (!sys.DeviceIoControl(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr))
      sys.MessageBoxW(owner, kUnlockText, kErrorCaption, MB_ICONWARNING);
  }
  if (volume != INVALID_HANDLE_VALUE) sys.CloseHandle(volume);
  return stop;
}

}  // namespace

}  // namespace rgmount
