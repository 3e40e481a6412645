// rgmount.dll: the movie-mount shell extension's COM server.
#include <windows.h>

#include "AviContextMenu.h"
#include "ComModule.h"
#include "ComObject.h"
#include "Registration.h"
#include "UiDialog.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  // Loading fails with FALSE when the COM module singleton could not initialize. Otherwise the
  // instance becomes the resource module for both the COM and UI libraries.
  if (reason == DLL_PROCESS_ATTACH) {
    vyrcom::ComModule& module = vyrcom::ComModule::Instance();
    if (!module.initialized()) return FALSE;
    module.SetResourceInstance(instance);
    vyrui::SetResourceModule(instance);
    // No per-thread attach or detach work is done here, so those notifications are switched off.
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

// Unloading is allowed only while no locks are held.
STDAPI DllCanUnloadNow() { return vyrcom::ComModule::Instance().LockCount() == 0 ? S_OK : S_FALSE; }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // CLSID_AviContextMenu is the only class this server provides.
  if (!IsEqualCLSID(clsid, CLSID_AviContextMenu)) return CLASS_E_CLASSNOTAVAILABLE;
  return vyrcom::ClassFactory<rgmount::CAviContextMenu>::Instance().QueryInterface(iid, out);
}

STDAPI DllRegisterServer() {
  return rgmount::RegisterServer(vyrcom::ComModule::Instance().ResourceInstance());
}

STDAPI DllUnregisterServer() {
  return rgmount::UnregisterServer(vyrcom::ComModule::Instance().ResourceInstance());
}
