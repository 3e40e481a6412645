// Plays the user of the settings dialog that Wine's Control Panel opened in
// another process: checks what it shows, changes two settings and presses OK.
// Exit code 0 when everything was as expected.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

int failures = 0;

void Expect(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what);
    ++failures;
  }
}

bool TextIs(HWND dlg, int id, const wchar_t* want) {
  wchar_t buf[256] = {};
  GetDlgItemTextW(dlg, id, buf, 256);
  if (wcscmp(buf, want) == 0) return true;
  std::printf("control %d shows \"%ls\", not \"%ls\"\n", id, buf, want);
  return false;
}

}  // namespace

int wmain() {
  HWND dlg = nullptr;
  for (int i = 0; i < 600 && !(dlg && IsWindowVisible(dlg)); ++i) {
    dlg = FindWindowW(L"#32770", L"Veyrand Reelgate Settings");
    if (!dlg) Sleep(100);
  }
  if (!dlg) {
    std::printf("FAIL: the settings dialog did not open\n");
    return 1;
  }
  for (int i = 0; i < 100; ++i) {
    wchar_t preview[64] = {};
    GetDlgItemTextW(dlg, 1014, preview, 64);
    if (wcscmp(preview, L"Frame 1.dpx") == 0) break;
    Sleep(100);
  }
  // Any message box the applet shows instead, with its text.
  EnumWindows(
      [](HWND h, LPARAM) -> BOOL {
        wchar_t title[128] = {}, text[256] = {};
        GetWindowTextW(h, title, 128);
        if (IsWindowVisible(h) && GetDlgItemTextW(h, 0xFFFF, text, 256) > 0)
          std::printf("message box \"%ls\": %ls\n", title, text);
        return TRUE;
      },
      0);
  Expect(TextIs(dlg, 1011, L"2500"), "frames per folder");
  Expect(TextIs(dlg, 1010, L"C:\\windows\\temp"), "scratch folder");
  Expect(TextIs(dlg, 1007, L"Frame "), "filename template");
  Expect(TextIs(dlg, 1009, L"Frame Folder "), "folder template");
  Expect(TextIs(dlg, 1014, L"Frame 1.dpx"), "preview");
  Expect(!IsWindowEnabled(GetDlgItem(dlg, 1004)), "Apply disabled after opening");

  SetDlgItemTextW(dlg, 1007, L"Take ");
  Expect(TextIs(dlg, 1014, L"Take 1.dpx"), "preview follows the template");
  SendMessageW(GetDlgItem(dlg, 1017), BM_CLICK, 0, 0);
  Expect(IsWindowEnabled(GetDlgItem(dlg, 1004)) != FALSE, "Apply enabled by a change");
  PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dlg, IDOK)));
  for (int i = 0; i < 100 && IsWindow(dlg); ++i) Sleep(100);
  Expect(!IsWindow(dlg), "OK closes the dialog");
  return failures ? 1 : 0;
}
