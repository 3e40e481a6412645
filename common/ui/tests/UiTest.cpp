// The dialog layer on a test template of its own: the object behind the
// window, handler dispatch, item access and the common-control helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UiControls.h"
#include "UiDialog.h"

namespace {

// Item ids read from dialog resource 200; kTimeout is a timer id, not an item.
enum { kPress = 100, kEdit = 101, kCheck = 102, kSlider = 103, kSpin = 104, kProgress = 105, kTimeout = 1 };

// Runs a script from inside the dialog's own message loop, so a modal run
// needs no second thread; a timer ends a run that goes wrong.
class ScriptDialog : public vyrui::Dialog {
 public:
  ScriptDialog() : Dialog(200) {}
  std::vector<std::string> log;
  INT_PTR endInInit = 0;  // non-zero: End() with it from OnInitDialog
  // Set during OnInitDialog when the window's DWLP_USER already holds this object, so a window can
  // be traced back to its Dialog.
  bool sawSelfInUserData = false;

 protected:
  BOOL OnInitDialog() override {
    log.push_back("init");
    sawSelfInUserData = GetWindowLongPtrW(hwnd(), DWLP_USER) == reinterpret_cast<LONG_PTR>(this);
    // Safety net: if the script never ends the run, this timer ends it with -2 after 10 s.
    SetTimer(hwnd(), kTimeout, 10000, nullptr);
    // Ending here, before anything is posted, leaves "init" as the only log entry.
    if (endInInit) {
      End(endInInit);
      return TRUE;
    }
    // The modal loop handles these three in posting order. That is the order the first test
    // expects, and in that order IDOK reaches OnOK rather than OnCommand.
    PostMessageW(hwnd(), WM_COMMAND, MAKEWPARAM(kPress, BN_CLICKED), 0);
    PostMessageW(hwnd(), WM_APP, 7, 0);
    PostMessageW(hwnd(), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return TRUE;
  }
  void OnCommand(int id, int code, HWND) override {
    // BN_CLICKED is zero, so the click on kPress is logged as "command 100 0".
    log.push_back("command " + std::to_string(id) + " " + std::to_string(code));
  }
  void OnOK() override {
    log.push_back("ok");
    End(42);
  }
  bool OnMessage(UINT msg, WPARAM wp, LPARAM, LRESULT* result) override {
    if (msg == WM_TIMER && wp == kTimeout) {
      log.push_back("timeout");
      End(-2);
      return true;
    }
    if (msg == WM_APP) {
      log.push_back("app " + std::to_string(wp));
      *result = 1;
      return true;
    }
    return false;
  }
};

TEST(UiDialog, ModalRunDispatchesToTheObjectAndReturnsItsResult) {
  ScriptDialog d;
  EXPECT_EQ(d.RunModal(nullptr), 42);
  EXPECT_TRUE(d.sawSelfInUserData);
  std::vector<std::string> want = {"init", "command 100 0", "app 7", "ok"};
  EXPECT_EQ(d.log, want);
  // Once the run ends, the object no longer holds a window.
  EXPECT_EQ(d.hwnd(), nullptr) << "the window is gone";
}

TEST(UiDialog, EndingFromInitialisationReturnsThatResult) {
  ScriptDialog d;
  d.endInInit = -1;
  EXPECT_EQ(d.RunModal(nullptr), -1);
  EXPECT_EQ(d.log, std::vector<std::string>{"init"});
}

TEST(UiDialog, ModelessItemAccessAndEnd) {
  ScriptDialog d;
  // Zero means the script is posted, which is why the loop below drops it.
  d.endInInit = 0;
  HWND h = d.Create(nullptr);
  ASSERT_NE(h, nullptr);
  // Drop the posted script: this test drives the items itself.
  MSG m;
  // Removes only the queued WM_COMMAND messages for this window, so no posted click or IDOK
  // reaches the dialog.
  while (PeekMessageW(&m, h, WM_COMMAND, WM_COMMAND, PM_REMOVE)) {
  }
  d.SetItemText(kEdit, L"some text");
  EXPECT_EQ(d.ItemText(kEdit), L"some text");
  // "some text" has 9 characters.
  EXPECT_EQ(d.ItemTextLength(kEdit), 9);
  d.SetItemText(kEdit, L"");
  EXPECT_EQ(d.ItemText(kEdit), L"");
  d.CheckItem(kCheck, true);
  EXPECT_TRUE(d.ItemChecked(kCheck));
  d.CheckItem(kCheck, false);
  EXPECT_FALSE(d.ItemChecked(kCheck));
  d.EnableItem(kPress, false);
  EXPECT_FALSE(d.ItemEnabled(kPress));
  d.ShowItem(kPress, false);
  EXPECT_FALSE(IsWindowVisible(d.Item(kPress)));
  EXPECT_EQ(d.ItemText(999), L"") << "a missing item reads empty";

  // Ranges past 16 bits, which TBM_SETRANGE and UDM_SETRANGE cannot carry.
  vyrui::trackbar::SetRange(d.Item(kSlider), 1, 300000, true);
  EXPECT_EQ(vyrui::trackbar::RangeMin(d.Item(kSlider)), 1);
  EXPECT_EQ(vyrui::trackbar::RangeMax(d.Item(kSlider)), 300000);
  vyrui::trackbar::SetPos(d.Item(kSlider), 250000, true);
  EXPECT_EQ(vyrui::trackbar::Pos(d.Item(kSlider)), 250000);
  vyrui::trackbar::SetPos(d.Item(kSlider), 0, true);
  // A position below the minimum of 1 reads back as 1.
  EXPECT_EQ(vyrui::trackbar::Pos(d.Item(kSlider)), 1) << "clamped to the minimum";

  // The up-down range starts below zero, so a negative position must round-trip too.
  vyrui::updown::SetRange(d.Item(kSpin), -5, 100000);
  vyrui::updown::SetPos(d.Item(kSpin), 70000);
  EXPECT_EQ(vyrui::updown::Pos(d.Item(kSpin)), 70000);
  vyrui::updown::SetPos(d.Item(kSpin), -5);
  EXPECT_EQ(vyrui::updown::Pos(d.Item(kSpin)), -5);

  vyrui::progress::SetRange(d.Item(kProgress), 0, 200000);
  vyrui::progress::SetPos(d.Item(kProgress), 150000);
  EXPECT_EQ(vyrui::progress::Pos(d.Item(kProgress)), 150000);

  {
    // Scoped so the tooltip window goes away before the dialog is ended.
    vyrui::Tooltips tips;
    ASSERT_TRUE(tips.Create(h));
    // Static so the text stays valid for as long as the tooltip control may read it.
    static wchar_t text[] = L"A tip";
    EXPECT_TRUE(tips.Add(d.Item(kEdit), text));
    EXPECT_TRUE(tips.Add(d.Item(kCheck), text));
    tips.SetMaxWidth(400);
    tips.SetDelays(10000, 100, 100);
    tips.Activate(true);
    // One tool for each Add above.
    EXPECT_EQ(SendMessageW(tips.hwnd(), TTM_GETTOOLCOUNT, 0, 0), 2);
    EXPECT_EQ(SendMessageW(tips.hwnd(), TTM_GETMAXTIPWIDTH, 0, 0), 400);
    EXPECT_EQ(SendMessageW(tips.hwnd(), TTM_GETDELAYTIME, TTDT_AUTOPOP, 0), 10000);
  }

  // Ending a modeless dialog destroys its window at once and keeps the result for result().
  d.End(5);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(d.hwnd(), nullptr);
  EXPECT_EQ(d.result(), 5);
}

TEST(UiDialog, MessagesGoThroughTheDialogsSystem) {
  // Stands in for the system: it records what the dialog asks and answers IDRETRY without showing
  // anything.
  struct Answer : vyrui::UiSystem {
    std::wstring text, caption;
    UINT type = 0;
    HWND owner = nullptr;
    int ShowMessage(HWND o, const wchar_t* t, const wchar_t* c, UINT ty) override {
      owner = o, text = t, caption = c, type = ty;
      return IDRETRY;
    }
  } answer;
  struct Asking : vyrui::Dialog {
    // The second argument routes the dialog's Message calls to this system.
    explicit Asking(vyrui::UiSystem& s) : Dialog(200, s) {}
    int got = 0;
    BOOL OnInitDialog() override {
      got = Message(L"Text", L"Caption", MB_ICONWARNING);
      End(IDCANCEL);
      return TRUE;
    }
  } d(answer);
  EXPECT_EQ(d.RunModal(nullptr), IDCANCEL);
  EXPECT_EQ(d.got, IDRETRY);
  EXPECT_EQ(answer.text, L"Text");
  EXPECT_EQ(answer.caption, L"Caption");
  EXPECT_EQ(answer.type, static_cast<UINT>(MB_ICONWARNING));
  // Message is called from the dialog, so the owner is the dialog's own window.
  EXPECT_NE(answer.owner, nullptr) << "owned by the dialog";
}

// Answers the real message box and folder browser the way a user would, from
// a CBT hook on this thread: the box's text is read, then the box is closed.
struct Answerer {
  // Static because a CBT hook procedure gets no context pointer; each Answerer resets these.
  static HHOOK hook;
  static std::wstring text;
  static WPARAM press;
  static int activations;
  static HWND last;
  static LRESULT CALLBACK Proc(int code, WPARAM wp, LPARAM lp) {
    // For HCBT_ACTIVATE the wParam is the window being activated.
    if (code == HCBT_ACTIVATE) {
      HWND h = reinterpret_cast<HWND>(wp);
      wchar_t cls[16] = {};
      GetClassNameW(h, cls, 16);
      // A box may be activated more than once when other windows come and go;
      // its text is read once its dialog loop runs.
      if (lstrcmpW(cls, L"#32770") == 0 && h != last) {
        last = h;
        ++activations;
        // The answer waits 50 ms so that it runs inside the box's own loop once its items exist.
        SetTimer(h, 0x4242, 50, Answer);
      }
    }
    return CallNextHookEx(hook, code, wp, lp);
  }
  static void CALLBACK Answer(HWND h, UINT, UINT_PTR id, DWORD) {
    KillTimer(h, id);
    wchar_t buf[256] = {};
    // The box's text is read from item id 0xFFFF, where the test expects "Box text" to be.
    GetDlgItemTextW(h, 0xFFFF, buf, 256);
    text = buf;
    // Posted rather than sent, so the box's own loop handles the press and ends the box.
    PostMessageW(h, WM_COMMAND, MAKEWPARAM(press, BN_CLICKED), 0);
  }
  explicit Answerer(WPARAM button) {
    press = button;
    activations = 0;
    last = nullptr;
    text.clear();
    // Hooked on this thread only, because the boxes run modally here.
    hook = SetWindowsHookExW(WH_CBT, Proc, nullptr, GetCurrentThreadId());
  }
  ~Answerer() { UnhookWindowsHookEx(hook); }
};
// Static members need these definitions; the constructor overwrites them.
HHOOK Answerer::hook = nullptr;
std::wstring Answerer::text;
WPARAM Answerer::press = IDOK;
int Answerer::activations = 0;
HWND Answerer::last = nullptr;

TEST(UiSystem, TheRealMessageBoxAndFolderBrowser) {
  {
    Answerer a(IDOK);
    ASSERT_NE(Answerer::hook, nullptr);
    EXPECT_EQ(vyrui::UiSystem::Real().ShowMessage(nullptr, L"Box text", L"Box caption", MB_OK | MB_ICONINFORMATION),
              IDOK);
    EXPECT_EQ(Answerer::text, L"Box text");
    EXPECT_GE(Answerer::activations, 1);
  }
  {
    Answerer a(IDCANCEL);
    std::wstring path = L"unchanged";
    // A cancelled browser answers false and leaves the path as it was.
    EXPECT_FALSE(vyrui::UiSystem::Real().BrowseForFolder(nullptr, L"Pick one", 0x209, &path));
    EXPECT_EQ(path, L"unchanged");
    EXPECT_GE(Answerer::activations, 1) << "the browser was shown";
  }
  DWORD flags = 0;
  wchar_t fs[128] = {};
  // The volume queried must report a file system name and must not be read-only.
  EXPECT_TRUE(vyrui::UiSystem::Real().QueryVolume(L"C:\\", &flags, fs, 128));
  EXPECT_EQ(flags & FILE_READ_ONLY_VOLUME, 0u);
  EXPECT_GT(lstrlenW(fs), 0);
}

TEST(UiModule, StringsAndTheActivationContextOfTheResourceModule) {
  EXPECT_EQ(vyrui::LoadText(300), L"Hello from the layer");
  // A string id with no resource reads as empty.
  EXPECT_EQ(vyrui::LoadText(301), L"");
  {
    // Activates the resource module's activation context for this scope only.
    vyrui::ActivationScope scope(vyrui::ResourceModule());
    EXPECT_TRUE(scope.active());
    HANDLE current = nullptr;
    // GetCurrentActCtx adds a reference to the handle it returns, so the handle is released just
    // below.
    ASSERT_TRUE(GetCurrentActCtx(&current));
    EXPECT_NE(current, nullptr);
    ReleaseActCtx(current);
  }
  // A module without a manifest resource: nothing to activate.
  vyrui::ActivationScope none(GetModuleHandleW(L"kernel32.dll"));
  EXPECT_FALSE(none.active());
}

}  // namespace
