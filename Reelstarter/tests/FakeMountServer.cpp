// An in-process COM server under the shell extension's class id that
// records each mount request in the file named by VYR_FAKE_MOUNT_LOG (one
// line: owner window class, path, bytes) and fails it when
// VYR_FAKE_MOUNT_FAIL is set. For tests of the real program only.
#include <windows.h>
#include <objbase.h>
#include <olectl.h>

#include <cstdio>
#include <string>

#include "FakeAviContextMenu.h"

using reelstarter_test::FakeFactory;
using reelstarter_test::MountCall;

namespace {

HMODULE g_module = nullptr;
// Registry path of the class under HKEY_CLASSES_ROOT; registration writes beneath it and
// unregistration deletes the whole tree.
const wchar_t kClassKey[] = L"CLSID\\{201B354A-C001-483F-8A63-35BDDF4BFE5E}";

std::string Utf8(const std::wstring& w) {
  // With length -1 the count includes the terminator: L"abc" gives n = 4 and a 3-byte string,
  // while n of 0 (failed conversion) or 1 (empty input) leaves the string empty.
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
  return s;
}

// Handler for every object this server makes; the answer depends only on whether
// VYR_FAKE_MOUNT_FAIL exists, whatever its value, and logging happens only when VYR_FAKE_MOUNT_LOG
// is set.
HRESULT Record(const MountCall& call) {
  wchar_t log[MAX_PATH] = {};
  if (GetEnvironmentVariableW(L"VYR_FAKE_MOUNT_LOG", log, MAX_PATH)) {
    wchar_t cls[64] = L"none";
    if (call.owner) GetClassNameW(call.owner, cls, 64);
    wchar_t caption[128] = L"";
    if (call.owner) GetWindowTextW(call.owner, caption, 128);
    if (FILE* f = _wfopen(log, L"ab")) {
      // Each call appends one line; the owner field is class and caption joined by '|', giving
      // class "none" and an empty caption when no owner window was passed.
      fprintf(f, "owner=%s|%s path=%s bytes=%lu\n", Utf8(cls).c_str(), Utf8(caption).c_str(),
              Utf8(call.path).c_str(), static_cast<unsigned long>(call.bytes));
      fclose(f);
    }
  }
  return GetEnvironmentVariableW(L"VYR_FAKE_MOUNT_FAIL", nullptr, 0) ? E_FAIL : S_OK;
}

// The size includes the terminator: a 5-character value is written as 12 bytes.
LSTATUS SetString(HKEY root, const std::wstring& sub, const wchar_t* name, const std::wstring& value) {
  return RegSetKeyValueW(root, sub.c_str(), name, REG_SZ, value.c_str(),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  return TRUE;
}

// Only CLSID_AviContextMenu is served; each call builds a fresh factory whose objects all answer
// through Record.
extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualCLSID(clsid, CLSID_AviContextMenu)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new FakeFactory(Record);
  HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

// S_FALSE on every call: the server never agrees to be unloaded.
extern "C" HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }

extern "C" HRESULT WINAPI DllRegisterServer() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(g_module, path, MAX_PATH);
  // n equal to MAX_PATH means the module path was cut short.
  if (n == 0 || n >= MAX_PATH) return E_FAIL;
  std::wstring server = std::wstring(kClassKey) + L"\\InprocServer32";
  // SetString returns a nonzero status on failure, so the first failing write ends the chain and
  // SELFREG_E_CLASS is reported.
  if (SetString(HKEY_CLASSES_ROOT, kClassKey, nullptr, L"AviContextMenu Class (test stand-in)") ||
      SetString(HKEY_CLASSES_ROOT, server, nullptr, path) ||
      SetString(HKEY_CLASSES_ROOT, server, L"ThreadingModel", L"Apartment"))
    return SELFREG_E_CLASS;
  return S_OK;
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
  LSTATUS r = RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey);
  // A missing key counts as already unregistered.
  return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND ? S_OK : SELFREG_E_CLASS;
}
