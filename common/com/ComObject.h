// Objects of our COM layer. A class derives from ObjectRoot and its
// interfaces and lists its interfaces in a map (in QueryInterface order);
// ComObject<T> makes a plain object of it, ComAggObject<T> an aggregated
// one whose inner, non-delegating IUnknown the outer object holds. Objects
// are apartment-threaded: their reference counts are not interlocked.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <cstddef>
#include <new>

#include "ComModule.h"

namespace vyrcom {

struct InterfaceEntry {
  const IID* iid;  // nullptr ends the map
  ptrdiff_t offset;  // from the object to the interface
};

// Offset of interface I inside class T.
template <class I, class T>
ptrdiff_t InterfaceOffset() {
  return reinterpret_cast<char*>(static_cast<I*>(reinterpret_cast<T*>(0x1000))) -
         reinterpret_cast<char*>(0x1000);
}

// Answers from the map; IUnknown is the map's first interface.
HRESULT QueryFromMap(void* object, const InterfaceEntry* map, REFIID iid, void** out);

class ObjectRoot {
 public:
  ObjectRoot() = default;
  virtual ~ObjectRoot() = default;
  ObjectRoot(const ObjectRoot&) = delete;
  ObjectRoot& operator=(const ObjectRoot&) = delete;

  // Runs after construction; a failure destroys the new object.
  HRESULT FinalConstruct() { return S_OK; }

 protected:
  ULONG InternalAddRef() { return ++refs_; }
  ULONG InternalRelease() { return --refs_; }
  IUnknown* outer_ = nullptr;  // the controlling object when aggregated

  template <class T> friend class ComObject;
  template <class T> friend class ContainedObject;
  template <class T> friend class ComAggObject;

 private:
  ULONG refs_ = 0;
};

// A plain object: IUnknown answered by the object itself.
template <class T>
class ComObject final : public T {
 public:
  ComObject() = default;
  ~ComObject() override = default;

  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    return QueryFromMap(this, T::InterfaceMap(), iid, out);
  }
  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    ULONG n = this->InternalRelease();
    if (n == 0) delete this;
    return n;
  }

  // Makes an object with one reference, answering iid.
  static HRESULT Create(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComObject* object = new (std::nothrow) ComObject();
    if (!object) return E_OUTOFMEMORY;
    object->InternalAddRef();
    HRESULT hr = object->FinalConstruct();
    if (SUCCEEDED(hr)) hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }

 private:
  ModuleLock lock_;
};

// The object inside an aggregate: its IUnknown is the outer object's.
template <class T>
class ContainedObject final : public T {
 public:
  explicit ContainedObject(IUnknown* outer) { this->outer_ = outer; }
  ~ContainedObject() override = default;

  STDMETHOD(QueryInterface)(REFIID iid, void** out) override { return this->outer_->QueryInterface(iid, out); }
  STDMETHOD_(ULONG, AddRef)() override { return this->outer_->AddRef(); }
  STDMETHOD_(ULONG, Release)() override { return this->outer_->Release(); }

  HRESULT InnerQuery(REFIID iid, void** out) { return QueryFromMap(this, T::InterfaceMap(), iid, out); }
};

// The inner, non-delegating IUnknown of an aggregated object.
template <class T>
class ComAggObject final : public IUnknown {
 public:
  explicit ComAggObject(IUnknown* outer) : contained_(outer) {}
  virtual ~ComAggObject() = default;

  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(iid, IID_IUnknown)) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return contained_.InnerQuery(iid, out);
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // Aggregation hands out only the inner IUnknown.
  static HRESULT Create(IUnknown* outer, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!outer || !IsEqualIID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    ComAggObject* object = new (std::nothrow) ComAggObject(outer);
    if (!object) return E_OUTOFMEMORY;
    object->AddRef();
    HRESULT hr = object->contained_.FinalConstruct();
    if (SUCCEEDED(hr)) hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }

 private:
  ULONG refs_ = 0;
  ModuleLock lock_;
  ContainedObject<T> contained_;
};

// The class factory of T, one static instance per class; while anyone
// holds it the module stays locked.
template <class T>
class ClassFactory final : public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override {
    ComModule::Instance().Lock();
    return static_cast<ULONG>(InterlockedIncrement(&refs_));
  }
  STDMETHOD_(ULONG, Release)() override {
    ULONG n = static_cast<ULONG>(InterlockedDecrement(&refs_));
    ComModule::Instance().Unlock();
    return n;
  }
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return ComAggObject<T>::Create(outer, iid, out);
    return ComObject<T>::Create(iid, out);
  }
  STDMETHOD(LockServer)(BOOL lock) override {
    if (lock)
      ComModule::Instance().Lock();
    else
      ComModule::Instance().Unlock();
    return S_OK;
  }

  static ClassFactory& Instance() {
    static ClassFactory factory;
    return factory;
  }

 private:
  volatile LONG refs_ = 0;
};

}  // namespace vyrcom
