/*
 * Builds the module's critical section with no spin count, deletes it only if it was made, finds
 * the resource module's path, and provides the one static instance returned by Instance.
 */
#include "ComModule.h"

namespace vyrcom {

ComModule::ComModule() {
  initialized_ = InitializeCriticalSectionAndSpinCount(&cs_, 0) != FALSE;
}

ComModule::~ComModule() {
  if (initialized_) DeleteCriticalSection(&cs_);
}

bool ComModule::ModulePath(wchar_t* path, DWORD chars) const {
  if (!path || chars == 0) return false;
  DWORD n = GetModuleFileNameW(instance_, path, chars);
  if (n == 0 || n >= chars) {
    path[0] = 0;
    return false;
  }
  return true;
}

// Built while the library loads, before any export runs.
static ComModule g_module;

ComModule& ComModule::Instance() { return g_module; }

}  // namespace vyrcom
