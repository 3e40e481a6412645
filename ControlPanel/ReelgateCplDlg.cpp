/*
 * Runs the settings dialog for eight DWORD and string parameters under the key that ParametersKey
 * names. Opening reads each value, writes the default when a value can't be read, and fills the
 * controls. A change to a control marks its value edited, enables Apply and, where it matters,
 * refreshes the filename preview. Apply checks the scratch folder and both templates, then writes
 * the values. The unread_ mask holds values stored too large to read: they are shown as defaults
 * and written only after an edit. Registry write failures throw an int, which OnInitDialog and
 * OnApply catch.
 */
#include "ReelgateCplDlg.h"

#include <objbase.h>
#include <shlobj.h>

#include <cwchar>

#include "ReelgateRegistry.h"
#include "resource.h"

namespace reelgate {

namespace {

// Upper end of the frames slider. A typed count above it is reset to kDefaultFrames.
const DWORD kMaxFrames = 300000;
const DWORD kDefaultFrames = 2500;
// Stored scratch paths carry this prefix; kNtPrefixChars is its length in characters.
const wchar_t kNtPrefix[] = L"\\??\\";
const size_t kNtPrefixChars = 4;

const wchar_t kInvalidScratch[] = L"Invalid Scratch Folder";
const wchar_t kFilenameError[] = L"Frame Filename Template Error";
const wchar_t kFolderError[] = L"Frame Folder Name Template Error";
const wchar_t kSaveError[] = L"Unable to Save Settings";
const wchar_t kInitError[] = L"Initialization Error";

// One tip string and up to two controls that show it; a zero id is an unused slot.
struct Tip {
  UINT text;
  int controls[2];
};
const Tip kTips[CReelgateCplDlg::kTipCount] = {
    {IDS_TIP_SCRATCH, {IDC_SELECT_SCRATCH, IDC_SCRATCH_LABEL}},
    {IDS_TIP_FRAMES, {IDC_FRAMES_SLIDER, IDC_FRAMES_LABEL}},
    {IDS_TIP_FOLDER, {IDC_FOLDER_TEMPLATE, IDC_FOLDER_LABEL}},
    {IDS_TIP_FILENAME, {IDC_FILENAME_TEMPLATE, IDC_FILENAME_LABEL}},
    {IDS_TIP_IDENTIFIER, {IDC_IDENTIFIER_FORMAT, IDC_IDENTIFIER_LABEL}},
    {IDS_TIP_WHITE, {IDC_WHITE_LABEL, 0}},
    {IDS_TIP_DROPFRAME, {IDC_DROPFRAME, 0}},
};

// The folder without its NT prefix; a value without the prefix as it is.
std::wstring ShownScratch(const std::wstring& nt) {
  if (nt.compare(0, kNtPrefixChars, kNtPrefix) == 0) return nt.substr(kNtPrefixChars);
  return nt;
}

// Leading decimal digits, saturating far above the frame limit.
unsigned long long ParseCount(const std::wstring& text) {
  unsigned long long v = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') break;
    v = v * 10 + static_cast<unsigned>(c - L'0');
    // Parsing stops at the first non-digit: "12ab" gives 12, and empty text gives 0. Once v passes
    // 2^32-1 the function returns 2^32. That is above kMaxFrames, so the caller resets it, and
    // further digits cannot overflow v.
    if (v > 0xFFFFFFFFull) return 0xFFFFFFFFull + 1;
  }
  return v;
}

}  // namespace

// Each %M becomes <moviename>, and any other '%' is rejected. The result is then built into a
// swprintf pattern whose own conversion prints the number 1.
std::wstring BuildFilenamePreview(const std::wstring& templ, bool frameNumber, bool dropframe, DWORD padding) {
  std::wstring t;
  for (size_t i = 0; i < templ.size(); ++i) {
    // A lone trailing '%' is copied as it is and then rejected by the check below.
    if (templ[i] == L'%' && i + 1 < templ.size() && templ[i + 1] == L'M') {
      t += L"<moviename>";
      ++i;
    } else {
      t += templ[i];
    }
  }
  // With no '%' left the template is safe inside the second format below.
  if (t.find(L'%') != std::wstring::npos) return L"Invalid frame prefix!";
  wchar_t pattern[128];
  if (frameNumber) {
    // The shown text is cut to 127 characters anyway: a wider number only
    // costs buffer.
    unsigned width = padding > 127 ? 127u : static_cast<unsigned>(padding);
    // Example: template "Frame " with padding 1 gives the pattern "Frame %01d.dpx", which prints
    // "Frame 1.dpx"; padding 4 gives "Frame 0001.dpx". %.32ls caps the template at 32 characters
    // so the pattern fits 128 units.
    swprintf(pattern, 128, L"%.32ls%%0%ud.dpx", t.c_str(), width);
  } else {
    // The timecode form has no conversion, so the 1 passed below is unused: "Frame " gives "Frame
    // 00.00.00;00.dpx" with drop-frame and "Frame 00.00.00.00.dpx" without.
    swprintf(pattern, 128, L"%.32ls00.00.00%lc00.dpx", t.c_str(), dropframe ? L';' : L'.');
  }
  wchar_t out[256];
  swprintf(out, 256, pattern, 1);
  out[127] = L'\0';
  return out;
}

CReelgateCplDlg::CReelgateCplDlg(HWND parent, vyrui::UiSystem& system)
    : Dialog(IDD_REELGATE_SETTINGS, system), parent_(parent) {}

CReelgateCplDlg::~CReelgateCplDlg() = default;

// A stored value too large to read is shown as the default but left as it
// is: only an Apply of the user's edit of it replaces it.
DWORD CReelgateCplDlg::ReadDwordOrCreate(const wchar_t* name, DWORD def, Value which, unsigned* unread) {
  DWORD v = 0;
  ValueRead r = ReadDwordValue(HKEY_LOCAL_MACHINE, ParametersKey().c_str(), name, &v);
  if (r == ValueRead::kRead) return v;
  // A value that can't be read is written with the default at opening, before any Apply. A failed
  // write throws from WriteDword.
  if (r == ValueRead::kNotRead) WriteDword(name, def);
  if (r == ValueRead::kTooLarge) *unread |= 1u << which;
  return def;
}

std::wstring CReelgateCplDlg::ReadStringOrCreate(const wchar_t* name, const wchar_t* def, Value which,
                                                 unsigned* unread) {
  std::wstring v;
  ValueRead r = ReadStringValue(HKEY_LOCAL_MACHINE, ParametersKey().c_str(), name, &v);
  if (r == ValueRead::kRead) return v;
  if (r == ValueRead::kNotRead) WriteString(name, def);
  if (r == ValueRead::kTooLarge) *unread |= 1u << which;
  return def;
}

void CReelgateCplDlg::WriteDword(const wchar_t* name, DWORD value) {
  // A failure to create the key or set the value throws int 1, which OnInitDialog and OnApply
  // catch.
  if (!WriteRegistryValue(system(), HKEY_LOCAL_MACHINE, ParametersKey().c_str(), name, REG_DWORD, &value,
                          sizeof value))
    throw 1;
}

void CReelgateCplDlg::WriteString(const wchar_t* name, const std::wstring& value) {
  // The byte count includes the terminator: "Frame " (6 characters) is written as 14 bytes.
  DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  if (!WriteRegistryValue(system(), HKEY_LOCAL_MACHINE, ParametersKey().c_str(), name, REG_SZ, value.c_str(), bytes))
    throw 1;
}

BOOL CReelgateCplDlg::OnInitDialog() {
  HICON big = vyrui::LoadIconResource(IDI_REELGATE, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON));
  HICON small = vyrui::LoadIconResource(IDI_REELGATE, GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON));
  SendMessageW(hwnd(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  SendMessageW(hwnd(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));

  // Tooltips are optional. Without the control the dialog still opens, and tips_ stays zeroed.
  if (tooltips_.Create(hwnd())) {
    tooltips_.SetDelays(10000, 100, 100);
    tooltips_.SetMaxWidth(400);
    for (int i = 0; i < kTipCount; ++i) {
      LoadStringW(vyrui::ResourceModule(), kTips[i].text, tips_[i], kTipChars);
      for (int id : kTips[i].controls)
        if (id) tooltips_.Add(Item(id), tips_[i]);
    }
    tooltips_.Activate(true);
  }

  // S_FALSE, returned when COM is already initialised on this thread, also counts as success and
  // also needs the matching CoUninitialize in WM_DESTROY.
  comInitialised_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));

  // Combo item 0 is Timecode and item 1 is Frame Number. These are the indices that Apply and the
  // preview compare against.
  vyrui::trackbar::SetRange(Item(IDC_FRAMES_SLIDER), 1, static_cast<LONG>(kMaxFrames), true);
  SendItem(IDC_IDENTIFIER_FORMAT, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"Timecode"));
  SendItem(IDC_IDENTIFIER_FORMAT, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"Frame Number"));

  try {
    unsigned unread = 0;
    DWORD frames = ReadDwordOrCreate(L"MaxFramesPerDir", kDefaultFrames, kFrames, &unread);
    vyrui::trackbar::SetPos(Item(IDC_FRAMES_SLIDER), static_cast<LONG>(frames), true);
    wchar_t num[16];
    // A DWORD printed with %u has at most 10 digits, well within num[16].
    swprintf(num, 16, L"%u", static_cast<unsigned>(frames));
    SetItemText(IDC_FRAMES_EDIT, num);

    // The default is in NT form; ShownScratch drops the prefix for display.
    scratch_ = ReadStringOrCreate(L"ScratchDirectory", L"\\??\\C:\\windows\\temp", kScratch, &unread);
    SetItemText(IDC_SCRATCH_PATH, ShownScratch(scratch_).c_str());

    SetItemText(IDC_FILENAME_TEMPLATE, ReadStringOrCreate(L"FramePrefix", L"Frame ", kFramePrefix, &unread).c_str());

    // padding_, not the spin control, is what the preview reads and Apply writes.
    padding_ = ReadDwordOrCreate(L"FrameNumberPadding", 1, kPadding, &unread);
    vyrui::updown::SetRange(Item(IDC_PADDING_SPIN), 1, 10);
    vyrui::updown::SetPos(Item(IDC_PADDING_SPIN), static_cast<int>(padding_));

    SetItemText(IDC_FOLDER_TEMPLATE, ReadStringOrCreate(L"FrameDirPrefix", L"Frame Folder ", kDirPrefix, &unread).c_str());

    // CB_SETCURSEL sends no notification: Dropframe is shown or hidden here.
    bool timecode = ReadDwordOrCreate(L"FrameNumberIsTC", 0, kIsTimecode, &unread) != 0;
    SendItem(IDC_IDENTIFIER_FORMAT, CB_SETCURSEL, timecode ? 0 : 1);
    ShowItem(IDC_DROPFRAME, timecode);

    CheckItem(IDC_DROPFRAME, ReadDwordOrCreate(L"TCIsDropframe", 0, kDropframe, &unread) != 0);

    // A nonzero value selects the super-white radio button; Apply stores that choice as 0xFFFFFFFF
    // and the other as 0.
    bool superWhite = ReadDwordOrCreate(L"NoScaleCodecs", 0, kNoScale, &unread) != 0;
    CheckItem(IDC_SUPER_WHITE, superWhite);
    CheckItem(IDC_WHITE, !superWhite);

    UpdateFilenamePreview();
    // Only now: setting the edits above ran their change handlers, which
    // count as edits.
    unread_ = unread;
  } catch (int) {
    Message(L"An error has occurred. Please re-install Veyrand Reelgate.", kInitError, MB_ICONINFORMATION);
    End(-1);
  }
  // Last: setting the edits above ran their change handlers, which enable it.
  EnableItem(IDC_APPLY, false);
  return TRUE;
}

bool CReelgateCplDlg::OnApply() {
  if (scratch_.size() < 3 || scratch_.size() > 128) {
    Message(L"The selected scratch folder is invalid, please select a new scratch folder.", kInvalidScratch,
            MB_ICONINFORMATION);
    return false;
  }
  // Both templates must be 1 to 32 characters, the same 32-character cut the preview applies.
  int n = ItemTextLength(IDC_FILENAME_TEMPLATE);
  if (n < 1 || n > 32) {
    Message(L"The entered Frame Filename Template is too long or short, please change it.", kFilenameError,
            MB_ICONINFORMATION);
    return false;
  }
  n = ItemTextLength(IDC_FOLDER_TEMPLATE);
  if (n < 1 || n > 32) {
    Message(L"The Frame Folder Name Template is too long or short, please change it.", kFolderError,
            MB_ICONINFORMATION);
    return false;
  }
  // Only values that Writes allows are stored. Values written before a throw stay written.
  try {
    if (Writes(kFrames))
      WriteDword(L"MaxFramesPerDir", static_cast<DWORD>(vyrui::trackbar::Pos(Item(IDC_FRAMES_SLIDER))));
    if (Writes(kScratch)) WriteString(L"ScratchDirectory", scratch_);
    if (Writes(kFramePrefix)) WriteString(L"FramePrefix", ItemText(IDC_FILENAME_TEMPLATE));
    if (Writes(kDirPrefix)) WriteString(L"FrameDirPrefix", ItemText(IDC_FOLDER_TEMPLATE));
    if (Writes(kPadding)) WriteDword(L"FrameNumberPadding", padding_);
    if (Writes(kIsTimecode))
      WriteDword(L"FrameNumberIsTC", SendItem(IDC_IDENTIFIER_FORMAT, CB_GETCURSEL) == 0 ? 1 : 0);
    if (Writes(kDropframe)) WriteDword(L"TCIsDropframe", ItemChecked(IDC_DROPFRAME) ? 1 : 0);
    if (Writes(kNoScale)) WriteDword(L"NoScaleCodecs", ItemChecked(IDC_SUPER_WHITE) ? 0xFFFFFFFFu : 0);
    EnableItem(IDC_APPLY, false);
    return true;
  } catch (int) {
    Message(L"Your updated Reelgate settings could not be saved at this time, please try again later.", kSaveError,
            MB_ICONWARNING);
    // Apply stays enabled so the user can retry.
    EnableItem(IDC_APPLY, true);
    return false;
  }
}

void CReelgateCplDlg::OnOK() {
  // A refused or failed Apply keeps the dialog open: closing would lose the
  // user's edits.
  if (OnApply()) End(IDOK);
}

void CReelgateCplDlg::OnSelectScratchFolder() {
  std::wstring path;
  if (!system().BrowseForFolder(hwnd(), L"Select a folder to be used as Reelgate's scratch directory -",
                                BIF_RETURNONLYFSDIRS | BIF_RETURNFSANCESTORS | BIF_NONEWFOLDERBUTTON, &path))
    return;
  // Paths that start with two backslashes are network paths and are refused.
  if (path.compare(0, 2, L"\\\\") == 0) {
    Message(L"Please select a local folder as your scratch directory.", kInvalidScratch, MB_ICONINFORMATION);
    return;
  }
  // The first three characters name the volume to query: "C:\" for "C:\frames".
  std::wstring root = path.substr(0, 3);
  DWORD flags = 0;
  wchar_t fs[128] = {};
  bool usable = system().QueryVolume(root.c_str(), &flags, fs, 128) != FALSE;
  // Ensures termination even if QueryVolume filled all 128 units.
  fs[127] = L'\0';
  // The folder is refused when the query fails, when the volume is read-only, or when its file
  // system name matches the compared name, ignoring case.
  if (!usable || (flags & FILE_READ_ONLY_VOLUME) || _wcsicmp(fs, L"Reelgate") == 0) {
    Message(L"The selected folder or drive cannot be used as a Reelgate scratch folder.", kInvalidScratch,
            MB_ICONINFORMATION);
    return;
  }
  EnableItem(IDC_APPLY, true);
  SetItemText(IDC_SCRATCH_PATH, path.c_str());
  // scratch_ is stored in NT form while the edit shows the plain path.
  scratch_ = kNtPrefix + path;
  Edited(kScratch);
}

void CReelgateCplDlg::OnFramesPerFolderChange() {
  unsigned long long n = ParseCount(ItemText(IDC_FRAMES_EDIT));
  // Typing 400000 resets the edit to 2500. Setting that text raises EN_CHANGE again and re-enters
  // this handler with 2500, which is in range.
  if (n > kMaxFrames) {
    SetItemText(IDC_FRAMES_EDIT, L"2500");
    n = kDefaultFrames;
  }
  vyrui::trackbar::SetPos(Item(IDC_FRAMES_SLIDER), static_cast<LONG>(n), true);
  EnableItem(IDC_APPLY, true);
  Edited(kFrames);
}

void CReelgateCplDlg::OnHScroll() {
  EnableItem(IDC_APPLY, true);
  Edited(kFrames);
  wchar_t num[16];
  // Writing the edit raises EN_CHANGE, which runs OnFramesPerFolderChange and sets the slider to
  // this same position.
  swprintf(num, 16, L"%u", static_cast<unsigned>(vyrui::trackbar::Pos(Item(IDC_FRAMES_SLIDER))));
  SetItemText(IDC_FRAMES_EDIT, num);
}

void CReelgateCplDlg::OnVScroll(int code, int pos) {
  // Only the final thumb position is taken, so intermediate notifications change nothing.
  if (code != SB_THUMBPOSITION) return;
  padding_ = static_cast<DWORD>(pos);
  EnableItem(IDC_APPLY, true);
  Edited(kPadding);
  UpdateFilenamePreview();
}

void CReelgateCplDlg::OnIdentifierFormatChange() {
  // Drop-frame applies only to timecode (item 0), so its checkbox is hidden otherwise.
  ShowItem(IDC_DROPFRAME, SendItem(IDC_IDENTIFIER_FORMAT, CB_GETCURSEL) == 0);
  EnableItem(IDC_APPLY, true);
  Edited(kIsTimecode);
  UpdateFilenamePreview();
}

// Shared by the filename template edit and the drop-frame checkbox, both of which change the
// preview. OnCommand marks the value edited before calling this.
void CReelgateCplDlg::OnFilenameTemplateChange() {
  EnableItem(IDC_APPLY, true);
  UpdateFilenamePreview();
}

// For changes that don't affect the preview.
void CReelgateCplDlg::OnSettingChanged() { EnableItem(IDC_APPLY, true); }

void CReelgateCplDlg::UpdateFilenamePreview() {
  // With no selection, CB_GETCURSEL returns CB_ERR, which is not 1, so the timecode form is shown.
  bool frameNumber = SendItem(IDC_IDENTIFIER_FORMAT, CB_GETCURSEL) == 1;
  SetItemText(IDC_PREVIEW,
              BuildFilenamePreview(ItemText(IDC_FILENAME_TEMPLATE), frameNumber, ItemChecked(IDC_DROPFRAME), padding_)
                  .c_str());
}

// Marks the matching value edited before calling its handler. The frames edit, the identifier
// combo and the scroll handlers mark their own values.
void CReelgateCplDlg::OnCommand(int id, int code, HWND) {
  switch (id) {
    case IDC_SELECT_SCRATCH:
      if (code == BN_CLICKED) OnSelectScratchFolder();
      break;
    case IDC_APPLY:
      if (code == BN_CLICKED) (void)OnApply();
      break;
    case IDC_FILENAME_TEMPLATE:
      if (code != EN_CHANGE) break;
      Edited(kFramePrefix);
      OnFilenameTemplateChange();
      break;
    case IDC_FOLDER_TEMPLATE:
      if (code != EN_CHANGE) break;
      Edited(kDirPrefix);
      OnSettingChanged();
      break;
    case IDC_FRAMES_EDIT:
      if (code == EN_CHANGE) OnFramesPerFolderChange();
      break;
    case IDC_IDENTIFIER_FORMAT:
      if (code == CBN_SELCHANGE) OnIdentifierFormatChange();
      break;
    // Both radio buttons set the same value.
    case IDC_WHITE:
    case IDC_SUPER_WHITE:
      if (code != BN_CLICKED) break;
      Edited(kNoScale);
      OnSettingChanged();
      break;
    case IDC_DROPFRAME:
      if (code != BN_CLICKED) break;
      Edited(kDropframe);
      OnFilenameTemplateChange();
      break;
    default:
      break;
  }
}

bool CReelgateCplDlg::OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT*) {
  switch (msg) {
    case WM_HSCROLL:
      if (reinterpret_cast<HWND>(lp) == Item(IDC_FRAMES_SLIDER)) OnHScroll();
      break;
    case WM_VSCROLL:
      // The high word is cast to short so the position is read as signed.
      if (reinterpret_cast<HWND>(lp) == Item(IDC_PADDING_SPIN)) OnVScroll(LOWORD(wp), static_cast<short>(HIWORD(wp)));
      break;
    case WM_DESTROY:
      if (comInitialised_) CoUninitialize();
      // Cleared so a second WM_DESTROY cannot uninitialise COM twice.
      comInitialised_ = false;
      break;
    default:
      break;
  }
  // The dialog manager's own handling follows.
  return false;
}

}  // namespace reelgate
