// Mounting a movie as a drive and unmounting it again.
#pragma once
#include <windows.h>

namespace rgmount {

class CAviContextMenu;

// Mounts the object's movie (m_szFile) on a free image disk and drive
// letter, with the progress dialog; true when the mount completed.
bool MountAvi(CAviContextMenu* object, HWND owner, DWORD flags);

// Takes the drive of a mounted movie away: the given letter, or the
// object's own when drive is null. Silent mode asks nothing and shows no
// busy message. True when the volume was dismounted.
bool UnmountAvi(CAviContextMenu* object, HWND owner, bool silent, const WCHAR* drive);

}  // namespace rgmount
