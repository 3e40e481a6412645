// Mounting with the real progress dialog (under Xvfb) on the simulated
// drivers. A watcher thread reads the dialog's controls and clicks OK
// when a failure shows it.
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MountDriver.h"
#include "ImageDisk.h"
#include "MountProgress.h"
#include "MountWorkflow.h"
#include "SimMount.h"
#include "TestObject.h"
#include "UiDialog.h"
#include "resource.h"

using namespace rgmount;

namespace {

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path);
    dir.resize(dir.find_last_of(L'\\') + 1);
    // The dialog comes from rgmount's own resources.
    HMODULE rgmount = LoadLibraryExW((dir + L"rgmount.dll").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(rgmount, nullptr);
    vyrui::SetResourceModule(rgmount);
  }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

// Watches this process's progress dialogs. A hook on each dialog's thread,
// set as the thread opens the control device (before its dialog exists),
// sees every text and every dialog however briefly it shows; a polling
// thread clicks OK when a failure shows it (the dialog then waits).
class Watcher {
 public:
  explicit Watcher(SimMount& sim) : sim_(sim) {
    current_ = this;
    sim_.SetBoxOpenObserver(HookThisThread, this);
    thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
  }
  ~Watcher() {
    stop_ = true;
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    sim_.SetBoxOpenObserver(nullptr, nullptr);
    for (HHOOK h : hooks_) UnhookWindowsHookEx(h);
    current_ = nullptr;
  }
  // Every status line the dialog was given, in order.
  std::vector<std::wstring> StatusesSet() {
    std::lock_guard<std::mutex> l(m_);
    return set_;
  }
  std::wstring Warnings() {
    std::lock_guard<std::mutex> l(m_);
    return warnings_;
  }
  // Everything the dialog added to its warnings box.
  std::wstring Appended() {
    std::lock_guard<std::mutex> l(m_);
    return appended_;
  }
  // The last text the dialog gave a control ("" when none).
  std::wstring LastSet(int id) {
    std::lock_guard<std::mutex> l(m_);
    auto it = lastSet_.find(id);
    return it == lastSet_.end() ? std::wstring() : it->second;
  }
  int Dialogs() { return dialogs_; }
  // Runs on the watcher's thread just before it clicks OK.
  void BeforeOk(std::function<void()> f) { beforeOk_ = std::move(f); }
  DWORD QueriesAtClick() { return queriesAtClick_; }
  bool Clicked() { return clicked_; }

 private:
  static void HookThisThread(void* p) {
    Watcher* self = static_cast<Watcher*>(p);
    HHOOK h = SetWindowsHookExW(WH_CALLWNDPROC, CallWnd, nullptr, GetCurrentThreadId());
    std::lock_guard<std::mutex> l(self->m_);
    if (h) self->hooks_.push_back(h);
  }
  static BOOL CALLBACK Find(HWND w, LPARAM p) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    wchar_t cls[16] = {};
    GetClassNameW(w, cls, 16);
    if (pid == GetCurrentProcessId() && wcscmp(cls, L"#32770") == 0 && GetDlgItem(w, IDC_MOUNT_OK)) {
      *reinterpret_cast<HWND*>(p) = w;
      return FALSE;
    }
    return TRUE;
  }
  static std::wstring Text(HWND dlg, int id) {
    wchar_t t[2048] = {};
    GetDlgItemTextW(dlg, id, t, 2048);
    return t;
  }
  static LRESULT CALLBACK CallWnd(int code, WPARAM wp, LPARAM lp) {
    const CWPSTRUCT* m = reinterpret_cast<const CWPSTRUCT*>(lp);
    Watcher* self = current_;
    if (code == HC_ACTION && self && m->message == WM_INITDIALOG && GetDlgItem(m->hwnd, IDC_MOUNT_OK)) ++self->dialogs_;
    if (code == HC_ACTION && self && m->message == WM_SETTEXT && m->lParam) {
      const int id = GetDlgCtrlID(m->hwnd);
      std::lock_guard<std::mutex> l(self->m_);
      if (id == IDC_MOUNT_STATUS) self->set_.push_back(reinterpret_cast<const wchar_t*>(m->lParam));
      self->lastSet_[id] = reinterpret_cast<const wchar_t*>(m->lParam);
    }
    if (code == HC_ACTION && self && m->message == EM_REPLACESEL && m->lParam &&
        GetDlgCtrlID(m->hwnd) == IDC_MOUNT_WARNINGS) {
      std::lock_guard<std::mutex> l(self->m_);
      self->appended_ += reinterpret_cast<const wchar_t*>(m->lParam);
    }
    return CallNextHookEx(nullptr, code, wp, lp);
  }
  static DWORD WINAPI Run(LPVOID p) {
    Watcher* self = static_cast<Watcher*>(p);
    while (!self->stop_) {
      HWND dlg = nullptr;
      EnumWindows(Find, reinterpret_cast<LPARAM>(&dlg));
      HWND ok = dlg ? GetDlgItem(dlg, IDC_MOUNT_OK) : nullptr;
      if (ok && (GetWindowLongW(ok, GWL_STYLE) & WS_VISIBLE) && !self->clicked_) {
        {
          // OK shows after the failure text. The read asks the dialog's
          // thread, whose hook takes the lock: read before locking.
          std::wstring last = Text(dlg, IDC_MOUNT_WARNINGS);
          std::lock_guard<std::mutex> l(self->m_);
          self->warnings_ = last;
        }
        self->clicked_ = true;
        if (self->beforeOk_) self->beforeOk_();
        self->queriesAtClick_ = self->sim_.ProgressQueries();
        PostMessageW(dlg, WM_COMMAND, MAKEWPARAM(IDC_MOUNT_OK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
      }
      Sleep(5);
    }
    return 0;
  }
  SimMount& sim_;
  std::function<void()> beforeOk_;
  HANDLE thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> clicked_{false};
  std::atomic<int> dialogs_{0};
  std::atomic<DWORD> queriesAtClick_{0};
  std::mutex m_;
  std::wstring warnings_;
  std::wstring appended_;
  std::vector<std::wstring> set_;
  std::map<int, std::wstring> lastSet_;
  std::vector<HHOOK> hooks_;
  static Watcher* current_;
};
Watcher* Watcher::current_ = nullptr;

// The object's movie, and the disk count a scan gives it, as the automation
// call and the menu have it before they mount.
void ReadyToMount(TestObject& object) {
  object.SetFile(L"C:\\Movies\\New Take.avi");
  bool freeDisk = false;
  WCHAR letter = 0;
  ScanImageDisks(object.get(), &freeDisk, &letter);
}

// Explorer's item on a mounted movie: it offers Unmount, and a click runs it.
void UnmountThroughTheMenu(SimMount& sim, const wchar_t* path) {
  TestObject menu(sim);
  menu.SetFile(path);
  ASSERT_EQ(menu->Initialize(nullptr, nullptr, nullptr), S_OK);
  ASSERT_FALSE(menu->MountMode());
  ASSERT_TRUE(menu->ShowItem());
  HMENU m = CreatePopupMenu();
  ASSERT_EQ(menu->QueryContextMenu(m, 0, 100, 200, CMF_NORMAL), MAKE_HRESULT(SEVERITY_SUCCESS, 0, 1));
  DestroyMenu(m);
  CMINVOKECOMMANDINFO info;
  memset(&info, 0, sizeof(info));
  info.cbSize = sizeof(info);
  EXPECT_EQ(menu->InvokeCommand(&info), S_OK);
}

class Mount : public ::testing::Test {
 protected:
  Mount() : object(sim) {
    sim.SetClockSpeed(50);
    ReadyToMount(object);
  }
  void Check() {
    EXPECT_EQ(sim.OpenHandles(), 0);
    EXPECT_EQ(LiveStatusRecords(), 0);
  }
  SimMount sim;
  TestObject object;
};

TEST_F(Mount, SucceedsAndOpensExplorerOnTheNewDrive) {
  SimMount::Build b;
  b.warningFlags = VYRQBOX_STATUS_HAS_AUDIO;
  sim.SetBuild(b);
  Watcher watcher(sim);
  ASSERT_TRUE(MountAvi(object.get(), nullptr, 0));
  EXPECT_EQ(object->Drive(), L'D');
  EXPECT_EQ(sim.Target(L"D:"), L"\\Device\\QuorrelsDisk0");
  EXPECT_EQ(sim.NameSpaceChanges(), L"D:  -> \\Device\\QuorrelsDisk0;\n");
  EXPECT_TRUE(sim.DiskHolds(0));
  EXPECT_EQ(sim.Processes(), std::vector<std::wstring>{L"\"C:\\windows\\explorer.exe\" D:"});
  EXPECT_FALSE(watcher.Clicked());
  EXPECT_EQ(watcher.Dialogs(), 1);
  EXPECT_EQ(watcher.Appended(), L"Movie has audio track, you cannot add new frames ...\r\n");
  Check();
  // The record the driver got.
  SimMount::Disk& d = sim.DiskAt(0);
  EXPECT_STREQ(reinterpret_cast<wchar_t*>(d.record.Path), L"\\??\\C:\\Movies\\New Take.avi");
  EXPECT_EQ(d.record.DriveLetter, L'D');
  EXPECT_EQ(d.record.Reserved, 0u);
}

TEST_F(Mount, FlagBitZeroShowsSuccessAndStartsNoExplorer) {
  Watcher watcher(sim);
  ASSERT_TRUE(MountAvi(object.get(), nullptr, 1));
  std::vector<std::wstring> seen = watcher.StatusesSet();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), L"Success!");
  EXPECT_FALSE(watcher.Clicked());
  EXPECT_TRUE(sim.Processes().empty());
  EXPECT_TRUE(sim.LogOf(L"CreateProcess").empty());
  EXPECT_TRUE(sim.LogOf(L"CreateFile \\\\.\\D:").size() == 1u);
  Check();
}

TEST_F(Mount, DriverThatNeverAnswersLeavesTheMountingText) {
  SimMount::Build b;
  b.neverStarts = true;
  sim.SetBuild(b);
  sim.Fail(SimMount::kCreateProcess, 1);  // no Explorer window is no failure
  Watcher watcher(sim);
  ASSERT_TRUE(MountAvi(object.get(), nullptr, 0));
  std::vector<std::wstring> seen = watcher.StatusesSet();
  EXPECT_NE(std::find(seen.begin(), seen.end(), L"Mounting movie as disk ..."), seen.end());
  for (const auto& s : seen) EXPECT_EQ(s.find(L"Creating directory"), std::wstring::npos);
  EXPECT_TRUE(sim.Processes().empty());
  Check();
}

TEST_F(Mount, DriveLetters) {
  // E:\ in the drive strings takes e too; D is taken as well.
  sim.DefineName(L"D:", L"\\Device\\HarddiskVolume2");
  sim.DefineName(L"E:", L"\\Device\\HarddiskVolume3");
  ASSERT_TRUE(MountAvi(object.get(), nullptr, 1));
  EXPECT_EQ(object->Drive(), L'F');
  Check();
}

TEST_F(Mount, CBeingFreeDoesNotHelp) {
  // A, B and C free, every letter from D to Z taken.
  sim.DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"C:", nullptr);
  for (wchar_t c = L'D'; c <= L'Y'; ++c) {
    wchar_t n[3] = {c, L':', 0};
    sim.DefineName(n, L"\\Device\\HarddiskVolume9");
  }
  ASSERT_EQ(sim.Target(L"C:"), L"");
  {
    Watcher watcher(sim);
    EXPECT_FALSE(MountAvi(object.get(), nullptr, 0));
    EXPECT_EQ(watcher.Warnings(), L"Reelgate cannot mount this movie as there are no free drive letters.");
  }
  EXPECT_TRUE(sim.LogOf(L"Define 1 C:").empty());
  EXPECT_TRUE(sim.LogOf(L"Ioctl 22E0C0").empty());  // no image was opened
  EXPECT_FALSE(sim.DiskHolds(0));
  Check();
}

void RefuseFinish(SimMount& s) {
  SimMount::Build b;
  b.finishRefused = true;
  b.errorText = "the movie file is locked";
  s.SetBuild(b);
}

// After every failure nothing stays behind and the same movie mounts at
// the second try: no disk keeps the image, no name stays defined.
TEST_F(Mount, FailuresAtEachStepLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::wstring text;
    void (*setup)(SimMount&);
    void (*undo)(SimMount&);  // what was in the way goes (beyond the injected faults)
  };
  auto noUndo = [](SimMount&) {};
  const Case kCases[] = {
      {"disk does not open", L"This movie cannot be mounted as Reelgate is improperly installed.",
       [](SimMount& s) { s.Fail(SimMount::kOpenDisk, 1); }, noUndo},
      {"no temporary name", L"Reelgate movie limit exceeded. You must unmounting a movie before mounting this one.",
       [](SimMount& s) { s.Fail(SimMount::kTempName, 0); }, noUndo},
      {"query refused", L"Reelgate movie limit exceeded. You must unmounting a movie before mounting this one.",
       [](SimMount& s) { s.Fail(SimMount::kQueryImage, 0); }, noUndo},
      {"no drive strings", L"Reelgate cannot mount this movie due to an internal error.",
       [](SimMount& s) { s.Fail(SimMount::kDriveStrings, 1); }, noUndo},
      {"no free letter", L"Reelgate cannot mount this movie as there are no free drive letters.",
       [](SimMount& s) {
         for (wchar_t c = L'D'; c <= L'Y'; ++c) {
           wchar_t n[3] = {c, L':', 0};
           s.DefineName(n, L"\\Device\\HarddiskVolume9");
         }
       },
       [](SimMount& s) { s.DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"H:", nullptr); }},
      {"open image refused", L"Reelgate cannot mount this movie at this time, try again later.",
       [](SimMount& s) { s.Fail(SimMount::kOpenImage, 1); }, noUndo},
      {"letter link refused", L"Reelgate cannot mount this movie as a drive, try again later.",
       [](SimMount& s) { s.Fail(SimMount::kDefine, 2); }, noUndo},
      {"new root never opens", L"Reelgate encountered an internal error and cannot mount this movie.",
       [](SimMount& s) { s.Fail(SimMount::kOpenVolume, 0); }, noUndo},
      {"finish refused", L"the movie file is locked", RefuseFinish, noUndo},
      {"finish refused without a reason", L"Reelgate encountered an internal error and cannot mount this movie.",
       [](SimMount& s) {
         RefuseFinish(s);
         s.Fail(SimMount::kErrorText, 0);
       },
       noUndo},
      // A failed link or a root that never opened: the image goes through
      // the disk handle the mount kept, with no second open of the disk.
      {"letter link refused, the disk does not open again", L"Reelgate cannot mount this movie as a drive, try again later.",
       [](SimMount& s) {
         s.Fail(SimMount::kDefine, 2);
         s.Fail(SimMount::kOpenDisk, 2);
       },
       noUndo},
      {"new root never opens, the disk does not open again",
       L"Reelgate encountered an internal error and cannot mount this movie.",
       [](SimMount& s) {
         s.Fail(SimMount::kOpenVolume, 0);
         s.Fail(SimMount::kOpenDisk, 2);
       },
       noUndo},
      // The kept disk handle's close-image is refused: the image comes off
      // by a new open of the disk it sits on.
      {"letter link refused, the first close-image refused",
       L"Reelgate cannot mount this movie as a drive, try again later.",
       [](SimMount& s) {
         s.Fail(SimMount::kDefine, 2);
         s.Fail(SimMount::kCloseImage, 1);
       },
       noUndo},
      // The image went with the locked volume, only the dismount failed.
      {"rollback: dismount refused", L"the movie file is locked",
       [](SimMount& s) {
         RefuseFinish(s);
         s.Fail(SimMount::kDismount, 1);
       },
       noUndo},
      {"every disk taken", L"Reelgate movie limit exceeded. You must unmounting a movie before mounting this one.",
       [](SimMount& s) {
         s.PlaceMovie(0, L"C:\\a.avi", L'M');
         s.PlaceMovie(1, L"C:\\b.avi", L'N');
       },
       [](SimMount& s) {
         DWORD n = 3;
         s.SetDiskCount(n);
         s.SetDiskCountValue(&n, sizeof(n));
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SimMount s;
    s.SetClockSpeed(50);
    c.setup(s);
    TestObject o(s);
    o.SetFile(L"C:\\Movies\\New Take.avi");
    o->m_nImageDisks = 2;
    {
      Watcher watcher(s);
      EXPECT_FALSE(MountAvi(o.get(), nullptr, 0));
      EXPECT_TRUE(watcher.Clicked());
      EXPECT_EQ(watcher.Warnings(), c.text);
      // After a failure the poll thread asks at most once more.
      EXPECT_LE(s.ProgressQueries(), watcher.QueriesAtClick() + 1);
    }
    EXPECT_EQ(s.NameSpaceChanges(), L"");
    EXPECT_EQ(s.OpenHandles(), 0);
    EXPECT_EQ(LiveStatusRecords(), 0);
    EXPECT_TRUE(s.Processes().empty());
    bool freeDisk = false;
    WCHAR letter = 0;
    EXPECT_FALSE(ScanImageDisks(o.get(), &freeDisk, &letter)) << "the failed mount holds the movie on " << char(letter);

    // The same movie again, with nothing in the way.
    s.ClearFaults();
    s.SetBuild(SimMount::Build());
    c.undo(s);
    ScanImageDisks(o.get(), &freeDisk, &letter);
    EXPECT_TRUE(MountAvi(o.get(), nullptr, 1));
    EXPECT_TRUE(ScanImageDisks(o.get(), &freeDisk, &letter));
    EXPECT_EQ(letter, o->Drive());
    EXPECT_EQ(s.OpenHandles(), 0);
  }
}

// A failed mount whose volume opened takes its image away only through the
// locked volume: when it cannot be locked (a file of the new drive is open),
// opened again or made to let its image go, the letter stays with the image,
// and no open file loses its data. The movie is found where it is, and
// Explorer's Unmount item takes it away once nothing is in the way.
TEST(Rollback, VolumeThatCannotBeTakenKeepsTheLetter) {
  struct Case {
    const char* what;
    void (*setup)(SimMount&);
  };
  const Case kCases[] = {
      {"a file of the new drive is open", [](SimMount& s) { s.VolumeOf(L'D').openFiles = 1; }},
      {"the lock is refused", [](SimMount& s) { s.Fail(SimMount::kLock, 0); }},
      {"the volume does not open again", [](SimMount& s) { s.Fail(SimMount::kOpenVolume, 2); }},
      {"the volume keeps its image", [](SimMount& s) { s.Fail(SimMount::kCloseImage, 1); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SimMount sim;
    sim.SetClockSpeed(50);
    RefuseFinish(sim);
    c.setup(sim);
    TestObject object(sim);
    ReadyToMount(object);
    bool freeDisk = false;
    WCHAR letter = 0;
    {
      Watcher watcher(sim);
      EXPECT_FALSE(MountAvi(object.get(), nullptr, 0));
    }
    EXPECT_EQ(sim.NameSpaceChanges(), L"D:  -> \\Device\\QuorrelsDisk0;\n");
    EXPECT_TRUE(sim.DiskHolds(0));
    EXPECT_EQ(sim.VolumeOf(L'D').filesLost, 0);
    EXPECT_EQ(sim.OpenHandles(), 0);
    EXPECT_TRUE(ScanImageDisks(object.get(), &freeDisk, &letter));
    EXPECT_EQ(letter, L'D');

    sim.ClearFaults();
    sim.VolumeOf(L'D').openFiles = 0;
    sim.SetBuild(SimMount::Build());
    UnmountThroughTheMenu(sim, L"C:\\Movies\\New Take.avi");
    EXPECT_FALSE(sim.DiskHolds(0));
    EXPECT_EQ(sim.NameSpaceChanges(), L"");
    // Mountable again.
    EXPECT_TRUE(MountAvi(object.get(), nullptr, 1));
  }
}

// An image that will not come off its disk after a failed mount: the user
// is told, the scan finds the movie, and the next unmount of that movie
// (Explorer's item, or the automation call on the letter the scan gives)
// releases it; then it mounts again.
TEST(Rollback, ImageThatStaysIsToldAndTheNextUnmountReleasesIt) {
  struct Case {
    const char* what;
    std::wstring text;
    void (*setup)(SimMount&);
    std::wstring namesLeft;
  };
  const Case kCases[] = {
      {"letter link refused", L"Reelgate cannot mount this movie as a drive, try again later.",
       [](SimMount& s) { s.Fail(SimMount::kDefine, 2); }, L""},
      {"new root never opens", L"Reelgate encountered an internal error and cannot mount this movie.",
       [](SimMount& s) { s.Fail(SimMount::kOpenVolume, 0); }, L"D:  -> \\Device\\QuorrelsDisk0;\n"},
  };
  for (const Case& c : kCases) {
    for (int viaMenu = 0; viaMenu < 2; ++viaMenu) {
      SCOPED_TRACE(std::string(c.what) + (viaMenu ? ", Explorer's item" : ", automation"));
      SimMount sim;
      sim.SetClockSpeed(50);
      c.setup(sim);
      sim.Fail(SimMount::kCloseImage, 0);
      TestObject object(sim);
      object.SetFile(L"C:\\Movies\\New Take.avi");
      object->m_nImageDisks = 2;
      {
        Watcher watcher(sim);
        EXPECT_FALSE(MountAvi(object.get(), nullptr, 0));
        EXPECT_EQ(watcher.Warnings(), c.text);
      }
      std::vector<SimMount::Message> told = sim.Messages();
      EXPECT_EQ(told.size(), 1u);
      told.resize(1);
      EXPECT_EQ(told[0].caption, L"Reelgate Error");
      EXPECT_EQ(told[0].text, L"Reelgate could not release the movie after the failed mount.\n\nUnmount the movie "
                              L"to release it.");
      EXPECT_EQ(told[0].type, static_cast<UINT>(MB_ICONWARNING));
      EXPECT_TRUE(sim.DiskHolds(0));
      EXPECT_EQ(sim.NameSpaceChanges(), c.namesLeft);
      EXPECT_EQ(sim.OpenHandles(), 0);

      sim.ClearFaults();
      const std::wstring path = L"C:\\Movies\\New Take.avi";
      if (viaMenu) {
        UnmountThroughTheMenu(sim, path.c_str());
      } else {
        TestObject client(sim);
        ULONG mounted = 0;
        WCHAR letter = 0;
        ASSERT_EQ(client->do_checkIfAviMounted(const_cast<WCHAR*>(path.c_str()),
                                               static_cast<ULONG>(path.size() * 2), &mounted, &letter),
                  S_OK);
        ASSERT_EQ(mounted, 1u);
        EXPECT_EQ(letter, L'D');
        EXPECT_EQ(client->do_unmountImage(nullptr, &letter), S_OK);
      }
      EXPECT_FALSE(sim.DiskHolds(0));
      EXPECT_EQ(sim.NameSpaceChanges(), L"");
      EXPECT_EQ(sim.OpenHandles(), 0);
      EXPECT_EQ(sim.Messages().size(), 1u);  // nothing more to say
      bool freeDisk = false;
      WCHAR letter = 0;
      ScanImageDisks(object.get(), &freeDisk, &letter);
      EXPECT_TRUE(MountAvi(object.get(), nullptr, 1));
      EXPECT_EQ(object->Drive(), L'D');
    }
  }
}

// Another Explorer window mounts its movie on the same disk and letter the
// moment the rollback's unmount has freed them.
class MountInTheGap : public SimMount {
 public:
  BOOL DefineDosDeviceW(DWORD flags, LPCWSTR device, LPCWSTR target) override {
    BOOL ok = SimMount::DefineDosDeviceW(flags, device, target);
    if (ok && armed_ && (flags & DDD_REMOVE_DEFINITION) && _wcsicmp(device, L"D:") == 0) {
      armed_ = false;
      PlaceMovie(0, L"C:\\Movies\\Other Window.avi", L'D');
    }
    return ok;
  }
  void Arm() { armed_ = true; }

 private:
  bool armed_ = false;
};

TEST(Rollback, LeavesAMountMadeAfterItsUnmountAlone) {
  MountInTheGap sim;
  sim.SetClockSpeed(50);
  RefuseFinish(sim);
  TestObject object(sim);
  ReadyToMount(object);
  sim.Arm();
  {
    Watcher watcher(sim);
    EXPECT_FALSE(MountAvi(object.get(), nullptr, 0));
  }
  ASSERT_TRUE(sim.DiskHolds(0));
  EXPECT_STREQ(reinterpret_cast<wchar_t*>(sim.DiskAt(0).record.Path), L"\\??\\C:\\Movies\\Other Window.avi");
  EXPECT_EQ(sim.Target(L"D:"), L"\\Device\\QuorrelsDisk0");
  EXPECT_EQ(sim.OpenHandles(), 0);
}

// While the failure waits for OK, another Explorer window unmounts our
// letter and mounts its own movie, which takes the free disk and the same
// letter: the rollback leaves that mount, its letter and its files alone.
TEST(Rollback, LeavesAMountMadeBeforeItAlone) {
  struct Case {
    const char* what;
    void (*setup)(SimMount&);
  };
  const Case kCases[] = {
      {"finish refused",
       [](SimMount& s) {
         s.Fail(SimMount::kFinish, 1);
         SimMount::Build b;
         b.errorText = "the movie file is locked";
         s.SetBuild(b);
       }},
      {"new root failed once",
       [](SimMount& s) {
         s.Fail(SimMount::kOpenVolume, 1);
         s.SetBuild(SimMount::Build());
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SimMount sim;
    sim.SetClockSpeed(50);
    c.setup(sim);
    TestObject object(sim);
    ReadyToMount(object);
    bool otherMounted = false;
    {
      Watcher watcher(sim);
      watcher.BeforeOk([&] {
        TestObject unmounter(sim);
        WCHAR d = L'D';
        EXPECT_TRUE(UnmountAvi(unmounter.get(), nullptr, false, &d));
        TestObject other(sim);
        other.SetFile(L"C:\\Movies\\Other Window.avi");
        bool freeDisk = false;
        WCHAR letter = 0;
        ScanImageDisks(other.get(), &freeDisk, &letter);
        otherMounted = MountAvi(other.get(), nullptr, 1);
      });
      EXPECT_FALSE(MountAvi(object.get(), nullptr, 0));
      EXPECT_TRUE(watcher.Clicked());
    }
    EXPECT_TRUE(otherMounted);
    EXPECT_TRUE(sim.DiskHolds(0));
    EXPECT_STREQ(reinterpret_cast<wchar_t*>(sim.DiskAt(0).record.Path), L"\\??\\C:\\Movies\\Other Window.avi");
    EXPECT_EQ(sim.DiskAt(0).record.DriveLetter, L'D');
    EXPECT_EQ(sim.NameSpaceChanges(), L"D:  -> \\Device\\QuorrelsDisk0;\n");
    EXPECT_FALSE(sim.VolumeOf(L'D').dismounted);
    EXPECT_FALSE(sim.VolumeOf(L'D').locked);
    EXPECT_EQ(sim.OpenHandles(), 0);
    EXPECT_EQ(LiveStatusRecords(), 0);
    // Only ever locked by the other window's own unmount.
    EXPECT_EQ(sim.LogOf(L"Ioctl 090018").size(), 1u);
  }
}

TEST_F(Mount, NewRootThatDoesNotOpenWaitsBeforeTheFailure) {
  sim.Fail(SimMount::kOpenVolume, 1);
  Watcher watcher(sim);
  EXPECT_FALSE(MountAvi(object.get(), nullptr, 0));
  std::vector<DWORD> sleeps = sim.Sleeps();
  // 100 ms after the link, 1000 ms before the failure, 250 ms before the close.
  std::vector<DWORD> workflow;
  for (DWORD s : sleeps)
    if (s == 1000 || s == 250) workflow.push_back(s);
  EXPECT_EQ(workflow, (std::vector<DWORD>{1000, 250}));
  EXPECT_EQ(sim.Target(L"D:"), L"");
}

TEST_F(Mount, DialogSideThatCannotStart) {
  sim.Fail(SimMount::kOpenBox, 1);
  Watcher watcher(sim);
  EXPECT_FALSE(MountAvi(object.get(), nullptr, 0));
  ASSERT_EQ(sim.Messages().size(), 1u);
  EXPECT_EQ(sim.Messages()[0].text, L"Reelgate cannot perform this operation at this time.");
  EXPECT_EQ(sim.Messages()[0].caption, L"Reelgate Error");
  EXPECT_EQ(sim.Messages()[0].type, static_cast<UINT>(MB_ICONWARNING));
  EXPECT_EQ(watcher.Dialogs(), 0);
  Check();
  EXPECT_TRUE(MountAvi(object.get(), nullptr, 1));
}

TEST_F(Mount, ProgressDialogThatCannotBeCreated) {
  // A module without the dialog's template.
  HINSTANCE rgmount = vyrui::ResourceModule();
  vyrui::SetResourceModule(GetModuleHandleW(nullptr));
  const size_t requests = sim.LogOf(L"Ioctl").size();
  Watcher watcher(sim);
  EXPECT_FALSE(MountAvi(object.get(), nullptr, 0));
  vyrui::SetResourceModule(rgmount);
  ASSERT_EQ(sim.Messages().size(), 1u);
  EXPECT_EQ(sim.Messages()[0].text, L"Reelgate cannot perform this operation at this time.");
  EXPECT_EQ(sim.Messages()[0].caption, L"Reelgate Error");
  EXPECT_EQ(watcher.Dialogs(), 0);
  // The control device was opened and closed again; no disk was touched.
  EXPECT_EQ(sim.LogOf(L"CreateFile \\\\.\\QuorrelsBox").size(), 1u);
  EXPECT_EQ(sim.LogOf(L"Ioctl").size(), requests);
  Check();
  EXPECT_EQ(sim.NameSpaceChanges(), L"");
  EXPECT_TRUE(MountAvi(object.get(), nullptr, 1));
}

TEST_F(Mount, AutomationChecksTheLimitFirst) {
  SimMount s;
  s.PlaceMovie(0, L"C:\\a.avi", L'M');
  s.PlaceMovie(1, L"C:\\b.avi", L'N');
  TestObject o(s);
  WCHAR letter = L'?';
  std::wstring path = L"C:\\Movies\\New Take.avi";
  EXPECT_EQ(o->do_mountImage(nullptr, const_cast<WCHAR*>(path.c_str()), static_cast<ULONG>(path.size() * 2), &letter),
            E_FAIL);
  EXPECT_EQ(letter, L'?');  // stored only when this movie itself is mounted
  ASSERT_EQ(s.Messages().size(), 1u);
  EXPECT_EQ(s.Messages()[0].caption, L"Reelgate Mount Error");
  EXPECT_EQ(s.Messages()[0].type, static_cast<UINT>(MB_ICONWARNING));
  EXPECT_TRUE(s.LogOf(L"CreateFile \\\\.\\QuorrelsBox").empty());
  // With a free disk the automation call mounts and answers the letter.
  SimMount free;
  free.SetClockSpeed(50);
  TestObject f(free);
  letter = 0;
  EXPECT_EQ(f->do_mountImageEx(nullptr, const_cast<WCHAR*>(path.c_str()), static_cast<ULONG>(path.size() * 2), &letter, 1),
            S_OK);
  EXPECT_EQ(letter, L'D');
  EXPECT_TRUE(free.Processes().empty());
}

// Progress queries that come late, as on a loaded machine.
// A driver whose stages all pass between two polls: the poll gets one
// answer before the build starts (the build waits for it, bounded), then its
// next query fails and it ends, as one failed query ends it.
class OnePollAnswer : public SimMount {
 public:
  OnePollAnswer() : answered_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~OnePollAnswer() override { ::CloseHandle(answered_); }
  HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                     DWORD flags, HANDLE templ) override {
    if (name && wcslen(name) == 6 && name[5] == L':' && DiskHolds(0)) WaitForSingleObject(answered_, 20000);
    return SimMount::CreateFileW(name, access, share, sa, disposition, flags, templ);
  }
  BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inBytes, LPVOID out, DWORD outBytes,
                       LPDWORD returned, LPOVERLAPPED overlapped) override {
    if (code == IOCTL_VYRQBOX_GET_PROGRESS && pollThread_ == GetCurrentThreadId()) {
      SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    BOOL ok = SimMount::DeviceIoControl(device, code, in, inBytes, out, outBytes, returned, overlapped);
    if (ok && code == IOCTL_VYRQBOX_GET_PROGRESS && !pollThread_) {
      pollThread_ = GetCurrentThreadId();
      SetEvent(answered_);
    }
    return ok;
  }

 private:
  HANDLE answered_;
  std::atomic<DWORD> pollThread_{0};
};

// "Success!" stands beside the driver's final counts, not an earlier
// stage's, however the stages fell between the polls.
TEST(Drivers, TheFinishedDialogShowsTheDriversFinalCounts) {
  OnePollAnswer sim;
  sim.SetClockSpeed(50);
  SimMount::Build b;
  b.frames = 40;
  b.stepMs = 0;
  sim.SetBuild(b);
  TestObject o(sim);
  ReadyToMount(o);
  Watcher watcher(sim);
  ASSERT_TRUE(MountAvi(o.get(), nullptr, 1));
  std::vector<std::wstring> seen = watcher.StatusesSet();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), L"Success!");
  EXPECT_EQ(watcher.LastSet(IDC_MOUNT_FRAME_COUNT), L"40");
  EXPECT_EQ(watcher.LastSet(IDC_MOUNT_INDEXED), L"40");
  EXPECT_EQ(watcher.LastSet(IDC_MOUNT_LINKED), L"40");
  // The poll saw the build before it started, and nothing after.
  std::vector<std::wstring> progress = sim.LogOf(L"Progress ");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress.front(), L"Progress 0 of 40 frames indexed, 0 linked");
  EXPECT_EQ(progress.back(), L"Progress 40 of 40 frames indexed, 40 linked");
}

// A second mount in the same process starts and ends while the first is
// being built: each image disk has its own mount, and each finish
// completes its own.
class SecondMountMeanwhile : public SimMount {
 public:
  BOOL DefineDosDeviceW(DWORD flags, LPCWSTR device, LPCWSTR target) override {
    BOOL ok = SimMount::DefineDosDeviceW(flags, device, target);
    if (ok && armed && !(flags & DDD_REMOVE_DEFINITION) && _wcsicmp(device, L"D:") == 0) {
      armed = false;
      TestObject second(*this);
      second.SetFile(L"C:\\Movies\\Second.avi");
      bool freeDisk = false;
      WCHAR letter = 0;
      ScanImageDisks(second.get(), &freeDisk, &letter);
      secondMounted = MountAvi(second.get(), nullptr, 1);
      secondLetter = second->Drive();
    }
    return ok;
  }
  bool armed = false;
  bool secondMounted = false;
  WCHAR secondLetter = 0;
};

TEST(Drivers, TwoMountsAtOnceEachFinish) {
  SecondMountMeanwhile sim;
  sim.SetClockSpeed(50);
  TestObject first(sim);
  ReadyToMount(first);
  sim.armed = true;
  {
    Watcher watcher(sim);  // a failure would wait for OK
    EXPECT_TRUE(MountAvi(first.get(), nullptr, 1));
    EXPECT_FALSE(watcher.Clicked());
  }
  EXPECT_EQ(first->Drive(), L'D');
  EXPECT_TRUE(sim.secondMounted);
  EXPECT_EQ(sim.secondLetter, L'E');
  EXPECT_EQ(sim.NameSpaceChanges(), L"D:  -> \\Device\\QuorrelsDisk0;\nE:  -> \\Device\\QuorrelsDisk1;\n");
  EXPECT_STREQ(reinterpret_cast<wchar_t*>(sim.DiskAt(0).record.Path), L"\\??\\C:\\Movies\\New Take.avi");
  EXPECT_STREQ(reinterpret_cast<wchar_t*>(sim.DiskAt(1).record.Path), L"\\??\\C:\\Movies\\Second.avi");
  EXPECT_EQ(sim.OpenHandles(), 0);
  EXPECT_EQ(LiveStatusRecords(), 0);
}

// Movie files as the simulated drivers read them.
std::wstring TestDir() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  dir.resize(dir.find_last_of(L'\\') + 1);
  return dir;
}

std::string Chunk(const char* id, const std::string& body) {
  std::string c(id, 4);
  uint32_t n = static_cast<uint32_t>(body.size());
  c.append(reinterpret_cast<const char*>(&n), 4);
  c += body;
  if (n & 1) c += '\0';
  return c;
}
std::string List(const char* type, const std::string& body) { return Chunk("LIST", std::string(type, 4) + body); }
std::string Words(std::vector<uint32_t> w) {
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 4);
}

// A movie of `stored` frames whose headers claim `claimed`, with a legacy
// index of `legacy` frames (those past the stored ones point beyond the
// file's end), with or without an OpenDML super index (whose standard index
// names every stored frame) and a sound stream, and `nested` lists nested
// one in another at the end of its header list.
std::string IndexedMovie(uint32_t stored, uint32_t claimed, uint32_t legacy, bool superIndex, bool sound,
                         uint32_t nested = 0, bool shortList = false) {
  const uint32_t kFrameBytes = 691200;  // larger than the header's image size
  std::string avih = Words({40000, 0, 0, 0x10, claimed, 0, sound ? 2u : 1u, 0, 640, 360, 0, 0, 0, 0});
  std::string strh = std::string("vidsv210") + Words({0, 0, 0, 1, 25, 0, claimed, 0, 0, 0}) + std::string(8, '\0');
  std::string strf = Words({40, 640, static_cast<uint32_t>(-360)}) + std::string("\x01\x00\x14\x00", 4) + "v210" +
                     Words({640 * 360 * 20 / 8, 0, 0, 0, 0});
  // The header list's size does not depend on where the index lands: lay
  // it out once to learn where the movie list starts.
  auto header = [&](uint64_t ixAt, uint32_t ixBytes) {
    std::string strl = Chunk("strh", strh) + Chunk("strf", strf);
    if (superIndex) {
      std::string indx = std::string("\x04\x00\x00\x00", 4) + Words({1}) + "00dc" + Words({0, 0, 0}) +
                         Words({static_cast<uint32_t>(ixAt), static_cast<uint32_t>(ixAt >> 32), ixBytes, stored}) +
                         std::string(16 * 3, '\0');
      strl += Chunk("indx", indx);
    }
    std::string hdrl = Chunk("avih", avih) + List("strl", strl);
    if (sound)
      hdrl += List("strl", Chunk("strh", std::string("auds") + std::string(52, '\0')) + Chunk("strf", std::string(18, '\0')));
    hdrl += List("odml", Chunk("dmlh", Words({claimed}) + std::string(244, '\0')));
    for (uint32_t i = 0; i < nested; ++i) hdrl += "LIST" + Words({4 + 12 * (nested - 1 - i)}) + "odml";
    if (shortList) hdrl += "LIST" + Words({2}) + "od";  // too short to hold its type
    return List("hdrl", hdrl);
  };
  const uint64_t moviType = 12 + header(0, 0).size() + 8;  // "movi" of the movie list
  const uint64_t ixAt = moviType + 4;
  const uint32_t ixBytes = 8 + 24 + 8 * stored;
  const uint64_t firstFrame = ixAt + (superIndex ? ixBytes : 0) + 8 + 10;  // after the ix00 and the 01wb chunk
  std::string movi;
  if (superIndex) {
    std::string ix = std::string("\x02\x00\x00\x01", 4) + Words({stored}) + "00dc" +
                     Words({static_cast<uint32_t>(moviType), static_cast<uint32_t>(moviType >> 32), 0});
    for (uint32_t k = 0; k < stored; ++k)
      ix += Words({static_cast<uint32_t>(firstFrame + 8 + k * (8ull + kFrameBytes) - moviType), kFrameBytes});
    movi += Chunk("ix00", ix);
  }
  movi += Chunk("01wb", std::string(10, 's'));
  for (uint32_t k = 0; k < stored; ++k) movi += Chunk("00dc", std::string(kFrameBytes, 'f'));
  std::string idx1 = "01wb" + Words({0, static_cast<uint32_t>(firstFrame - 18 - moviType), 10});
  for (uint32_t k = 0; k < legacy; ++k)
    idx1 += "00dc" + Words({0x10, static_cast<uint32_t>(firstFrame + k * (8ull + kFrameBytes) - moviType), kFrameBytes});
  std::string body = std::string("AVI ") + header(ixAt, ixBytes) + List("movi", movi) + Chunk("idx1", idx1);
  return Chunk("RIFF", body);
}

std::wstring WriteFile(const wchar_t* name, const std::string& bytes) {
  std::wstring path = TestDir() + name;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return path;
}

TEST(Drivers, ReadTheMovieTheyAreGiven) {
  struct Case {
    const char* what;
    std::wstring path;
    SimMount::MovieRead read;
    uint32_t frames, width, height, frameSize;
    const char* fourcc;
    uint8_t flags;
  };
  const Case kCases[] = {
      // The frames the index holds count, whatever the headers claim; the
      // first indexed frame's size wins over the header's.
      {"OpenDML: the super index past the legacy one", WriteFile(L"odml.avi", IndexedMovie(5, 3, 3, true, false)),
       SimMount::kMovieRead, 5, 640, 360, 691200, "v210", 0},
      {"headers claim 40 frames, 2 stored", WriteFile(L"claims.avi", IndexedMovie(2, 40, 2, true, false)),
       SimMount::kMovieRead, 2, 640, 360, 691200, "v210", 0},
      {"sound, no super index", WriteFile(L"sound.avi", IndexedMovie(4, 4, 4, false, true)), SimMount::kMovieRead, 4,
       640, 360, 691200, "v210", VYRQBOX_STATUS_HAS_AUDIO | VYRQBOX_STATUS_NO_SUPER_INDEX},
      {"legacy entries past the file's end", WriteFile(L"beyond.avi", IndexedMovie(2, 40, 40, false, false)),
       SimMount::kMovieRead, 2, 640, 360, 691200, "v210", VYRQBOX_STATUS_NO_SUPER_INDEX},
      // Read without recursion: lists nested deeper than any movie has are passed over.
      {"100,000 nested lists", WriteFile(L"nested.avi", IndexedMovie(3, 3, 3, true, false, 100000)),
       SimMount::kMovieRead, 3, 640, 360, 691200, "v210", 0},
      {"a list shorter than its type in the header list", WriteFile(L"short.avi", IndexedMovie(3, 3, 3, false, false, 0, true)),
       SimMount::kMovieRead, 3, 640, 360, 691200, "v210", VYRQBOX_STATUS_NO_SUPER_INDEX},
      // Reelstarter's template: no frame stored yet, the header's image size.
      {"template", TestDir() + L"Generic Template.avi", SimMount::kMovieRead, 0, 720, 486, 720 * 486 * 2, "UYVY", 0},
      {"no movie", WriteFile(L"text.avi", "RIFF\x04\0\0\0WAVE"), SimMount::kMovieUnreadable, 0, 0, 0, 0, "\0\0\0\0", 0},
      {"no file", TestDir() + L"missing.avi", SimMount::kMovieAbsent, 0, 0, 0, 0, "\0\0\0\0", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SimMount::Movie m;
    EXPECT_EQ(SimMount::ReadMovie(c.path.c_str(), &m), c.read);
    EXPECT_EQ(m.frames, c.frames);
    EXPECT_EQ(m.width, c.width);
    EXPECT_EQ(m.height, c.height);
    EXPECT_EQ(m.frameSize, c.frameSize);
    EXPECT_EQ(std::string(m.fourcc, 4), std::string(c.fourcc, 4));
    EXPECT_EQ(m.flags, c.flags);
  }
}

// A super index listing many standard indexes, each of which claims the
// rest of the file as its entries: the read stays within what the file can
// hold, in entries and in bytes read, instead of growing with the square of
// the file. Standard indexes of another stream or with no index code of
// their own count nothing.
TEST(Drivers, CrossedIndexesCostNoMoreThanTheFileHolds) {
  const uint32_t kIndexes = 500, kItems = 50000;
  std::string strh = std::string("vidsv210") + Words({0, 0, 0, 1, 25, 0, 1, 0, 0, 0}) + std::string(8, '\0');
  std::string strf = Words({40, 64, 64}) + std::string("\x01\x00\x14\x00", 4) + "v210" + Words({0, 0, 0, 0, 0});
  auto header = [&](uint64_t first) {
    std::string indx = std::string("\x04\x00\x00\x00", 4) + Words({kIndexes + 2}) + "00dc" + Words({0, 0, 0});
    for (uint32_t k = 0; k < kIndexes + 2; ++k) {
      const uint64_t at = first + 32ull * k;
      indx += Words({static_cast<uint32_t>(at), 0, 32, kItems});
    }
    return List("hdrl", Chunk("avih", Words({40000, 0, 0, 0x10, 1, 0, 1, 0, 64, 64, 0, 0, 0, 0})) +
                            List("strl", Chunk("strh", strh) + Chunk("strf", strf) + Chunk("indx", indx)));
  };
  const uint64_t first = 12 + header(0).size() + 12;  // the first standard index, inside the movie list
  const uint64_t fileBytes = first + 32ull * (kIndexes + 2) + 8ull * kItems;
  auto index = [&](const char* id, const char* of) {
    // Claims every byte from here to the end of the file as its entries.
    const uint32_t body = static_cast<uint32_t>(fileBytes - 8 - (first + 0));
    return std::string(id, 4) + Words({body}) + std::string("\x02\x00\x00\x01", 4) + Words({0xFFFFFFFFu}) + of +
           Words({0, 0, 0});
  };
  std::string movi;
  for (uint32_t k = 0; k < kIndexes; ++k) movi += index("ix00", "00dc");
  movi += index("ix01", "00dc") + index("00dc", "00dc");  // another stream's, and no index at all
  movi += std::string(8ull * kItems, '\0');                 // entries of empty frames at the file's start
  std::string body = std::string("AVI ") + header(first) + "LIST" + Words({static_cast<uint32_t>(4 + movi.size())}) +
                     "movi" + movi;
  std::string file = Chunk("RIFF", body);
  ASSERT_EQ(file.size(), fileBytes);
  SimMount::Movie m;
  ASSERT_EQ(SimMount::ReadMovie(WriteFile(L"crossed.avi", file).c_str(), &m), SimMount::kMovieRead);
  EXPECT_GT(m.frames, 0u);
  EXPECT_LE(m.frames, fileBytes / 8);
  EXPECT_LE(m.bytesRead, 4 * fileBytes);
}

// A file that is no movie: the driver refuses the finish with its reason,
// and the failed mount leaves nothing.
TEST_F(Mount, FileThatIsNoMovieFailsWithTheDriversReason) {
  object.SetFile(WriteFile(L"not a movie.avi", "just text").c_str());
  {
    Watcher watcher(sim);
    EXPECT_FALSE(MountAvi(object.get(), nullptr, 0));
    EXPECT_EQ(watcher.Warnings(), L"The movie's headers cannot be read.");
  }
  EXPECT_EQ(sim.NameSpaceChanges(), L"");
  EXPECT_FALSE(sim.DiskHolds(0));
  EXPECT_EQ(sim.LogOf(L"Movie unreadable").size(), 1u);
  Check();
}

// A message box answered through the real MessageBoxW forwarder.
class RealBoxes : public SimMount {
 public:
  int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) override {
    return MountSystem::Real().MessageBoxW(owner, text, caption, type);
  }
};

HHOOK g_hook = nullptr;
std::wstring g_seen;

LRESULT CALLBACK Cbt(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_ACTIVATE) {
    HWND box = reinterpret_cast<HWND>(wp);
    wchar_t cls[16] = {};
    GetClassNameW(box, cls, 16);
    if (wcscmp(cls, L"#32770") == 0) {
      wchar_t text[1024] = {};
      GetDlgItemTextW(box, 0xFFFF, text, 1024);
      g_seen = text;
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
    }
  }
  return CallNextHookEx(g_hook, code, wp, lp);
}

TEST(RealMessageBox, AnsweredYesThroughAHook) {
  RealBoxes sim;
  sim.PlaceMovie(0, L"C:\\a.avi", L'G');
  sim.VolumeOf(L'G').status.InvalidFrames = 4;
  TestObject o(sim);
  g_hook = SetWindowsHookExW(WH_CBT, Cbt, nullptr, GetCurrentThreadId());
  WCHAR g = L'G';
  EXPECT_TRUE(UnmountAvi(o.get(), nullptr, false, &g));
  UnhookWindowsHookEx(g_hook);
  EXPECT_EQ(g_seen.compare(0, 26, L"Warning! 4 invalid frames "), 0);
  EXPECT_FALSE(sim.DiskHolds(0));
}

}  // namespace
