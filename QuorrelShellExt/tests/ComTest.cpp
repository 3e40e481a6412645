// rgmount.dll as a COM server under Wine: creation from a single-threaded
// client, the interface map, aggregation, the unload answer, the type
// library as oleaut32 reads it back, late-bound calls, and registration
// that fails part way.
#include <windows.h>
#include <oleauto.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "AviContextMenu.h"
#include "ComModule.h"
#include "Registration.h"
#include "SimMount.h"
#include "TestObject.h"

using namespace rgmount;

namespace {

HMODULE g_rgmount = nullptr;

typedef HRESULT(STDAPICALLTYPE* Export)();

HRESULT Call(const char* name) {
  Export f = reinterpret_cast<Export>(reinterpret_cast<void (*)()>(GetProcAddress(g_rgmount, name)));
  return f ? f() : E_NOTIMPL;
}

bool KeyExists(const wchar_t* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path);
    dir.resize(dir.find_last_of(L'\\') + 1);
    g_rgmount = LoadLibraryW((dir + L"rgmount.dll").c_str());
    ASSERT_NE(g_rgmount, nullptr);
    ASSERT_EQ(Call("DllRegisterServer"), S_OK);
    // Objects made in this program load their type information from it too.
    vyrcom::ComModule::Instance().SetResourceInstance(g_rgmount);
  }
  void TearDown() override { CoUninitialize(); }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

template <class T>
T* Create(REFIID iid = __uuidof(T)) {
  T* p = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_AviContextMenu, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&p));
  EXPECT_EQ(hr, S_OK);
  return p;
}

TEST(Server, CreatedFromASingleThreadedClientWithItsInterfaces) {
  IAviContextMenu* menu = Create<IAviContextMenu>(IID_IAviContextMenu);
  ASSERT_NE(menu, nullptr);
  IUnknown* identity = nullptr;
  ASSERT_EQ(menu->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  const IID* kFaces[] = {&IID_IAviContextMenu, &IID_IDispatch, &IID_IContextMenu, &IID_IShellExtInit, &IID_IUnknown};
  for (const IID* iid : kFaces) {
    IUnknown* face = nullptr;
    ASSERT_EQ(menu->QueryInterface(*iid, reinterpret_cast<void**>(&face)), S_OK);
    IUnknown* same = nullptr;
    face->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&same));
    EXPECT_EQ(same, identity);
    same->Release();
    face->Release();
  }
  IDispatch* dispatch = nullptr;
  menu->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  EXPECT_EQ(static_cast<void*>(dispatch), static_cast<void*>(menu));  // the IAviContextMenu face
  dispatch->Release();
  const IID* kOthers[] = {&IID_IClassFactory, &IID_IPersist, &IID_IContextMenu2, &IID_IOleWindow};
  for (const IID* iid : kOthers) {
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(menu->QueryInterface(*iid, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
  }
  identity->Release();
  menu->Release();
}

// A controlling object that counts its references.
class Outer : public IUnknown {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    if (inner && !IsEqualIID(iid, IID_IUnknown)) return inner->QueryInterface(iid, out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }
  ULONG refs = 1;
  IUnknown* inner = nullptr;
};

TEST(Server, AggregationHandsOutOnlyTheInnerUnknown) {
  Outer outer;
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_AviContextMenu, &outer, CLSCTX_INPROC_SERVER, IID_IAviContextMenu, &p),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(CoCreateInstance(CLSID_AviContextMenu, &outer, CLSCTX_INPROC_SERVER, IID_IContextMenu, &p),
            CLASS_E_NOAGGREGATION);
  ASSERT_EQ(CoCreateInstance(CLSID_AviContextMenu, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&outer.inner)),
            S_OK);
  EXPECT_EQ(outer.refs, 1u);
  IContextMenu* menu = nullptr;
  ASSERT_EQ(outer.inner->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu)), S_OK);
  EXPECT_EQ(outer.refs, 2u);  // the inner object's faces count on the outer object
  IUnknown* identity = nullptr;
  menu->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  identity->Release();
  IShellExtInit* init = nullptr;
  EXPECT_EQ(menu->QueryInterface(IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
  init->Release();
  menu->Release();
  EXPECT_EQ(outer.refs, 1u);
  EXPECT_EQ(Call("DllCanUnloadNow"), S_FALSE);
  EXPECT_EQ(outer.inner->Release(), 0u);
  EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);
}

TEST(Server, UnloadsOnlyWithoutObjectsOrLocks) {
  EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);
  IAviContextMenu* menu = Create<IAviContextMenu>(IID_IAviContextMenu);
  EXPECT_EQ(Call("DllCanUnloadNow"), S_FALSE);
  menu->Release();
  EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(CoGetClassObject(CLSID_AviContextMenu, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  factory->LockServer(TRUE);
  factory->Release();
  EXPECT_EQ(Call("DllCanUnloadNow"), S_FALSE);
  ASSERT_EQ(CoGetClassObject(CLSID_AviContextMenu, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)),
            S_OK);
  factory->LockServer(FALSE);
  factory->Release();
  EXPECT_EQ(Call("DllCanUnloadNow"), S_OK);
  // Other classes are not served.
  typedef HRESULT(STDAPICALLTYPE * GetClass)(REFCLSID, REFIID, void**);
  GetClass get = reinterpret_cast<GetClass>(reinterpret_cast<void (*)()>(GetProcAddress(g_rgmount, "DllGetClassObject")));
  void* p = nullptr;
  EXPECT_EQ(get(IID_IUnknown, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
}

std::wstring Doc(ITypeInfo* info, MEMBERID id, std::wstring* name = nullptr) {
  BSTR n = nullptr, d = nullptr;
  info->GetDocumentation(id, &n, &d, nullptr, nullptr);
  if (name) *name = n ? n : L"";
  std::wstring s = d ? d : L"";
  SysFreeString(n);
  SysFreeString(d);
  return s;
}

TEST(TypeLibrary, ReadBackByOleAutomation) {
  ITypeLib* lib = nullptr;
  const GUID libid = {0x9d1e8ebb, 0x3d7e, 0x41ea, {0xbf, 0x45, 0x37, 0x81, 0x21, 0x00, 0x93, 0xf1}};
  ASSERT_EQ(LoadRegTypeLib(libid, 1, 0, 0x409, &lib), S_OK);
  TLIBATTR* la = nullptr;
  lib->GetLibAttr(&la);
  EXPECT_EQ(la->wMajorVerNum, 1);
  EXPECT_EQ(la->wMinorVerNum, 0);
  EXPECT_EQ(la->lcid, 0x409u);
  EXPECT_EQ(la->syskind, SYS_WIN64);
  lib->ReleaseTLibAttr(la);
  BSTR name = nullptr, doc = nullptr;
  lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
  EXPECT_STREQ(name, L"QuorrelShellExtLib");
  EXPECT_STREQ(doc, L"QuorrelShellExt 1.0 Type Library");
  SysFreeString(name);
  SysFreeString(doc);

  // The class.
  ITypeInfo* cls = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_AviContextMenu, &cls), S_OK);
  TYPEATTR* ca = nullptr;
  cls->GetTypeAttr(&ca);
  EXPECT_EQ(ca->typekind, TKIND_COCLASS);
  EXPECT_TRUE(ca->wTypeFlags & TYPEFLAG_FCANCREATE);
  EXPECT_EQ(ca->cImplTypes, 1);
  cls->ReleaseTypeAttr(ca);
  std::wstring clsName;
  EXPECT_EQ(Doc(cls, MEMBERID_NIL, &clsName), L"AviContextMenu Class");
  EXPECT_EQ(clsName, L"AviContextMenu");
  INT implFlags = 0;
  cls->GetImplTypeFlags(0, &implFlags);
  EXPECT_TRUE(implFlags & IMPLTYPEFLAG_FDEFAULT);
  HREFTYPE ref = 0;
  cls->GetRefTypeOfImplType(0, &ref);
  ITypeInfo* dflt = nullptr;
  cls->GetRefTypeInfo(ref, &dflt);
  TYPEATTR* da = nullptr;
  dflt->GetTypeAttr(&da);
  EXPECT_TRUE(IsEqualGUID(da->guid, IID_IAviContextMenu));
  dflt->ReleaseTypeAttr(da);
  dflt->Release();
  cls->Release();

  // The interface: dual, so the dispatch face and the vtable face.
  ITypeInfo* disp = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IAviContextMenu, &disp), S_OK);
  TYPEATTR* ia = nullptr;
  disp->GetTypeAttr(&ia);
  EXPECT_EQ(ia->typekind, TKIND_DISPATCH);
  const WORD kFlags = TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FDISPATCHABLE;
  EXPECT_EQ(ia->wTypeFlags & kFlags, kFlags);
  disp->ReleaseTypeAttr(ia);
  std::wstring faceName;
  EXPECT_EQ(Doc(disp, MEMBERID_NIL, &faceName), L"IAviContextMenu Interface");
  EXPECT_EQ(faceName, L"IAviContextMenu");
  HREFTYPE vref = 0;
  ASSERT_EQ(disp->GetRefTypeOfImplType(-1, &vref), S_OK);
  ITypeInfo* vt = nullptr;
  ASSERT_EQ(disp->GetRefTypeInfo(vref, &vt), S_OK);
  TYPEATTR* va = nullptr;
  vt->GetTypeAttr(&va);
  EXPECT_EQ(va->typekind, TKIND_INTERFACE);
  const WORD kVtableFlags = TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION;
  EXPECT_EQ(va->wTypeFlags & kVtableFlags, kVtableFlags);
  EXPECT_EQ(va->cFuncs, 4);
  EXPECT_EQ(va->cbSizeVft, 11 * sizeof(void*));  // IUnknown, IDispatch, then the four
  vt->ReleaseTypeAttr(va);

  struct Method {
    const wchar_t* name;
    std::vector<VARTYPE> params;  // pointed-to type for pointers, VT_USERDEFINED for the handle
    std::vector<USHORT> flags;
  };
  const USHORT kIn = PARAMFLAG_FIN, kInOut = PARAMFLAG_FIN | PARAMFLAG_FOUT;
  const Method kMethods[] = {
      {L"do_mountImage", {VT_USERDEFINED, VT_UI2, VT_UI4, VT_UI2}, {kIn, kIn, kIn, kInOut}},
      {L"do_mountImageEx", {VT_USERDEFINED, VT_UI2, VT_UI4, VT_UI2, VT_UI4}, {kIn, kIn, kIn, kInOut, kIn}},
      {L"do_unmountImage", {VT_USERDEFINED, VT_UI2}, {kIn, kIn}},
      {L"do_checkIfAviMounted", {VT_UI2, VT_UI4, VT_UI4, VT_UI2}, {kIn, kIn, kInOut, kInOut}},
  };
  for (int i = 0; i < 4; ++i) {
    const Method& m = kMethods[i];
    SCOPED_TRACE(testing::Message() << i);
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(vt->GetFuncDesc(i, &fd), S_OK);
    EXPECT_EQ(fd->memid, 0x60020000 + i);
    EXPECT_EQ(fd->oVft, static_cast<SHORT>((7 + i) * sizeof(void*)));
    EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_HRESULT);
    std::wstring methodName;
    EXPECT_EQ(Doc(vt, fd->memid, &methodName), std::wstring(L"method ") + m.name);
    EXPECT_EQ(methodName, m.name);
    ASSERT_EQ(fd->cParams, static_cast<SHORT>(m.params.size()));
    for (SHORT p = 0; p < fd->cParams; ++p) {
      SCOPED_TRACE(testing::Message() << "parameter " << p);
      const TYPEDESC& t = fd->lprgelemdescParam[p].tdesc;
      EXPECT_EQ(fd->lprgelemdescParam[p].paramdesc.wParamFlags & kInOut, m.flags[p]);
      if (m.params[p] == VT_USERDEFINED) {
        // The window handle: the remotable handle type.
        ASSERT_EQ(t.vt, VT_USERDEFINED);
        ITypeInfo* alias = nullptr;
        ASSERT_EQ(vt->GetRefTypeInfo(t.hreftype, &alias), S_OK);
        std::wstring aliasName;
        Doc(alias, MEMBERID_NIL, &aliasName);
        EXPECT_EQ(aliasName, L"wireHWND");
        alias->Release();
      } else if (m.params[p] == VT_UI4 && m.flags[p] == kIn) {
        EXPECT_EQ(t.vt, VT_UI4);
      } else {
        ASSERT_EQ(t.vt, VT_PTR);
        EXPECT_EQ(t.lptdesc->vt, m.params[p]);
      }
    }
    vt->ReleaseFuncDesc(fd);
  }
  vt->Release();
  disp->Release();
  lib->Release();
}

// Late-bound calls against direct ones, on objects of the extension's code
// with simulated drivers.
class LateBound : public ::testing::Test {
 protected:
  LateBound() : object(sim) {}
  DISPID Id(const wchar_t* name) {
    IDispatch* d = static_cast<IAviContextMenu*>(object.get());
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = -1;
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, names, 1, 0x409, &id), S_OK);
    return id;
  }
  // Invokes with the arguments first to last; answers the method's HRESULT.
  HRESULT Invoke(const wchar_t* name, std::vector<VARIANT> args) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params = {reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    EXCEPINFO ex = {};
    bad = 0;
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = static_cast<IAviContextMenu*>(object.get())
                     ->Invoke(Id(name), IID_NULL, 0x409, DISPATCH_METHOD, &params, &result, &ex, &bad);
    if (hr == DISP_E_EXCEPTION) return ex.scode;
    return hr;
  }
  static VARIANT Handle(INT_PTR h) {
    VARIANT v;
    V_VT(&v) = VT_I8;
    V_I8(&v) = h;
    return v;
  }
  static VARIANT Text(BSTR s) {
    VARIANT v;
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = s;
    return v;
  }
  static VARIANT Number(ULONG n) {
    VARIANT v;
    V_VT(&v) = VT_UI4;
    V_UI4(&v) = n;
    return v;
  }
  static VARIANT UnitRef(WCHAR* p) {
    VARIANT v;
    V_VT(&v) = VT_UI2 | VT_BYREF;
    V_UI2REF(&v) = reinterpret_cast<USHORT*>(p);
    return v;
  }
  static VARIANT NumberRef(ULONG* p) {
    VARIANT v;
    V_VT(&v) = VT_UI4 | VT_BYREF;
    V_UI4REF(&v) = p;
    return v;
  }
  static VARIANT Empty() {
    VARIANT v;
    VariantInit(&v);
    return v;
  }

  SimMount sim;
  TestObject object;
  UINT bad = 0;  // the argument the last call refused
};

TEST_F(LateBound, DispatchIdsAreTheDefaults) {
  EXPECT_EQ(Id(L"do_mountImage"), 0x60020000);
  EXPECT_EQ(Id(L"do_mountImageEx"), 0x60020001);
  EXPECT_EQ(Id(L"do_unmountImage"), 0x60020002);
  EXPECT_EQ(Id(L"DO_CHECKIFAVIMOUNTED"), 0x60020003);
  LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"do_nothing")};
  DISPID id = 0;
  EXPECT_EQ(static_cast<IAviContextMenu*>(object.get())->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id),
            DISP_E_UNKNOWNNAME);
  UINT count = 0;
  EXPECT_EQ(object->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
}

TEST_F(LateBound, SameResultsAsDirectCalls) {
  sim.PlaceMovie(1, L"C:\\Movies\\Take.avi", L'M');
  BSTR mounted = SysAllocString(L"C:\\Movies\\Take.avi");
  BSTR other = SysAllocString(L"C:\\Movies\\Other.avi");
  const ULONG bytes = SysStringByteLen(mounted);
  // Checking a mounted movie.
  ULONG directMounted = 7, lateMounted = 7;
  WCHAR directLetter = 0, lateLetter = 0;
  EXPECT_EQ(object->do_checkIfAviMounted(mounted, bytes, &directMounted, &directLetter), S_OK);
  EXPECT_EQ(Invoke(L"do_checkIfAviMounted", {Text(mounted), Number(bytes), NumberRef(&lateMounted), UnitRef(&lateLetter)}),
            S_OK);
  EXPECT_EQ(directMounted, 1u);
  EXPECT_EQ(lateMounted, 1u);
  EXPECT_EQ(directLetter, L'M');
  EXPECT_EQ(lateLetter, L'M');
  // Not mounted: the letter stays as it was.
  lateLetter = L'?';
  EXPECT_EQ(Invoke(L"do_checkIfAviMounted",
                   {Text(other), Number(SysStringByteLen(other)), NumberRef(&lateMounted), UnitRef(&lateLetter)}),
            S_OK);
  EXPECT_EQ(lateMounted, 0u);
  EXPECT_EQ(lateLetter, L'?');
  // Mounting a mounted movie: the limit message and E_FAIL both ways, the letter stored.
  directLetter = lateLetter = 0;
  EXPECT_EQ(object->do_mountImage(nullptr, mounted, bytes, &directLetter), E_FAIL);
  EXPECT_EQ(Invoke(L"do_mountImage", {Handle(0), Text(mounted), Number(bytes), UnitRef(&lateLetter)}), E_FAIL);
  EXPECT_EQ(lateLetter, L'M');
  ASSERT_EQ(sim.Messages().size(), 2u);
  EXPECT_EQ(sim.Messages()[1].text, L"Reelgate movie limit exceeded, try to unmount a movie first.");
  EXPECT_EQ(sim.Messages()[1].caption, L"Reelgate Mount Error");
  // Null pointers and paths that do not fit.
  EXPECT_EQ(object->do_mountImage(nullptr, nullptr, 0, &directLetter), E_POINTER);
  EXPECT_EQ(Invoke(L"do_mountImage", {Handle(0), Empty(), Number(0), UnitRef(&lateLetter)}), E_POINTER);
  EXPECT_EQ(Invoke(L"do_mountImageEx", {Handle(0), Text(mounted), Number(bytes), Empty(), Number(1)}), E_POINTER);
  EXPECT_EQ(Invoke(L"do_checkIfAviMounted", {Text(mounted), Number(bytes), Empty(), UnitRef(&lateLetter)}),
            E_POINTER);
  EXPECT_EQ(Invoke(L"do_mountImage", {Handle(0), Text(mounted), Number(600), UnitRef(&lateLetter)}), E_INVALIDARG);
  // Wrong argument counts and types.
  EXPECT_EQ(Invoke(L"do_unmountImage", {Handle(0)}), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Invoke(L"do_unmountImage", {Handle(0), Text(mounted)}), DISP_E_TYPEMISMATCH);
  SysFreeString(mounted);
  SysFreeString(other);
}

// The forms script hosts pass: variables as references to their variants
// (written back in a type of their own kind), numbers of other types, text
// where it is an exact number.
TEST_F(LateBound, ScriptForms) {
  sim.PlaceMovie(1, L"C:\\Movies\\Take.avi", L'M');
  BSTR path = SysAllocString(L"C:\\Movies\\Take.avi");
  const ULONG bytes = SysStringByteLen(path);
  auto byRef = [](VARIANT* target) {
    VARIANT v;
    V_VT(&v) = VT_VARIANT | VT_BYREF;
    V_VARIANTREF(&v) = target;
    return v;
  };
  auto i2 = [](SHORT n) {
    VARIANT v;
    V_VT(&v) = VT_I2;
    V_I2(&v) = n;
    return v;
  };
  auto r8 = [](double d) {
    VARIANT v;
    V_VT(&v) = VT_R8;
    V_R8(&v) = d;
    return v;
  };
  BSTR countText = SysAllocString(L"36");
  BSTR halfText = SysAllocString(L"36.5");
  struct Case {
    const char* what;
    VARIANT count;
    HRESULT result;
  };
  const Case kCases[] = {
      {"count as a 16-bit integer", i2(static_cast<SHORT>(bytes)), S_OK},
      {"count as a whole double", r8(bytes), S_OK},
      {"count as text", Text(countText), S_OK},
      {"count as a double with a fraction", r8(bytes + 0.5), DISP_E_TYPEMISMATCH},
      {"count as text with a fraction", Text(halfText), DISP_E_TYPEMISMATCH},
      {"negative count", i2(-1), DISP_E_OVERFLOW},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Variables: mounted empty, the letter a 16-bit integer; the path by reference too.
    VARIANT mounted, letter, pathVar;
    VariantInit(&mounted);
    letter = i2(0);
    pathVar = Text(path);
    VARIANT count = c.count;
    EXPECT_EQ(Invoke(L"do_checkIfAviMounted", {byRef(&pathVar), count, byRef(&mounted), byRef(&letter)}), c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(V_VT(&mounted), VT_I4);
      EXPECT_EQ(V_I4(&mounted), 1);
      EXPECT_EQ(V_VT(&letter), VT_I2);
      EXPECT_EQ(V_I2(&letter), L'M');
    }
  }
  // Literals for the [in,out] arguments: the call runs, nothing comes back.
  EXPECT_EQ(Invoke(L"do_checkIfAviMounted", {Text(path), Number(bytes), i2(0), i2(0)}), S_OK);
  // The letter by value unmounts that drive.
  EXPECT_EQ(Invoke(L"do_unmountImage", {i2(0), i2(L'M')}), S_OK);
  EXPECT_FALSE(sim.DiskHolds(1));
  SysFreeString(countText);
  SysFreeString(halfText);
  SysFreeString(path);
}

// A short string that ends where readable memory ends, with a count far
// past it: the copy stops at the string's own length.
TEST_F(LateBound, CountPastTheStringReadsOnlyTheString) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  const size_t page = si.dwPageSize;
  BYTE* base = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(base, nullptr);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(base + page, page, PAGE_NOACCESS, &old));
  // A string's length prefix, its four units and terminator, the last byte
  // just before the guard page.
  const wchar_t text[] = L"E:\\m";
  BYTE* end = base + page;
  WCHAR* units = reinterpret_cast<WCHAR*>(end - sizeof(text));
  memcpy(units, text, sizeof(text));
  *reinterpret_cast<UINT*>(reinterpret_cast<BYTE*>(units) - 4) = static_cast<UINT>(sizeof(text) - sizeof(WCHAR));
  BSTR s = units;
  ASSERT_EQ(SysStringByteLen(s), 8u);
  ULONG mounted = 7;
  WCHAR letter = L'?';
  EXPECT_EQ(Invoke(L"do_checkIfAviMounted", {Text(s), Number(40), NumberRef(&mounted), UnitRef(&letter)}), S_OK);
  EXPECT_STREQ(object->File(), L"E:\\m");
  EXPECT_EQ(mounted, 0u);
  sim.Fail(SimMount::kOpenBox, 0);
  EXPECT_EQ(Invoke(L"do_mountImage", {Handle(0), Text(s), Number(40), UnitRef(&letter)}), E_FAIL);
  EXPECT_STREQ(object->File(), L"E:\\m");
  VirtualFree(base, 0, MEM_RELEASE);
}

TEST_F(LateBound, PathsThatDoNotFitAreRefused) {
  struct Case {
    size_t units;
    HRESULT expected;
  };
  // The record holds 251 units after "\??\"; m_szFile holds 259.
  const Case kCases[] = {{251, S_OK}, {252, E_INVALIDARG}, {259, E_INVALIDARG}, {260, E_INVALIDARG}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.units);
    SimMount s;
    s.Fail(SimMount::kOpenBox, 0);
    TestObject o(s);
    std::wstring path = L"C:\\" + std::wstring(c.units - 3, L'p');
    WCHAR letter = 0;
    HRESULT hr = o->do_mountImage(nullptr, const_cast<WCHAR*>(path.c_str()),
                                  static_cast<ULONG>(path.size() * sizeof(WCHAR)), &letter);
    // A path that fits goes on to the mount, which the simulator refuses.
    EXPECT_EQ(hr, c.expected == S_OK ? E_FAIL : c.expected);
    EXPECT_EQ(!s.LogOf(L"CreateFile \\\\.\\QuorrelsBox").empty(), c.expected == S_OK);
    ULONG mounted = 0;
    EXPECT_EQ(o->do_checkIfAviMounted(const_cast<WCHAR*>(path.c_str()), static_cast<ULONG>(path.size() * 2), &mounted,
                                      &letter),
              c.units < 260 ? S_OK : E_INVALIDARG);
  }
}

// Makes a freed string read as garbage every time: with the string cache
// off a free reaches the COM allocator, where this spy fills the watched
// string's block and holds it (a later allocation cannot reuse it) until
// the spy goes.
class FreedStringPoison : public IMallocSpy {
 public:
  explicit FreedStringPoison(BSTR watched) : watched_(reinterpret_cast<BYTE*>(watched)), bytes_(SysStringByteLen(watched)) {
    typedef void(WINAPI * NoCache)();
    NoCache noCache = reinterpret_cast<NoCache>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"oleaut32.dll"), "SetOaNoCache")));
    if (noCache) noCache();
    registered_ = noCache && SUCCEEDED(CoRegisterMallocSpy(this));
  }
  ~FreedStringPoison() {
    watched_ = nullptr;
    // Strings the call handed the caller were allocated under the spy: it
    // stays until they are freed, as COM keeps it.
    if (registered_) CoRevokeMallocSpy();
    if (held_) CoTaskMemFree(held_);
  }
  bool Registered() const { return registered_; }
  bool Freed() const { return held_ != nullptr; }

  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMallocSpy)) {
      *out = static_cast<IMallocSpy*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD_(SIZE_T, PreAlloc)(SIZE_T bytes) override { return bytes; }
  STDMETHOD_(void*, PostAlloc)(void* p) override { return p; }
  STDMETHOD_(void*, PreFree)(void* request, BOOL) override {
    BYTE* block = static_cast<BYTE*>(request);
    // The string's length and padding come first in its block.
    if (watched_ && block && block <= watched_ && watched_ - block <= 16) {
      memset(watched_, 0xEE, bytes_);
      held_ = request;
      return nullptr;
    }
    return request;
  }
  STDMETHOD_(void, PostFree)(BOOL) override {}
  STDMETHOD_(SIZE_T, PreRealloc)(void* request, SIZE_T bytes, void** actual, BOOL) override {
    *actual = request;
    return bytes;
  }
  STDMETHOD_(void*, PostRealloc)(void* p, BOOL) override { return p; }
  STDMETHOD_(void*, PreGetSize)(void* request, BOOL) override { return request; }
  STDMETHOD_(SIZE_T, PostGetSize)(SIZE_T bytes, BOOL) override { return bytes; }
  STDMETHOD_(void*, PreDidAlloc)(void* request, BOOL) override { return request; }
  STDMETHOD_(int, PostDidAlloc)(void*, BOOL, int actual) override { return actual; }
  STDMETHOD_(void, PreHeapMinimize)() override {}
  STDMETHOD_(void, PostHeapMinimize)() override {}

 private:
  BYTE* watched_;
  UINT bytes_;
  bool registered_ = false;
  void* held_ = nullptr;
};

VARIANT ByRef(VARIANT* target) {
  VARIANT v;
  V_VT(&v) = VT_VARIANT | VT_BYREF;
  V_VARIANTREF(&v) = target;
  return v;
}

// A script's variable that is both the path and an [in,out] argument
// (p = "77": o.do_mountImage 0, p, 4, p): the path is the variable's text
// as it was, whatever the call makes of the variable afterwards.
TEST_F(LateBound, OneVariableAsThePathAndAnInOutArgument) {
  // "77" is also the letter M as a number: the [in,out] argument converts.
  sim.PlaceMovie(1, L"77", L'M');
  // A mount of any other path ends at once.
  sim.Fail(SimMount::kOpenBox, 0);
  struct Case {
    const char* what;
    const wchar_t* method;
    int pathAt, sameAt;  // the argument positions that share the variable
    HRESULT result;
    const wchar_t* after;  // the variable's text afterwards
  };
  const Case kCases[] = {
      {"do_mountImage, path and letter", L"do_mountImage", 1, 3, E_FAIL, L"77"},
      {"do_mountImageEx, path and letter", L"do_mountImageEx", 1, 3, E_FAIL, L"77"},
      {"do_checkIfAviMounted, path and letter", L"do_checkIfAviMounted", 0, 3, S_OK, L"77"},
      {"do_checkIfAviMounted, path and mounted", L"do_checkIfAviMounted", 0, 2, S_OK, L"1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    object.SetFile(L"");
    VARIANT shared, mounted, letter;
    V_VT(&shared) = VT_BSTR;
    V_BSTR(&shared) = SysAllocString(L"77");
    VariantInit(&mounted);
    VariantInit(&letter);
    std::vector<VARIANT> args;
    if (c.pathAt == 1) args = {Handle(0), ByRef(&shared), Number(4), ByRef(&letter)};
    else args = {ByRef(&shared), Number(4), ByRef(&mounted), ByRef(&letter)};
    if (std::wstring(c.method) == L"do_mountImageEx") args.push_back(Number(1));
    args[c.sameAt] = ByRef(&shared);
    {
      FreedStringPoison poison(V_BSTR(&shared));
      ASSERT_TRUE(poison.Registered());
      EXPECT_EQ(Invoke(c.method, args), c.result);
      // The caller's string went when the variable got its result.
      EXPECT_TRUE(poison.Freed());
      EXPECT_STREQ(object->File(), L"77");
      ASSERT_EQ(V_VT(&shared), VT_BSTR);
      EXPECT_STREQ(V_BSTR(&shared), c.after);
      VariantClear(&shared);
    }
    if (c.result == E_FAIL) {
      // The scan found the movie of that path mounted: the limit box.
      ASSERT_FALSE(sim.Messages().empty());
      EXPECT_EQ(sim.Messages().back().caption, L"Reelgate Mount Error");
    }
  }
  EXPECT_EQ(sim.Messages().size(), 2u);
}

// Variant references are followed one level: two that refer to each other,
// or a reference to a reference, are refused at once in every position.
TEST_F(LateBound, VariantReferencesAreFollowedOneLevel) {
  // Should a call run, its mount ends at once.
  sim.Fail(SimMount::kOpenBox, 0);
  struct Method {
    const wchar_t* name;
    std::vector<VARIANT> args;
  };
  BSTR path = SysAllocString(L"C:\\Movies\\Take.avi");
  WCHAR letter = 0;
  ULONG mounted = 0;
  using Self = std::remove_pointer_t<decltype(this)>;
  const Method kMethods[] = {
      {L"do_mountImage", {Handle(0), Text(path), Number(36), UnitRef(&letter)}},
      {L"do_mountImageEx", {Handle(0), Text(path), Number(36), UnitRef(&letter), Number(1)}},
      {L"do_unmountImage", {Handle(0), UnitRef(&letter)}},
      {L"do_checkIfAviMounted", {Text(path), Number(36), NumberRef(&mounted), UnitRef(&letter)}},
  };
  for (const Method& m : kMethods) {
    for (size_t at = 0; at < m.args.size(); ++at) {
      for (bool cycle : {true, false}) {
        SCOPED_TRACE(testing::Message() << m.name << " argument " << at << (cycle ? ", a cycle" : ", two levels"));
        VARIANT a, b, end = m.args[at];
        a = ByRef(&b);
        b = cycle ? ByRef(&a) : ByRef(&end);
        std::vector<VARIANT> args = m.args;
        args[at] = a;
        // On a thread of its own: a call that follows the references for
        // ever fails here instead of hanging the tests.
        struct Call {
          Self* self;
          const wchar_t* name;
          std::vector<VARIANT>* args;
          HRESULT hr;
        } call = {this, m.name, &args, S_OK};
        // The dispatch ids are looked up here, on the object's thread.
        Id(m.name);
        HANDLE t = CreateThread(
            nullptr, 0,
            [](void* p) -> DWORD {
              Call* c = static_cast<Call*>(p);
              c->hr = c->self->Invoke(c->name, *c->args);
              return 0;
            },
            &call, 0, nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0) << "the call never returned";
        CloseHandle(t);
        EXPECT_EQ(call.hr, DISP_E_TYPEMISMATCH);
        EXPECT_EQ(bad, static_cast<UINT>(m.args.size() - 1 - at));
      }
    }
  }
  EXPECT_TRUE(sim.LogOf(L"CreateFile").empty()) << "no call ran";
  SysFreeString(path);
}

// References with no storage behind them: refused, or a null pointer where
// the method takes a pointer (the integer references of another width too).
TEST_F(LateBound, NullReferences) {
  BSTR path = SysAllocString(L"C:\\Movies\\Take.avi");
  auto null = [](VARTYPE type) {
    VARIANT v;
    V_VT(&v) = type | VT_BYREF;
    V_BYREF(&v) = nullptr;
    return v;
  };
  WCHAR letter = 0;
  ULONG mounted = 0;
  struct Case {
    const wchar_t* method;
    std::vector<VARIANT> args;
    HRESULT result;
  };
  const Case kCases[] = {
      {L"do_mountImage", {null(VT_I8), Text(path), Number(36), UnitRef(&letter)}, DISP_E_TYPEMISMATCH},
      {L"do_mountImage", {Handle(0), null(VT_BSTR), Number(36), UnitRef(&letter)}, E_POINTER},
      {L"do_mountImage", {Handle(0), Text(path), null(VT_UI4), UnitRef(&letter)}, DISP_E_TYPEMISMATCH},
      {L"do_mountImage", {Handle(0), Text(path), Number(36), null(VT_UI2)}, E_POINTER},
      {L"do_mountImage", {Handle(0), Text(path), Number(36), null(VT_I4)}, E_POINTER},
      {L"do_mountImage", {Handle(0), Text(path), Number(36), null(VT_VARIANT)}, DISP_E_TYPEMISMATCH},
      {L"do_mountImageEx", {Handle(0), Text(path), Number(36), UnitRef(&letter), null(VT_UI4)}, DISP_E_TYPEMISMATCH},
      {L"do_checkIfAviMounted", {null(VT_VARIANT), Number(36), NumberRef(&mounted), UnitRef(&letter)},
       DISP_E_TYPEMISMATCH},
      {L"do_checkIfAviMounted", {Text(path), null(VT_I2), NumberRef(&mounted), UnitRef(&letter)}, DISP_E_TYPEMISMATCH},
      {L"do_checkIfAviMounted", {Text(path), Number(36), null(VT_UI1), UnitRef(&letter)}, E_POINTER},
  };
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i);
    EXPECT_EQ(Invoke(kCases[i].method, kCases[i].args), kCases[i].result);
  }
  SysFreeString(path);
}

// An integer variable that is itself a reference to an integer, or a
// reference to an integer of another width: the result goes through the
// reference, which the variable keeps.
TEST_F(LateBound, IntegerReferencesAreUpdatedThroughTheirReference) {
  sim.PlaceMovie(1, L"C:\\Movies\\Take.avi", L'M');
  BSTR path = SysAllocString(L"C:\\Movies\\Take.avi");
  const ULONG bytes = SysStringByteLen(path);
  auto ref = [](VARTYPE type, void* p) {
    VARIANT v;
    V_VT(&v) = type | VT_BYREF;
    V_BYREF(&v) = p;
    return v;
  };
  struct Case {
    const char* what;
    VARTYPE mountedType, letterType;
    bool throughVariable;
  };
  const Case kCases[] = {
      {"32-bit integers in variables", VT_I4, VT_I4, true},
      {"16-bit and 8-bit integers in variables", VT_I2, VT_UI1, true},
      {"64-bit integers in variables", VT_I8, VT_I8, true},
      {"32-bit integers directly", VT_I4, VT_I4, false},
      {"16-bit and 8-bit integers directly", VT_I2, VT_UI1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Storage of eight bytes each, holding 7 in the referenced width: that
    // width is written, the rest stays.
    auto mask = [](VARTYPE type) {
      const int bits = type == VT_UI1 ? 8 : type == VT_I2 ? 16 : type == VT_I4 ? 32 : 64;
      return bits == 64 ? ~0ull : (1ull << bits) - 1;
    };
    const unsigned long long kFill = 0xAAAAAAAAAAAAAAAAull;
    unsigned long long mounted = (kFill & ~mask(c.mountedType)) | 7, letter = (kFill & ~mask(c.letterType)) | 7;
    VARIANT mountedVar = ref(c.mountedType, &mounted), letterVar = ref(c.letterType, &letter);
    std::vector<VARIANT> args = {Text(path), Number(bytes), mountedVar, letterVar};
    if (c.throughVariable) {
      args[2] = ByRef(&mountedVar);
      args[3] = ByRef(&letterVar);
    }
    EXPECT_EQ(Invoke(L"do_checkIfAviMounted", args), S_OK);
    auto expect = [&](unsigned long long stored, VARTYPE type, unsigned long long value) {
      EXPECT_EQ(stored & mask(type), value) << "type " << type;
      EXPECT_EQ(stored & ~mask(type), kFill & ~mask(type)) << "type " << type;
    };
    expect(mounted, c.mountedType, 1);
    expect(letter, c.letterType, L'M');
    // The variables still refer to the caller's integers.
    EXPECT_EQ(V_VT(&mountedVar), c.mountedType | VT_BYREF);
    EXPECT_EQ(V_BYREF(&mountedVar), &mounted);
    EXPECT_EQ(V_VT(&letterVar), c.letterType | VT_BYREF);
    EXPECT_EQ(V_BYREF(&letterVar), &letter);

    // The mount's letter too (the movie is mounted: the limit box, the letter given back).
    letter = 0;
    VARIANT drive = ref(c.letterType, &letter);
    VARIANT driveArg = c.throughVariable ? ByRef(&drive) : drive;
    EXPECT_EQ(Invoke(L"do_mountImage", {Handle(0), Text(path), Number(bytes), driveArg}), E_FAIL);
    EXPECT_EQ(letter, static_cast<unsigned long long>(L'M'));
    EXPECT_EQ(V_VT(&drive), c.letterType | VT_BYREF);
  }
  // A reference to what is no integer is refused.
  double real = 0;
  EXPECT_EQ(Invoke(L"do_checkIfAviMounted", {Text(path), Number(bytes), ref(VT_R8, &real), Empty()}),
            DISP_E_TYPEMISMATCH);
  SysFreeString(path);
}

TEST(Registration, FailingStepKeepsWhatWasWrittenAndTheLocale) {
  // This program carries the AppID script but no class script.
  ASSERT_EQ(Call("DllUnregisterServer"), S_OK);
  EXPECT_FALSE(KeyExists(L"AppID\\{1DBE85A4-D360-47DA-9F81-A8271414A49E}"));
  const LCID german = MAKELCID(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), SORT_DEFAULT);
  ASSERT_TRUE(SetThreadLocale(german));
  HMODULE self = GetModuleHandleW(nullptr);
  EXPECT_EQ(RegisterServer(self), HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(GetThreadLocale(), german);
  EXPECT_TRUE(KeyExists(L"AppID\\{1DBE85A4-D360-47DA-9F81-A8271414A49E}"));
  EXPECT_TRUE(KeyExists(L"AppID\\rgmount.DLL"));
  EXPECT_FALSE(KeyExists(L"CLSID\\{201B354A-C001-483F-8A63-35BDDF4BFE5E}"));
  // Unregistering fails at the class, so the AppID stays.
  EXPECT_NE(UnregisterServer(self), S_OK);
  EXPECT_EQ(GetThreadLocale(), german);
  EXPECT_TRUE(KeyExists(L"AppID\\{1DBE85A4-D360-47DA-9F81-A8271414A49E}"));
  // The real module registers and unregisters in full, and restores the locale.
  EXPECT_EQ(Call("DllRegisterServer"), S_OK);
  EXPECT_EQ(GetThreadLocale(), german);
  EXPECT_TRUE(KeyExists(L"CLSID\\{201B354A-C001-483F-8A63-35BDDF4BFE5E}\\InprocServer32"));
  EXPECT_EQ(Call("DllUnregisterServer"), S_OK);
  EXPECT_EQ(GetThreadLocale(), german);
  EXPECT_FALSE(KeyExists(L"AppID\\rgmount.DLL"));
  EXPECT_FALSE(KeyExists(L"CLSID\\{201B354A-C001-483F-8A63-35BDDF4BFE5E}"));
  EXPECT_TRUE(KeyExists(L"AppID"));
  EXPECT_TRUE(KeyExists(L"CLSID"));
  SetThreadLocale(MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT));
  EXPECT_EQ(Call("DllRegisterServer"), S_OK);
}

}  // namespace
