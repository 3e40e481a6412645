// reelgate.cpl as the Control Panel sees it: loaded, asked through
// CPlApplet, and opened by a double click.
#include <gtest/gtest.h>
#include <windows.h>
#include <cpl.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "ControlPanelApp.h"

namespace {

typedef LONG(APIENTRY* AppletProc)(HWND, UINT, LPARAM, LPARAM);

class Applet : public ::testing::Test {
 protected:
  // Each test loads the built applet by file name, so it must be on the DLL search path, then
  // looks up its exported CPlApplet.
  void SetUp() override {
    module_ = LoadLibraryW(L"reelgate.cpl");
    ASSERT_NE(module_, nullptr) << GetLastError();
    proc_ = reinterpret_cast<AppletProc>(reinterpret_cast<void*>(GetProcAddress(module_, "CPlApplet")));
    ASSERT_NE(proc_, nullptr);
  }
  void TearDown() override {
    if (module_) FreeLibrary(module_);
  }
  // The window handle is always null: only CPL_DBLCLK receives it, and the applet ignores it.
  LONG Send(UINT msg, LPARAM a = 0, LPARAM b = 0) { return proc_(nullptr, msg, a, b); }

  HMODULE module_ = nullptr;
  AppletProc proc_ = nullptr;
};

// Buffers are pre-filled with this byte, so any write past a structure shows up as a changed byte.
const unsigned char kGuard = 0xCD;

bool Untouched(const std::vector<unsigned char>& buf, size_t from) {
  for (size_t i = from; i < buf.size(); ++i)
    if (buf[i] != kGuard) return false;
  return true;
}

TEST_F(Applet, AnswersTheControlPanelsMessages) {
  EXPECT_EQ(Send(CPL_INIT), 1);
  EXPECT_EQ(Send(CPL_GETCOUNT), 1);
  EXPECT_EQ(Send(CPL_SELECT, 0, 0), 1);
  // Answering these two would tell the Control Panel they were handled, and
  // it would never send the double click.
  EXPECT_EQ(Send(CPL_STARTWPARMSA, 0, reinterpret_cast<LPARAM>("")), 0);
  EXPECT_EQ(Send(CPL_STARTWPARMSW, 0, reinterpret_cast<LPARAM>(L"")), 0);
  // Unknown messages, including 0 and 0x400, fall through to Dispatch's default return of 1.
  for (UINT other : {0u, 11u, 200u, 0x400u}) EXPECT_EQ(Send(other), 1) << other;
  EXPECT_EQ(Send(CPL_STOP, 0, 0), 1);
  EXPECT_EQ(Send(CPL_EXIT), 0);
}

TEST_F(Applet, FillsCplInfoAndNothingBeyond) {
  // Sixteen guard bytes follow the structure to catch writes past its end.
  std::vector<unsigned char> buf(sizeof(CPLINFO) + 16, kGuard);
  EXPECT_EQ(Send(CPL_INQUIRE, 0, reinterpret_cast<LPARAM>(buf.data())), 0);
  CPLINFO info;
  memcpy(&info, buf.data(), sizeof info);
  EXPECT_EQ(info.idIcon, 128);
  EXPECT_EQ(info.idName, 1000);
  EXPECT_EQ(info.idInfo, 1001);
  EXPECT_EQ(info.lData, 0);
  EXPECT_TRUE(Untouched(buf, sizeof(CPLINFO)));

  // The ids name real resources of the applet.
  wchar_t text[128] = {};
  EXPECT_GT(LoadStringW(module_, static_cast<UINT>(info.idName), text, 128), 0);
  EXPECT_STREQ(text, L"Veyrand Reelgate");
  EXPECT_GT(LoadStringW(module_, static_cast<UINT>(info.idInfo), text, 128), 0);
  EXPECT_STREQ(text, L"Configure settings for Veyrand Reelgate");
  EXPECT_NE(LoadIconW(module_, MAKEINTRESOURCEW(info.idIcon)), nullptr);
  // The common-controls manifest the applet activates around its dialog.
  EXPECT_NE(FindResourceW(module_, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24)), nullptr);
  EXPECT_NE(FindResourceW(module_, MAKEINTRESOURCEW(1005), MAKEINTRESOURCEW(5)), nullptr);
}

TEST_F(Applet, FillsExactly476BytesOfNewCplInfo) {
  // Thirty-two guard bytes past the 476 catch any write beyond the size reported in dwSize.
  std::vector<unsigned char> buf(476 + 32, kGuard);
  EXPECT_EQ(Send(CPL_NEWINQUIRE, 0, reinterpret_cast<LPARAM>(buf.data())), 0);
  EXPECT_TRUE(Untouched(buf, 476));
  NEWCPLINFOW info;
  memcpy(&info, buf.data(), sizeof info);
  EXPECT_EQ(info.dwSize, 476u);
  EXPECT_EQ(info.dwFlags, 0u);
  EXPECT_EQ(info.dwHelpContext, 0u);
  EXPECT_EQ(info.lData, 0);
  EXPECT_EQ(info.hIcon, LoadIconW(module_, MAKEINTRESOURCEW(128)));
  EXPECT_NE(info.hIcon, nullptr);
  EXPECT_STREQ(info.szName, L"Veyrand Reelgate");
  EXPECT_STREQ(info.szInfo, L"Configure settings for Veyrand Reelgate");
  EXPECT_EQ(info.szHelpFile[0], L'\0');
}

TEST(CopyCut, CutsToTheFieldAndTerminates) {
  struct Case {
    size_t length;
    size_t field;
  } cases[] = {{0, 32}, {16, 32}, {31, 32}, {32, 32}, {100, 32}, {63, 64}, {64, 64}, {500, 64}, {5, 1}};
  for (const Case& c : cases) {
    std::wstring src;
    for (size_t i = 0; i < c.length; ++i) src += static_cast<wchar_t>(L'A' + i % 26);
    std::vector<wchar_t> buf(c.field + 8, static_cast<wchar_t>(0xCDCD));
    reelgate::CopyCut(buf.data(), c.field, src.c_str());
    // For example, 100 characters into a field of 32 keep 31.
    size_t kept = c.length < c.field ? c.length : c.field - 1;
    EXPECT_EQ(std::wstring(buf.data()), src.substr(0, kept)) << c.length << " into " << c.field;
    // Every unit from the field's end onward must keep the 0xCDCD fill, so CopyCut writes nothing
    // past count.
    for (size_t i = c.field; i < buf.size(); ++i) EXPECT_EQ(buf[i], static_cast<wchar_t>(0xCDCD)) << i;
  }
}

// Waits for the settings dialog of this process, notes whether CPlApplet had
// already returned, and closes the dialog.
struct Watcher {
  // Set by the test thread once CPlApplet returns. It is atomic because the watcher thread polls
  // it.
  std::atomic<bool> returned{false};
  bool sawDialog = false;
  bool returnedBeforeClose = true;
  bool applyDisabled = false;

  static DWORD WINAPI Main(void* p) {
    auto* w = static_cast<Watcher*>(p);
    // Polls every 10 ms for up to 2000 tries, about 20 seconds, and stops early once CPlApplet has
    // returned.
    for (int i = 0; i < 2000 && !w->returned; ++i) {
      HWND dlg = FindWindowW(L"#32770", L"Veyrand Reelgate Settings");
      DWORD pid = 0;
      if (dlg) GetWindowThreadProcessId(dlg, &pid);
      // The dialog must be visible and belong to this process, so a dialog of the same title in
      // another process is never closed.
      if (dlg && pid == GetCurrentProcessId() && IsWindowVisible(dlg)) {
        w->sawDialog = true;
        w->applyDisabled = !IsWindowEnabled(GetDlgItem(dlg, 1004));
        Sleep(100);
        // If returned is still false after 100 ms, the double click is shown to block while the
        // dialog is open.
        w->returnedBeforeClose = w->returned;
        // Posted rather than sent, so the watcher does not wait on the dialog's thread.
        PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return 0;
      }
      Sleep(10);
    }
    return 0;
  }
};

TEST_F(Applet, ADoubleClickRunsTheDialogAndReturnsWhenItCloses) {
  ASSERT_EQ(Send(CPL_INIT), 1);
  Watcher w;
  HANDLE t = CreateThread(nullptr, 0, Watcher::Main, &w, 0, nullptr);
  ASSERT_NE(t, nullptr);
  // Blocks until the watcher closes the dialog.
  LONG r = Send(CPL_DBLCLK, 0, 0);
  w.returned = true;
  // Thirty seconds covers the watcher's own search of about 20 seconds.
  EXPECT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
  CloseHandle(t);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(w.sawDialog);
  EXPECT_FALSE(w.returnedBeforeClose);
  EXPECT_TRUE(w.applyDisabled);
  EXPECT_EQ(Send(CPL_STOP, 0, 0), 1);
  EXPECT_EQ(Send(CPL_EXIT), 0);
}

}  // namespace
