// For tests: runs a modal dialog on a thread of its own, finds its window
// and lets the test's thread drive it the way a user would.
#pragma once
#include <windows.h>

namespace vyrui_testing {

class DialogThread {
 public:
  // run: the modal run, on the dialog's thread; ours: whether a window of
  // that thread is this run's dialog (Wine reuses thread ids at once, so an
  // ended dialog's window may still be listed).
  typedef INT_PTR (*RunFn)(void* context);
  typedef bool (*OursFn)(HWND window, void* context);

  DialogThread(RunFn run, OursFn ours, void* context, int cancelId = IDCANCEL)
      : run_(run), ours_(ours), context_(context), cancelId_(cancelId) {}
  virtual ~DialogThread() { Finish(); }
  DialogThread(const DialogThread&) = delete;
  DialogThread& operator=(const DialogThread&) = delete;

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
  // The run's answer once the dialog has ended, or -2 on a timeout.
  INT_PTR Wait() {
    if (WaitForSingleObject(thread_, 10000) != WAIT_OBJECT_0) return -2;
    return result_;
  }
  // Cancels a dialog still open and waits for its thread; a class whose
  // dialog object is a member calls it from its own destructor.
  void Finish() {
    if (!thread_) return;
    if (hwnd_ && IsWindow(hwnd_)) PostMessageW(hwnd_, WM_COMMAND, MAKEWPARAM(cancelId_, BN_CLICKED), 0);
    WaitForSingleObject(thread_, 10000);
    CloseHandle(thread_);
    thread_ = nullptr;
  }

  HWND hwnd() const { return hwnd_; }
  DWORD threadId() const { return threadId_; }
  HWND Item(int id) const { return GetDlgItem(hwnd_, id); }
  bool Enabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }
  bool Visible(int id) const { return IsWindowVisible(Item(id)) != FALSE; }
  bool Checked(int id) const { return SendMessageW(Item(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
  // A click on a disabled button would hang the dialog's thread under Wine:
  // it is not sent, and the answer is false.
  bool Click(int id) {
    if (!Enabled(id)) return false;
    SendMessageW(Item(id), BM_CLICK, 0, 0);
    return true;
  }

 private:
  static DWORD WINAPI Main(void* p) {
    auto* self = static_cast<DialogThread*>(p);
    self->result_ = self->run_(self->context_);
    return 0;
  }
  static BOOL CALLBACK Find(HWND hwnd, LPARAM p) {
    auto* self = reinterpret_cast<DialogThread*>(p);
    if (!self->ours_(hwnd, self->context_)) return TRUE;
    self->hwnd_ = hwnd;
    return FALSE;
  }

  RunFn run_;
  OursFn ours_;
  void* context_;
  int cancelId_;
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  HWND hwnd_ = nullptr;
  INT_PTR result_ = -3;
};

}  // namespace vyrui_testing
