// The applet object behind CPlApplet.
#pragma once
#include <windows.h>
#include <cpl.h>

#include <cstddef>

#include "UiSystem.h"

static_assert(sizeof(CPLINFO) == 12 + sizeof(LONG_PTR), "CPLINFO is packed");
static_assert(sizeof(NEWCPLINFOW) == 476, "NEWCPLINFOW is packed");
static_assert(offsetof(NEWCPLINFOW, hIcon) == 20 && offsetof(NEWCPLINFOW, szName) == 28 &&
                  offsetof(NEWCPLINFOW, szInfo) == 92 && offsetof(NEWCPLINFOW, szHelpFile) == 220,
              "NEWCPLINFOW layout");

namespace reelgate {

// Copies at most count - 1 characters of src into dst and terminates it.
void CopyCut(wchar_t* dst, size_t count, const wchar_t* src);

class CControlPanelApp {
 public:
  // Stores the instance in the process-wide pointer that CPlApplet uses.
  CControlPanelApp();
  ~CControlPanelApp();
  CControlPanelApp(const CControlPanelApp&) = delete;
  CControlPanelApp& operator=(const CControlPanelApp&) = delete;

  static CControlPanelApp* Instance();

  BOOL InitInstance() { return TRUE; }
  LONG Dispatch(HWND hwndCpl, UINT msg, LPARAM lParam1, LPARAM lParam2);

  void OnInit() {}
  void OnGetCount() {}
  void OnInquire(UINT applet, CPLINFO* info);
  void OnNewInquire(UINT applet, NEWCPLINFOW* info);
  void OnDblclk(HWND hwndCpl, UINT applet, LONG_PTR data);
  void OnStop(UINT applet, LONG_PTR data) { (void)applet, (void)data; }
  void OnExit() {}
};

}  // namespace reelgate
