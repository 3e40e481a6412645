// Registration scripts run by our registrar against Wine's registry.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "ComRegistrar.h"

namespace {

// All test keys live under HKCU\Software\VyrRegistrarTest, the path the scripts reach through
// their nested Software and VyrRegistrarTest keys, so the fixture can wipe everything a test wrote
// by deleting this one key.
const wchar_t kRoot[] = L"Software\\VyrRegistrarTest";

// An empty sub checks kRoot itself, which is how the malformed-script test shows that not even the
// root test key was created.
bool Exists(const std::wstring& sub) {
  HKEY key = nullptr;
  std::wstring path = std::wstring(kRoot) + (sub.empty() ? L"" : L"\\" + sub);
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

std::wstring Text(const std::wstring& sub, const wchar_t* name) {
  wchar_t buf[256] = {};
  DWORD bytes = sizeof(buf);
  std::wstring path = std::wstring(kRoot) + L"\\" + sub;
  if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &bytes) != ERROR_SUCCESS)
    return L"<none>";
  return buf;
}

// The result of RegGetValueW is ignored, so a missing value reads as 0; the unregister check on
// Count relies on this.
DWORD Number(const std::wstring& sub, const wchar_t* name) {
  DWORD n = 0, bytes = sizeof(n);
  std::wstring path = std::wstring(kRoot) + L"\\" + sub;
  RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name, RRF_RT_REG_DWORD, nullptr, &n, &bytes);
  return n;
}

class Registrar : public ::testing::Test {
 protected:
  // Clears anything left by an earlier run, since registering over an existing tree would hide
  // missing writes; MODULE and APPID are what %MODULE% and %APPID% in kScript expand to.
  void SetUp() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kRoot);
    RegDeleteKeyW(HKEY_CURRENT_USER, kRoot);
    r.AddReplacement(L"MODULE", L"C:\\x\\y.dll");
    r.AddReplacement(L"APPID", L"{1234}");
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kRoot);
    RegDeleteKeyW(HKEY_CURRENT_USER, kRoot);
  }
  vyrcom::Registrar r;
};

// Doubled quotes inside a string give one quote, and %% gives a literal percent, so Path is stored
// as %TEMP% with type e; NoRemove keeps Software, VyrRegistrarTest and Kept on unregister.
const char kScript[] =
    "HKCU\n{\n NoRemove Software\n {\n  NoRemove VyrRegistrarTest\n  {\n"
    "   Plain = s 'a value with ''quotes'''\n   {\n    Child = s '%MODULE%'\n    val Count = d '0x20'\n   }\n"
    "   ForceRemove Forced = s '%APPID%'\n   {\n    'Quoted Name'\n    val Path = e '%%TEMP%%'\n   }\n"
    "   NoRemove Kept\n   {\n    Gone\n   }\n  }\n }\n}\n";

TEST_F(Registrar, RegistersAndUnregistersAScript) {
  ASSERT_EQ(r.Run(kScript, true), S_OK);
  EXPECT_EQ(Text(L"Plain", nullptr), L"a value with 'quotes'");
  EXPECT_EQ(Text(L"Plain\\Child", nullptr), L"C:\\x\\y.dll");
  EXPECT_EQ(Number(L"Plain", L"Count"), 0x20u);
  EXPECT_EQ(Text(L"Forced", nullptr), L"{1234}");
  EXPECT_TRUE(Exists(L"Forced\\Quoted Name"));
  EXPECT_TRUE(Exists(L"Kept\\Gone"));
  // RRF_NOEXPAND returns the stored text instead of expanding %TEMP%, and RRF_RT_ANY lets the type
  // come back for the check below.
  wchar_t expand[64] = {};
  DWORD bytes = sizeof(expand), type = 0;
  RegGetValueW(HKEY_CURRENT_USER, (std::wstring(kRoot) + L"\\Forced").c_str(), L"Path", RRF_RT_ANY | RRF_NOEXPAND,
               &type, expand, &bytes);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_STREQ(expand, L"%TEMP%");

  // A stale key under a force-removed key goes; one under a plain key stays.
  HKEY key = nullptr;
  // Forced is marked ForceRemove, so registering again deletes its whole tree before writing,
  // taking Stale with it; Plain carries no mark, so Foreign survives.
  RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(kRoot) + L"\\Forced\\Stale").c_str(), 0, nullptr, 0, KEY_WRITE,
                  nullptr, &key, nullptr);
  RegCloseKey(key);
  RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(kRoot) + L"\\Plain\\Foreign").c_str(), 0, nullptr, 0, KEY_WRITE,
                  nullptr, &key, nullptr);
  RegCloseKey(key);
  ASSERT_EQ(r.Run(kScript, true), S_OK);
  EXPECT_FALSE(Exists(L"Forced\\Stale"));

  // Unregistering removes the ForceRemove key entirely and the unmarked Gone under NoRemove Kept,
  // while Kept itself stays.
  ASSERT_EQ(r.Run(kScript, false), S_OK);
  EXPECT_FALSE(Exists(L"Forced"));
  EXPECT_FALSE(Exists(L"Kept\\Gone"));
  EXPECT_TRUE(Exists(L"Kept"));
  // Someone else's key below a plain key keeps it, without our values.
  EXPECT_TRUE(Exists(L"Plain\\Foreign"));
  EXPECT_FALSE(Exists(L"Plain\\Child"));
  EXPECT_EQ(Number(L"Plain", L"Count"), 0u);
  // Unregistering what is not there succeeds.
  EXPECT_EQ(r.Run(kScript, false), S_OK);
}

TEST_F(Registrar, MalformedScriptsWriteNothing) {
  // Each script breaks one rule (unterminated string, missing brace, unknown type, unknown
  // replacement, unknown root, val without '=', a DWORD one past 0xFFFFFFFF, type with no value, a
  // backslash in a name); the last one is valid until its second root, so it shows parsing
  // finishes before any write.
  const char* kBad[] = {
      "HKCU { Software { VyrRegistrarTest { A = s 'unterminated } } }",
      "HKCU { Software { VyrRegistrarTest { A = s 'x' } }",
      "HKCU { Software { VyrRegistrarTest { A = q 'x' } } }",
      "HKCU { Software { VyrRegistrarTest { A = s '%UNKNOWN%' } } }",
      "HKXX { Software { VyrRegistrarTest { A } } }",
      "HKCU { Software { VyrRegistrarTest { A { val B 'x' } } } }",
      "HKCU { Software { VyrRegistrarTest { A { val B = d '4294967296' } } } }",
      "HKCU { Software { VyrRegistrarTest { A = s } } }",
      "HKCU { Software { VyrRegistrarTest { 'A\\B' } } }",
      "HKCU { Software { VyrRegistrarTest { A } } } HKCU { Software { VyrRegistrarTest { B = s 'x' }",
  };
  for (const char* script : kBad) {
    SCOPED_TRACE(script);
    EXPECT_EQ(r.Run(script, true), E_INVALIDARG);
    // Even the valid first part of the last script must leave the root test key absent.
    EXPECT_FALSE(Exists(L""));
  }
}

}  // namespace
