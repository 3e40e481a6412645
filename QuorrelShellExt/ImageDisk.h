// Finding and opening the image disks.
#pragma once
#include <windows.h>

#include "MountDriver.h"
#include "MountSystem.h"

namespace rgmount {

class CAviContextMenu;

// Units of a temporary DOS device name buffer.
const size_t kTempNameChars = 64;

// Opens an NT device that has no Win32 name through a temporary DOS device
// name, left defined in name for the caller to remove (RemoveTempName).
// Answers the handle, INVALID_HANDLE_VALUE when the device does not open
// (the name is removed again), or nullptr when no name could be defined.
HANDLE OpenImageDisk(MountSystem& sys, const wchar_t* target, wchar_t (&name)[kTempNameChars]);
// Removes our definition of a DOS name, and only ours.
BOOL RemoveDosName(MountSystem& sys, const wchar_t* name, const wchar_t* target);

// "\Device\QuorrelsDisk<i>".
void ImageDiskPath(DWORD index, wchar_t (&path)[64]);

// Asks every image disk what it holds: true when the object's movie (or,
// for a drive root, a movie on that letter) is mounted, its letter then
// stored through drive. *freeDisk tells whether a disk is free. Stores the
// disk count in the object.
bool ScanImageDisks(CAviContextMenu* object, bool* freeDisk, WCHAR* drive);

// The record's path after "\??\" equals path, without regard to case; the
// comparison stays inside the record's path field.
bool RecordHoldsPath(const VYRQDISK_IMAGE_RECORD& record, const wchar_t* path);

// The number of image disks the driver offers (2 when unknown).
DWORD ReadImageDiskCount(MountSystem& sys);

}  // namespace rgmount
