// reelgate.cpl: the Control Panel applet for the mounting driver's settings.
#include <windows.h>

#include "ControlPanelApp.h"
#include "UiDialog.h"

namespace {
// This static object's constructor registers it as the instance that CPlApplet dispatches to.
reelgate::CControlPanelApp theApp;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    // Icons and strings are loaded from this module.
    vyrui::SetResourceModule(instance);
    return theApp.InitInstance();
  }
  return TRUE;
}

extern "C" LONG APIENTRY CPlApplet(HWND hwndCpl, UINT msg, LPARAM lParam1, LPARAM lParam2) {
  reelgate::CControlPanelApp* app = reelgate::CControlPanelApp::Instance();
  // Returns 0 for every message when no instance is registered.
  return app ? app->Dispatch(hwndCpl, msg, lParam1, lParam2) : 0;
}
