// Our small COM server layer: the module object of an in-process server.
// One per DLL; it keeps the lock count that DllCanUnloadNow reads, the
// module whose resources (type library, scripts, dialogs) the server uses,
// and a critical section for what objects of any apartment share.
#pragma once
#include <windows.h>

namespace vyrcom {

class ComModule {
 public:
  ComModule();
  ~ComModule();
  ComModule(const ComModule&) = delete;
  ComModule& operator=(const ComModule&) = delete;

  // False when the critical section could not be made: DllMain then refuses
  // to load.
  bool initialized() const { return initialized_; }

  LONG Lock() { return InterlockedIncrement(&locks_); }
  LONG Unlock() { return InterlockedDecrement(&locks_); }
  LONG LockCount() const { return locks_; }

  void SetResourceInstance(HINSTANCE instance) { instance_ = instance; }
  HINSTANCE ResourceInstance() const { return instance_; }
  // Full path of the resource module (empty on failure).
  bool ModulePath(wchar_t* path, DWORD chars) const;

  void Enter() { EnterCriticalSection(&cs_); }
  void Leave() { LeaveCriticalSection(&cs_); }

  // The server's one module object.
  static ComModule& Instance();

 private:
  volatile LONG locks_ = 0;
  HINSTANCE instance_ = nullptr;
  CRITICAL_SECTION cs_;
  bool initialized_ = false;
};

// The module lock held by one live object or class factory reference.
class ModuleLock {
 public:
  ModuleLock() { ComModule::Instance().Lock(); }
  ~ModuleLock() { ComModule::Instance().Unlock(); }
  ModuleLock(const ModuleLock&) = delete;
  ModuleLock& operator=(const ModuleLock&) = delete;
};

}  // namespace vyrcom
