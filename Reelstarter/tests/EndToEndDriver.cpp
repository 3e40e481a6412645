// Drives the real Reelstarter.exe from another process, as a user would.
//   driver create EXE FOLDER PRESET   starts it on FOLDER\x.avi, chooses the
//                                     preset row, presses Create
//   driver mount EXE MOVIE            starts it with -M MOVIE
// Prints each message box's text ("box: ..."), answers it, and waits for
// the program to end. Exit 0 when it ended by itself within the time.
// While it runs, the mount's progress dialog is watched: each new state of
// its controls is printed ("progress: ..."), and its finished state
// ("finished: ...") once it shows success. When VYR_SIMMOUNT_EXPLORER_EVENT
// names an event, it is made here and set after that, so that the
// simulated Explorer start lets the dialog close.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <string>

namespace {

// Control ids of the progress dialog.
enum {
  kBar = 214, kStatus = 215, kWarnings = 216, kDimensions = 217, kCodec = 218, kFrameSize = 219, kAudio = 220,
  kExtendable = 221, kFrameCount = 222, kIndexed = 223, kLinked = 224, kOk = 225
};

struct Find {
  DWORD pid;
  const wchar_t* caption;  // null: the progress dialog, shown or hidden
  HWND found;
};

BOOL CALLBACK FindWindowOf(HWND hwnd, LPARAM p) {
  auto* f = reinterpret_cast<Find*>(p);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  wchar_t cls[32] = {}, text[128] = {};
  GetClassNameW(hwnd, cls, 32);
  if (pid != f->pid || wcscmp(cls, L"#32770") != 0) return TRUE;
  bool match;
  if (f->caption) {
    GetWindowTextW(hwnd, text, 128);
    match = IsWindowVisible(hwnd) && wcscmp(text, f->caption) == 0;
  } else {
    HWND bar = GetDlgItem(hwnd, kBar);
    match = bar && GetClassNameW(bar, text, 128) && _wcsicmp(text, PROGRESS_CLASSW) == 0;
  }
  if (match) f->found = hwnd;
  return !match;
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


// Text of a static control, as the window manager holds it: no message to
// the dialog's thread.
std::string Text(HWND dlg, int id) {
  wchar_t text[512] = {};
  HWND item = GetDlgItem(dlg, id);
  if (item) GetWindowTextW(item, text, 512);
  return Utf8(text);
}

// One state of the progress dialog's controls; false when it is gone.
bool ReadProgress(HWND dlg, std::string* state, bool* success) {
  if (!IsWindow(dlg)) return false;
  DWORD_PTR pos = 0;
  if (!SendMessageTimeoutW(GetDlgItem(dlg, kBar), PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 5000, &pos)) return false;
  wchar_t warnings[1024] = {};
  DWORD_PTR chars = 0;
  SendMessageTimeoutW(GetDlgItem(dlg, kWarnings), WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(warnings),
                      SMTO_ABORTIFHUNG, 5000, &chars);
  std::string w = Utf8(warnings);
  for (char& c : w)
    if (c == '\r' || c == '\n') c = ' ';
  std::string status = Text(dlg, kStatus);
  char head[64];
  snprintf(head, sizeof head, "%s bar %u%% | ", IsWindowVisible(dlg) ? "shown" : "hidden", static_cast<unsigned>(pos));
  *state = head + status + " | " + Text(dlg, kDimensions) + " | " + Text(dlg, kCodec) + " | frame size " +
           Text(dlg, kFrameSize) + " | audio " + Text(dlg, kAudio) + " | extendable " + Text(dlg, kExtendable) +
           " | frames " + Text(dlg, kFrameCount) + " indexed " + Text(dlg, kIndexed) + " linked " +
           Text(dlg, kLinked) + " | warnings [" + w + "] | OK " +
           (IsWindowVisible(GetDlgItem(dlg, kOk)) ? "shown" : "hidden");
  *success = status == "Success!";
  return true;
}

// The window as the screen shows it, as a 24-bit BMP file.
void SaveShot(HWND hwnd, const wchar_t* path) {
  RECT r;
  if (!GetWindowRect(hwnd, &r)) return;
  const int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
  HGDIOBJ old = SelectObject(mem, bmp);
  BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
  SelectObject(mem, old);
  BITMAPINFOHEADER bi = {};
  bi.biSize = sizeof bi;
  bi.biWidth = w;
  bi.biHeight = h;
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  const DWORD stride = (static_cast<DWORD>(w) * 3 + 3) & ~3u;
  std::string pixels(stride * static_cast<DWORD>(h), '\0');
  GetDIBits(mem, bmp, 0, static_cast<UINT>(h), &pixels[0], reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  BITMAPFILEHEADER fh = {};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof bi;
  fh.bfSize = fh.bfOffBits + static_cast<DWORD>(pixels.size());
  if (FILE* f = _wfopen(path, L"wb")) {
    fwrite(&fh, sizeof fh, 1, f);
    fwrite(&bi, sizeof bi, 1, f);
    fwrite(pixels.data(), 1, pixels.size(), f);
    fclose(f);
  }
}

// Answers every message box and follows the progress dialog until the
// program ends; false on timeout.
bool AnswerUntilEnd(const PROCESS_INFORMATION& pi, HANDLE explorerEvent, DWORD ms) {
  HWND progress = nullptr;
  std::string last;
  bool finished = false;
  for (const DWORD start = GetTickCount(); GetTickCount() - start < ms;) {
    if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) return true;
    if (!progress || !IsWindow(progress)) {
      Find p = {pi.dwProcessId, nullptr, nullptr};
      EnumWindows(FindWindowOf, reinterpret_cast<LPARAM>(&p));
      progress = p.found;
    }
    std::string state;
    bool success = false;
    if (progress && !finished && ReadProgress(progress, &state, &success)) {
      if (state != last) {
        printf("progress: %s\n", state.c_str());
        fflush(stdout);
        last = state;
      }
      if (success) {
        // The dialog sets its texts before its bar: read until two reads
        // 50 ms apart agree, so the finished state is the whole of it.
        for (int i = 0; i < 20; ++i) {
          Sleep(50);
          std::string again;
          bool still = false;
          if (!ReadProgress(progress, &again, &still) || again == state) break;
          state = again;
          printf("progress: %s\n", state.c_str());
        }
        printf("finished: %s\n", state.c_str());
        fflush(stdout);
        finished = true;
        // To look at: VYR_E2E_SHOT names the picture of the finished dialog.
        wchar_t shot[MAX_PATH] = {};
        if (GetEnvironmentVariableW(L"VYR_E2E_SHOT", shot, MAX_PATH)) SaveShot(progress, shot);
        if (explorerEvent) SetEvent(explorerEvent);
      }
    }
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
  // Made before the program starts, so that its mount finds it.
  HANDLE explorerEvent = nullptr;
  wchar_t eventName[128] = {};
  if (GetEnvironmentVariableW(L"VYR_SIMMOUNT_EXPLORER_EVENT", eventName, 128))
    explorerEvent = CreateEventW(nullptr, TRUE, FALSE, eventName);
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
  // Generous: a loaded machine runs Wine slowly.
  if (!AnswerUntilEnd(pi, explorerEvent, 240000)) {
    printf("the program did not end\n");
    TerminateProcess(pi.hProcess, 1);
    rc = 1;
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  printf("exit %lu\n", code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (explorerEvent) CloseHandle(explorerEvent);
  return rc;
}
