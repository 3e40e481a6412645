/*
 * Finds one named import of one DLL in a loaded module's import table and swaps its address slot
 * for a replacement, handing back the old address. It walks from the module base through the DOS
 * and NT headers to the import directory, then through each descriptor's name table and address
 * table side by side.
 */
#include "ImportPatch.h"

#include <cstdint>
#include <cstring>

void* PatchModuleImport(HMODULE module, const char* dllName, const char* functionName, void* replacement) {
  if (!module || !dllName || !functionName) return nullptr;
  uint8_t* base = reinterpret_cast<uint8_t*>(module);
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  // Only the DOS signature is checked; the NT headers at e_lfanew are read as they are.
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  // A module with no import directory has nothing to patch and answers null.
  if (!dir.VirtualAddress) return nullptr;
  // The descriptor array ends at the first entry whose Name is zero.
  for (const IMAGE_IMPORT_DESCRIPTOR* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       d->Name; ++d) {
    // DLL names are compared without regard to case.
    if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), dllName) != 0) continue;
    // Without OriginalFirstThunk there is no name table to search, so that descriptor is skipped.
    if (!d->OriginalFirstThunk) continue;
    const IMAGE_THUNK_DATA* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    IMAGE_THUNK_DATA* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    // Name table and address table are walked in step, so the slot at a name's index is the one
    // that gets patched.
    for (; names->u1.AddressOfData; ++names, ++slots) {
      // Imports by ordinal carry no name and can never match.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const IMAGE_IMPORT_BY_NAME* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), functionName) != 0) continue;
      DWORD old = 0;
      // The slot is made writable only for the write, and its old protection is restored
      // afterwards; only the first match is patched.
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old)) return nullptr;
      void* previous = reinterpret_cast<void*>(slots->u1.Function);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      return previous;
    }
  }
  return nullptr;
}
