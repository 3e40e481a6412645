// Drives the real Reelstarter.exe from another process, as a user would.
//   driver create EXE FOLDER PRESET   starts it on FOLDER\x.avi, chooses the
//                                     preset row, presses Create
//   driver mount EXE MOVIE            starts it with -M MOVIE
// Prints each message box's text ("box: ..."), answers it, and waits for
// the program to end. Exit 0 when it ended by itself within the time.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

struct Find {
  DWORD pid;
  const wchar_t* caption;
  HWND found;
};

BOOL CALLBACK FindWindowOf(HWND hwnd, LPARAM p) {
  auto* f = reinterpret_cast<Find*>(p);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  wchar_t cls[32] = {}, caption[128] = {};
  GetClassNameW(hwnd, cls, 32);
  GetWindowTextW(hwnd, caption, 128);
  if (pid == f->pid && IsWindowVisible(hwnd) && wcscmp(cls, L"#32770") == 0 && wcscmp(caption, f->caption) == 0) {
    f->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

HWND WaitWindow(DWORD pid, const wchar_t* caption, HANDLE process, DWORD ms) {
  for (DWORD waited = 0; waited < ms; waited += 50) {
    Find f = {pid, caption, nullptr};
    EnumWindows(FindWindowOf, reinterpret_cast<LPARAM>(&f));
    if (f.found) return f.found;
    if (WaitForSingleObject(process, 50) == WAIT_OBJECT_0) return nullptr;
  }
  return nullptr;
}

std::string Utf8(const wchar_t* w) {
  char buf[1024] = {};
  WideCharToMultiByte(CP_UTF8, 0, w, -1, buf, sizeof buf, nullptr, nullptr);
  return buf;
}

// Answers every message box until the program ends; false on timeout.
bool AnswerUntilEnd(const PROCESS_INFORMATION& pi, DWORD ms) {
  for (DWORD waited = 0; waited < ms; waited += 100) {
    if (WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) return true;
    Find f = {pi.dwProcessId, L"Error", nullptr};
    EnumWindows(FindWindowOf, reinterpret_cast<LPARAM>(&f));
    if (f.found) {
      wchar_t text[512] = {};
      GetDlgItemTextW(f.found, 0xFFFF, text, 512);
      printf("box: %s\n", Utf8(text).c_str());
      fflush(stdout);
      PostMessageW(f.found, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      Sleep(300);
    }
  }
  return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) return 2;
  std::wstring mode = argv[1], exe = argv[2];
  std::wstring cmd = L"\"" + exe + L"\" ";
  if (mode == L"create" && argc == 5)
    cmd += L"\"" + std::wstring(argv[3]) + L"\\x.avi\"";
  else if (mode == L"mount")
    cmd += L"-M \"" + std::wstring(argv[3]) + L"\"";
  else
    return 2;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    printf("cannot start the program: %lu\n", GetLastError());
    return 1;
  }
  int rc = 0;
  if (mode == L"create") {
    HWND dlg = WaitWindow(pi.dwProcessId, L"Veyrand Reelgate", pi.hProcess, 30000);
    if (!dlg) {
      printf("no dialog\n");
      rc = 1;
    } else {
      int row = _wtoi(argv[4]);
      HWND preset = GetDlgItem(dlg, 1000);
      SendMessageW(preset, CB_SETCURSEL, static_cast<WPARAM>(row), 0);
      SendMessageW(dlg, WM_COMMAND, MAKEWPARAM(1000, CBN_SELCHANGE), reinterpret_cast<LPARAM>(preset));
      wchar_t w[16] = {}, h[16] = {};
      GetDlgItemTextW(dlg, 1002, w, 16);
      GetDlgItemTextW(dlg, 1001, h, 16);
      printf("preset %d: %s x %s, rate %d, format %d\n", row, Utf8(w).c_str(), Utf8(h).c_str(),
             static_cast<int>(SendDlgItemMessageW(dlg, 1003, CB_GETCURSEL, 0, 0)),
             static_cast<int>(SendDlgItemMessageW(dlg, 1004, CB_GETCURSEL, 0, 0)));
      HWND create = GetDlgItem(dlg, IDOK);
      if (!IsWindowEnabled(create)) {
        printf("Create is disabled\n");
        rc = 1;
      } else {
        PostMessageW(create, BM_CLICK, 0, 0);
      }
    }
  }
  fflush(stdout);
  if (!AnswerUntilEnd(pi, 60000)) {
    printf("the program did not end\n");
    TerminateProcess(pi.hProcess, 1);
    rc = 1;
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  printf("exit %lu\n", code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return rc;
}
