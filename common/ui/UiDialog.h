// A small dialog layer over the Win32 dialog manager: one object per dialog,
// kept in DWLP_USER, with virtual handlers, and item access by control id.
#pragma once
#include <windows.h>
#include <string>

#include "UiSystem.h"

namespace vyrui {

// The module whose resources (dialog templates, strings, icons, manifest)
// the dialogs use. A DLL sets it from its DllMain; the default is the program.
void SetResourceModule(HINSTANCE module);
HINSTANCE ResourceModule();

// String resource of the resource module ("" when missing).
std::wstring LoadText(UINT id);
// Icon resource of the resource module at the given size (0, 0: the system's
// large icon size).
HICON LoadIconResource(UINT id, int cx = 0, int cy = 0);

// Activates, for its lifetime, the activation context made from a module's
// manifest resource 2, so that windows created meanwhile get the common
// controls the manifest asks for. A program's manifest (resource 1) is used
// by the loader itself; a DLL's takes effect only this way. Does nothing when
// the module has no such manifest.
class ActivationScope {
 public:
  explicit ActivationScope(HMODULE module);
  ~ActivationScope();
  ActivationScope(const ActivationScope&) = delete;
  ActivationScope& operator=(const ActivationScope&) = delete;
  bool active() const { return cookie_ != 0; }

 private:
  HANDLE ctx_ = INVALID_HANDLE_VALUE;
  ULONG_PTR cookie_ = 0;
};

class Dialog {
 public:
  explicit Dialog(UINT templateId, UiSystem& system = UiSystem::Real());
  virtual ~Dialog();
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // Runs the dialog modally; answers what End() was given, or -1 when the
  // dialog could not be created.
  INT_PTR RunModal(HWND parent);
  // Creates the dialog modelessly; the caller's message loop must pass the
  // dialog's messages through IsDialogMessage. End() destroys it.
  HWND Create(HWND parent);

  HWND hwnd() const { return hwnd_; }
  bool modal() const { return modal_; }
  INT_PTR result() const { return result_; }

  HWND Item(int id) const { return GetDlgItem(hwnd_, id); }
  std::wstring ItemText(int id) const;
  int ItemTextLength(int id) const;
  void SetItemText(int id, const wchar_t* text);
  void EnableItem(int id, bool enable);
  bool ItemEnabled(int id) const;
  void ShowItem(int id, bool show);
  bool ItemChecked(int id) const;
  void CheckItem(int id, bool check);
  LRESULT SendItem(int id, UINT msg, WPARAM wp = 0, LPARAM lp = 0) const;

  // A message box owned by the dialog, through the dialog's UiSystem.
  int Message(const wchar_t* text, const wchar_t* caption, UINT type);
  // Ends a modal dialog with the result, destroys a modeless one.
  void End(INT_PTR result);

 protected:
  UiSystem& system() const { return system_; }

  // WM_INITDIALOG: TRUE lets the dialog manager set the focus.
  virtual BOOL OnInitDialog() { return TRUE; }
  // WM_COMMAND for every id but IDOK and IDCANCEL.
  virtual void OnCommand(int id, int code, HWND control) { (void)id; (void)code; (void)control; }
  virtual void OnOK() { End(IDOK); }
  virtual void OnCancel() { End(IDCANCEL); }
  // Any other message; answer true with *result set when handled.
  virtual bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
    (void)msg; (void)wp; (void)lp; (void)result;
    return false;
  }

 private:
  static INT_PTR CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  INT_PTR Handle(UINT msg, WPARAM wp, LPARAM lp);

  UINT template_;
  UiSystem& system_;
  HWND hwnd_ = nullptr;
  bool modal_ = false;
  INT_PTR result_ = 0;
};

}  // namespace vyrui
