#include "MountWorkflow.h"

#include <cstdio>
#include <cwchar>
#include <string>

#include "AviContextMenu.h"
#include "MountDriver.h"

namespace rgmount {
namespace {

const wchar_t kBusyText[] =
    L"The movie cannot be unmounted at this time.\n\nEnsure all files and applications accessing the volume are "
    L"closed and try again shortly.";
const wchar_t kUnlockText[] = L"Warning, Reelgate was unable to unlock the volume.";
const wchar_t kInvalidFramesText[] =
    L"Warning! %u invalid frames have not been written to the movie.\n\nEnsure all frames are of a valid format "
    L"(ie. DPX) and have dimensions that match the movie.\nUnmounting the movie at this time will cause the invalid "
    L"frames to be lost.\n\nDo you still wish to unmount the movie?";
const wchar_t kSurplusFilesText[] =
    L"Warning! %llu files were not recognised as frames and will not be included in the movie.\n\nIf these are "
    L"simply temporary files you can ignore this warning. Otherwise, ensure your\nframe names match the format of "
    L"other frames in the movie, otherwise Reelgate will not\nrecognize them as valid frames.\n\nDo you still wish "
    L"to unmount this movie?";

}  // namespace

bool MountAvi(CAviContextMenu* object, HWND owner, DWORD flags) {
  object->m_dwMountFlags = flags;
  object->System().MessageBoxW(owner, L"Reelgate cannot perform this operation at this time.", L"Reelgate Error",
                               MB_ICONWARNING);
  return false;
}

bool UnmountAvi(CAviContextMenu* object, HWND owner, bool silent, const WCHAR* drive) {
  MountSystem& sys = object->System();
  WCHAR letter = drive ? *drive : object->m_chDrive;
  (void)sys;
  (void)owner;
  (void)silent;
  (void)letter;
  (void)kBusyText;
  (void)kUnlockText;
  (void)kInvalidFramesText;
  (void)kSurplusFilesText;
  return false;
}

}  // namespace rgmount
