// Registering and unregistering the server: the AppID and class scripts
// and the type library, all taken from the given module.
#pragma once
#include <windows.h>

namespace rgmount {

HRESULT RegisterServer(HMODULE module);
HRESULT UnregisterServer(HMODULE module);

}  // namespace rgmount
