#include "Registration.h"

#include <oleauto.h>

#include "ComRegistrar.h"
#include "resource.h"

namespace rgmount {
namespace {

const wchar_t kAppId[] = L"{1DBE85A4-D360-47DA-9F81-A8271414A49E}";

// Registry texts are written in the system's locale, whatever the caller's.
class SystemLocale {
 public:
  SystemLocale() : saved_(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
  ~SystemLocale() { SetThreadLocale(saved_); }

 private:
  LCID saved_;
};

bool ModulePath(HMODULE module, wchar_t (&path)[MAX_PATH]) {
  DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  return n != 0 && n < MAX_PATH;
}

vyrcom::Registrar MakeRegistrar(const wchar_t* path) {
  vyrcom::Registrar r;
  r.AddReplacement(L"APPID", kAppId);
  r.AddReplacement(L"MODULE", path);
  return r;
}

}  // namespace

HRESULT RegisterServer(HMODULE module) {
  SystemLocale locale;
  wchar_t path[MAX_PATH];
  if (!ModulePath(module, path)) return HRESULT_FROM_WIN32(GetLastError());
  vyrcom::Registrar registrar = MakeRegistrar(path);
  HRESULT hr = registrar.RunResource(module, IDR_APPID, true);
  if (FAILED(hr)) return hr;
  // The class declares no component categories.
  hr = registrar.RunResource(module, IDR_AVICONTEXTMENU, true);
  if (FAILED(hr)) return hr;
  ITypeLib* lib = nullptr;
  hr = LoadTypeLibEx(path, REGKIND_NONE, &lib);
  if (FAILED(hr)) return hr;
  hr = RegisterTypeLib(lib, path, nullptr);
  lib->Release();
  return hr;
}

HRESULT UnregisterServer(HMODULE module) {
  SystemLocale locale;
  wchar_t path[MAX_PATH];
  if (!ModulePath(module, path)) return HRESULT_FROM_WIN32(GetLastError());
  vyrcom::Registrar registrar = MakeRegistrar(path);
  HRESULT first = registrar.RunResource(module, IDR_AVICONTEXTMENU, false);
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLibEx(path, REGKIND_NONE, &lib);
  if (SUCCEEDED(hr)) {
    TLIBATTR* attr = nullptr;
    hr = lib->GetLibAttr(&attr);
    if (SUCCEEDED(hr)) {
      hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
      lib->ReleaseTLibAttr(attr);
    }
    lib->Release();
  }
  if (SUCCEEDED(first)) first = hr;
  // The AppID goes only when everything of the class went.
  if (SUCCEEDED(first)) first = registrar.RunResource(module, IDR_APPID, false);
  return first;
}

}  // namespace rgmount
