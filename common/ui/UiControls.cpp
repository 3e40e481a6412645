/*
 * Wraps trackbar, up-down and progress messages in typed calls, and manages one tooltip window.
 * Tooltips::Create must run first, because every other Tooltips call sends to the window it
 * stores.
 */
#include "UiControls.h"

namespace vyrui {

void InitCommonControls() {
  // The braces fill dwSize and then dwICC.
  INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_BAR_CLASSES | ICC_UPDOWN_CLASS | ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
}

namespace trackbar {
void SetRange(HWND bar, LONG min, LONG max, bool redraw) {
  SendMessageW(bar, TBM_SETRANGEMIN, FALSE, min);
  // Only the second message carries the redraw flag, so the bar repaints at most once.
  SendMessageW(bar, TBM_SETRANGEMAX, redraw ? TRUE : FALSE, max);
}
void SetPos(HWND bar, LONG pos, bool redraw) { SendMessageW(bar, TBM_SETPOS, redraw ? TRUE : FALSE, pos); }
LONG Pos(HWND bar) { return static_cast<LONG>(SendMessageW(bar, TBM_GETPOS, 0, 0)); }
LONG RangeMin(HWND bar) { return static_cast<LONG>(SendMessageW(bar, TBM_GETRANGEMIN, 0, 0)); }
LONG RangeMax(HWND bar) { return static_cast<LONG>(SendMessageW(bar, TBM_GETRANGEMAX, 0, 0)); }
}  // namespace trackbar

namespace updown {
// The minimum goes in wParam and the maximum in lParam; a negative minimum passes through the cast
// bit for bit.
void SetRange(HWND control, int min, int max) { SendMessageW(control, UDM_SETRANGE32, static_cast<WPARAM>(min), max); }
void SetPos(HWND control, int pos) { SendMessageW(control, UDM_SETPOS32, 0, pos); }
int Pos(HWND control) { return static_cast<int>(SendMessageW(control, UDM_GETPOS32, 0, 0)); }
}  // namespace updown

namespace progress {
void SetRange(HWND bar, int min, int max) { SendMessageW(bar, PBM_SETRANGE32, static_cast<WPARAM>(min), max); }
// PBM_SETPOS takes the position in wParam.
void SetPos(HWND bar, int pos) { SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(pos), 0); }
int Pos(HWND bar) { return static_cast<int>(SendMessageW(bar, PBM_GETPOS, 0, 0)); }
}  // namespace progress

Tooltips::~Tooltips() {
  // An owned popup is destroyed along with its owner, so the handle may already be gone.
  if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
}

bool Tooltips::Create(HWND owner) {
  owner_ = owner;
  // TTS_ALWAYSTIP shows tips even while the owner is inactive; the instance is taken from the
  // owner window.
  hwnd_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                          CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, owner, nullptr,
                          reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(owner, GWLP_HINSTANCE)), nullptr);
  return hwnd_ != nullptr;
}

void Tooltips::SetDelays(int autoPopMs, int initialMs, int reshowMs) {
  SendMessageW(hwnd_, TTM_SETDELAYTIME, TTDT_AUTOPOP, MAKELPARAM(autoPopMs, 0));
  SendMessageW(hwnd_, TTM_SETDELAYTIME, TTDT_INITIAL, MAKELPARAM(initialMs, 0));
  SendMessageW(hwnd_, TTM_SETDELAYTIME, TTDT_RESHOW, MAKELPARAM(reshowMs, 0));
}

void Tooltips::SetMaxWidth(int pixels) { SendMessageW(hwnd_, TTM_SETMAXTIPWIDTH, 0, pixels); }

bool Tooltips::Add(HWND control, const wchar_t* text) {
  if (!hwnd_ || !control) return false;
  TTTOOLINFOW ti = {};
  ti.cbSize = sizeof ti;
  // TTF_IDISHWND makes uId the control's handle, so no rectangle is needed; TTF_SUBCLASS lets the
  // tooltip see the control's mouse messages itself.
  ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  ti.hwnd = owner_;
  ti.uId = reinterpret_cast<UINT_PTR>(control);
  ti.lpszText = const_cast<wchar_t*>(text);
  // TTM_ADDTOOLW answers nonzero on success.
  return SendMessageW(hwnd_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti)) != 0;
}

void Tooltips::Activate(bool on) { SendMessageW(hwnd_, TTM_ACTIVATE, on ? TRUE : FALSE, 0); }

}  // namespace vyrui
