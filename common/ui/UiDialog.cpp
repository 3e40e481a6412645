/*
 * Loads resources from one chosen module, wraps activation-context activation in a scope object,
 * and binds each Dialog object to its window. Proc stores the object pointer on WM_INITDIALOG and
 * drops it on WM_NCDESTROY. Handle routes messages in between to the virtual handlers.
 */
#include "UiDialog.h"

#include "UiControls.h"

namespace vyrui {

namespace {
HINSTANCE g_module = nullptr;
}

void SetResourceModule(HINSTANCE module) { g_module = module; }

// Falls back to the executable's module while no module is set.
HINSTANCE ResourceModule() { return g_module ? g_module : GetModuleHandleW(nullptr); }

std::wstring LoadText(UINT id) {
  // A length of 0 gives a read-only pointer to the resource itself.
  const wchar_t* p = nullptr;
  int n = LoadStringW(ResourceModule(), id, reinterpret_cast<wchar_t*>(&p), 0);
  if (n <= 0 || !p) return std::wstring();
  // Resource strings need not be null-terminated, so the length n bounds the copy.
  return std::wstring(p, static_cast<size_t>(n));
}

HICON LoadIconResource(UINT id, int cx, int cy) {
  UINT flags = (cx == 0 && cy == 0) ? LR_DEFAULTSIZE : 0;
  // With LR_SHARED the system owns the icon, so callers do not destroy it.
  return static_cast<HICON>(LoadImageW(ResourceModule(), MAKEINTRESOURCEW(id), IMAGE_ICON, cx, cy, flags | LR_SHARED));
}

ActivationScope::ActivationScope(HMODULE module) {
  if (!module || !FindResourceW(module, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24))) return;
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  // A result of MAX_PATH means the path was truncated.
  if (n == 0 || n >= MAX_PATH) return;
  ACTCTXW ac = {};
  ac.cbSize = sizeof ac;
  ac.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID | ACTCTX_FLAG_HMODULE_VALID;
  ac.lpSource = path;
  ac.lpResourceName = MAKEINTRESOURCEW(2);
  ac.hModule = module;
  ctx_ = CreateActCtxW(&ac);
  if (ctx_ == INVALID_HANDLE_VALUE) return;
  // A zero cookie marks the scope inactive; the destructor still releases ctx_.
  if (!ActivateActCtx(ctx_, &cookie_)) cookie_ = 0;
}

ActivationScope::~ActivationScope() {
  // Deactivation happens before the context is released.
  if (cookie_) DeactivateActCtx(0, cookie_);
  if (ctx_ != INVALID_HANDLE_VALUE) ReleaseActCtx(ctx_);
}

Dialog::Dialog(UINT templateId, UiSystem& system) : template_(templateId), system_(system) {}

Dialog::~Dialog() {
  if (hwnd_ && !modal_) DestroyWindow(hwnd_);
}

INT_PTR Dialog::RunModal(HWND parent) {
  // The scope lasts until the modal loop ends, so the dialog and its controls are created under
  // the manifest's context.
  ActivationScope scope(ResourceModule());
  InitCommonControls();
  modal_ = true;
  result_ = DialogBoxParamW(ResourceModule(), MAKEINTRESOURCEW(template_), parent, Proc,
                            reinterpret_cast<LPARAM>(this));
  return result_;
}

HWND Dialog::Create(HWND parent) {
  ActivationScope scope(ResourceModule());
  InitCommonControls();
  modal_ = false;
  return CreateDialogParamW(ResourceModule(), MAKEINTRESOURCEW(template_), parent, Proc,
                            reinterpret_cast<LPARAM>(this));
}

std::wstring Dialog::ItemText(int id) const {
  HWND item = Item(id);
  int n = item ? GetWindowTextLengthW(item) : 0;
  if (n <= 0) return std::wstring();
  // n + 1 leaves room for the terminator; the resize trims to what was actually copied.
  std::wstring s(static_cast<size_t>(n) + 1, L'\0');
  int got = GetWindowTextW(item, &s[0], n + 1);
  s.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return s;
}

int Dialog::ItemTextLength(int id) const {
  HWND item = Item(id);
  return item ? GetWindowTextLengthW(item) : 0;
}

void Dialog::SetItemText(int id, const wchar_t* text) { SetDlgItemTextW(hwnd_, id, text); }
void Dialog::EnableItem(int id, bool enable) { EnableWindow(Item(id), enable ? TRUE : FALSE); }
bool Dialog::ItemEnabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }
void Dialog::ShowItem(int id, bool show) { ShowWindow(Item(id), show ? SW_SHOW : SW_HIDE); }
bool Dialog::ItemChecked(int id) const { return IsDlgButtonChecked(hwnd_, id) == BST_CHECKED; }
void Dialog::CheckItem(int id, bool check) { CheckDlgButton(hwnd_, id, check ? BST_CHECKED : BST_UNCHECKED); }

LRESULT Dialog::SendItem(int id, UINT msg, WPARAM wp, LPARAM lp) const {
  return SendDlgItemMessageW(hwnd_, id, msg, wp, lp);
}

int Dialog::Message(const wchar_t* text, const wchar_t* caption, UINT type) {
  return system_.ShowMessage(hwnd_, text, caption, type);
}

void Dialog::End(INT_PTR result) {
  result_ = result;
  if (!hwnd_) return;
  if (modal_)
    EndDialog(hwnd_, result);
  else
    DestroyWindow(hwnd_);
}

INT_PTR CALLBACK Dialog::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Dialog* self;
  if (msg == WM_INITDIALOG) {
    self = reinterpret_cast<Dialog*>(lp);
    // Stored before Handle, so later messages find the object.
    SetWindowLongPtrW(hwnd, DWLP_USER, lp);
    self->hwnd_ = hwnd;
  } else {
    self = reinterpret_cast<Dialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  }
  // Messages sent before WM_INITDIALOG find no object and get default handling.
  if (!self) return FALSE;
  INT_PTR r = self->Handle(msg, wp, lp);
  // Runs after Handle, so handlers still see hwnd_ during WM_NCDESTROY; clearing it keeps ~Dialog
  // and End from touching a dead window.
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, DWLP_USER, 0);
    self->hwnd_ = nullptr;
  }
  return r;
}

INT_PTR Dialog::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      return OnInitDialog();
    case WM_COMMAND: {
      int id = LOWORD(wp);
      // IDOK and IDCANCEL go to OnOK and OnCancel only as BN_CLICKED; other notification codes
      // reach OnCommand.
      if (id == IDOK && HIWORD(wp) == BN_CLICKED) {
        OnOK();
      } else if (id == IDCANCEL && HIWORD(wp) == BN_CLICKED) {
        OnCancel();
      } else {
        OnCommand(id, HIWORD(wp), reinterpret_cast<HWND>(lp));
      }
      return TRUE;
    }
    default: {
      LRESULT result = 0;
      if (!OnMessage(msg, wp, lp, &result)) return FALSE;
      // A dialog procedure returns a message result through DWLP_MSGRESULT, with TRUE meaning
      // handled.
      SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, result);
      return TRUE;
    }
  }
}

}  // namespace vyrui
