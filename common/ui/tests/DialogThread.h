// Runs a dialog's modal loop on a thread of its own and drives it from the
// test's thread, the way a user would: set texts, choose, click, read back.
#pragma once
#include <windows.h>

#include <functional>
#include <string>
#include <utility>

namespace vyrui_test {

template <class Dlg>
class DialogThread {
 public:
  template <class... Args>
  explicit DialogThread(Args&&... args) : dlg_(std::forward<Args>(args)...) {}
  ~DialogThread() {
    if (thread_) {
      if (hwnd_ && IsWindow(hwnd_)) PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
      WaitForSingleObject(thread_, 10000);
      CloseHandle(thread_);
    }
  }
  DialogThread(const DialogThread&) = delete;
  DialogThread& operator=(const DialogThread&) = delete;

  // What the thread runs instead of the dialog's DoModal; set before Open.
  void SetRunner(std::function<INT_PTR(Dlg&)> run) { run_ = std::move(run); }

  // Starts the dialog; true once it is shown (false when it ended first).
  bool Open() {
    thread_ = CreateThread(nullptr, 0, Main, this, 0, &threadId_);
    for (int i = 0; i < 1000; ++i) {
      if (WaitForSingleObject(thread_, 10) == WAIT_OBJECT_0) return false;
      EnumThreadWindows(threadId_, Find, reinterpret_cast<LPARAM>(this));
      if (hwnd_ && IsWindowVisible(hwnd_)) return true;
    }
    return false;
  }
  // Waits for the dialog's thread to end; the dialog's result, or -2 on timeout.
  INT_PTR Wait(DWORD ms = 20000) {
    if (WaitForSingleObject(thread_, ms) != WAIT_OBJECT_0) return -2;
    return result_;
  }
  INT_PTR Close(int id) {
    Click(id);
    return Wait();
  }

  Dlg& dlg() { return dlg_; }
  HWND hwnd() const { return hwnd_; }
  HWND Item(int id) const { return GetDlgItem(hwnd_, id); }
  std::wstring Text(int id) const {
    wchar_t buf[2048] = {};
    GetDlgItemTextW(hwnd_, id, buf, 2048);
    return buf;
  }
  // Typing: an edit sends its EN_CHANGE itself.
  void SetText(int id, const std::wstring& text) { SetDlgItemTextW(hwnd_, id, text.c_str()); }
  bool Enabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }
  bool Visible(int id) const { return IsWindowVisible(Item(id)) != FALSE; }
  bool Checked(int id) const { return SendMessageW(Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
  // A click on a disabled button would hang the dialog's thread under Wine:
  // only an enabled one is clicked; false otherwise.
  bool Click(int id) {
    if (!Enabled(id)) return false;
    SendMessageW(Item(id), BM_CLICK, 0, 0);
    return true;
  }
  // A user's choice in a combo box: CB_SETCURSEL notifies nobody, so this does.
  void Choose(int id, int index) {
    SendMessageW(Item(id), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    SendMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(Item(id)));
  }
  int Sel(int id) const { return static_cast<int>(SendMessageW(Item(id), CB_GETCURSEL, 0, 0)); }

 private:
  static DWORD WINAPI Main(void* p) {
    auto* self = static_cast<DialogThread*>(p);
    self->result_ = self->run_ ? self->run_(self->dlg_) : self->dlg_.DoModal();
    return 0;
  }
  // Wine reuses thread ids at once: a window of an ended dialog thread may
  // still be listed, so the window must carry this run's dialog object.
  static BOOL CALLBACK Find(HWND hwnd, LPARAM p) {
    auto* self = reinterpret_cast<DialogThread*>(p);
    if (GetWindowLongPtrW(hwnd, DWLP_USER) != reinterpret_cast<LONG_PTR>(&self->dlg_)) return TRUE;
    self->hwnd_ = hwnd;
    return FALSE;
  }

  Dlg dlg_;
  std::function<INT_PTR(Dlg&)> run_;
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  HWND hwnd_ = nullptr;
  INT_PTR result_ = -3;
};

}  // namespace vyrui_test
