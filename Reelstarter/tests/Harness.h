// Runs the new-movie dialog modally on a thread of its own and drives it
// from the test's thread; answers message boxes and mount requests.
#pragma once
#include <windows.h>
#include <objbase.h>

#include <string>
#include <vector>

#include "DialogThread.h"
#include "FakeAviContextMenu.h"
#include "MountMovie.h"
#include "ReelstarterDlg.h"

namespace reelstarter_test {

// A class id nobody registers.
const CLSID kUnregisteredClass = {0x6b0e3c1a, 0x52d4, 0x4f0b, {0x9a, 0x51, 0x0c, 0x77, 0x2e, 0x13, 0x88, 0x4d}};

class FakeSystem : public reelstarter::ReelstarterSystem {
 public:
  struct Box {
    std::wstring text, caption;
    UINT type;
  };
  std::vector<Box> boxes;
  std::vector<MountCall> calls;
  std::vector<std::wstring> ownerClasses;  // class of the owner at the call
  HRESULT mountAnswer = S_OK;
  bool unregisteredClass = false;  // create through COM with a class id nobody registered
  HRESULT createResult = S_OK;     // what that creation answered

  // The copy's patching. Another program opens the new copy first, holding
  // it without sharing until the test closes `holder`.
  bool holdCopyOpen = false;
  HANDLE holder = INVALID_HANDLE_VALUE;
  int failSeek = -1;    // index of the seek that fails, -1 none
  int failWrite = -1;   // index of the write that fails, nothing written
  int shortWrite = -1;  // index of the write that writes one byte less
  int seeks = 0, writes = 0;
  ~FakeSystem() override {
    if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
  }

  int ShowMessage(HWND, const wchar_t* text, const wchar_t* caption, UINT type) override {
    boxes.push_back({text, caption, type});
    return IDOK;
  }
  HANDLE OpenCopy(const wchar_t* path) override {
    if (holdCopyOpen && holder == INVALID_HANDLE_VALUE)
      holder = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return ReelstarterSystem::OpenCopy(path);
  }
  BOOL Seek(HANDLE file, LONGLONG offset) override {
    if (seeks++ == failSeek) {
      SetLastError(ERROR_SEEK);
      return FALSE;
    }
    return ReelstarterSystem::Seek(file, offset);
  }
  BOOL Write(HANDLE file, const void* data, DWORD bytes, DWORD* done) override {
    int i = writes++;
    if (i == failWrite) {
      *done = 0;
      SetLastError(ERROR_DISK_FULL);
      return FALSE;
    }
    return ReelstarterSystem::Write(file, data, i == shortWrite ? bytes - 1 : bytes, done);
  }
  HRESULT CreateMountObject(IAviContextMenu** out) override {
    if (unregisteredClass) {
      createResult = CoCreateInstance(kUnregisteredClass, nullptr, CLSCTX_INPROC_SERVER, IID_IAviContextMenu,
                                      reinterpret_cast<void**>(out));
      return createResult;
    }
    *out = new FakeAviContextMenu([this](const MountCall& c) {
      calls.push_back(c);
      wchar_t cls[64] = L"";
      if (c.owner) GetClassNameW(c.owner, cls, 64);
      ownerClasses.push_back(cls);
      return mountAnswer;
    });
    return S_OK;
  }
};

class DialogRun : public vyrui_test::DialogThread<reelstarter::CReelstarterDlg> {
 public:
  // comFirst: COM is set up on the dialog's thread before the dialog starts.
  DialogRun(FakeSystem& system, const std::wstring& commandLine, bool comFirst = false)
      : DialogThread(commandLine.c_str(), system) {
    if (comFirst) {
      SetRunner([](reelstarter::CReelstarterDlg& dlg) {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        INT_PTR r = dlg.DoModal();
        CoUninitialize();
        return r;
      });
    }
  }
  void Type(int id, const std::wstring& text) { SetText(id, text); }
  std::wstring ItemString(int id, int index) const {
    wchar_t buf[128] = {};
    SendMessageW(Item(id), CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buf));
    return buf;
  }
  int Count(int id) const { return static_cast<int>(SendMessageW(Item(id), CB_GETCOUNT, 0, 0)); }
};

// The folder of the running test program, where the build puts the template.
inline std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  return p.substr(0, p.rfind(L'\\'));
}

inline LSTATUS SetTemplatePath(const std::wstring& folder) {
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, reelstarter::kRegistryKey, L"TemplatePath", REG_SZ, folder.c_str(),
                         static_cast<DWORD>((folder.size() + 1) * 2));
}

// A fresh empty folder under the temporary folder, removed with its files.
class TempFolder {
 public:
  explicit TempFolder(const std::wstring& name = L"") {
    static LONG counter = 0;
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    path_ = std::wstring(tmp) + L"rs" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(InterlockedIncrement(&counter)) + name;
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TempFolder() { Remove(path_); }
  const std::wstring& path() const { return path_; }
  std::wstring File(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  static void Remove(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring n = fd.cFileName;
        if (n == L"." || n == L"..") continue;
        std::wstring full = dir + L"\\" + n;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          Remove(full);
        } else {
          SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
          DeleteFileW(full.c_str());
        }
      } while (FindNextFileW(h, &fd));
      FindClose(h);
    }
    RemoveDirectoryW(dir.c_str());
  }
  std::wstring path_;
};

inline bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

inline std::vector<unsigned char> ReadAll(const std::wstring& path) {
  std::vector<unsigned char> data;
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return data;
  LARGE_INTEGER size;
  GetFileSizeEx(f, &size);
  data.resize(static_cast<size_t>(size.QuadPart));
  DWORD got = 0;
  if (!data.empty()) ReadFile(f, data.data(), static_cast<DWORD>(data.size()), &got, nullptr);
  data.resize(got);
  CloseHandle(f);
  return data;
}

inline bool WriteAll(const std::wstring& path, const std::vector<unsigned char>& data) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  BOOL ok = data.empty() || WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &done, nullptr);
  CloseHandle(f);
  return ok && done == data.size();
}

inline uint32_t Le32(const std::vector<unsigned char>& d, size_t at) {
  return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

}  // namespace reelstarter_test
