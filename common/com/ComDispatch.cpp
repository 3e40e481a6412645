/*
 * Loads one interface's type information from the resource module's type library on the first Get,
 * under the module's critical section so it is loaded once, and hands each caller its own added
 * reference.
 */
#include "ComDispatch.h"

#include "ComModule.h"

namespace vyrcom {

TypeInfoCache::~TypeInfoCache() {
  // Left alone at process end: oleaut32 may be gone already.
}

HRESULT TypeInfoCache::Get(ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ComModule& module = ComModule::Instance();
  module.Enter();
  HRESULT hr = S_OK;
  if (!info_) {
    wchar_t path[MAX_PATH];
    if (!module.ModulePath(path, MAX_PATH)) {
      hr = E_FAIL;
    } else {
      ITypeLib* lib = nullptr;
      hr = LoadTypeLibEx(path, REGKIND_NONE, &lib);
      if (SUCCEEDED(hr)) {
        hr = lib->GetTypeInfoOfGuid(iid_, &info_);
        lib->Release();
      }
    }
  }
  if (info_) {
    info_->AddRef();
    *out = info_;
  }
  module.Leave();
  return hr;
}

}  // namespace vyrcom
