// A context-menu object of the extension's code on simulated drivers.
#pragma once
#include <windows.h>

#include <cwchar>

#include "AviContextMenu.h"
#include "ComObject.h"
#include "SimMount.h"

// TestObject holds one reference to a context-menu object created through ComObject and pointed at
// the given SimMount as its system. The destructor releases that reference, and copying is deleted
// so the release happens once. If creation fails, object_ stays null.
class TestObject {
 public:
  explicit TestObject(SimMount& sim) {
    IUnknown* unknown = nullptr;
    if (SUCCEEDED(vyrcom::ComObject<rgmount::CAviContextMenu>::Create(IID_IUnknown, reinterpret_cast<void**>(&unknown)))) {
      object_ = static_cast<vyrcom::ComObject<rgmount::CAviContextMenu>*>(
          reinterpret_cast<IAviContextMenu*>(unknown));
      object_->SetSystem(&sim);
    }
  }
  ~TestObject() {
    if (object_) object_->Release();
  }
  TestObject(const TestObject&) = delete;
  TestObject& operator=(const TestObject&) = delete;

  rgmount::CAviContextMenu* operator->() { return object_; }
  rgmount::CAviContextMenu* get() { return object_; }
  // Copies at most MAX_PATH - 1 characters of the path into m_szFile.
  void SetFile(const wchar_t* path) { wcsncpy(object_->m_szFile, path, MAX_PATH - 1); }

 private:
  vyrcom::ComObject<rgmount::CAviContextMenu>* object_ = nullptr;
};
