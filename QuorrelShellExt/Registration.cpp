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

// What both directions need: the module's path, the registrar with its
// replacements, and the module's type library.
class Server {
 public:
  HRESULT Load(HMODULE module) {
    DWORD n = GetModuleFileNameW(module, path_, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return HRESULT_FROM_WIN32(n ? ERROR_INSUFFICIENT_BUFFER : GetLastError());
    module_ = module;
    registrar_.AddReplacement(L"APPID", kAppId);
    registrar_.AddReplacement(L"MODULE", path_);
    return S_OK;
  }
  HRESULT Script(UINT id, bool doRegister) const { return registrar_.RunResource(module_, id, doRegister); }
  HRESULT TypeLib(ITypeLib** lib) const { return LoadTypeLibEx(path_, REGKIND_NONE, lib); }
  const wchar_t* path() const { return path_; }

 private:
  HMODULE module_ = nullptr;
  wchar_t path_[MAX_PATH] = {};
  vyrcom::Registrar registrar_;
};

}  // namespace

HRESULT RegisterServer(HMODULE module) {
  SystemLocale locale;
  Server server;
  HRESULT hr = server.Load(module);
  if (SUCCEEDED(hr)) hr = server.Script(IDR_APPID, true);
  // The class declares no component categories.
  if (SUCCEEDED(hr)) hr = server.Script(IDR_AVICONTEXTMENU, true);
  ITypeLib* lib = nullptr;
  if (SUCCEEDED(hr)) hr = server.TypeLib(&lib);
  if (SUCCEEDED(hr)) {
    hr = RegisterTypeLib(lib, const_cast<LPOLESTR>(server.path()), nullptr);
    lib->Release();
  }
  return hr;
}

HRESULT UnregisterServer(HMODULE module) {
  SystemLocale locale;
  Server server;
  HRESULT first = server.Load(module);
  if (FAILED(first)) return first;
  first = server.Script(IDR_AVICONTEXTMENU, false);
  ITypeLib* lib = nullptr;
  HRESULT hr = server.TypeLib(&lib);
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
  if (SUCCEEDED(first)) first = server.Script(IDR_APPID, false);
  return first;
}

}  // namespace rgmount
