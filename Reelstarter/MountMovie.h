// The mount request to the shell extension, made by COM class id.
#pragma once
#include <windows.h>

#include <string>

#include "MovieFile.h"
#include "UiSystem.h"

struct IAviContextMenu;

namespace reelstarter {

// The dialog layer's calls, the file calls that patch a new movie, and the
// creation of the shell extension's object. Tests answer or fail single
// calls.
class ReelstarterSystem : public vyrui::UiSystem, public MovieFileCalls {
 public:
  // CoCreateInstance of CLSID_AviContextMenu, in-process.
  virtual HRESULT CreateMountObject(IAviContextMenu** out);

  static ReelstarterSystem& Real();
};

// Longest path the request's buffer holds, without its terminator.
const size_t kMaxMountPath = 1023;

// Asks the shell extension to mount the movie, owner the given window (or
// none); returns once the whole mount is over. True when it succeeded.
bool MountMovie(ReelstarterSystem& system, HWND owner, const std::wstring& path);

}  // namespace reelstarter
