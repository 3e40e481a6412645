/*
 * Runs the new-movie dialog. OnInitDialog starts COM, reads the template folder from the registry,
 * lets StartUp pick the target folder or mount a movie named on the command line, and fills the
 * three combos. Any failure there is thrown as its message text and ends the dialog. Edits and
 * combo changes go through ReadMovieSettings, which keeps the preset combo on the matching row or
 * on Custom; a preset choice fills the fields, and Create copies and patches the template, then
 * mounts the result. PresetProc records the direction of a keyboard or wheel move in
 * presetTravel_, so OnCbnSelchangePreset can step over separators.
 */
#include "ReelstarterDlg.h"

#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cwchar>

#include "MovieFile.h"
#include "resource.h"

namespace reelstarter {

const wchar_t kErrorCaption[] = L"Error";
const wchar_t kRegistryKey[] = L"SOFTWARE\\Veyrand\\QuorrelsBox\\ShellExt";

namespace {

const wchar_t kInternalError[] = L"An internal error occurred and the new movie cannot be created.";
const wchar_t kNoParameters[] = L"Movie creation parameters cannot be found, the new movie cannot be created.";
const wchar_t kNoTemplate[] = L"Movie template parameters cannot be found, the new movie cannot be created.";
const wchar_t kBadLaunch[] = L"This program was not launched with the correct parameters.";
const wchar_t kMountFailed[] = L"An error occurred, a new movie cannot be created.";
// A byte count: the value buffer holds 1024 characters plus one more.
const DWORD kTemplatePathBytes = 2048;
const UINT_PTR kPresetSubclass = 1;

// Which way a key moves a drop-down list's selection; 0 for other keys.
int KeyTravel(WPARAM key) {
  switch (key) {
    case VK_DOWN:
    case VK_RIGHT:
    case VK_NEXT:
    case VK_HOME:
      return 1;
    case VK_UP:
    case VK_LEFT:
    case VK_PRIOR:
    case VK_END:
      return -1;
    default:
      return 0;
  }
}

// Splits a command line with CommandLineToArgvW and frees its block with LocalFree. count()
// reports 0 when splitting fails, and operator[] must only be used below count().
class ArgList {
 public:
  explicit ArgList(const wchar_t* commandLine) : argv_(CommandLineToArgvW(commandLine, &argc_)) {}
  ~ArgList() {
    if (argv_) LocalFree(argv_);
  }
  ArgList(const ArgList&) = delete;
  ArgList& operator=(const ArgList&) = delete;
  int count() const { return argv_ ? argc_ : 0; }
  const wchar_t* operator[](int i) const { return argv_[i]; }

 private:
  int argc_ = 0;
  wchar_t** argv_;
};

}  // namespace

CReelstarterDlg::CReelstarterDlg(const wchar_t* commandLine, ReelstarterSystem& system)
    : Dialog(IDD_REELSTARTER_DIALOG, system), commandLine_(commandLine ? commandLine : L"") {}

CReelstarterDlg::~CReelstarterDlg() = default;

BOOL CReelstarterDlg::OnInitDialog() {
  HKEY key = nullptr;
  // Each setup failure throws its message text; the catch shows it and ends the dialog with 0, and
  // the key and icon steps below still run.
  try {
    // S_FALSE means someone set up COM on this thread before us, in a model
    // we did not choose: that is as much a failure as an error.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // The flag is set for S_FALSE too, since that call also needs the matching CoUninitialize that
    // WM_DESTROY makes.
    if (SUCCEEDED(hr)) comInitialised_ = true;
    if (hr != S_OK) throw kInternalError;

    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistryKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
      key = nullptr;
      throw kNoParameters;
    }
    // One element more than the bytes passed in, so a stored string without its terminator still
    // ends in the zero the array starts with.
    wchar_t folder[kTemplatePathBytes / sizeof(wchar_t) + 1] = {};
    DWORD bytes = kTemplatePathBytes, type = 0;
    if (RegQueryValueExW(key, L"TemplatePath", nullptr, &type, reinterpret_cast<BYTE*>(folder), &bytes) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
      throw kNoTemplate;
    templateFolder_ = folder;

    // StartUp may throw kBadLaunch, which is handled like the failures above, or post the quit
    // message after a command-line mount.
    StartUp();

    for (int i = 0; i < kPresetCount; ++i)
      SendItem(IDC_PRESET, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(kPresetNames[i]));
    // Selects row 0 before Custom is appended at index 41, the index just past the presets.
    SendItem(IDC_PRESET, CB_SETCURSEL, 0);
    SendItem(IDC_PRESET, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"Custom"));
    customIndex_ = kCustomIndex;
    lastValidPreset_ = 0;
    for (const FrameRate& r : kFrameRateTable)
      SendItem(IDC_FRAME_RATE, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(r.text));
    for (const wchar_t* f : kAviFormatTable) SendItem(IDC_AVI_FORMAT, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(f));
    // Fills the size, rate and format fields from preset 0.
    OnCbnSelchangePreset();
    // Tells keys and the wheel from clicks; without it every move onto a
    // separator is taken back as a click on it is.
    SetWindowSubclass(Item(IDC_PRESET), PresetProc, kPresetSubclass, reinterpret_cast<DWORD_PTR>(this));
  } catch (const wchar_t* text) {
    Message(text, kErrorCaption, MB_ICONEXCLAMATION);
    End(0);
  }
  if (key) RegCloseKey(key);
  icon_ = vyrui::LoadIconResource(IDI_REELSTARTER, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
  smallIcon_ =
      vyrui::LoadIconResource(IDI_REELSTARTER, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
  SendMessageW(hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  SendMessageW(hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
  return TRUE;
}

void CReelstarterDlg::StartUp() {
  ArgList args(commandLine_.c_str());
  // Two arguments: the target is the folder of the given path, so "C:\Movies\a.avi" gives
  // "C:\Movies". A path without a backslash gives an empty folder.
  if (args.count() == 2) {
    std::wstring path = args[1];
    size_t slash = path.rfind(L'\\');
    targetFolder_ = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
    return;
  }
  // Three arguments: argv[2] is mounted only after "-M", and WM_QUIT is posted whatever the
  // outcome.
  if (args.count() == 3) {
    if (wcscmp(args[1], L"-M") == 0) MountMovie(sys(), hwnd(), args[2]);
    PostQuitMessage(0);
    return;
  }
  // Any other count: the Desktop folder under the user's profile.
  wchar_t profile[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, profile))) throw kBadLaunch;
  targetFolder_ = std::wstring(profile) + L"\\Desktop";
}

bool CReelstarterDlg::ReadMovieSettings(int* preset, MovieSettings* settings) {
  EnableItem(IDOK, false);
  long width = ParseSize(ItemText(IDC_WIDTH));
  long height = ParseSize(ItemText(IDC_HEIGHT));
  settings->width = static_cast<uint16_t>(width);
  settings->height = static_cast<uint16_t>(height);
  // CB_GETCURSEL returns CB_ERR (-1) when nothing is chosen, and the cast turns that into 255. No
  // preset matches 255, and BuildHeaderFields refuses it.
  settings->rateIndex = static_cast<uint8_t>(SendItem(IDC_FRAME_RATE, CB_GETCURSEL));
  settings->formatIndex = static_cast<uint8_t>(SendItem(IDC_AVI_FORMAT, CB_GETCURSEL));
  int row = MatchPreset(*settings);
  if (row >= 0) {
    EnableItem(IDOK, true);
    *preset = row;
  }
  // The range is checked on the parsed long values, so 70000 is refused rather than judged after
  // the uint16_t casts above.
  EnableItem(IDOK, width >= 1 && width <= 4000 && height >= 1 && height <= 4000);
  return row >= 0;
}

void CReelstarterDlg::OnMovieSettingChanged() {
  int row = -1;
  MovieSettings s;
  if (ReadMovieSettings(&row, &s)) {
    // CB_SETCURSEL sends no CBN_SELCHANGE, so moving the preset combo here does not refill the
    // fields being typed.
    SendItem(IDC_PRESET, CB_SETCURSEL, static_cast<WPARAM>(row));
    lastValidPreset_ = row;
  } else {
    SendItem(IDC_PRESET, CB_SETCURSEL, static_cast<WPARAM>(customIndex_));
    lastValidPreset_ = customIndex_;
  }
}

// The combo changes its selection for a key or the wheel inside its own
// handling of them: the direction is known only there.
LRESULT CALLBACK CReelstarterDlg::PresetProc(HWND combo, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR self) {
  auto* dlg = reinterpret_cast<CReelstarterDlg*>(self);
  int travel = 0;
  // A wheel turn down (negative delta) moves the selection down the list as +1; a turn up gives
  // -1.
  if (msg == WM_KEYDOWN)
    travel = KeyTravel(wp);
  else if (msg == WM_MOUSEWHEEL)
    travel = GET_WHEEL_DELTA_WPARAM(wp) < 0 ? 1 : GET_WHEEL_DELTA_WPARAM(wp) > 0 ? -1 : 0;
  // Removed on the combo's last message, before that message's default handling.
  if (msg == WM_NCDESTROY) RemoveWindowSubclass(combo, PresetProc, kPresetSubclass);
  if (!travel) return DefSubclassProc(combo, msg, wp, lp);
  // A wheel turn may come back as a key: the outer direction stands.
  const int outer = dlg->presetTravel_;
  // Only the outermost move sets the direction, and each level restores what it found, so
  // presetTravel_ is 0 again once the outer message is handled.
  if (!outer) dlg->presetTravel_ = travel;
  LRESULT r = DefSubclassProc(combo, msg, wp, lp);
  dlg->presetTravel_ = outer;
  return r;
}

int CReelstarterDlg::NextValidPreset(int sel, int direction) const {
  // The count includes Custom at index 41, which the test below treats as valid, so moving down
  // from the separator at 40 lands on Custom.
  const int count = static_cast<int>(SendItem(IDC_PRESET, CB_GETCOUNT));
  for (int i = sel + direction; i >= 0 && i < count; i += direction)
    if (i >= kPresetCount || !IsSeparator(kMoviePresetTable[i])) return i;
  return -1;
}

void CReelstarterDlg::OnCbnSelchangePreset() {
  int sel = static_cast<int>(SendItem(IDC_PRESET, CB_GETCURSEL));
  if (sel == customIndex_ || sel < 0 || sel >= kPresetCount) return;
  const MoviePreset& row = kMoviePresetTable[sel];
  // Separators are all zero, so a zero width or height is enough to spot one.
  if (row.width == 0 || row.height == 0) {
    // A key or the wheel moves on over the separator; a click on it, or a
    // move with nothing beyond it, puts the last valid preset back.
    int next = presetTravel_ ? NextValidPreset(sel, presetTravel_) : -1;
    SendItem(IDC_PRESET, CB_SETCURSEL, static_cast<WPARAM>(next >= 0 ? next : lastValidPreset_));
    // The recursion stops after one level, since next is never a separator.
    if (next >= 0) OnCbnSelchangePreset();
    return;
  }
  SendItem(IDC_FRAME_RATE, CB_SETCURSEL, row.rateIndex);
  SendItem(IDC_AVI_FORMAT, CB_SETCURSEL, row.formatIndex);
  wchar_t number[16];
  swprintf(number, 16, L"%u", static_cast<unsigned>(row.width));
  SetItemText(IDC_WIDTH, number);
  swprintf(number, 16, L"%u", static_cast<unsigned>(row.height));
  SetItemText(IDC_HEIGHT, number);
  lastValidPreset_ = sel;
}

void CReelstarterDlg::OnBnClickedCreate() {
  int row = -1;
  MovieSettings settings;
  bool matched = ReadMovieSettings(&row, &settings);
  // Enter reaches here even with Create disabled: a size out of range makes
  // no movie.
  if (!ItemEnabled(IDOK)) return;
  std::wstring source = JoinPath(templateFolder_, kTemplateName);
  // A matched preset names the file; custom settings, or a preset with a null name, get
  // kCustomMovieName.
  const wchar_t* name = matched && kPresetFileNames[row] ? kPresetFileNames[row] : kCustomMovieName;
  std::wstring created;
  CreateResult r = CreateMovie(source, JoinPath(targetFolder_, name), settings, &created, sys());
  const wchar_t* failure = nullptr;
  // A failed creation skips the mount, either failure shows one message, and in both cases the
  // dialog then ends with IDOK.
  if (r != CreateResult::kCreated)
    failure = CreateResultText(r);
  else if (!MountMovie(sys(), hwnd(), created))
    failure = kMountFailed;
  if (failure) Message(failure, kErrorCaption, MB_ICONEXCLAMATION);
  End(IDOK);
}

void CReelstarterDlg::OnCommand(int id, int code, HWND) {
  if (id == IDC_PRESET && code == CBN_SELCHANGE) {
    OnCbnSelchangePreset();
  } else if (((id == IDC_WIDTH || id == IDC_HEIGHT) && code == EN_CHANGE) ||
             ((id == IDC_FRAME_RATE || id == IDC_AVI_FORMAT) && code == CBN_SELCHANGE)) {
    OnMovieSettingChanged();
  }
}

void CReelstarterDlg::OnPaint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd(), &ps);
  SendMessageW(hwnd(), WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT rc;
  GetClientRect(hwnd(), &rc);
  int cx = GetSystemMetrics(SM_CXICON), cy = GetSystemMetrics(SM_CYICON);
  // Centres the icon, rounding half up: a client area 101 pixels wide with a 32-pixel icon gives x
  // = (101 - 32 + 1) / 2 = 35.
  DrawIcon(dc, (rc.right - rc.left - cx + 1) / 2, (rc.bottom - rc.top - cy + 1) / 2, icon_);
  EndPaint(hwnd(), &ps);
}

bool CReelstarterDlg::OnMessage(UINT msg, WPARAM, LPARAM, LRESULT* result) {
  switch (msg) {
    case WM_PAINT:
      // Only a minimised dialog draws its own icon; otherwise painting is left to the default
      // handling.
      if (!IsIconic(hwnd())) return false;
      OnPaint();
      *result = 0;
      return true;
    case WM_QUERYDRAGICON:
      *result = reinterpret_cast<LRESULT>(icon_);
      return true;
    // Balances the CoInitializeEx from OnInitDialog once, even when that call's result ended the
    // setup.
    case WM_DESTROY:
      if (comInitialised_) CoUninitialize();
      comInitialised_ = false;
      return false;
    default:
      return false;
  }
}

}  // namespace reelstarter
