/*
 * Implements the Control Panel applet protocol. CPlApplet passes each message to Dispatch on the
 * instance whose constructor last stored itself in a file-level pointer. Dispatch calls the
 * matching On handler and returns the value the protocol expects for that message. The inquire
 * handlers describe one applet from its icon and string resources. A double click runs the
 * settings dialog modally, so CPlApplet returns only once the dialog closes.
 */
#include "ControlPanelApp.h"

#include <cwchar>
#include <string>

#include "ReelgateCplDlg.h"
#include "UiDialog.h"
#include "resource.h"

namespace reelgate {

namespace {
// Set by the constructor. The destructor clears it only while it still points at that object, so
// destroying an earlier instance cannot unregister a later one.
CControlPanelApp* g_app = nullptr;
}

void CopyCut(wchar_t* dst, size_t count, const wchar_t* src) {
  // With count 0 there is no room even for the terminator, so dst is left untouched.
  if (count == 0) return;
  // A null src is copied as an empty string.
  size_t n = src ? wcslen(src) : 0;
  // One unit is kept for the terminator: a 40-character src with count 32 copies 31 characters and
  // writes L'\0' at dst[31].
  if (n > count - 1) n = count - 1;
  if (n) wmemcpy(dst, src, n);
  dst[n] = L'\0';
}

CControlPanelApp::CControlPanelApp() { g_app = this; }

CControlPanelApp::~CControlPanelApp() {
  if (g_app == this) g_app = nullptr;
}

CControlPanelApp* CControlPanelApp::Instance() { return g_app; }

LONG CControlPanelApp::Dispatch(HWND hwndCpl, UINT msg, LPARAM lParam1, LPARAM lParam2) {
  switch (msg) {
    case CPL_INIT:
      OnInit();
      return 1;
    // For CPL_GETCOUNT the return value is the number of applets, so this module reports one
    // applet.
    case CPL_GETCOUNT:
      OnGetCount();
      return 1;
    case CPL_INQUIRE:
      OnInquire(static_cast<UINT>(lParam1), reinterpret_cast<CPLINFO*>(lParam2));
      return 0;
    case CPL_SELECT:
      return 1;
    case CPL_DBLCLK:
      OnDblclk(hwndCpl, static_cast<UINT>(lParam1), lParam2);
      return 0;
    case CPL_STOP:
      OnStop(static_cast<UINT>(lParam1), lParam2);
      return 1;
    case CPL_EXIT:
      OnExit();
      return 0;
    case CPL_NEWINQUIRE:
      OnNewInquire(static_cast<UINT>(lParam1), reinterpret_cast<NEWCPLINFOW*>(lParam2));
      return 0;
    case CPL_STARTWPARMSA:
    case CPL_STARTWPARMSW:
      // Not handled: the Control Panel then opens the applet by CPL_DBLCLK.
      return 0;
    default:
      return 1;
  }
}

void CControlPanelApp::OnInquire(UINT, CPLINFO* info) {
  info->idIcon = IDI_REELGATE;
  info->idName = IDS_APPLET_NAME;
  info->idInfo = IDS_APPLET_INFO;
  info->lData = 0;
}

void CControlPanelApp::OnNewInquire(UINT, NEWCPLINFOW* info) {
  // dwSize is 476, the size the header's static_asserts fix. The name and info strings are cut by
  // CopyCut to their arrays' lengths.
  info->dwSize = sizeof(NEWCPLINFOW);
  info->dwFlags = 0;
  info->dwHelpContext = 0;
  info->lData = 0;
  info->hIcon = LoadIconW(vyrui::ResourceModule(), MAKEINTRESOURCEW(IDI_REELGATE));
  CopyCut(info->szName, sizeof info->szName / sizeof info->szName[0], vyrui::LoadText(IDS_APPLET_NAME).c_str());
  CopyCut(info->szInfo, sizeof info->szInfo / sizeof info->szInfo[0], vyrui::LoadText(IDS_APPLET_INFO).c_str());
  info->szHelpFile[0] = L'\0';
}

void CControlPanelApp::OnDblclk(HWND, UINT, LONG_PTR) {
  // The dialog gets no parent window; hwndCpl is ignored. DoModal blocks until the dialog closes.
  CReelgateCplDlg dlg(nullptr);
  dlg.DoModal();
}

}  // namespace reelgate
