// Replaces one imported function in a loaded module's import table, the way
// the host stand-in puts the simulated card driver under a shipped module.
#pragma once
#include <windows.h>

// Answers the previous address, or null when the module does not import it.
void* PatchModuleImport(HMODULE module, const char* dllName, const char* functionName, void* replacement);
