#include "AviContextMenu.h"

#include <commctrl.h>
#include <shellapi.h>
#include <strsafe.h>

#include <cstring>
#include <cwchar>

#include "ImageDisk.h"
#include "MountWorkflow.h"

namespace rgmount {
namespace {

const wchar_t kMountItem[] = L"&Mount with Veyrand Reelgate";
const wchar_t kUnmountItem[] = L"&Unmount from Veyrand Reelgate";
const char kHelpA[] = "Mount this movie with Veyrand Reelgate";
const wchar_t kHelpW[] = L"Mount this movie with Veyrand Reelgate";
const wchar_t kLimitText[] = L"Reelgate movie limit exceeded, try to unmount a movie first.";
const wchar_t kMountErrorCaption[] = L"Reelgate Mount Error";

// Dispatch ids of the four methods, as the type library numbers them.
const DISPID kDispMount = 0x60020000;
const DISPID kDispMountEx = 0x60020001;
const DISPID kDispUnmount = 0x60020002;
const DISPID kDispCheck = 0x60020003;

// The most bytes of path m_szFile takes, leaving its terminator.
const ULONG kPathBytesMax = (MAX_PATH - 1) * sizeof(WCHAR);

}  // namespace

bool IsDriveRoot(const wchar_t* path) {
  if (wcsnlen(path, 4) != 3) return false;
  wchar_t c = path[0];
  return ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z')) && path[1] == L':' && path[2] == L'\\';
}

bool PathFitsImageRecord(const wchar_t* path) { return wcsnlen(path, MAX_PATH) <= kImagePathMax; }

CAviContextMenu::CAviContextMenu() : m_sys(&DefaultMountSystem()) {}

HRESULT CAviContextMenu::FinalConstruct() {
  m_hReadyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!m_hReadyEvent) return HRESULT_FROM_WIN32(GetLastError());
  // The progress dialog's bar.
  INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
  return S_OK;
}

CAviContextMenu::~CAviContextMenu() {
  if (m_pidlFolder) ILFree(m_pidlFolder);
  if (m_pDataObj) m_pDataObj->Release();
  if (m_hkeyProgID) RegCloseKey(m_hkeyProgID);
  if (m_hReadyEvent) CloseHandle(m_hReadyEvent);
}

const vyrcom::InterfaceEntry* CAviContextMenu::InterfaceMap() {
  static const vyrcom::InterfaceEntry map[] = {
      {&IID_IAviContextMenu, vyrcom::InterfaceOffset<IAviContextMenu, CAviContextMenu>()},
      {&IID_IContextMenu, vyrcom::InterfaceOffset<IContextMenu, CAviContextMenu>()},
      {&IID_IShellExtInit, vyrcom::InterfaceOffset<IShellExtInit, CAviContextMenu>()},
      {&IID_IDispatch, vyrcom::InterfaceOffset<IAviContextMenu, CAviContextMenu>()},
      {nullptr, 0},
  };
  return map;
}

// IShellExtInit

HRESULT CAviContextMenu::Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data, HKEY progId) {
  if (m_pidlFolder) {
    ILFree(m_pidlFolder);
    m_pidlFolder = nullptr;
  }
  if (folder) m_pidlFolder = ILClone(folder);

  if (m_pDataObj) {
    m_pDataObj->Release();
    m_pDataObj = nullptr;
  }
  bool tooLong = false;
  if (data) {
    m_pDataObj = data;
    data->AddRef();
    FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium = {};
    if (SUCCEEDED(data->GetData(&format, &medium))) {
      HDROP drop = static_cast<HDROP>(GlobalLock(medium.hGlobal));
      if (drop) {
        if (DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0) >= 1) {
          // A longer path would come back cut, naming another file.
          UINT length = DragQueryFileW(drop, 0, nullptr, 0);
          if (length >= MAX_PATH) {
            tooLong = true;
          } else {
            DragQueryFileW(drop, 0, m_szFile, MAX_PATH);
          }
        }
        GlobalUnlock(medium.hGlobal);
      }
      ReleaseStgMedium(&medium);
    }
  }

  if (progId) {
    if (m_hkeyProgID) {
      RegCloseKey(m_hkeyProgID);
      m_hkeyProgID = nullptr;
    }
    if (RegOpenKeyExW(progId, nullptr, 0, MAXIMUM_ALLOWED, &m_hkeyProgID) != ERROR_SUCCESS) m_hkeyProgID = nullptr;
  }

  bool freeDisk = false;
  bool mounted = ScanImageDisks(this, &freeDisk, &m_chDrive);
  m_bMountMode = !mounted;
  m_bShowItem = mounted || (freeDisk && PathFitsImageRecord(m_szFile));
  if (IsDriveRoot(m_szFile)) m_bShowItem = mounted;
  if (tooLong) m_bShowItem = false;
  return S_OK;
}

// IContextMenu

HRESULT CAviContextMenu::QueryContextMenu(HMENU menu, UINT index, UINT firstId, UINT, UINT flags) {
  if (!m_bShowItem || (flags & CMF_DEFAULTONLY)) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
  const wchar_t* text = m_bMountMode ? kMountItem : kUnmountItem;
  if (!InsertMenuW(menu, index, MF_STRING | MF_BYPOSITION, firstId, text)) {
    m_bShowItem = false;
    return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
  }
  const char* verbA = m_bMountMode ? "mount" : "unmount";
  const wchar_t* verbW = m_bMountMode ? L"mount" : L"unmount";
  StringCchCopyA(m_szVerbA, ARRAYSIZE(m_szVerbA), verbA);
  StringCchCopyW(m_szVerbW, ARRAYSIZE(m_szVerbW), verbW);
  return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 1);
}

HRESULT CAviContextMenu::GetCommandString(UINT_PTR command, UINT type, UINT*, CHAR* buffer, UINT chars) {
  if (command != 0 || !m_bShowItem) return E_INVALIDARG;
  switch (type) {
    case GCS_VERBA:
      if (!buffer) return E_INVALIDARG;
      return StringCchCopyA(buffer, chars, m_szVerbA);
    case GCS_HELPTEXTA:
      if (!buffer) return E_INVALIDARG;
      return StringCchCopyA(buffer, chars, kHelpA);
    case GCS_VERBW:
      if (!buffer) return E_INVALIDARG;
      return StringCchCopyW(reinterpret_cast<LPWSTR>(buffer), chars, m_szVerbW);
    case GCS_HELPTEXTW:
      if (!buffer) return E_INVALIDARG;
      return StringCchCopyW(reinterpret_cast<LPWSTR>(buffer), chars, kHelpW);
    default:
      return S_OK;
  }
}

HRESULT CAviContextMenu::InvokeCommand(CMINVOKECOMMANDINFO* info) {
  if (!info || info->cbSize < sizeof(CMINVOKECOMMANDINFO)) return E_INVALIDARG;
  if (!m_bShowItem) return E_FAIL;
  bool ours;
  // The wide verb exists only in a record long enough to hold it.
  if ((info->fMask & CMIC_MASK_UNICODE) && info->cbSize >= sizeof(CMINVOKECOMMANDINFOEX)) {
    const CMINVOKECOMMANDINFOEX* ex = reinterpret_cast<const CMINVOKECOMMANDINFOEX*>(info);
    if (!IS_INTRESOURCE(ex->lpVerbW))
      ours = CompareStringOrdinal(ex->lpVerbW, -1, m_szVerbW, -1, TRUE) == CSTR_EQUAL;
    else
      ours = reinterpret_cast<UINT_PTR>(ex->lpVerb) == 0;
  } else {
    if (!IS_INTRESOURCE(info->lpVerb))
      ours = lstrcmpiA(info->lpVerb, m_szVerbA) == 0;
    else
      ours = reinterpret_cast<UINT_PTR>(info->lpVerb) == 0;
  }
  if (!ours) return E_FAIL;
  if (m_bMountMode) return MountAvi(this, info->hwnd, 0) ? S_OK : E_FAIL;
  return UnmountAvi(this, info->hwnd, false, nullptr) ? S_OK : E_FAIL;
}

// IAviContextMenu

HRESULT CAviContextMenu::TakePath(const WCHAR* path, ULONG bytes) {
  if (bytes > kPathBytesMax) return E_INVALIDARG;
  memset(m_szFile, 0, sizeof(m_szFile));
  memcpy(m_szFile, path, bytes);
  return S_OK;
}

HRESULT CAviContextMenu::MountImage(HWND owner, WCHAR* path, ULONG bytes, WCHAR* drive, ULONG flags) {
  if (!path || !drive) return E_POINTER;
  HRESULT hr = TakePath(path, bytes);
  if (FAILED(hr)) return hr;
  // A longer path would be cut in the image record and attach another file.
  if (!PathFitsImageRecord(m_szFile)) return E_INVALIDARG;
  bool freeDisk = false;
  bool mounted = ScanImageDisks(this, &freeDisk, drive);
  if (mounted || !freeDisk) {
    System().MessageBoxW(owner, kLimitText, kMountErrorCaption, MB_ICONWARNING);
    return E_FAIL;
  }
  if (!MountAvi(this, owner, flags)) return E_FAIL;
  *drive = m_chDrive;
  return S_OK;
}

HRESULT CAviContextMenu::do_mountImage(HWND owner, WCHAR* path, ULONG bytes, WCHAR* drive) {
  return MountImage(owner, path, bytes, drive, 0);
}

HRESULT CAviContextMenu::do_mountImageEx(HWND owner, WCHAR* path, ULONG bytes, WCHAR* drive, ULONG flags) {
  return MountImage(owner, path, bytes, drive, flags);
}

HRESULT CAviContextMenu::do_unmountImage(HWND owner, WCHAR* drive) {
  return UnmountAvi(this, owner, false, drive) ? S_OK : E_FAIL;
}

HRESULT CAviContextMenu::do_checkIfAviMounted(WCHAR* path, ULONG bytes, ULONG* mounted, WCHAR* drive) {
  if (!path || !mounted || !drive) return E_POINTER;
  HRESULT hr = TakePath(path, bytes);
  if (FAILED(hr)) return hr;
  *mounted = 0;
  bool freeDisk = false;
  if (ScanImageDisks(this, &freeDisk, drive)) *mounted = 1;
  return S_OK;
}

// IDispatch::Invoke, by hand: the window handle cannot pass through the
// type library's own invocation everywhere.

namespace {

// Script hosts pass a variable as a reference to its variant, a literal by
// value, numbers in whatever type holds them and sometimes as text; each
// argument is converted as the type library's own invocation would.

// What a reference to a variant stands for: one level, as the automation
// rules allow (the variant referred to is never itself a reference to a
// variant, so two that refer to each other end here); nullptr for a second
// level or a null reference.
VARIANT* Referenced(VARIANT* v) {
  if (V_VT(v) != (VT_VARIANT | VT_BYREF)) return v;
  VARIANT* target = V_VARIANTREF(v);
  if (!target || V_VT(target) == (VT_VARIANT | VT_BYREF)) return nullptr;
  return target;
}

bool IsEmpty(const VARIANT* v) { return V_VT(v) == VT_EMPTY || V_VT(v) == VT_NULL; }

// Bytes of an integer type, 0 for any other.
size_t IntegerBytes(VARTYPE type) {
  switch (type) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: return 4;
    case VT_I8: case VT_UI8: return 8;
    default: return 0;
  }
}

// v as an integer of the given type; only exact conversions ("40" and 40.0
// are 40, 40.5 is no count).
HRESULT ArgNumber(VARIANT* v, VARTYPE type, VARIANT* out) {
  v = Referenced(v);
  VariantInit(out);
  if (!v) return DISP_E_TYPEMISMATCH;
  if (IsEmpty(v)) {
    V_VT(out) = type;
    V_UI8(out) = 0;
    return S_OK;
  }
  HRESULT hr = VariantChangeType(out, v, 0, type);
  if (FAILED(hr)) return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
  switch (V_VT(v) & ~VT_BYREF) {
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_DECIMAL:
    case VT_BSTR: {
      VARIANT real;
      VariantInit(&real);
      if (FAILED(VariantChangeType(&real, v, 0, VT_R8))) return DISP_E_TYPEMISMATCH;
      double whole = type == VT_I8 ? static_cast<double>(V_I8(out))
                     : type == VT_UI2 ? static_cast<double>(V_UI2(out))
                                      : static_cast<double>(V_UI4(out));
      if (V_R8(&real) != whole) return DISP_E_TYPEMISMATCH;
      break;
    }
    default:
      break;
  }
  return S_OK;
}

HRESULT ArgHandle(VARIANT* v, HWND* out) {
  VARIANT n;
  HRESULT hr = ArgNumber(v, VT_I8, &n);
  if (FAILED(hr)) return hr;
  *out = reinterpret_cast<HWND>(static_cast<INT_PTR>(V_I8(&n)));
  return S_OK;
}

HRESULT ArgULong(VARIANT* v, ULONG* out) {
  VARIANT n;
  HRESULT hr = ArgNumber(v, VT_UI4, &n);
  if (FAILED(hr)) return hr;
  *out = V_UI4(&n);
  return S_OK;
}

// One [in,out] integer that the method writes into value; once the call is
// over the result goes back to where the caller keeps it. Nothing of the
// caller's changes before that, so no other argument (the path above all)
// can lose its memory to a conversion.
struct InOut {
  VARIANT value;
  // The caller's variable: it gets back a type of its own kind (a script
  // language may know no unsigned integers), or a plain 32-bit integer.
  VARIANT* variable = nullptr;
  VARTYPE original = VT_EMPTY;
  // A typed reference of another width: written through it, in its type.
  VARIANT* reference = nullptr;

  InOut() { VariantInit(&value); }
  void WriteBack() {
    VARIANT converted;
    VariantInit(&converted);
    if (variable) {
      VARTYPE type = original;
      if (type == VT_EMPTY || type == VT_NULL || type == VT_UI2 || type == VT_UI4) type = VT_I4;
      if (FAILED(VariantChangeType(&converted, &value, 0, type)) &&
          FAILED(VariantChangeType(&converted, &value, 0, VT_I4)))
        return;
      VariantClear(variable);
      *variable = converted;
    } else if (reference) {
      const VARTYPE type = V_VT(reference) & ~VT_BYREF;
      if (SUCCEEDED(VariantChangeType(&converted, &value, 0, type)))
        memcpy(V_BYREF(reference), &V_UI1(&converted), IntegerBytes(type));
    }
  }
};

// An [in,out] integer: a typed reference of the method's width is used as
// it is; the caller's variable or an integer reference of another width
// goes through slot and is written back; a value goes into slot whose
// result the caller does not see. No argument at all is a null pointer.
HRESULT ArgRef(VARIANT* v, VARTYPE type, InOut* slot, void** out) {
  VARIANT* s = Referenced(v);
  if (!s) return DISP_E_TYPEMISMATCH;
  const VARTYPE vt = V_VT(s);
  if (vt & VT_BYREF) {
    // Signed forms of the same width, as before.
    if (vt == (type | VT_BYREF) || (type == VT_UI2 && vt == (VT_I2 | VT_BYREF)) ||
        (type == VT_UI4 && vt == (VT_I4 | VT_BYREF))) {
      *out = V_BYREF(s);
      return S_OK;
    }
    if (!IntegerBytes(vt & ~VT_BYREF)) return DISP_E_TYPEMISMATCH;
    if (!V_BYREF(s)) {
      *out = nullptr;
      return S_OK;
    }
    slot->reference = s;
  } else if (s == v) {
    if (IsEmpty(v)) {
      *out = nullptr;
      return S_OK;
    }
  } else {
    slot->variable = s;
    slot->original = vt;
  }
  HRESULT hr = ArgNumber(s, type, &slot->value);
  if (FAILED(hr)) {
    slot->variable = slot->reference = nullptr;
    return hr;
  }
  *out = &V_UI1(&slot->value);
  return S_OK;
}

HRESULT ArgUnitRef(VARIANT* v, InOut* slot, WCHAR** out) {
  void* p = nullptr;
  HRESULT hr = ArgRef(v, VT_UI2, slot, &p);
  *out = static_cast<WCHAR*>(p);
  return hr;
}

HRESULT ArgULongRef(VARIANT* v, InOut* slot, ULONG** out) {
  void* p = nullptr;
  HRESULT hr = ArgRef(v, VT_UI4, slot, &p);
  *out = static_cast<ULONG*>(p);
  return hr;
}

// What one call converted its arguments into, cleared when it ends: the
// path's copy and the [in,out] integers.
struct Temporaries {
  VARIANT path;
  InOut ref[2];
  bool called = false;
  Temporaries() { VariantInit(&path); }
  ~Temporaries() {
    // Only a call that ran gives the caller's variables anything back.
    for (InOut& r : ref) {
      if (called) r.WriteBack();
      VariantClear(&r.value);
    }
    VariantClear(&path);
  }
};

// Text in: a string (a number becomes its text), or a reference to one
// unit, copied into copy, a string of the call's own that no conversion of
// another argument can take away. *bytes is what the caller's memory held:
// a string's own length, one unit for a reference.
HRESULT ArgText(VARIANT* v, VARIANT* copy, WCHAR** out, ULONG* bytes) {
  *bytes = 0;
  *out = nullptr;
  v = Referenced(v);
  if (!v) return DISP_E_TYPEMISMATCH;
  if (IsEmpty(v)) return S_OK;
  VARIANT text;
  VariantInit(&text);
  const void* from = nullptr;
  if (V_VT(v) == (VT_UI2 | VT_BYREF) || V_VT(v) == (VT_I2 | VT_BYREF)) {
    from = V_BYREF(v);
    if (from) *bytes = sizeof(WCHAR);
  } else {
    BSTR s = nullptr;
    if (V_VT(v) == VT_BSTR)
      s = V_BSTR(v);
    else if (V_VT(v) == (VT_BSTR | VT_BYREF))
      s = V_BSTRREF(v) ? *V_BSTRREF(v) : nullptr;
    else if (SUCCEEDED(VariantChangeType(&text, v, 0, VT_BSTR)))
      s = V_BSTR(&text);
    else
      return DISP_E_TYPEMISMATCH;
    from = s;
    *bytes = s ? SysStringByteLen(s) : 0;
  }
  HRESULT hr = S_OK;
  if (from) {
    BSTR own = SysAllocStringByteLen(static_cast<const char*>(from), *bytes);
    if (own) {
      V_VT(copy) = VT_BSTR;
      V_BSTR(copy) = own;
      *out = own;
    } else {
      hr = E_OUTOFMEMORY;
    }
  }
  VariantClear(&text);
  return hr;
}

}  // namespace

HRESULT CAviContextMenu::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                EXCEPINFO* exception, UINT* argError) {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  UINT expected;
  switch (id) {
    case kDispMount: expected = 4; break;
    case kDispMountEx: expected = 5; break;
    case kDispUnmount: expected = 2; break;
    case kDispCheck: expected = 4; break;
    default: return DISP_E_MEMBERNOTFOUND;
  }
  if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  if (!params) return E_INVALIDARG;
  if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
  if (params->cArgs != expected) return DISP_E_BADPARAMCOUNT;
  if (!params->rgvarg) return E_INVALIDARG;
  // Arguments arrive last first.
  auto arg = [&](UINT i) { return &params->rgvarg[expected - 1 - i]; };
  UINT bad = 0;
  auto check = [&](HRESULT hr, UINT i) {
    if (FAILED(hr)) bad = expected - 1 - i;
    return hr;
  };
  HRESULT hr = S_OK;
  HRESULT call = S_OK;
  {
    Temporaries temp;
    if (id == kDispMount || id == kDispMountEx) {
      HWND owner = nullptr;
      WCHAR* path = nullptr;
      ULONG bytes = 0, held = 0, mountFlags = 0;
      WCHAR* drive = nullptr;
      if (SUCCEEDED(hr)) hr = check(ArgHandle(arg(0), &owner), 0);
      if (SUCCEEDED(hr)) hr = check(ArgText(arg(1), &temp.path, &path, &held), 1);
      if (SUCCEEDED(hr)) hr = check(ArgULong(arg(2), &bytes), 2);
      // A count past the caller's string would read memory that is not its
      // (a count the path buffer cannot take is refused as in a direct call).
      if (bytes > held && bytes <= kPathBytesMax) bytes = held;
      if (SUCCEEDED(hr)) hr = check(ArgUnitRef(arg(3), &temp.ref[0], &drive), 3);
      if (SUCCEEDED(hr) && id == kDispMountEx) hr = check(ArgULong(arg(4), &mountFlags), 4);
      if (SUCCEEDED(hr))
        call = id == kDispMount ? do_mountImage(owner, path, bytes, drive)
                                : do_mountImageEx(owner, path, bytes, drive, mountFlags);
    } else if (id == kDispUnmount) {
      HWND owner = nullptr;
      WCHAR* drive = nullptr;
      if (SUCCEEDED(hr)) hr = check(ArgHandle(arg(0), &owner), 0);
      if (SUCCEEDED(hr)) hr = check(ArgUnitRef(arg(1), &temp.ref[0], &drive), 1);
      if (SUCCEEDED(hr)) call = do_unmountImage(owner, drive);
    } else {
      WCHAR* path = nullptr;
      ULONG bytes = 0, held = 0;
      ULONG* mounted = nullptr;
      WCHAR* drive = nullptr;
      if (SUCCEEDED(hr)) hr = check(ArgText(arg(0), &temp.path, &path, &held), 0);
      if (SUCCEEDED(hr)) hr = check(ArgULong(arg(1), &bytes), 1);
      if (bytes > held && bytes <= kPathBytesMax) bytes = held;
      if (SUCCEEDED(hr)) hr = check(ArgULongRef(arg(2), &temp.ref[0], &mounted), 2);
      if (SUCCEEDED(hr)) hr = check(ArgUnitRef(arg(3), &temp.ref[1], &drive), 3);
      if (SUCCEEDED(hr)) call = do_checkIfAviMounted(path, bytes, mounted, drive);
    }
    temp.called = SUCCEEDED(hr);
  }
  if (FAILED(hr)) {
    if (argError) *argError = bad;
    return hr == DISP_E_OVERFLOW || hr == E_OUTOFMEMORY ? hr : DISP_E_TYPEMISMATCH;
  }
  if (result) VariantInit(result);
  if (FAILED(call)) {
    // A failing method reaches late-bound callers as an exception record.
    if (exception) {
      memset(exception, 0, sizeof(*exception));
      exception->scode = call;
      return DISP_E_EXCEPTION;
    }
    return call;
  }
  return S_OK;
}

}  // namespace rgmount
