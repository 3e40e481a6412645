// The Mount Progress dialog, its thread and the poll thread that follows
// the mounting driver. The record-to-controls logic is a presenter of its
// own, so that it runs without a window and with any clock.
#pragma once
#include <windows.h>

#include <map>
#include <string>

#include "MountDriver.h"

namespace rgmount {

class CAviContextMenu;

// Messages to the dialog.
const UINT WM_MOUNT_SEARCHING = WM_USER + 1;
const UINT WM_MOUNT_LOADING = WM_USER + 2;
const UINT WM_MOUNT_MOUNTING = WM_USER + 3;
const UINT WM_MOUNT_PROGRESS = WM_USER + 4;  // wParam: heap VYRQBOX_MOVIE_STATUS, freed by the dialog
const UINT WM_MOUNT_FINISH = WM_USER + 5;
const UINT WM_MOUNT_ERROR = WM_USER + 6;     // text in m_strStatus
const UINT WM_MOUNT_CLOSE = WM_USER + 7;     // wParam: the dialog's result

// What one step changes in the dialog.
struct ProgressView {
  std::map<int, std::wstring> texts;  // control id -> new text
  std::wstring append;                // added to the warnings box
  int bar = -1;                       // new bar position, -1: unchanged
  bool showOk = false;
};

// The steps, on the mount context of the object; each answers the changes.
ProgressView PresentSearching(CAviContextMenu& ctx);
ProgressView PresentLoading(CAviContextMenu& ctx);
ProgressView PresentMounting(CAviContextMenu& ctx);
ProgressView PresentRecord(CAviContextMenu& ctx, const VYRQBOX_MOVIE_STATUS& record, DWORD now);
ProgressView PresentFinished(CAviContextMenu& ctx);
// The finish request was refused; reason is the driver's error text
// (bytes up to the first NUL or the end), or null when it gave none.
ProgressView PresentFinishFailed(CAviContextMenu& ctx, const char* reason, size_t bytes);
ProgressView PresentError(CAviContextMenu& ctx);

// Status records on their way from the poll thread to the dialog.
VYRQBOX_MOVIE_STATUS* NewStatusRecord(const VYRQBOX_MOVIE_STATUS& from);
void FreeStatusRecord(VYRQBOX_MOVIE_STATUS* record);
long LiveStatusRecords();

// Resets the progress state, as the dialog thread does when it starts.
void ResetProgress(CAviContextMenu& ctx, DWORD now);

// "explorer.exe" on the drive, from the Windows directory (cut to 259 units).
std::wstring ExplorerCommandLine(const wchar_t* windowsDir, WCHAR drive);

// The dialog thread: opens the control device, runs the dialog, waits for
// the poll thread. Parameter: the CAviContextMenu.
DWORD WINAPI MountDialogThread(LPVOID object);
// The poll thread. Parameter: the CAviContextMenu.
DWORD WINAPI MountProgressQueryThread(LPVOID object);

}  // namespace rgmount
