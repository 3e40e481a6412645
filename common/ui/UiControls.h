// Helpers for the common controls the dialogs use.
#pragma once
#include <windows.h>
#include <commctrl.h>

namespace vyrui {

// Registers the trackbar, up-down, progress and tooltip classes. Wine does
// not insist on it; Windows does before a template names them.
void InitCommonControls();

namespace trackbar {
// TBM_SETRANGE packs 16-bit values; these take the full range.
void SetRange(HWND bar, LONG min, LONG max, bool redraw);
void SetPos(HWND bar, LONG pos, bool redraw);
LONG Pos(HWND bar);
LONG RangeMin(HWND bar);
LONG RangeMax(HWND bar);
}  // namespace trackbar

namespace updown {
void SetRange(HWND control, int min, int max);
void SetPos(HWND control, int pos);
int Pos(HWND control);
}  // namespace updown

namespace progress {
void SetRange(HWND bar, int min, int max);
void SetPos(HWND bar, int pos);
int Pos(HWND bar);
}  // namespace progress

// A tooltip control whose tools subclass their controls, so no message needs
// relaying from the owner's message loop.
class Tooltips {
 public:
  Tooltips() = default;
  ~Tooltips();
  Tooltips(const Tooltips&) = delete;
  Tooltips& operator=(const Tooltips&) = delete;

  bool Create(HWND owner);
  HWND hwnd() const { return hwnd_; }
  void SetDelays(int autoPopMs, int initialMs, int reshowMs);
  void SetMaxWidth(int pixels);
  // The text must outlive the tool (the control keeps the pointer's text).
  bool Add(HWND control, const wchar_t* text);
  void Activate(bool on);

 private:
  HWND hwnd_ = nullptr;
  HWND owner_ = nullptr;
};

}  // namespace vyrui
