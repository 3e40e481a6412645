// Reelstarter.exe: makes a new movie from the template and mounts it, or
// mounts the movie named after "-M".
#include <windows.h>
#include <commctrl.h>

#include "ReelstarterDlg.h"

namespace {

class CReelstarterApp {
 public:
  // Runs the dialog as the main window; FALSE: the program ends with it.
  BOOL InitInstance() {
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    reelstarter::CReelstarterDlg dlg(GetCommandLineW());
    dlg.DoModal();
    return FALSE;
  }
};

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  CReelstarterApp app;
  app.InitInstance();
  return 0;
}
