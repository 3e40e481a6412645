/*
 * Creates the shell extension's object through COM and asks it to mount one path, blocking until
 * the call returns; the object is released whatever the result.
 */
#include "MountMovie.h"

#include <objbase.h>

#include <cwchar>

#include "QuorrelShellExt_i.h"

namespace reelstarter {

HRESULT ReelstarterSystem::CreateMountObject(IAviContextMenu** out) {
  return CoCreateInstance(CLSID_AviContextMenu, nullptr, CLSCTX_INPROC_SERVER, IID_IAviContextMenu,
                          reinterpret_cast<void**>(out));
}

ReelstarterSystem& ReelstarterSystem::Real() {
  static ReelstarterSystem real;
  return real;
}

bool MountMovie(ReelstarterSystem& system, HWND owner, const std::wstring& path) {
  // A path the request cannot carry whole is refused, never cut.
  if (path.size() > kMaxMountPath) return false;
  IAviContextMenu* menu = nullptr;
  if (FAILED(system.CreateMountObject(&menu)) || !menu) return false;
  wchar_t buffer[kMaxMountPath + 1];
  // Copies the terminator too; the length check above keeps size() + 1 within the kMaxMountPath +
  // 1 units of the buffer.
  wmemcpy(buffer, path.c_str(), path.size() + 1);
  wchar_t drive = 0;
  // The length goes in bytes and without the terminator, so a 40-character path gives 80; the
  // drive value filled in here is not read afterwards.
  HRESULT hr = menu->do_mountImage(owner, reinterpret_cast<WCHAR*>(buffer), static_cast<ULONG>(path.size() * 2),
                                   reinterpret_cast<WCHAR*>(&drive));
  menu->Release();
  return SUCCEEDED(hr);
}

}  // namespace reelstarter
