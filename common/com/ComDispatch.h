// The IDispatch half of a dual interface: type information comes from the
// module's own type library, loaded on first use; names map to dispatch ids
// through it. Invoke is the class's own (type-library invocation cannot pass
// every parameter type on every platform).
#pragma once
#include <windows.h>
#include <oaidl.h>

namespace vyrcom {

// The type information of one interface from the resource module's type
// library, loaded once and shared by every object of the module.
class TypeInfoCache {
 public:
  explicit TypeInfoCache(const IID& iid) : iid_(iid) {}
  ~TypeInfoCache();
  TypeInfoCache(const TypeInfoCache&) = delete;
  TypeInfoCache& operator=(const TypeInfoCache&) = delete;
  // One reference for the caller.
  HRESULT Get(ITypeInfo** out);

 private:
  const IID& iid_;
  ITypeInfo* info_ = nullptr;
};

template <class I, const IID* Iid>
class DispatchImpl : public I {
 public:
  STDMETHOD(GetTypeInfoCount)(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  STDMETHOD(GetTypeInfo)(UINT index, LCID, ITypeInfo** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    return Cache().Get(out);
  }
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* info = nullptr;
    HRESULT hr = Cache().Get(&info);
    if (FAILED(hr)) return hr;
    hr = info->GetIDsOfNames(names, count, ids);
    info->Release();
    return hr;
  }

 protected:
  static TypeInfoCache& Cache() {
    static TypeInfoCache cache(*Iid);
    return cache;
  }
};

}  // namespace vyrcom
