/*
 * Drives the progress dialog of a mount on its own thread and turns driver status into what the
 * dialog shows. MountDialogThread opens the control device and runs the modal dialog. The dialog
 * takes posted WM_MOUNT_* messages: Mounting starts MountProgressQueryThread, which polls the
 * driver and posts heap copies of each status record. Present* functions fold each event into the
 * state shared on CAviContextMenu and answer a ProgressView that Show applies. Finish stops
 * polling, shows the last counts, asks the driver to finish, and may open Explorer on the new
 * drive. Close joins the poll thread and frees queued records before the dialog ends.
 */
#include "MountProgress.h"

#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>

#include "AviContextMenu.h"
#include "UiDialog.h"
#include "resource.h"

namespace rgmount {
namespace {

const wchar_t kSearching[] = L"Searching for a drive to mount movie on ...";
const wchar_t kLoading[] = L"Found drive, loading movie ...";
const wchar_t kMounting[] = L"Mounting movie as disk ...";
const wchar_t kInitializing[] = L"Initializing mount process ...";
const wchar_t kReadingHeaders[] = L"Reading movie headers ...";
const wchar_t kCreatingDirectories[] = L"Creating directory structure ...";
const wchar_t kRateLine[] = L"Creating directory structure ... (%.2f%%, %.2f FPS, %.2f secs remaining)";
const wchar_t kNameTruncated[] = L"Long movie name truncated ...\r\n";
const wchar_t kHasAudio[] = L"Movie has audio track, you cannot add new frames ...\r\n";
const wchar_t kNoSuperIndex[] = L"Movie has no super index, you cannot add new frames ...\r\n";
const wchar_t kSuccess[] = L"Success!";
const wchar_t kFinishFailed[] = L"An error has occurred ...";
const char kNoReason[] = "Reelgate encountered an internal error and cannot mount this movie.";

// Status records allocated and not yet freed. The poll thread allocates and the dialog thread
// frees, so it changes only through interlocked calls.
volatile LONG g_liveRecords = 0;

std::wstring Number(uint32_t n) {
  wchar_t s[16];
  swprintf(s, 16, L"%u", n);
  return s;
}

}  // namespace

// Nothrow: a failed allocation answers null and is not counted, and the poll thread then posts
// nothing for that poll.
VYRQBOX_MOVIE_STATUS* NewStatusRecord(const VYRQBOX_MOVIE_STATUS& from) {
  VYRQBOX_MOVIE_STATUS* r = new (std::nothrow) VYRQBOX_MOVIE_STATUS(from);
  if (r) InterlockedIncrement(&g_liveRecords);
  return r;
}

// Null is accepted and leaves the count unchanged.
void FreeStatusRecord(VYRQBOX_MOVIE_STATUS* record) {
  if (!record) return;
  delete record;
  InterlockedDecrement(&g_liveRecords);
}

long LiveStatusRecords() { return g_liveRecords; }

// m_bBoxOpened and m_bSuccess start true, and failure paths clear them. m_dRemaining starts at
// 100000 s, so the first estimate below it replaces it. The zeroed m_curStatus makes the first
// nonzero record count as changed.
void ResetProgress(CAviContextMenu& ctx, DWORD now) {
  ctx.m_bBoxOpened = true;
  ctx.m_bSuccess = true;
  ctx.m_bPollStarted = false;
  for (bool& b : ctx.m_bPhaseShown) b = false;
  ctx.m_dPercent = 0;
  ctx.m_dwStartTick = now;
  ctx.m_dRemaining = 100000.0;
  ctx.m_dFps = 0;
  ctx.m_pszStatusText = L"";
  memset(&ctx.m_curStatus, 0, sizeof(ctx.m_curStatus));
}

namespace {

// A phase of the workflow: its status text and, from loading on, its percent.
ProgressView Phase(CAviContextMenu& ctx, const wchar_t* text, double percent) {
  // A negative percent leaves both m_dPercent and the bar as they are.
  ProgressView v;
  ctx.m_pszStatusText = text;
  v.texts[IDC_MOUNT_STATUS] = text;
  if (percent >= 0) {
    ctx.m_dPercent = percent;
    v.bar = static_cast<int>(percent);
  }
  return v;
}

}  // namespace

// Searching has no percent; loading sets 10 and mounting 20.
ProgressView PresentSearching(CAviContextMenu& ctx) { return Phase(ctx, kSearching, -1); }
ProgressView PresentLoading(CAviContextMenu& ctx) { return Phase(ctx, kLoading, 10.0); }
ProgressView PresentMounting(CAviContextMenu& ctx) { return Phase(ctx, kMounting, 20.0); }

// Count fields that are zero produce no text, so earlier text stays. A percent line is built only
// when FramesLinked and FrameCount both are nonzero.
ProgressView PresentRecord(CAviContextMenu& ctx, const VYRQBOX_MOVIE_STATUS& r, DWORD now) {
  ProgressView v;
  bool changed = false;
  // Field texts are rebuilt only when some byte of the record differs from the last one stored.
  if (memcmp(&r, &ctx.m_curStatus, sizeof(r)) != 0) {
    ctx.m_curStatus = r;
    if (r.FrameCount) v.texts[IDC_MOUNT_FRAME_COUNT] = Number(r.FrameCount);
    if (r.FramesIndexed) v.texts[IDC_MOUNT_INDEXED] = Number(r.FramesIndexed);
    if (r.FramesLinked) v.texts[IDC_MOUNT_LINKED] = Number(r.FramesLinked);
    if (r.NativeFrameSize) v.texts[IDC_MOUNT_FRAME_SIZE] = Number(r.NativeFrameSize);
    if (r.FourCC[0] | r.FourCC[1] | r.FourCC[2] | r.FourCC[3]) {
      wchar_t s[8];
      swprintf(s, 8, L"%c%c%c%c", r.FourCC[0], r.FourCC[1], r.FourCC[2], r.FourCC[3]);
      v.texts[IDC_MOUNT_CODEC] = s;
    }
    if (r.Width && r.Height) {
      wchar_t s[32];
      swprintf(s, 32, L"%u x %u", r.Width, r.Height);
      v.texts[IDC_MOUNT_DIMENSIONS] = s;
    }
    changed = true;
  }
  // Each flag acts once per mount; its mark is the flag's bit number.
  auto once = [&](uint8_t bit) {
    int index = 0;
    while ((1u << index) != bit) ++index;
    if (!(r.Flags & bit) || ctx.m_bPhaseShown[index]) return false;
    ctx.m_bPhaseShown[index] = true;
    changed = true;
    return true;
  };
  // When several phase flags first appear in one record, the later assignment wins, so creating
  // directories outranks reading headers.
  if (once(VYRQBOX_STATUS_INITIALIZING)) ctx.m_pszStatusText = kInitializing;
  if (once(VYRQBOX_STATUS_READING_HEADERS)) ctx.m_pszStatusText = kReadingHeaders;
  if (once(VYRQBOX_STATUS_CREATING_DIRECTORIES)) ctx.m_pszStatusText = kCreatingDirectories;
  if (once(VYRQBOX_STATUS_NAME_TRUNCATED)) v.append += kNameTruncated;
  if (once(VYRQBOX_STATUS_HAS_AUDIO)) {
    v.append += kHasAudio;
    v.texts[IDC_MOUNT_AUDIO] = L"Yes";
    v.texts[IDC_MOUNT_EXTENDABLE] = L"No";
  }
  if (once(VYRQBOX_STATUS_NO_SUPER_INDEX)) {
    v.append += kNoSuperIndex;
    v.texts[IDC_MOUNT_EXTENDABLE] = L"No";
  }
  if (changed) {
    // The bar shows the percent of the record before: this one's comes below.
    v.texts[IDC_MOUNT_STATUS] = ctx.m_pszStatusText;
    v.bar = static_cast<int>(ctx.m_dPercent);
  }
  const VYRQBOX_MOVIE_STATUS& c = ctx.m_curStatus;
  // Stops once the percent reaches 100, and needs both counts nonzero so the division below has a
  // nonzero divisor.
  if (ctx.m_dPercent < 100.0 && c.FrameCount && c.FramesLinked) {
    // For example, 250 linked of 1000 frames gives 25%. Five seconds after the start that is 50
    // FPS, and 750 / 50 = 15 s remain.
    double p = static_cast<double>(c.FramesLinked) / static_cast<double>(c.FrameCount) * 100.0;
    // An unchanged percent recomputes nothing, so the rate and remaining time stay as last shown.
    if (p != ctx.m_dPercent) {
      // Unsigned subtraction in DWORD stays correct when the tick count wraps between start and
      // now.
      double seconds = static_cast<DWORD>(now - ctx.m_dwStartTick) / 1000.0;
      if (seconds < 0.001) seconds = 0.001;  // no rate from no time
      ctx.m_dFps = c.FramesLinked / seconds;
      double estimate = static_cast<uint32_t>(c.FrameCount - c.FramesLinked) / ctx.m_dFps;
      // The remaining time only ever shrinks, so a slower poll does not raise it again.
      if (estimate < ctx.m_dRemaining) ctx.m_dRemaining = estimate;
      wchar_t line[1024];
      swprintf(line, 1024, kRateLine, p, ctx.m_dFps, ctx.m_dRemaining);
      v.texts[IDC_MOUNT_STATUS] = line;
      ctx.m_dPercent = p;
    }
  }
  return v;
}

ProgressView PresentFinished(CAviContextMenu& ctx) { return Phase(ctx, kSuccess, 100.0); }

// A null reason uses kNoReason. The byte count is cut to 128 and then to the first NUL, so 128
// bytes with a NUL at 40 convert 40 characters in the ANSI code page. text has room for 128 units
// plus the final NUL.
ProgressView PresentFinishFailed(CAviContextMenu& ctx, const char* reason, size_t bytes) {
  ProgressView v;
  ctx.m_bSuccess = false;
  ctx.m_pszStatusText = kFinishFailed;
  ctx.m_dPercent = 0;
  if (!reason) {
    reason = kNoReason;
    bytes = sizeof(kNoReason) - 1;
  }
  if (bytes > kErrorTextBytes) bytes = kErrorTextBytes;
  bytes = strnlen(reason, bytes);
  wchar_t text[kErrorTextBytes + 1] = {};
  int n = bytes ? MultiByteToWideChar(CP_ACP, 0, reason, static_cast<int>(bytes), text, kErrorTextBytes) : 0;
  text[n > 0 ? n : 0] = 0;
  v.texts[IDC_MOUNT_STATUS] = kFinishFailed;
  v.append = text;
  v.bar = 0;
  v.showOk = true;
  return v;
}

// Also asks the poll thread to stop. m_strStatus is filled before WM_MOUNT_ERROR is posted; at
// most 1023 characters of it are appended.
ProgressView PresentError(CAviContextMenu& ctx) {
  ProgressView v;
  ctx.m_bStopPolling = true;
  v.append = ctx.m_strStatus.substr(0, 1023);
  ctx.m_dPercent = 0;
  ctx.m_bSuccess = false;
  v.bar = 0;
  v.showOk = true;
  return v;
}

// For "C:\Windows" and 'E' this gives "\"C:\Windows\explorer.exe\" E:". It is cut to 259 units so
// that the wcscpy into command[MAX_PATH] in OnMountFinish fits.
std::wstring ExplorerCommandLine(const wchar_t* windowsDir, WCHAR drive) {
  std::wstring line = L"\"";
  line += windowsDir;
  line += L"\\explorer.exe\" ";
  line += drive;
  line += L':';
  if (line.size() > MAX_PATH - 1) line.resize(MAX_PATH - 1);
  return line;
}

namespace {

// The poll thread ends within one poll step once asked; a driver call that
// hangs is not waited for longer than this before the finish.
const DWORD kPollEndMs = 5000;

class MountProgressDialog : public vyrui::Dialog {
 public:
  explicit MountProgressDialog(CAviContextMenu& ctx) : vyrui::Dialog(IDD_MOUNT_PROGRESS), ctx_(ctx) {}

 protected:
  // m_hDlg is published before the ready event, so whoever waits on it can post to the dialog at
  // once.
  BOOL OnInitDialog() override {
    SendItem(IDC_MOUNT_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    AnimateWindow(hwnd(), 200, AW_SLIDE | AW_VER_POSITIVE);
    ctx_.m_hDlg = hwnd();
    SetEvent(ctx_.m_hReadyEvent);
    return TRUE;
  }
  // Enter and Escape do nothing: only the workflow or OK ends the dialog.
  void OnOK() override {}
  void OnCancel() override {}
  // The OK button closes with result 0 after the fade, through the same close path as the
  // workflow.
  void OnCommand(int id, int code, HWND) override {
    if (id == IDC_MOUNT_OK && code == BN_CLICKED) {
      AnimateWindow(hwnd(), 200, AW_HIDE | AW_BLEND);
      PostMessageW(hwnd(), WM_MOUNT_CLOSE, 0, 0);
    }
  }
  bool OnMessage(UINT msg, WPARAM wp, LPARAM, LRESULT* result) override {
    *result = 0;
    switch (msg) {
      case WM_MOUNT_SEARCHING: Show(PresentSearching(ctx_)); return true;
      case WM_MOUNT_LOADING: Show(PresentLoading(ctx_)); return true;
      case WM_MOUNT_MOUNTING:
        Show(PresentMounting(ctx_));
        StartPolling();
        return true;
      case WM_MOUNT_PROGRESS: {
        // wParam carries a record the poll thread gave up; it is freed right after being
        // presented.
        VYRQBOX_MOVIE_STATUS* record = reinterpret_cast<VYRQBOX_MOVIE_STATUS*>(wp);
        if (record) {
          ProgressView v = PresentRecord(ctx_, *record, ctx_.System().GetTickCount());
          FreeStatusRecord(record);
          Show(v);
        }
        return true;
      }
      case WM_MOUNT_FINISH: OnMountFinish(); return true;
      case WM_MOUNT_ERROR: Show(PresentError(ctx_)); return true;
      case WM_MOUNT_CLOSE: OnMountClose(static_cast<INT_PTR>(wp)); return true;
      default: return false;
    }
  }

 private:
  // Text is appended by moving the selection to the end of the warnings box and replacing that
  // empty selection. A negative bar leaves the progress bar alone.
  void Show(const ProgressView& v) {
    for (const auto& t : v.texts) SetItemText(t.first, t.second.c_str());
    if (!v.append.empty()) {
      HWND edit = Item(IDC_MOUNT_WARNINGS);
      int end = GetWindowTextLengthW(edit);
      SendMessageW(edit, EM_SETSEL, end, end);
      SendMessageW(edit, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(v.append.c_str()));
    }
    if (v.bar >= 0) SendItem(IDC_MOUNT_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(v.bar));
    if (v.showOk) ShowItem(IDC_MOUNT_OK, true);
  }

  // Starts at most one poll thread per mount. m_bPollStarted stays false when CreateThread fails,
  // so the later waits are skipped.
  void StartPolling() {
    if (ctx_.m_bPollStarted) return;
    ctx_.m_bStopPolling = false;
    ctx_.m_hPollThread = CreateThread(nullptr, 0, MountProgressQueryThread, &ctx_, 0, nullptr);
    ctx_.m_bPollStarted = ctx_.m_hPollThread != nullptr;
  }

  // The driver's last counts before the finish takes its progress state
  // away: its last stages may have passed between two polls, or the poll
  // may have ended early. The poll thread ends first, so that no older
  // record is shown after this one.
  void ShowLastProgress() {
    // Waits at most kPollEndMs for the thread; records it posted before ending are drained next,
    // in order.
    if (ctx_.m_bPollStarted && ctx_.m_hPollThread) WaitForSingleObject(ctx_.m_hPollThread, kPollEndMs);
    MountSystem& sys = ctx_.System();
    MSG msg;
    while (PeekMessageW(&msg, hwnd(), WM_MOUNT_PROGRESS, WM_MOUNT_PROGRESS, PM_REMOVE)) {
      VYRQBOX_MOVIE_STATUS* record = reinterpret_cast<VYRQBOX_MOVIE_STATUS*>(msg.wParam);
      if (!record) continue;
      ProgressView v = PresentRecord(ctx_, *record, sys.GetTickCount());
      FreeStatusRecord(record);
      Show(v);
    }
    // One direct query after the drain, accepted only when all 48 bytes come back.
    VYRQBOX_MOVIE_STATUS status;
    memset(&status, 0, sizeof(status));
    DWORD returned = 0;
    if (sys.DeviceIoControl(ctx_.m_hBox, IOCTL_VYRQBOX_GET_PROGRESS, nullptr, 0, &status, sizeof(status), &returned,
                            nullptr) &&
        returned == sizeof(status))
      Show(PresentRecord(ctx_, status, sys.GetTickCount()));
  }

  // Bit 0 of m_dwMountFlags suppresses the Explorer window on the new drive. On failure the dialog
  // stays open with OK shown, and OK then closes it.
  void OnMountFinish() {
    ctx_.m_bStopPolling = true;
    ShowLastProgress();
    MountSystem& sys = ctx_.System();
    WCHAR drive = ctx_.m_chDrive;
    DWORD returned = 0;
    if (sys.DeviceIoControl(ctx_.m_hBox, IOCTL_VYRQBOX_FINISH_MOUNT, &drive, sizeof(drive), nullptr, 0, &returned,
                            nullptr)) {
      Show(PresentFinished(ctx_));
      if (!(ctx_.m_dwMountFlags & 1)) {
        wchar_t dir[520];
        UINT n = sys.GetWindowsDirectoryW(dir, 520);
        if (n > 0 && n < 520) {
          std::wstring line = ExplorerCommandLine(dir, drive);
          wchar_t command[MAX_PATH];
          wcscpy(command, line.c_str());
          STARTUPINFOW si;
          memset(&si, 0, sizeof(si));
          si.cb = sizeof(si);
          PROCESS_INFORMATION pi = {};
          // No window on the new drive is no failure of the mount.
          if (sys.CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            sys.CloseHandle(pi.hProcess);
            sys.CloseHandle(pi.hThread);
          }
        }
      }
      AnimateWindow(hwnd(), 200, AW_HIDE | AW_BLEND);
      PostMessageW(hwnd(), WM_MOUNT_CLOSE, 0, 0);
      return;
    }
    // The count the driver returns is cut to the 128-byte buffer before conversion; a failed query
    // falls back to the internal-error text.
    char reason[kErrorTextBytes];
    memset(reason, 0, sizeof(reason));
    returned = 0;
    bool got = sys.DeviceIoControl(ctx_.m_hBox, IOCTL_VYRQBOX_GET_ERROR_TEXT, nullptr, 0, reason, sizeof(reason),
                                   &returned, nullptr) != FALSE;
    if (returned > sizeof(reason)) returned = sizeof(reason);
    Show(PresentFinishFailed(ctx_, got ? reason : nullptr, got ? returned : 0));
  }

  // Unlike the finish, this waits without limit: after the thread ends, nothing can post a record
  // that would never be freed.
  void OnMountClose(INT_PTR result) {
    // The poll thread ends first, so that no record is posted after the
    // queue is drained.
    ctx_.m_bStopPolling = true;
    if (ctx_.m_bPollStarted && ctx_.m_hPollThread) WaitForSingleObject(ctx_.m_hPollThread, INFINITE);
    MSG msg;
    while (PeekMessageW(&msg, hwnd(), WM_MOUNT_PROGRESS, WM_MOUNT_PROGRESS, PM_REMOVE))
      FreeStatusRecord(reinterpret_cast<VYRQBOX_MOVIE_STATUS*>(msg.wParam));
    ctx_.System().Sleep(250);
    End(result);
  }

  CAviContextMenu& ctx_;
};

}  // namespace

// Runs the dialog on its own thread. If the control device does not open, the ready event is set
// here, because no dialog will set it, and m_bBoxOpened then reports the failure.
DWORD WINAPI MountDialogThread(LPVOID param) {
  CAviContextMenu& ctx = *static_cast<CAviContextMenu*>(param);
  MountSystem& sys = ctx.System();
  ResetProgress(ctx, sys.GetTickCount());
  ctx.m_hBox = sys.CreateFileW(kBoxDevice, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ctx.m_hBox == INVALID_HANDLE_VALUE) {
    ctx.m_hBox = nullptr;
    ctx.m_bBoxOpened = false;
    SetEvent(ctx.m_hReadyEvent);
    return 0;
  }
  INT_PTR result;
  {
    MountProgressDialog dialog(ctx);
    result = dialog.RunModal(nullptr);
  }
  // -1 means the dialog was not created, so it never set the ready event and no poll thread ran.
  if (result == -1) {
    sys.CloseHandle(ctx.m_hBox);
    ctx.m_hBox = nullptr;
    ctx.m_bBoxOpened = false;
    SetEvent(ctx.m_hReadyEvent);
    return 0;
  }
  // Joins and releases the poll thread once the dialog is gone. The dialog's own waits did not
  // close its handle.
  if (ctx.m_bPollStarted) {
    WaitForSingleObject(ctx.m_hPollThread, INFINITE);
    CloseHandle(ctx.m_hPollThread);
    ctx.m_hPollThread = nullptr;
    ctx.m_bPollStarted = false;
  }
  sys.CloseHandle(ctx.m_hBox);
  ctx.m_hBox = nullptr;
  return 0;
}

// While the driver answers, posts a copy about every 100 ms. After it has answered once, the first
// failed query ends the thread. Before any answer, it retries up to 129 times 50 ms apart, about
// 6.45 s in all.
DWORD WINAPI MountProgressQueryThread(LPVOID param) {
  CAviContextMenu& ctx = *static_cast<CAviContextMenu*>(param);
  MountSystem& sys = ctx.System();
  int failures = 0;
  bool answered = false;
  for (;;) {
    // Checked at every step, so a stop request takes effect within one sleep plus one driver call.
    if (ctx.m_bStopPolling) return 0;
    VYRQBOX_MOVIE_STATUS status;
    memset(&status, 0, sizeof(status));
    DWORD returned = 0;
    if (sys.DeviceIoControl(ctx.m_hBox, IOCTL_VYRQBOX_GET_PROGRESS, nullptr, 0, &status, sizeof(status), &returned,
                            nullptr)) {
      answered = true;
      VYRQBOX_MOVIE_STATUS* copy = NewStatusRecord(status);
      // A copy the dialog will never receive is freed here, so the live count stays balanced.
      if (copy && !PostMessageW(ctx.m_hDlg, WM_MOUNT_PROGRESS, reinterpret_cast<WPARAM>(copy), 0))
        FreeStatusRecord(copy);
      sys.Sleep(100);
      continue;
    }
    // The mount has left the driver's progress state.
    if (answered) return 0;
    if (failures >= 129) return 0;
    sys.Sleep(50);
    ++failures;
  }
}

}  // namespace rgmount
