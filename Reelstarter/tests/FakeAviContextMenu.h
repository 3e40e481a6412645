// A stand-in for the shell extension's automation object: it records each
// mount request and answers it as told. Test code only.
#pragma once
#include <windows.h>
#include <objbase.h>

#include <functional>
#include <string>

#include "QuorrelShellExt_i.h"

namespace reelstarter_test {

// Everything do_mountImage receives except the drive output; owner may be null.
struct MountCall {
  HWND owner;
  std::wstring path;  // the buffer as passed, up to its terminator
  ULONG bytes;
};

// Reference counting and QueryInterface for one interface:
// IUnknown, the interface itself and, when given, one more id.
template <class I>
class Unknown : public I {
 public:
  Unknown(REFIID iid, const IID* also = nullptr) : iid_(iid), also_(also) {}
  virtual ~Unknown() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    // An id matching none of IUnknown, iid_ or *also_ clears *out and answers E_NOINTERFACE, so
    // IDispatch is handed out only when also_ names it.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_) || (also_ && IsEqualIID(iid, *also_))) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG n = InterlockedDecrement(&refs_);
    // The count reaching zero deletes the object through the virtual destructor, so derived
    // members such as the handler are destroyed too.
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

 private:
  // Starts at 1 for the creator's reference and changes only through the Interlocked calls, so
  // AddRef and Release may come from different threads.
  volatile LONG refs_ = 1;
  IID iid_;
  const IID* also_;
};

class FakeAviContextMenu : public Unknown<IAviContextMenu> {
 public:
  typedef std::function<HRESULT(const MountCall&)> Handler;
  // IDispatch is accepted as a second id, though its methods below give no type info and answer
  // E_NOTIMPL to name lookup and Invoke.
  explicit FakeAviContextMenu(Handler onMount)
      : Unknown(IID_IAviContextMenu, &IID_IDispatch), onMount_(std::move(onMount)) {}

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (n) *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  // The only method with behaviour: it hands the request to the handler as a MountCall and, when
  // the handler answers success, writes the drive letter R; on failure *drive is left untouched.
  HRESULT STDMETHODCALLTYPE do_mountImage(HWND owner, WCHAR* path, ULONG bytes, WCHAR* drive) override {
    if (!path || !drive) return E_POINTER;
    // bytes is stored as given and never compared with the path's length.
    MountCall call = {owner, reinterpret_cast<const wchar_t*>(path), bytes};
    HRESULT hr = onMount_(call);
    if (SUCCEEDED(hr)) *drive = L'R';
    return hr;
  }
  HRESULT STDMETHODCALLTYPE do_mountImageEx(HWND, WCHAR*, ULONG, WCHAR*, ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE do_unmountImage(HWND, WCHAR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE do_checkIfAviMounted(WCHAR*, ULONG, ULONG*, WCHAR*) override { return E_NOTIMPL; }

 private:
  Handler onMount_;
};

// A class factory that makes FakeAviContextMenu objects.
class FakeFactory : public Unknown<IClassFactory> {
 public:
  explicit FakeFactory(FakeAviContextMenu::Handler onMount)
      : Unknown(IID_IClassFactory), onMount_(std::move(onMount)) {}
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // The factory's handler is copied into each new object, so every object from one factory
    // shares whatever that handler captures.
    auto* menu = new FakeAviContextMenu(onMount_);
    HRESULT hr = menu->QueryInterface(iid, out);
    // Drops the creation reference: if QueryInterface failed this deletes the object, otherwise
    // the caller's reference is the only one left.
    menu->Release();
    return hr;
  }
  // Lock counts are not kept; every call succeeds.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  FakeAviContextMenu::Handler onMount_;
};

}  // namespace reelstarter_test
