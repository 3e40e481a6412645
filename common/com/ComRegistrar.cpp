/*
 * Runs a registry script in two passes. Run first does all the checking: it turns the UTF-8 text
 * into wide characters, splits it into tokens (bare words and single-quoted strings), replaces
 * %NAME% with the values given to AddReplacement, and parses the tokens into roots, keys and
 * values. Only then does it register or unregister each root's keys in script order. Register
 * writes what the script describes, first removing any ForceRemove or Delete keys. Unregister
 * removes that content again, but keeps NoRemove keys and any key that still has subkeys. Any
 * text, substitution or parse error gives E_INVALIDARG before the registry is touched, while a
 * registry failure stops at the first failing key and leaves earlier changes in place.
 */
#include "ComRegistrar.h"

#include <cwchar>
#include <memory>

namespace vyrcom {
namespace {

// For REG_DWORD only number is written; for REG_SZ and REG_EXPAND_SZ only text is written.
struct Value {
  std::wstring name;  // empty: the key's default value
  DWORD type = REG_SZ;
  std::wstring text;
  DWORD number = 0;
};

// The word a script may put before a key name; it applies to that one key only.
enum Mark { kPlain, kNoRemove, kForceRemove, kDelete };

// hasDefault is set by "name = type 'data'" after the name, while values come only from "val"
// entries inside the key's braces.
struct Key {
  std::wstring name;
  Mark mark = kPlain;
  bool hasDefault = false;
  Value def;
  std::vector<Value> values;
  std::vector<Key> keys;
};

struct Root {
  HKEY hkey;
  std::vector<Key> keys;
};

// quoted keeps a quoted '{' or '}' from acting as syntax, since the parser compares only bare
// tokens against braces and keywords.
struct Token {
  std::wstring text;
  bool quoted;
};

// Whitespace ends a bare token, so "Foo{" is one token rather than a name and a brace. Inside
// quotes, '' stands for one quote, so 'it''s' gives it's. The only failure is a quote left open at
// the end of the text.
bool Tokenize(const std::wstring& s, std::vector<Token>* out) {
  size_t i = 0;
  while (i < s.size()) {
    wchar_t c = s[i];
    if (iswspace(c)) {
      ++i;
    } else if (c == L'\'') {
      std::wstring t;
      ++i;
      for (;;) {
        if (i >= s.size()) return false;  // unterminated
        if (s[i] == L'\'') {
          if (i + 1 < s.size() && s[i + 1] == L'\'') {
            t += L'\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        t += s[i++];
      }
      out->push_back({t, true});
    } else {
      size_t start = i;
      while (i < s.size() && !iswspace(s[i])) ++i;
      out->push_back({s.substr(start, i - start), false});
    }
  }
  return true;
}

// Case-insensitive, so HKLM, hklm and Hklm all match.
bool Equal(const std::wstring& a, const wchar_t* b) { return _wcsicmp(a.c_str(), b) == 0; }

// A recursive-descent parser over the token list, with pos_ as the single read position.
class Parser {
 public:
  Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  // Each pass reads one root name, its opening brace and its key list up to the matching brace. An
  // empty token list gives no roots and succeeds.
  bool Parse(std::vector<Root>* roots) {
    while (pos_ < t_.size()) {
      Root root;
      if (!RootKey(Next(), &root.hkey)) return false;
      if (!Expect(L"{") || !KeyList(&root.keys, false)) return false;
      roots->push_back(std::move(root));
    }
    return true;
  }

 private:
  bool AtEnd() const { return pos_ >= t_.size(); }
  const Token& Peek() const { return t_[pos_]; }
  // Reading past the end yields an empty bare token, which fails every check that follows, so
  // callers need no bounds test of their own.
  Token Next() { return AtEnd() ? Token{L"", false} : t_[pos_++]; }
  // Case-sensitive, unlike root names, so "noremove Foo" parses as a key named noremove followed
  // by a key named Foo.
  bool IsBare(const wchar_t* s) const { return !AtEnd() && !Peek().quoted && Peek().text == s; }
  bool Expect(const wchar_t* s) {
    if (!IsBare(s)) return false;
    ++pos_;
    return true;
  }

  // A quoted root name is refused; the short and long forms of the four roots are accepted in any
  // case.
  static bool RootKey(const Token& t, HKEY* out) {
    if (t.quoted) return false;
    static const struct { const wchar_t* name; HKEY key; } kRoots[] = {
        {L"HKCR", HKEY_CLASSES_ROOT}, {L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {L"HKCU", HKEY_CURRENT_USER}, {L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {L"HKLM", HKEY_LOCAL_MACHINE}, {L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {L"HKU", HKEY_USERS}, {L"HKEY_USERS", HKEY_USERS},
    };
    for (const auto& r : kRoots) {
      if (Equal(t.text, r.name)) {
        *out = r.key;
        return true;
      }
    }
    return false;
  }

  // Keys up to the closing brace; inBody allows "val" entries.
  bool KeyList(std::vector<Key>* keys, bool inBody, std::vector<Value>* values = nullptr) {
    for (;;) {
      // Running out of tokens before the closing brace fails the whole parse.
      if (AtEnd()) return false;
      if (Expect(L"}")) return true;
      // values is non-null only when inBody is true, so "val" entries are taken only inside a
      // key's braces.
      if (inBody && IsBare(L"val")) {
        ++pos_;
        Value v;
        Token name = Next();
        if (name.text.empty() && !name.quoted) return false;
        if (!name.quoted && (name.text == L"{" || name.text == L"}" || name.text == L"=")) return false;
        v.name = name.text;
        // An empty quoted name is refused too, so the default value can be set only through "key =
        // ...".
        if (v.name.empty()) return false;
        if (!Expect(L"=") || !ValueOf(&v)) return false;
        values->push_back(std::move(v));
        continue;
      }
      Key key;
      if (IsBare(L"NoRemove")) {
        key.mark = kNoRemove;
        ++pos_;
      } else if (IsBare(L"ForceRemove")) {
        key.mark = kForceRemove;
        ++pos_;
      } else if (IsBare(L"Delete")) {
        key.mark = kDelete;
        ++pos_;
      }
      if (AtEnd()) return false;
      Token name = Next();
      // A bare name "val" in any case is refused here, so such a key must be quoted.
      if (!name.quoted && (name.text == L"{" || name.text == L"}" || name.text == L"=" || Equal(name.text, L"val")))
        return false;
      // A backslash is refused, so every key is one level deep and paths are written with nested
      // braces.
      if (name.text.empty() || name.text.find(L'\\') != std::wstring::npos) return false;
      key.name = name.text;
      if (Expect(L"=")) {
        key.hasDefault = true;
        if (!ValueOf(&key.def)) return false;
      }
      if (Expect(L"{")) {
        if (!KeyList(&key.keys, true, &key.values)) return false;
      }
      keys->push_back(std::move(key));
    }
  }

  // The type must be a bare s, e or d, in lower case, followed by quoted data. For d, wcstoull
  // with base 0 takes decimal, 0x hex and leading-0 octal, so '0x10' gives 16 and '010' gives 8.
  // Trailing characters, empty data and values above 0xFFFFFFFF are refused.
  bool ValueOf(Value* v) {
    Token type = Next();
    if (type.quoted) return false;
    Token data = Next();
    if (!data.quoted) return false;
    if (type.text == L"s") {
      v->type = REG_SZ;
      v->text = data.text;
    } else if (type.text == L"e") {
      v->type = REG_EXPAND_SZ;
      v->text = data.text;
    } else if (type.text == L"d") {
      v->type = REG_DWORD;
      if (data.text.empty()) return false;
      wchar_t* end = nullptr;
      unsigned long long n = wcstoull(data.text.c_str(), &end, 0);
      if (*end || n > 0xFFFFFFFFull) return false;
      v->number = static_cast<DWORD>(n);
    } else {
      return false;
    }
    return true;
  }

  std::vector<Token> t_;
  size_t pos_ = 0;
};

HRESULT FromWin32(LSTATUS e) { return e == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(e); }

// An empty name becomes nullptr, which writes the key's default value. Text sizes are in bytes
// with the NUL, so 'ab' is written as 6 bytes.
LSTATUS SetValue(HKEY key, const Value& v) {
  const wchar_t* name = v.name.empty() ? nullptr : v.name.c_str();
  if (v.type == REG_DWORD)
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number), sizeof(DWORD));
  return RegSetValueExW(key, name, 0, v.type, reinterpret_cast<const BYTE*>(v.text.c_str()),
                        static_cast<DWORD>((v.text.size() + 1) * sizeof(wchar_t)));
}

// Only the result of whichever step ran last is checked, and ERROR_FILE_NOT_FOUND counts as
// success, so removing a key that is absent is not an error.
LSTATUS DeleteTree(HKEY parent, const std::wstring& name) {
  LSTATUS e = RegDeleteTreeW(parent, name.c_str());
  if (e == ERROR_SUCCESS) e = RegDeleteKeyW(parent, name.c_str());
  return e == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : e;
}

// The default value is written first, then the values, then the subkeys, stopping at the first
// failure. The opened key is closed on every path after it is opened.
HRESULT Register(HKEY parent, const Key& k) {
  if (k.mark == kForceRemove || k.mark == kDelete) {
    LSTATUS e = DeleteTree(parent, k.name);
    if (e != ERROR_SUCCESS) return FromWin32(e);
    // A Delete key is only removed at registration; its own values and subkeys in the script are
    // ignored.
    if (k.mark == kDelete) return S_OK;
  }
  HKEY key = nullptr;
  // Opens the key if it exists, so a plain key keeps values and subkeys the script does not name.
  LSTATUS e = RegCreateKeyExW(parent, k.name.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
  if (e != ERROR_SUCCESS) return FromWin32(e);
  HRESULT hr = S_OK;
  if (k.hasDefault) hr = FromWin32(SetValue(key, k.def));
  for (size_t i = 0; SUCCEEDED(hr) && i < k.values.size(); ++i) hr = FromWin32(SetValue(key, k.values[i]));
  for (size_t i = 0; SUCCEEDED(hr) && i < k.keys.size(); ++i) hr = Register(key, k.keys[i]);
  RegCloseKey(key);
  return hr;
}

// Delete keys are skipped here because registration already removed them. ForceRemove keys go with
// everything below them. Plain and NoRemove keys have their children unregistered first, so that
// those removals can empty this key.
HRESULT Unregister(HKEY parent, const Key& k) {
  if (k.mark == kDelete) return S_OK;
  if (k.mark == kForceRemove) return FromWin32(DeleteTree(parent, k.name));
  HKEY key = nullptr;
  LSTATUS e = RegOpenKeyExW(parent, k.name.c_str(), 0, KEY_READ | KEY_WRITE, &key);
  // A missing key counts as already removed, so unregistering twice succeeds.
  if (e == ERROR_FILE_NOT_FOUND) return S_OK;
  if (e != ERROR_SUCCESS) return FromWin32(e);
  HRESULT hr = S_OK;
  for (size_t i = 0; SUCCEEDED(hr) && i < k.keys.size(); ++i) hr = Unregister(key, k.keys[i]);
  for (size_t i = 0; SUCCEEDED(hr) && i < k.values.size(); ++i) {
    // Only the listed values are deleted; the key's default value is left in place.
    e = RegDeleteValueW(key, k.values[i].name.c_str());
    if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) hr = FromWin32(e);
  }
  DWORD subkeys = 0;
  if (SUCCEEDED(hr)) {
    e = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr);
    if (e != ERROR_SUCCESS) hr = FromWin32(e);
  }
  RegCloseKey(key);
  // A plain key goes once nothing of anyone else's is left below it.
  if (SUCCEEDED(hr) && k.mark == kPlain && subkeys == 0) {
    // Only subkeys are counted, so a plain key is deleted even when it holds values the script
    // does not list. A NoRemove key stays even when empty.
    e = RegDeleteKeyW(parent, k.name.c_str());
    if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) hr = FromWin32(e);
  }
  return hr;
}

}  // namespace

// Appended to the list, and lookup takes the first name that matches case-insensitively, so a
// later duplicate is never used.
void Registrar::AddReplacement(const std::wstring& name, const std::wstring& value) {
  replacements_.emplace_back(name, value);
}

HRESULT Registrar::Run(const std::string& script, bool doRegister) const {
  std::wstring wide;
  if (!script.empty()) {
    // The first call, with MB_ERR_INVALID_CHARS, both checks the UTF-8 and sizes the buffer;
    // invalid bytes give 0 and E_INVALIDARG. An empty script yields no tokens and succeeds without
    // changing anything.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, script.data(), static_cast<int>(script.size()),
                                nullptr, 0);
    if (n <= 0) return E_INVALIDARG;
    wide.resize(n);
    MultiByteToWideChar(CP_UTF8, 0, script.data(), static_cast<int>(script.size()), &wide[0], n);
  }
  std::vector<Token> tokens;
  if (!Tokenize(wide, &tokens)) return E_INVALIDARG;
  // %NAME% replaced in every token; %% is a plain percent sign.
  for (Token& t : tokens) {
    // Substitution runs after tokenizing, so a replacement that holds spaces stays inside one
    // token.
    std::wstring out;
    for (size_t i = 0; i < t.text.size(); ++i) {
      if (t.text[i] != L'%') {
        out += t.text[i];
        continue;
      }
      // A '%' with no closing '%' fails, as does an unknown name. "50%%" gives "50%", and "%A%%B%"
      // gives A's value followed by B's.
      size_t end = t.text.find(L'%', i + 1);
      if (end == std::wstring::npos) return E_INVALIDARG;
      std::wstring name = t.text.substr(i + 1, end - i - 1);
      if (name.empty()) {
        out += L'%';
      } else {
        bool found = false;
        for (const auto& r : replacements_) {
          if (_wcsicmp(r.first.c_str(), name.c_str()) == 0) {
            out += r.second;
            found = true;
            break;
          }
        }
        if (!found) return E_INVALIDARG;
      }
      // The loop's ++i resumes just after the closing '%'.
      i = end;
    }
    t.text = out;
  }
  std::vector<Root> roots;
  if (!Parser(std::move(tokens)).Parse(&roots)) return E_INVALIDARG;
  // Roots and keys run in script order, and the first failure returns at once without undoing what
  // ran before it.
  for (const Root& root : roots) {
    for (const Key& k : root.keys) {
      HRESULT hr = doRegister ? Register(root.hkey, k) : Unregister(root.hkey, k);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

// Loads the script from a resource of type "REGISTRY" with an integer id and treats its bytes as
// UTF-8 text of SizeofResource length.
HRESULT Registrar::RunResource(HMODULE module, UINT id, bool doRegister) const {
  HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(id), L"REGISTRY");
  if (!res) return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
  HGLOBAL mem = LoadResource(module, res);
  DWORD size = SizeofResource(module, res);
  const char* data = mem ? static_cast<const char*>(LockResource(mem)) : nullptr;
  if (!data) return HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND);
  std::string script(data, size);
  // A script stored with a terminator keeps it out of the text.
  while (!script.empty() && script.back() == '\0') script.pop_back();
  return Run(script, doRegister);
}

}  // namespace vyrcom
