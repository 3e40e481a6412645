// Registration scripts of our COM servers: a small text form of registry
// keys (root key, nested keys with default values, named values marked
// "val", the marks NoRemove, ForceRemove and Delete) with %NAME% replaced
// by the registrar's values. The whole script is parsed before anything is
// written, so a malformed script writes nothing.
#pragma once
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace vyrcom {

class Registrar {
 public:
  // %name% in the script becomes value.
  void AddReplacement(const std::wstring& name, const std::wstring& value);

  // Registers (true) or unregisters (false) what the script names.
  // E_INVALIDARG for a malformed script (nothing is written); else the
  // first registry error as an HRESULT. Registering stops at the first
  // failure and keeps what it wrote before.
  HRESULT Run(const std::string& script, bool doRegister) const;
  // The same with the script held as resource id of type "REGISTRY".
  HRESULT RunResource(HMODULE module, UINT id, bool doRegister) const;

 private:
  std::vector<std::pair<std::wstring, std::wstring>> replacements_;
};

}  // namespace vyrcom
