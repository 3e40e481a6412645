// Explorer's side of the handler: Initialize with real data objects of
// the shell, the menu item per mode, the verbs and the command strings.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#define STRSAFE_NO_DEPRECATE
#include <strsafe.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MountWorkflow.h"
#include "SimMount.h"
#include "TestObject.h"

using namespace rgmount;

namespace {

// One folder per process under the temp directory keeps concurrent runs apart. An existing folder
// is reused, since a failed CreateDirectoryW is ignored.
std::wstring TempFolder() {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  std::wstring d = std::wstring(dir) + L"rgmount-menu-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(d.c_str(), nullptr);
  return d;
}

// Creates or empties the file. A failed ASSERT ends only Touch, not the suite setup that calls it.
void Touch(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// The shell's own data object for files of one folder, as Explorer hands it over.
IDataObject* ShellDataObject(const std::wstring& folder, const std::vector<std::wstring>& names) {
  // The folder's path becomes an absolute ID list. It is bound through the desktop folder to get
  // the folder's own IShellFolder, and the list is freed once bound.
  PIDLIST_ABSOLUTE pidl = nullptr;
  if (FAILED(SHParseDisplayName(folder.c_str(), nullptr, &pidl, 0, nullptr))) return nullptr;
  IShellFolder* desktop = nullptr;
  IShellFolder* shellFolder = nullptr;
  SHGetDesktopFolder(&desktop);
  HRESULT hr = desktop->BindToObject(pidl, nullptr, IID_IShellFolder, reinterpret_cast<void**>(&shellFolder));
  desktop->Release();
  CoTaskMemFree(pidl);
  if (FAILED(hr)) return nullptr;
  // Each name is parsed into a child ID relative to the folder. A name that fails is dropped, and
  // the size check below then gives no data object rather than one for fewer files.
  std::vector<PITEMID_CHILD> children;
  for (const auto& n : names) {
    PIDLIST_RELATIVE child = nullptr;
    ULONG eaten = 0;
    if (SUCCEEDED(shellFolder->ParseDisplayName(nullptr, nullptr, const_cast<LPWSTR>(n.c_str()), &eaten, &child,
                                                nullptr)))
      children.push_back(reinterpret_cast<PITEMID_CHILD>(child));
  }
  IDataObject* data = nullptr;
  if (children.size() == names.size())
    shellFolder->GetUIObjectOf(nullptr, static_cast<UINT>(children.size()),
                               const_cast<PCUITEMID_CHILD_ARRAY>(children.data()), IID_IDataObject, nullptr,
                               reinterpret_cast<void**>(&data));
  // The child IDs are freed once GetUIObjectOf has returned. data stays nullptr if any step
  // failed.
  for (auto c : children) CoTaskMemFree(c);
  shellFolder->Release();
  return data;
}

// A data object with a drop list of any paths (the shell's cannot hold
// paths of 260 units or more).
class DropData : public IDataObject {
 public:
  // Release never frees, because instances live on the stack. refs_ only counts, starting at 1 for
  // the creating test, so refs() shows how many references the handler holds.
  explicit DropData(const std::vector<std::wstring>& paths) : paths_(paths) {}
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDataObject)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override { return --refs_; }
  STDMETHOD(GetData)(FORMATETC* f, STGMEDIUM* m) override {
    // Only CF_HDROP in global memory is served. Any other request gets DV_E_FORMATETC, as a reader
    // of the drop list would see from a data object lacking it.
    if (f->cfFormat != CF_HDROP || !(f->tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
    // The size is one closing terminator plus each path with its own terminator. For {"C:\a"}: 1 +
    // 4 + 1 = 6 units after the DROPFILES header.
    size_t chars = 1;
    for (const auto& p : paths_) chars += p.size() + 1;
    // GMEM_ZEROINIT supplies the list's closing zero, which the copy loop never writes.
    HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, sizeof(DROPFILES) + chars * sizeof(wchar_t));
    DROPFILES* d = static_cast<DROPFILES*>(GlobalLock(g));
    // pFiles is the byte offset of the first path from the header, so the paths follow the header
    // directly; fWide marks them as wide.
    d->pFiles = sizeof(DROPFILES);
    d->fWide = TRUE;
    wchar_t* w = reinterpret_cast<wchar_t*>(d + 1);
    for (const auto& p : paths_) {
      memcpy(w, p.c_str(), (p.size() + 1) * sizeof(wchar_t));
      w += p.size() + 1;
    }
    GlobalUnlock(g);
    // With pUnkForRelease null, the receiver frees hGlobal itself, by the usual STGMEDIUM rules.
    m->tymed = TYMED_HGLOBAL;
    m->hGlobal = g;
    m->pUnkForRelease = nullptr;
    return S_OK;
  }
  // The handler needs only GetData, so every other IDataObject method reports E_NOTIMPL.
  STDMETHOD(GetDataHere)(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  STDMETHOD(QueryGetData)(FORMATETC*) override { return E_NOTIMPL; }
  STDMETHOD(GetCanonicalFormatEtc)(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  STDMETHOD(SetData)(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  STDMETHOD(EnumFormatEtc)(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  STDMETHOD(DAdvise)(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  STDMETHOD(DUnadvise)(DWORD) override { return E_NOTIMPL; }
  STDMETHOD(EnumDAdvise)(IEnumSTATDATA**) override { return E_NOTIMPL; }
  ULONG refs() const { return refs_; }

 private:
  std::vector<std::wstring> paths_;
  ULONG refs_ = 1;
};

// Reads the label by position into at most 128 units; an empty string is returned when there is
// none.
std::wstring MenuText(HMENU menu, UINT pos) {
  wchar_t text[128] = {};
  GetMenuStringW(menu, pos, text, 128, MF_BYPOSITION);
  return text;
}

class Menu : public ::testing::Test {
 protected:
  // COM starts once for the whole suite on this thread. Both files exist before any test asks the
  // shell for them.
  static void SetUpTestSuite() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    folder_ = TempFolder();
    Touch(folder_ + L"\\first.avi");
    Touch(folder_ + L"\\second.avi");
  }
  static void TearDownTestSuite() {
    DeleteFileW((folder_ + L"\\first.avi").c_str());
    DeleteFileW((folder_ + L"\\second.avi").c_str());
    RemoveDirectoryW(folder_.c_str());
    CoUninitialize();
  }
  // object is built on sim, declared before it, as in the disk scan fixture.
  Menu() : object(sim) {}

  // Initialize with the shell's data object of both files (first one first).
  void InitWithBothFiles() {
    IDataObject* data = ShellDataObject(folder_, {L"first.avi", L"second.avi"});
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(object->Initialize(nullptr, data, nullptr), S_OK);
    data->Release();
  }
  std::wstring First() { return folder_ + L"\\first.avi"; }
  std::wstring Second() { return folder_ + L"\\second.avi"; }
  // The items the handler adds to an empty menu.
  std::vector<std::wstring> Items(UINT flags = CMF_NORMAL, HRESULT* result = nullptr) {
    // With idCmdFirst 100, each added item must carry ID 100, which is command offset 0. The code
    // of the result must equal the number of items added.
    HMENU menu = CreatePopupMenu();
    HRESULT hr = object->QueryContextMenu(menu, 0, 100, 200, flags);
    if (result) *result = hr;
    std::vector<std::wstring> items;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      items.push_back(MenuText(menu, i));
      EXPECT_EQ(GetMenuItemID(menu, i), 100u);
    }
    EXPECT_EQ(HRESULT_CODE(hr), static_cast<int>(items.size()));
    DestroyMenu(menu);
    return items;
  }

  static std::wstring folder_;
  SimMount sim;
  TestObject object;
};
std::wstring Menu::folder_;

// The expected item lists: none, the mount item alone, or the unmount item alone.
const std::vector<std::wstring> kNone;
const std::vector<std::wstring> kMount = {L"&Mount with Veyrand Reelgate"};
const std::vector<std::wstring> kUnmount = {L"&Unmount from Veyrand Reelgate"};

// Both files are selected, but the handler keeps only the first path.
TEST_F(Menu, OnlyTheFirstFileCounts) {
  InitWithBothFiles();
  EXPECT_EQ(std::wstring(object->File()), First());
}

TEST_F(Menu, ItemsForMovieFiles) {
  struct Case {
    const char* what;
    int mountedOn;  // disk holding the first file, or -1
    bool otherDisksTaken;
    std::vector<std::wstring> items;
  };
  const Case kCases[] = {
      {"not mounted, a disk free", -1, false, kMount},
      {"not mounted, every disk taken", -1, true, kNone},
      {"mounted, another disk free", 0, false, kUnmount},
      {"mounted, every disk taken", 1, true, kUnmount},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SimMount s;
    TestObject o(s);
    // Disk mountedOn gets the first file on G:. With otherDisksTaken, every other disk gets a
    // movie of its own on H: plus its index, so "every disk taken" leaves no free disk.
    for (DWORD i = 0; i < 2; ++i) {
      if (static_cast<int>(i) == c.mountedOn)
        s.PlaceMovie(i, First().c_str(), L'G');
      else if (c.otherDisksTaken)
        s.PlaceMovie(i, (L"C:\\other" + std::to_wstring(i) + L".avi").c_str(), static_cast<WCHAR>(L'H' + i));
    }
    IDataObject* data = ShellDataObject(folder_, {L"first.avi", L"second.avi"});
    ASSERT_NE(data, nullptr);
    o->Initialize(nullptr, data, nullptr);
    data->Release();
    HMENU menu = CreatePopupMenu();
    HRESULT hr = o->QueryContextMenu(menu, 0, 7, 9, CMF_NORMAL);
    std::vector<std::wstring> items;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) items.push_back(MenuText(menu, i));
    DestroyMenu(menu);
    EXPECT_EQ(items, c.items);
    // The item count is carried in the code of a success HRESULT: 1 for one item, 0 for none.
    EXPECT_EQ(hr, MAKE_HRESULT(SEVERITY_SUCCESS, 0, c.items.size()));
    // In unmount mode, the handler keeps the letter of the disk holding the movie.
    if (c.mountedOn >= 0) {
      EXPECT_EQ(o->Drive(), L'G');
    }
    EXPECT_EQ(s.NameSpaceChanges(), L"");
  }
}

TEST_F(Menu, ItemsForDriveRoots) {
  struct Case {
    const char* what;
    const wchar_t* root;
    std::vector<std::wstring> items;
  };
  // Only an upper-case root naming the movie's drive offers unmount. A lower-case letter fails the
  // exact letter match. A plain root offers nothing, even with a free disk.
  const Case kCases[] = {
      {"movie drive", L"G:\\", kUnmount},
      {"plain drive with a free disk", L"C:\\", kNone},
      {"movie drive named in lower case", L"g:\\", kNone},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SimMount s;
    TestObject o(s);
    s.PlaceMovie(1, L"C:\\movie.avi", L'G');
    DropData data({c.root});
    o->Initialize(nullptr, &data, nullptr);
    HMENU menu = CreatePopupMenu();
    o->QueryContextMenu(menu, 0, 7, 9, CMF_NORMAL);
    std::vector<std::wstring> items;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) items.push_back(MenuText(menu, i));
    DestroyMenu(menu);
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(data.refs(), 2u);  // the object holds one reference
  }
}

// CMF_DEFAULTONLY adds nothing and returns S_OK, a count of zero. A later normal query still
// offers mount, so the flag leaves the mode unchanged.
TEST_F(Menu, DefaultOnlyAddsNothing) {
  InitWithBothFiles();
  HRESULT hr = E_FAIL;
  EXPECT_EQ(Items(CMF_DEFAULTONLY, &hr), kNone);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(Items(CMF_NORMAL), kMount);
}

TEST_F(Menu, FailedInsertionHidesTheItem) {
  InitWithBothFiles();
  HMENU menu = CreatePopupMenu();
  // Inserting into the destroyed handle fails. The handler reports zero items rather than an error
  // and forgets the item, so asking for offset 0's verb is refused.
  DestroyMenu(menu);  // no longer a menu
  EXPECT_EQ(object->QueryContextMenu(menu, 0, 1, 2, CMF_NORMAL), S_OK);
  EXPECT_FALSE(object->ShowItem());
  char verb[16];
  EXPECT_EQ(object->GetCommandString(0, GCS_VERBA, nullptr, verb, 16), E_INVALIDARG);
}

TEST_F(Menu, PathsTooLongForTheDropListOfferNothing) {
  // 3 + 270 + 4 = 277 units; the handler shows no item for it.
  std::wstring longPath = L"C:\\" + std::wstring(270, L'x') + L".avi";
  DropData data({longPath});
  object->Initialize(nullptr, &data, nullptr);
  EXPECT_FALSE(object->ShowItem());
  EXPECT_EQ(Items(), kNone);
  // 259 units still fit the drop list, but not the image record.
  DropData fits({L"C:\\" + std::wstring(256, L'y')});
  object->Initialize(nullptr, &fits, nullptr);
  // 3 + 256 = 259 units are kept as the file, yet no item is offered.
  EXPECT_EQ(wcslen(object->File()), 259u);
  EXPECT_EQ(Items(), kNone);
  // 3 + 248 = 251 units fit the record, so mount is offered.
  DropData fitsRecord({L"C:\\" + std::wstring(248, L'y')});
  object->Initialize(nullptr, &fitsRecord, nullptr);
  EXPECT_EQ(Items(), kMount);
}

TEST_F(Menu, SecondInitializeReleasesAndKeepsThePath) {
  DropData first({L"C:\\one.avi"});
  object->Initialize(nullptr, &first, nullptr);
  // Initialize took one reference, on top of the test's own.
  EXPECT_EQ(first.refs(), 2u);
  PIDLIST_ABSOLUTE pidl = nullptr;
  ASSERT_EQ(SHParseDisplayName(folder_.c_str(), nullptr, &pidl, 0, nullptr), S_OK);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, &key), ERROR_SUCCESS);
  // No data object: the old one is released and the path stays.
  EXPECT_EQ(object->Initialize(pidl, nullptr, key), S_OK);
  EXPECT_EQ(first.refs(), 1u);
  EXPECT_STREQ(object->File(), L"C:\\one.avi");
  // The folder ID list and the key are the handler's own copies, so the caller may free and close
  // its own right after, as done below.
  EXPECT_NE(object->m_pidlFolder, nullptr);
  EXPECT_NE(object->m_pidlFolder, pidl);  // a clone of its own
  EXPECT_NE(object->m_hkeyProgID, nullptr);
  EXPECT_NE(object->m_hkeyProgID, key);
  RegCloseKey(key);
  CoTaskMemFree(pidl);
  // A data object without a drop list keeps the path too.
  IDataObject* shell = ShellDataObject(folder_, {L"first.avi"});
  ASSERT_NE(shell, nullptr);
  object->Initialize(nullptr, shell, nullptr);
  shell->Release();
  EXPECT_EQ(std::wstring(object->File()), First());
}

TEST_F(Menu, CallsOutOfOrderReadDefinedState) {
  // Nothing initialised: no item, no verbs, no workflow.
  char verb[16] = "x";
  EXPECT_EQ(object->GetCommandString(0, GCS_VERBA, nullptr, verb, 16), E_INVALIDARG);
  CMINVOKECOMMANDINFO info = {};
  info.cbSize = sizeof(info);
  EXPECT_EQ(object->InvokeCommand(&info), E_FAIL);
  EXPECT_TRUE(sim.Log().empty());
  // Initialised but no menu asked for: the verb is still empty.
  InitWithBothFiles();
  EXPECT_EQ(object->GetCommandString(0, GCS_VERBA, nullptr, verb, 16), S_OK);
  // Before any QueryContextMenu, the verb is an empty string returned with S_OK.
  EXPECT_STREQ(verb, "");
}

// Which records name the item. A mount that starts asks the mounting
// driver's control device first; the simulator refuses it, so the mount
// ends with the "cannot perform" message.
class Invoke : public Menu {
 protected:
  // Opening the box fails, so a mount that starts leaves a CreateFile of the control device in the
  // log and ends in an error. Every Invoke test begins with the mount item shown.
  void SetUp() override {
    sim.Fail(SimMount::kOpenBox, 0);
    InitWithBothFiles();
    ASSERT_EQ(Items(), kMount);
  }
  // A mount counts as started when the log shows the attempt to open the mounting driver's control
  // device.
  bool MountStarted() {
    bool started = !sim.LogOf(L"CreateFile \\\\.\\QuorrelsBox").empty();
    sim.Messages();
    return started;
  }
  // Memory at 4 GiB: bits 16 to 31 of its address are zero.
  static void* HighMemory() {
    static void* p = nullptr;
    // One fixed-address block per process, reused by later calls. It is nullptr if that address
    // cannot be had, and the test that needs it then skips.
    if (!p) p = VirtualAlloc(reinterpret_cast<void*>(0x100000000ull), 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    return p;
  }
};

// Offset 0 starts the mount. The refused box turns it into E_FAIL with one "Reelgate Error"
// message.
TEST_F(Invoke, OffsetZeroMounts) {
  CMINVOKECOMMANDINFO info = {};
  info.cbSize = sizeof(info);
  info.lpVerb = MAKEINTRESOURCEA(0);
  EXPECT_EQ(object->InvokeCommand(&info), E_FAIL);
  EXPECT_TRUE(MountStarted());
  ASSERT_EQ(sim.Messages().size(), 1u);
  EXPECT_EQ(sim.Messages()[0].caption, L"Reelgate Error");
}

TEST_F(Invoke, Verbs) {
  struct Case {
    const char* what;
    bool unicode;
    const char* verbA;   // nullptr: offset
    UINT offset;
    const wchar_t* verbW;
    bool mounts;
  };
  // Verb text is matched without regard to case, and offset 1 belongs to no item. With the Unicode
  // mask and the larger record, the wide verb wins over the 8-bit one: "wide unmount" carries an
  // 8-bit "mount" and still does not mount.
  const Case kCases[] = {
      {"8-bit MOUNT", false, "MOUNT", 0, nullptr, true},
      {"8-bit mount", false, "mount", 0, nullptr, true},
      {"8-bit unmount", false, "unmount", 0, nullptr, false},
      {"offset 1", false, nullptr, 1, nullptr, false},
      {"wide Mount", true, "unused", 0, L"Mount", true},
      {"wide unmount", true, "mount", 0, L"unmount", false},
      {"wide offset 0", true, nullptr, 0, nullptr, true},
      {"wide offset 1", true, nullptr, 1, nullptr, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SimMount s;
    s.Fail(SimMount::kOpenBox, 0);
    TestObject o(s);
    DropData data({L"C:\\movie.avi"});
    o->Initialize(nullptr, &data, nullptr);
    HMENU menu = CreatePopupMenu();
    o->QueryContextMenu(menu, 0, 1, 2, CMF_NORMAL);
    DestroyMenu(menu);
    CMINVOKECOMMANDINFOEX info = {};
    // The record size decides whether lpVerbW exists at all; the mask alone does not.
    info.cbSize = c.unicode ? sizeof(CMINVOKECOMMANDINFOEX) : sizeof(CMINVOKECOMMANDINFO);
    info.fMask = c.unicode ? CMIC_MASK_UNICODE : 0;
    info.lpVerb = c.verbA ? c.verbA : MAKEINTRESOURCEA(c.offset);
    info.lpVerbW = c.verbW ? c.verbW : MAKEINTRESOURCEW(c.offset);
    // Every case returns E_FAIL: mounts end at the refused box, and unmounts find nothing mounted.
    // The logged CreateFile tells the two apart.
    EXPECT_EQ(o->InvokeCommand(reinterpret_cast<CMINVOKECOMMANDINFO*>(&info)), E_FAIL);
    EXPECT_EQ(!s.LogOf(L"CreateFile \\\\.\\QuorrelsBox").empty(), c.mounts);
  }
}

// Explorer's Unmount item on a mounted movie and on its drive: the verb,
// the questions and the busy message of an interactive unmount.
TEST(InvokeUnmount, TakesTheDriveAwayAsExplorersItem) {
  struct Case {
    const char* what;
    const wchar_t* selected;
    const char* verb;      // nullptr: offset 0
    uint32_t invalid;      // invalid frames on the drive
    int openFiles;
    std::vector<int> answers;
    HRESULT result;
    bool gone;             // the disk is free and the letter removed
    const wchar_t* caption;  // the one message box, if any
  };
  // Offset 0 and the verb UNMOUNT both unmount, and "mount" does not. Invalid frames raise a Data
  // Loss Warning, and only Yes goes on. Open files give Reelgate Busy and leave the disk as it
  // was.
  const Case kCases[] = {
      {"the movie, offset 0", L"C:\\Movies\\Take.avi", nullptr, 0, 0, {}, S_OK, true, nullptr},
      {"the drive, verb UNMOUNT", L"M:\\", "UNMOUNT", 0, 0, {}, S_OK, true, nullptr},
      {"the verb mount", L"C:\\Movies\\Take.avi", "mount", 0, 0, {}, E_FAIL, false, nullptr},
      {"invalid frames, No", L"C:\\Movies\\Take.avi", nullptr, 3, 0, {IDNO}, E_FAIL, false, L"Data Loss Warning"},
      {"invalid frames, Yes", L"M:\\", nullptr, 3, 0, {IDYES}, S_OK, true, L"Data Loss Warning"},
      {"files open", L"C:\\Movies\\Take.avi", nullptr, 0, 1, {}, E_FAIL, false, L"Reelgate Busy"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SimMount s;
    s.PlaceMovie(1, L"C:\\Movies\\Take.avi", L'M');
    s.VolumeOf(L'M').status.InvalidFrames = c.invalid;
    s.VolumeOf(L'M').openFiles = c.openFiles;
    s.AnswerMessages(c.answers);
    TestObject o(s);
    DropData data({c.selected});
    ASSERT_EQ(o->Initialize(nullptr, &data, nullptr), S_OK);
    EXPECT_FALSE(o->MountMode());
    EXPECT_EQ(o->Drive(), L'M');
    HMENU menu = CreatePopupMenu();
    ASSERT_EQ(o->QueryContextMenu(menu, 0, 1, 2, CMF_NORMAL), MAKE_HRESULT(SEVERITY_SUCCESS, 0, 1));
    EXPECT_EQ(MenuText(menu, 0), L"&Unmount from Veyrand Reelgate");
    DestroyMenu(menu);
    CMINVOKECOMMANDINFO info = {};
    info.cbSize = sizeof(info);
    info.lpVerb = c.verb ? c.verb : MAKEINTRESOURCEA(0);
    EXPECT_EQ(o->InvokeCommand(&info), c.result);
    // On success the disk is empty and M: has no target; on failure both remain.
    EXPECT_EQ(s.DiskHolds(1), !c.gone);
    EXPECT_EQ(s.Target(L"M:"), c.gone ? L"" : L"\\Device\\QuorrelsDisk1");
    std::vector<SimMount::Message> boxes = s.Messages();
    ASSERT_EQ(boxes.size(), c.caption ? 1u : 0u);
    if (c.caption) {
      EXPECT_EQ(boxes[0].caption, c.caption);
    }
    EXPECT_TRUE(s.LogOf(L"CreateFile \\\\.\\QuorrelsBox").empty());  // no mount was started
    EXPECT_EQ(s.OpenHandles(), 0);
  }
}

// Between Explorer's menu and the click, another window unmounts the movie
// and mounts its own on the same disk and letter: the item shown for one
// movie does not take the other.
TEST(InvokeUnmount, LeavesAnotherMovieMountedOnTheLetterSince) {
  SimMount s;
  s.PlaceMovie(1, L"C:\\Movies\\Take.avi", L'M');
  TestObject o(s);
  DropData data({L"C:\\Movies\\Take.avi"});
  ASSERT_EQ(o->Initialize(nullptr, &data, nullptr), S_OK);
  ASSERT_FALSE(o->MountMode());
  HMENU menu = CreatePopupMenu();
  ASSERT_EQ(o->QueryContextMenu(menu, 0, 1, 2, CMF_NORMAL), MAKE_HRESULT(SEVERITY_SUCCESS, 0, 1));
  DestroyMenu(menu);
  {
    // A second object unmounts M: without asking. Another movie is then placed on the same disk
    // and letter.
    TestObject other(s);
    WCHAR m = L'M';
    ASSERT_TRUE(rgmount::UnmountAvi(other.get(), nullptr, false, &m));
    s.PlaceMovie(1, L"C:\\Movies\\Other.avi", L'M');
  }
  CMINVOKECOMMANDINFO info = {};
  info.cbSize = sizeof(info);
  // The unmount finds a different movie on its disk and ends with Reelgate Busy. The new movie
  // keeps its disk and letter, and its volume is neither locked nor dismounted.
  EXPECT_EQ(o->InvokeCommand(&info), E_FAIL);
  EXPECT_TRUE(s.DiskHolds(1));
  EXPECT_STREQ(reinterpret_cast<wchar_t*>(s.DiskAt(1).record.Path), L"\\??\\C:\\Movies\\Other.avi");
  EXPECT_EQ(s.Target(L"M:"), L"\\Device\\QuorrelsDisk1");
  EXPECT_FALSE(s.VolumeOf(L'M').locked);
  EXPECT_FALSE(s.VolumeOf(L'M').dismounted);
  std::vector<SimMount::Message> boxes = s.Messages();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, L"Reelgate Busy");
  EXPECT_EQ(s.OpenHandles(), 0);
}

TEST_F(Invoke, VerbAboveFourGigabytesIsText) {
  // The address 0x100000000 has bit 32 set, so as a whole 64-bit pointer it is text. Cut to its
  // low 32 bits, it would read as offset 0.
  void* high = HighMemory();
  if (!high) GTEST_SKIP() << "no memory at 4 GiB";
  // "unmount" at an address whose bits 16 to 31 are zero: read as an
  // offset it would be 0 and mount.
  wcscpy(static_cast<wchar_t*>(high), L"unmount");
  strcpy(static_cast<char*>(high) + 64, "unmount");
  CMINVOKECOMMANDINFOEX info = {};
  info.cbSize = sizeof(info);
  info.fMask = CMIC_MASK_UNICODE;
  info.lpVerb = static_cast<char*>(high) + 64;
  info.lpVerbW = static_cast<wchar_t*>(high);
  EXPECT_EQ(object->InvokeCommand(reinterpret_cast<CMINVOKECOMMANDINFO*>(&info)), E_FAIL);
  EXPECT_FALSE(MountStarted());
  CMINVOKECOMMANDINFO plain = {};
  plain.cbSize = sizeof(plain);
  plain.lpVerb = static_cast<char*>(high) + 64;
  EXPECT_EQ(object->InvokeCommand(&plain), E_FAIL);
  EXPECT_FALSE(MountStarted());
  // Only the wide text changes, from unmount to mount, and the mount now starts. So the wide verb
  // is read from that memory as it is now.
  wcscpy(static_cast<wchar_t*>(high), L"mount");
  EXPECT_EQ(object->InvokeCommand(reinterpret_cast<CMINVOKECOMMANDINFO*>(&info)), E_FAIL);
  EXPECT_TRUE(MountStarted());
}

TEST_F(Invoke, ShortRecordWithTheUnicodeMaskIsReadAsEightBit) {
  // The record ends where readable memory ends: reading the wide verb
  // would fault.
  char* pages = static_cast<char*>(VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  DWORD old = 0;
  VirtualProtect(pages + 4096, 4096, PAGE_NOACCESS, &old);
  // The record ends exactly at the last readable byte. The extra fields of CMINVOKECOMMANDINFOEX,
  // lpVerbW among them, would fall in the no-access page.
  CMINVOKECOMMANDINFO* info = reinterpret_cast<CMINVOKECOMMANDINFO*>(pages + 4096 - sizeof(CMINVOKECOMMANDINFO));
  memset(info, 0, sizeof(*info));
  info->cbSize = sizeof(CMINVOKECOMMANDINFO);
  info->fMask = CMIC_MASK_UNICODE;
  info->lpVerb = "mount";
  EXPECT_EQ(object->InvokeCommand(info), E_FAIL);
  EXPECT_TRUE(MountStarted());
  // A size smaller than the base record is rejected with E_INVALIDARG, before any verb is read.
  info->cbSize = sizeof(CMINVOKECOMMANDINFO) - 4;
  EXPECT_EQ(object->InvokeCommand(info), E_INVALIDARG);
  VirtualFree(pages, 0, MEM_RELEASE);
}

TEST_F(Menu, CommandStringsFollowTheSafeCopyRules) {
  InitWithBothFiles();
  ASSERT_EQ(Items(), kMount);
  // 0 and STRSAFE_MAX_CCH + 1 are invalid sizes for StringCchCopy. 5 truncates "mount" and 6 just
  // fits it, five characters plus a terminator. 39 fits the 38-character help text exactly.
  const UINT kSizes[] = {0, 1, 5, 6, 39, 64, STRSAFE_MAX_CCH, STRSAFE_MAX_CCH + 1u};
  struct Kind {
    UINT type;
    const char* textA;
    const wchar_t* textW;
  };
  const Kind kKinds[] = {
      {GCS_VERBA, "mount", nullptr},
      {GCS_HELPTEXTA, "Mount this movie with Veyrand Reelgate", nullptr},
      {GCS_VERBW, nullptr, L"mount"},
      {GCS_HELPTEXTW, nullptr, L"Mount this movie with Veyrand Reelgate"},
  };
  for (const Kind& k : kKinds) {
    for (UINT size : kSizes) {
      SCOPED_TRACE(testing::Message() << "type " << k.type << " size " << size);
      // Buffers of 64 units; larger sizes only claim more, as callers may.
      wchar_t got[64], want[64];
      wmemset(got, L'#', 64);
      wmemset(want, L'#', 64);
      // The expected result comes from the same safe copy at the same size. The handler must match
      // both its result code and its exact bytes, including the units it leaves as '#'.
      HRESULT expected = k.textA ? StringCchCopyA(reinterpret_cast<char*>(want), size, k.textA)
                                 : StringCchCopyW(want, size, k.textW);
      // Of the sizes above 64, only STRSAFE_MAX_CCH + 1 is kept. The copy refuses it without
      // writing, so both buffers stay all '#'.
      if (size > 64 && size <= STRSAFE_MAX_CCH) continue;  // would claim more than the buffer holds
      HRESULT hr = object->GetCommandString(0, k.type, nullptr, reinterpret_cast<char*>(got), size);
      EXPECT_EQ(hr, expected);
      // The comparison covers all 128 bytes, so a write past the terminator or past a truncated
      // text also fails.
      EXPECT_EQ(memcmp(got, want, sizeof(got)), 0);
    }
  }
  // The 5-unit case of the wide help text: four characters and 0x8007007A.
  wchar_t five[5];
  EXPECT_EQ(object->GetCommandString(0, GCS_HELPTEXTW, nullptr, reinterpret_cast<char*>(five), 5),
            HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_STREQ(five, L"Moun");
  // Validation requests, other offsets.
  EXPECT_EQ(object->GetCommandString(0, GCS_VALIDATEA, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(object->GetCommandString(0, GCS_VALIDATEW, nullptr, nullptr, 0), S_OK);
  char buf[16];
  // Offset 1 belongs to no item, so it is refused.
  EXPECT_EQ(object->GetCommandString(1, GCS_VERBA, nullptr, buf, 16), E_INVALIDARG);
}

TEST_F(Menu, HelpTextIsTheMountTextInUnmountMode) {
  sim.PlaceMovie(0, First().c_str(), L'K');
  InitWithBothFiles();
  ASSERT_EQ(Items(), kUnmount);
  char verb[16];
  // In unmount mode the verb becomes "unmount", while the help text below stays the mount text.
  EXPECT_EQ(object->GetCommandString(0, GCS_VERBA, nullptr, verb, 16), S_OK);
  EXPECT_STREQ(verb, "unmount");
  wchar_t help[64];
  EXPECT_EQ(object->GetCommandString(0, GCS_HELPTEXTW, nullptr, reinterpret_cast<char*>(help), 64), S_OK);
  EXPECT_STREQ(help, L"Mount this movie with Veyrand Reelgate");
}

}  // namespace
