// The settings dialog driven for real: opened on the registry key, edited
// through its controls, and checked against what RegGetValueW reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "DialogHarness.h"
#include "UiDialog.h"

using namespace reelgate_test;

namespace {

// Caption shared by the refusals of Apply's scratch check and of the folder chooser, so both
// tables below can match on it.
const wchar_t kInvalidScratch[] = L"Invalid Scratch Folder";

// Global gtest environment whose SetUp runs once before any test and points the UI library at the
// applet module, so the dialog template, strings and icons every test opens are the ones the
// applet carries.
class ResourceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The dialog's resources come from the shipped applet itself.
    HMODULE cpl = LoadLibraryW(L"reelgate.cpl");
    // A failed load streams the Win32 error code into the failure message; the module is not
    // released anywhere here, so it stays loaded for the process.
    ASSERT_NE(cpl, nullptr) << GetLastError();
    vyrui::SetResourceModule(cpl);
  }
};
// Registration happens during static initialisation, before main runs the tests; gtest takes
// ownership of the environment object, and the pointer is kept only so the call has somewhere to
// go.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ResourceEnvironment);

// Order in which opening on an empty key creates the eight defaults. It differs from ApplyOrder
// only in putting FrameNumberPadding before FrameDirPrefix, so the two lists are not
// interchangeable.
std::vector<std::wstring> AllNames() {
  return {L"MaxFramesPerDir", L"ScratchDirectory", L"FramePrefix",    L"FrameNumberPadding",
          L"FrameDirPrefix",  L"FrameNumberIsTC",  L"TCIsDropframe", L"NoScaleCodecs"};
}
// Order in which Apply and OK attempt their writes. FakeSystem records names in attempt order, so
// comparing with this list catches a reordering, and the failure tests cut it at the failing
// index.
std::vector<std::wstring> ApplyOrder() {
  return {L"MaxFramesPerDir", L"ScratchDirectory", L"FramePrefix",    L"FrameDirPrefix",
          L"FrameNumberPadding", L"FrameNumberIsTC", L"TCIsDropframe", L"NoScaleCodecs"};
}

// Reads through the harness, not through the applet's own reader. It uses EXPECT rather than
// ASSERT so one missing value is reported with its name while the caller goes on comparing.
DWORD Dword(const wchar_t* name) {
  DWORD v = 0xDEADBEEF;
  EXPECT_TRUE(GetDword(name, &v)) << "value " << name;
  return v;
}
// String twin of Dword: a failed read is reported with the value name and the caller keeps going.
std::wstring String(const wchar_t* name) {
  std::wstring v = L"<missing>";
  EXPECT_TRUE(GetString(name, &v)) << "value " << name;
  return v;
}

TEST(ReelgateDialog, OpeningOnAnEmptyKeyCreatesTheDefaultsAndShowsThem) {
  // Starts from no Parameters key, so every value is missing and Open has to create all eight.
  DeleteParameters();
  FakeSystem sys;
  DialogRun run(sys);
  ASSERT_TRUE(run.Open());

  // Eight attempts in AllNames order show that each missing value was created exactly once, in
  // that order.
  EXPECT_EQ(sys.writes, AllNames());
  EXPECT_EQ(Dword(L"MaxFramesPerDir"), 2500u);
  EXPECT_EQ(String(L"ScratchDirectory"), L"\\??\\C:\\windows\\temp");
  EXPECT_EQ(String(L"FramePrefix"), L"Frame ");
  EXPECT_EQ(Dword(L"FrameNumberPadding"), 1u);
  EXPECT_EQ(String(L"FrameDirPrefix"), L"Frame Folder ");
  EXPECT_EQ(Dword(L"FrameNumberIsTC"), 0u);
  EXPECT_EQ(Dword(L"TCIsDropframe"), 0u);
  EXPECT_EQ(Dword(L"NoScaleCodecs"), 0u);
  // Strings are stored with their terminator.
  for (const wchar_t* name : {L"ScratchDirectory", L"FramePrefix", L"FrameDirPrefix"}) {
    // REG_SZ data is expected to include the terminator: "Frame " is 6 characters, so (6 + 1) * 2
    // = 14 bytes.
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Key().c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    DWORD bytes = 0;
    // With a null data pointer RegQueryValueExW returns only the stored size in bytes, which is
    // what is compared.
    EXPECT_EQ(RegQueryValueExW(k, name, nullptr, nullptr, nullptr, &bytes), ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(bytes, (String(name).size() + 1) * 2) << "value " << name;
  }

  wchar_t caption[64] = {};
  GetWindowTextW(run.hwnd(), caption, 64);
  EXPECT_STREQ(caption, L"Veyrand Reelgate Settings");
  // The count edit (1011) and the slider (1008) show the same value; the slider's range runs from
  // 1 to 300000.
  EXPECT_EQ(run.Text(1011), L"2500");
  EXPECT_EQ(run.SliderPos(), 2500);
  EXPECT_EQ(SendMessageW(run.Item(1008), TBM_GETRANGEMAX, 0, 0), 300000);
  EXPECT_EQ(SendMessageW(run.Item(1008), TBM_GETRANGEMIN, 0, 0), 1);
  EXPECT_EQ(run.Text(1010), L"C:\\windows\\temp");
  EXPECT_EQ(run.Text(1007), L"Frame ");
  EXPECT_EQ(run.Text(1009), L"Frame Folder ");
  EXPECT_EQ(SendMessageW(run.Item(1013), UDM_GETPOS32, 0, 0), 1);
  // The identifier combo lists Timecode first, so a stored FrameNumberIsTC of 0 selects index 1
  // and keeps the dropframe check (1031) hidden.
  EXPECT_EQ(run.IdentifierSel(), 1);
  wchar_t item[32] = {};
  SendMessageW(run.Item(1030), CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(item));
  EXPECT_STREQ(item, L"Timecode");
  EXPECT_FALSE(run.Visible(1031));
  // NoScaleCodecs 0 checks 1016 and leaves 1017 clear; the stored-values test below shows the
  // reverse for a nonzero value.
  EXPECT_TRUE(run.Checked(1016));
  EXPECT_FALSE(run.Checked(1017));
  // The preview joins template, padded frame number and extension: "Frame " plus 1 at padding 1
  // gives "Frame 1.dpx".
  EXPECT_EQ(run.Text(1014), L"Frame 1.dpx");
  // Apply stays disabled until something is edited.
  EXPECT_FALSE(run.Enabled(1004));
  EXPECT_NE(SendMessageW(run.hwnd(), WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(SendMessageW(run.hwnd(), WM_GETICON, ICON_SMALL, 0), 0);
  EXPECT_TRUE(sys.boxes.empty());

  EXPECT_EQ(run.Close(IDCANCEL), IDCANCEL);
  // The count is still eight, so Cancel added no write after the defaults.
  EXPECT_EQ(sys.writes.size(), 8u) << "Cancel writes nothing";
}

// Under load Wine's tooltip control now and then answers a query from another
// thread with nothing: ask again a few times.
LRESULT AskTips(HWND tips, UINT msg, WPARAM wp, LPARAM lp) {
  // Retries up to 20 times at 50 ms (about a second) and returns the first nonzero answer; a
  // genuine zero answer costs the whole wait and still comes back as 0.
  LRESULT r = 0;
  for (int i = 0; i < 20 && !(r = SendMessageW(tips, msg, wp, lp)); ++i) Sleep(50);
  return r;
}

TEST(ReelgateDialog, TooltipsCoverTheirControls) {
  PutAll();
  // Keeping the cursor away from the dialog stops a popped tip from disturbing the queries.
  SetCursorPos(0, 0);  // no tip pops up over the dialog meanwhile
  FakeSystem sys;
  DialogRun run(sys);
  ASSERT_TRUE(run.Open());
  // The dialog's own tooltip control (the slider has one of its own).
  struct Search {
    HWND dialog, tips;
  } search = {run.hwnd(), nullptr};
  // Tooltip windows are owned top-level windows, not children of the dialog, so they are found
  // among the windows of the dialog's thread. The lambda captures nothing, so it converts to the
  // callback type, and its state travels through the LPARAM.
  EnumThreadWindows(
      GetWindowThreadProcessId(run.hwnd(), nullptr),
      [](HWND h, LPARAM p) -> BOOL {
        auto* s = reinterpret_cast<Search*>(p);
        wchar_t cls[32] = {};
        GetClassNameW(h, cls, 32);
        // Skips any window that is not a tooltip or is not owned by the dialog.
        if (lstrcmpiW(cls, TOOLTIPS_CLASSW) != 0 || GetWindow(h, GW_OWNER) != s->dialog) return TRUE;
        TTTOOLINFOW ti = {};
        ti.cbSize = sizeof ti;
        ti.hwnd = s->dialog;
        // Tools registered with TTF_IDISHWND use the control's window handle as uId, so asking for
        // the tool of control 1006 tells the dialog's own tooltip apart from the slider's.
        ti.uId = reinterpret_cast<UINT_PTR>(GetDlgItem(s->dialog, 1006));
        if (!SendMessageW(h, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&ti))) return TRUE;
        s->tips = h;
        // Returning FALSE stops the enumeration at the first match.
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  HWND tips = search.tips;
  ASSERT_NE(tips, nullptr);
  // The tool count, width limit and delays are checked one by one, each through the retrying
  // query.
  EXPECT_EQ(AskTips(tips, TTM_GETTOOLCOUNT, 0, 0), 12);
  EXPECT_EQ(AskTips(tips, TTM_GETMAXTIPWIDTH, 0, 0), 400);
  EXPECT_EQ(AskTips(tips, TTM_GETDELAYTIME, TTDT_AUTOPOP, 0), 10000);
  EXPECT_EQ(AskTips(tips, TTM_GETDELAYTIME, TTDT_INITIAL, 0), 100);
  EXPECT_EQ(AskTips(tips, TTM_GETDELAYTIME, TTDT_RESHOW, 0), 100);

  // Every tool's text, by control id.
  std::map<int, std::wstring> texts;
  // TTM_ENUMTOOLSW fills the tool at index i, with lpszText pointing at the buffer for its text.
  // The buffer is cleared on every pass so that a tool without text leaves an empty string rather
  // than the previous tool's text.
  for (int i = 0; i < 12; ++i) {
    static wchar_t text[400];
    text[0] = L'\0';
    TTTOOLINFOW ti = {};
    ti.cbSize = sizeof ti;
    ti.lpszText = text;
    ASSERT_TRUE(AskTips(tips, TTM_ENUMTOOLSW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&ti)));
    EXPECT_EQ(ti.hwnd, run.hwnd());
    EXPECT_TRUE(ti.uFlags & TTF_IDISHWND);
    EXPECT_TRUE(ti.uFlags & TTF_SUBCLASS);
    // The map is keyed by the control id recovered from the uId handle. Two tools on one control
    // would collapse into one entry, so the size check below proves the twelve tools cover twelve
    // distinct controls.
    texts[GetDlgCtrlID(reinterpret_cast<HWND>(ti.uId))] = text;
  }
  // Each label and its control (1006 and 1026, for example) carry tips that begin the same way,
  // and only the opening words are compared.
  struct Want {
    int control;
    const wchar_t* start;
  } wants[] = {
      {1028, L"If a movie has more than \"Frames Per Folder\" frames when it is mounted the existing frames will be "
             L"divided into separate folders."},
      {1009, L"If a movie has more than \"Frames Per Folder\""},
      {1027, L"When a movie with existing frames is mounted the filename"},
      {1007, L"When a movie with existing frames is mounted the filename"},
      {1006, L"For maximum performance use a scratch directory"},
      {1026, L"For maximum performance use a scratch directory"},
      {1008, L"When a movie with existing frames is mounted this many frames"},
      {1025, L"When a movie with existing frames is mounted this many frames"},
      {1030, L"The portion of the frame filename"},
      {1029, L"The portion of the frame filename"},
      {1024, L"This option changes the way that colours are scaled"},
      {1031, L"Use dropframe timecode for 29.97fps movies."},
  };
  EXPECT_EQ(texts.size(), 12u);
  for (const Want& w : wants)
    EXPECT_EQ(texts[w.control].compare(0, wcslen(w.start), w.start), 0) << "control " << w.control;
  // Only the filename template's tip goes on to explain the %M expansion.
  EXPECT_NE(texts[1007].find(L"movie.\n\nThe value '%M' automatically expands to the name of the mounted movie."),
            std::wstring::npos);
}

TEST(ReelgateDialog, ShowsStoredValuesOfAnyTypeSafely) {
  // PutAll gives the other values plain types; only the values overwritten next are changed.
  PutAll();
  // The Dropframe check, Super-White and timecode from stored values.
  PutDword(L"FrameNumberIsTC", 1);
  PutDword(L"TCIsDropframe", 1);
  PutDword(L"NoScaleCodecs", 1);
  // Binary values carry no terminator; a short one fills only part of a DWORD.
  PutRaw(L"FramePrefix", REG_BINARY, L"Abc", 6);
  std::wstring longText(1023, L'x');
  // 1023 characters in 2046 bytes, again with no terminator.
  PutRaw(L"FrameDirPrefix", REG_BINARY, longText.c_str(), 2046);
  const BYTE two[2] = {0x10, 0x00};
  // Two bytes where a DWORD is read: the edit shows 16, so the two missing high bytes count as
  // zero.
  PutRaw(L"MaxFramesPerDir", REG_BINARY, two, 2);

  FakeSystem sys;
  DialogRun run(sys);
  ASSERT_TRUE(run.Open());
  // Binary values that can be read are shown as they are, not replaced with defaults.
  EXPECT_TRUE(sys.writes.empty()) << "every value could be read";
  EXPECT_EQ(run.Text(1007), L"Abc");
  EXPECT_EQ(run.Text(1009), longText);
  EXPECT_EQ(run.Text(1011), L"16");
  // FrameNumberIsTC 1 selects Timecode (index 0), which shows the dropframe check; with
  // TCIsDropframe set, the preview uses the ';' separator.
  EXPECT_EQ(run.IdentifierSel(), 0);
  EXPECT_TRUE(run.Visible(1031));
  EXPECT_TRUE(run.Checked(1031));
  EXPECT_TRUE(run.Checked(1017));
  EXPECT_FALSE(run.Checked(1016));
  EXPECT_EQ(run.Text(1014), L"Abc00.00.00;00.dpx");
  EXPECT_FALSE(run.Enabled(1004));
  EXPECT_EQ(run.Close(IDCANCEL), IDCANCEL);
}

// The stored bytes of a value, exactly.
std::vector<BYTE> RawValue(const wchar_t* name, DWORD* type) {
  // Two-call read: the first call gets the size, the second the bytes. A missing key or value
  // gives an empty vector, and the type is left untouched when the value is missing.
  HKEY k = nullptr;
  std::vector<BYTE> data;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Key().c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return data;
  DWORD bytes = 0;
  if (RegQueryValueExW(k, name, nullptr, type, nullptr, &bytes) == ERROR_SUCCESS) {
    data.resize(bytes);
    RegQueryValueExW(k, name, nullptr, type, data.data(), &bytes);
  }
  RegCloseKey(k);
  return data;
}

TEST(ReelgateDialog, OpeningNeverOverwritesAStoredValue) {
  const std::wstring full(1023, L'f');  // 2048 bytes with its terminator: the whole buffer
  const std::wstring over(1024, L'o');  // 2050 bytes: too large to read
  // Each case stores one string value and gives the text its control should show.
  struct Case {
    const wchar_t* name;
    int control;
    std::wstring stored;
    std::wstring shown;
  } cases[] = {
      {L"FramePrefix", 1007, full, full},
      {L"FrameDirPrefix", 1009, full, full},
      {L"ScratchDirectory", 1010, L"\\??\\" + std::wstring(1019, L's'), std::wstring(1019, L's')},
      // Too large: the default is shown, the stored value stays.
      {L"FramePrefix", 1007, over, L"Frame "},
      {L"ScratchDirectory", 1010, over, L"C:\\windows\\temp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "value " << c.name << ", " << c.stored.size() << " characters");
    PutAll();
    PutString(c.name, c.stored);
    DWORD type = 0;
    // Snapshot of the exact bytes, to compare after Cancel.
    const std::vector<BYTE> before = RawValue(c.name, &type);
    FakeSystem sys;
    DialogRun run(sys);
    ASSERT_TRUE(run.Open());
    // No writes and no message: a value that is too large is neither repaired nor complained about
    // at open.
    EXPECT_TRUE(sys.writes.empty());
    EXPECT_TRUE(sys.boxes.empty());
    EXPECT_EQ(run.Text(c.control), c.shown);
    EXPECT_EQ(run.Close(IDCANCEL), IDCANCEL);
    DWORD after = 0;
    // The bytes and the REG_SZ type both come out as they went in.
    EXPECT_EQ(RawValue(c.name, &after), before);
    EXPECT_EQ(after, static_cast<DWORD>(REG_SZ));
  }
  // A number stored in 8 bytes is not replaced either.
  PutAll();
  // An 8-byte REG_QWORD where a DWORD is expected counts as unreadable: the edit shows the default
  // 2500, and the stored bytes and type survive Cancel.
  const unsigned long long wide = 0x0000000100000200ull;
  PutRaw(L"MaxFramesPerDir", REG_QWORD, &wide, sizeof wide);
  FakeSystem sys;
  DialogRun run(sys);
  ASSERT_TRUE(run.Open());
  EXPECT_TRUE(sys.writes.empty());
  EXPECT_EQ(run.Text(1011), L"2500");
  EXPECT_EQ(run.Close(IDCANCEL), IDCANCEL);
  DWORD after = 0;
  std::vector<BYTE> stored = RawValue(L"MaxFramesPerDir", &after);
  ASSERT_EQ(stored.size(), sizeof wide);
  EXPECT_EQ(memcmp(stored.data(), &wide, sizeof wide), 0);
  EXPECT_EQ(after, static_cast<DWORD>(REG_QWORD));
}

// A value stored too large to read, shown as its default: OK or Apply
// without an edit of it leaves the stored value exactly as it was and
// writes the other seven; once the user edits it, Apply writes the edit.
TEST(ReelgateDialog, AValueTooLargeToReadIsWrittenOnlyOnceEdited) {
  const std::wstring over(1024, L'o');  // 2050 bytes
  const unsigned long long wide = 0x0000000100000200ull;
  // Sends a button press and release in the upper quarter of the up-down control's client area, on
  // its upper arrow, without moving the real cursor.
  auto raisePadding = [](DialogRun& run) {
    // A click on the upper arrow of the padding control: 1 to 2.
    RECT r;
    GetClientRect(run.Item(1013), &r);
    LPARAM at = MAKELPARAM(r.right / 2, r.bottom / 4);
    SendMessageW(run.Item(1013), WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(run.Item(1013), WM_LBUTTONUP, 0, at);
  };
  // Per value: whether it is a string (stored too large as an over-long REG_SZ, otherwise as a
  // REG_QWORD), an action that edits only that value, and what Apply should then store.
  struct Case {
    const wchar_t* name;
    bool text;
    std::function<void(DialogRun&, FakeSystem&)> edit;
    std::wstring editedText;
    DWORD editedNumber;
  };
  // Clicking 1017 is the NoScaleCodecs edit, and it is stored as all bits set.
  const Case kCases[] = {
      {L"MaxFramesPerDir", false, [](DialogRun& r, FakeSystem&) { r.SetText(1011, L"4321"); }, L"", 4321},
      {L"ScratchDirectory", true,
       [](DialogRun& r, FakeSystem& sys) {
         sys.browseChosen = true;
         sys.browsePath = L"C:\\windows";
         r.Click(1006);
       },
       L"\\??\\C:\\windows", 0},
      {L"FramePrefix", true, [](DialogRun& r, FakeSystem&) { r.SetText(1007, L"Take "); }, L"Take ", 0},
      {L"FrameNumberPadding", false, [&](DialogRun& r, FakeSystem&) { raisePadding(r); }, L"", 2},
      {L"FrameDirPrefix", true, [](DialogRun& r, FakeSystem&) { r.SetText(1009, L"Roll "); }, L"Roll ", 0},
      {L"FrameNumberIsTC", false, [](DialogRun& r, FakeSystem&) { r.SelectIdentifier(0); }, L"", 1},
      // Dropframe shows only with timecode.
      {L"TCIsDropframe", false,
       [](DialogRun& r, FakeSystem&) {
         // Timecode has to be selected first, because only then is the dropframe check shown and
         // clickable.
         r.SelectIdentifier(0);
         r.Click(1031);
       },
       L"", 1},
      {L"NoScaleCodecs", false, [](DialogRun& r, FakeSystem&) { r.Click(1017); }, L"", 0xFFFFFFFFu},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "value " << c.name);
    // The expected writes when the too-large value is skipped: ApplyOrder with only that name
    // removed, the rest in the same order.
    std::vector<std::wstring> others = ApplyOrder();
    others.erase(std::find(others.begin(), others.end(), c.name));
    // Resets every value, then makes just this one unreadable.
    auto storeTooLarge = [&] {
      PutAll();
      if (c.text)
        PutString(c.name, over);
      else
        PutRaw(c.name, REG_QWORD, &wide, sizeof wide);
    };
    // Checks that both the bytes and the type of the value under test are exactly as stored.
    auto unchanged = [&](const std::vector<BYTE>& before) {
      DWORD type = 0;
      EXPECT_EQ(RawValue(c.name, &type), before);
      EXPECT_EQ(type, static_cast<DWORD>(c.text ? REG_SZ : REG_QWORD));
    };
    DWORD type = 0;

    // OK with no edits.
    storeTooLarge();
    const std::vector<BYTE> before = RawValue(c.name, &type);
    {
      FakeSystem sys;
      DialogRun run(sys);
      ASSERT_TRUE(run.Open());
      EXPECT_EQ(run.Close(IDOK), IDOK);
      EXPECT_TRUE(sys.boxes.empty());
      EXPECT_EQ(sys.writes, others);
      unchanged(before);
    }

    // Apply of another edit, then of an edit of this value.
    storeTooLarge();
    FakeSystem sys;
    DialogRun run(sys);
    ASSERT_TRUE(run.Open());
    // The "other" edit changes whichever prefix is not under test, so the first Apply never
    // touches c.name; for FrameDirPrefix it edits the filename template instead.
    const bool folder = std::wstring(c.name) == L"FrameDirPrefix";
    run.SetText(folder ? 1007 : 1009, L"Other ");
    ASSERT_TRUE(run.Click(1004));
    EXPECT_EQ(sys.writes, others);
    EXPECT_EQ(String(folder ? L"FramePrefix" : L"FrameDirPrefix"), L"Other ");
    unchanged(before);

    // Cleared so the list shows only the second Apply's attempts.
    sys.writes.clear();
    c.edit(run, sys);
    ASSERT_TRUE(run.Click(1004));
    EXPECT_TRUE(sys.boxes.empty());
    // Once edited, the value is written again, together with the other seven, in the full Apply
    // order.
    EXPECT_EQ(sys.writes, ApplyOrder());
    if (c.text)
      EXPECT_EQ(String(c.name), c.editedText);
    else
      EXPECT_EQ(Dword(c.name), c.editedNumber);
    EXPECT_EQ(run.Close(IDCANCEL), IDCANCEL);
  }
}

// Static labels wrap at word breaks: a text wider than its control loses its
// last words. Measured with the font the dialog gave the control.
TEST(ReelgateDialog, TheWidenedLabelsHoldTheirTextOnOneLine) {
  PutAll();
  FakeSystem sys;
  DialogRun run(sys);
  ASSERT_TRUE(run.Open());
  for (int id : {1026, 1024}) {
    HWND label = run.Item(id);
    // Measured with the font the control itself was given; a null font fails the test instead of
    // measuring with some other font.
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(label, WM_GETFONT, 0, 0));
    ASSERT_NE(font, nullptr);
    HDC dc = GetDC(label);
    // The font is selected into the label's DC for the measurement, and the old one is put back
    // before the DC is released.
    HGDIOBJ old = SelectObject(dc, font);
    wchar_t face[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, face);
    const std::wstring text = run.Text(id);
    SIZE extent = {};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    SelectObject(dc, old);
    ReleaseDC(label, dc);
    RECT client = {};
    GetClientRect(label, &client);
    // The text must fit in the label's client width, since a wider text would wrap and lose its
    // last words.
    EXPECT_LE(extent.cx, client.right) << "control " << id << ": text " << extent.cx << " pixels in "
                                       << testing::PrintToString(std::wstring(face));
  }
  EXPECT_EQ(run.Close(IDCANCEL), IDCANCEL);
}

TEST(ReelgateDialog, TheScratchFolderLosesItsPrefixOnlyWhenItHasOne) {
  struct Case {
    DWORD type;
    std::wstring stored, shown;
  } cases[] = {
      {REG_SZ, L"D:", L"D:"},
      {REG_SZ, L"\\??", L"\\??"},
      {REG_SZ, L"\\??\\", L""},
      {REG_SZ, L"C:\\plain", L"C:\\plain"},
      // The type is not checked: an expandable folder is read like any string.
      {REG_EXPAND_SZ, L"\\??\\%SystemRoot%\\temp", L"%SystemRoot%\\temp"},
  };
  for (const Case& c : cases) {
    PutAll();
    // The stored size includes the terminator, as PutString's does.
    PutRaw(L"ScratchDirectory", c.type, c.stored.c_str(), static_cast<DWORD>((c.stored.size() + 1) * 2));
    FakeSystem sys;
    DialogRun run(sys);
    ASSERT_TRUE(run.Open());
    // Any of these types opens without a default being written.
    EXPECT_TRUE(sys.writes.empty());
    EXPECT_EQ(run.Text(1010), c.shown);
    EXPECT_EQ(run.Close(IDCANCEL), IDCANCEL);
  }
}

TEST(ReelgateDialog, ValuesThatCannotBeCreatedEndTheDialogWithTheInitialisationError) {
  struct Case {
    int failFrom;
    size_t attempts;
  } cases[] = {{0, 1}, {2, 3}, {7, 8}};
  for (const Case& c : cases) {
    DeleteParameters();
    FakeSystem sys;
    sys.failWriteFrom = c.failFrom;
    DialogRun run(sys);
    // Open's result is not asserted, because the dialog ends during its own initialisation.
    run.Open();
    // Wait returns the dialog's end result, here -1.
    EXPECT_EQ(run.Wait(), -1);
    EXPECT_EQ(sys.writes.size(), c.attempts) << "stops at the first failed default";
    ASSERT_EQ(sys.boxes.size(), 1u);
    EXPECT_EQ(sys.boxes[0].caption, L"Initialization Error");
    EXPECT_EQ(sys.boxes[0].text, L"An error has occurred. Please re-install Veyrand Reelgate.");
    EXPECT_EQ(sys.boxes[0].type, static_cast<UINT>(MB_ICONINFORMATION));
  }
}

TEST(ReelgateDialog, ApplyChecksLengthsAndARefusedApplyWritesNothing) {
  // Templates of 1 to 32 characters pass and 0 or 33 are refused. The scratch text as shown passes
  // at 3 to 128 characters and is refused at 2 or 129.
  const std::wstring s32(32, L'a'), s33(33, L'a');
  struct Case {
    std::wstring scratch, filename, folder;
    const wchar_t* caption;  // nullptr: accepted
  } cases[] = {
      {L"\\??\\C:\\scratch", L"", L"Reel ", L"Frame Filename Template Error"},
      {L"\\??\\C:\\scratch", L"F", L"Reel ", nullptr},
      {L"\\??\\C:\\scratch", s32, L"Reel ", nullptr},
      {L"\\??\\C:\\scratch", s33, L"Reel ", L"Frame Filename Template Error"},
      {L"\\??\\C:\\scratch", L"Shot ", L"", L"Frame Folder Name Template Error"},
      {L"\\??\\C:\\scratch", L"Shot ", L"R", nullptr},
      {L"\\??\\C:\\scratch", L"Shot ", s32, nullptr},
      {L"\\??\\C:\\scratch", L"Shot ", s33, L"Frame Folder Name Template Error"},
      {L"ab", L"Shot ", L"Reel ", kInvalidScratch},
      {L"abc", L"Shot ", L"Reel ", nullptr},
      {std::wstring(128, L's'), L"Shot ", L"Reel ", nullptr},
      {std::wstring(129, L's'), L"Shot ", L"Reel ", kInvalidScratch},
      // The scratch check comes first.
      {L"ab", L"", L"", kInvalidScratch},
  };
  const std::map<std::wstring, std::wstring> texts = {
      {L"Frame Filename Template Error", L"The entered Frame Filename Template is too long or short, please change it."},
      {L"Frame Folder Name Template Error", L"The Frame Folder Name Template is too long or short, please change it."},
      {kInvalidScratch, L"The selected scratch folder is invalid, please select a new scratch folder."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scratch " << c.scratch.size() << " filename " << c.filename.size()
                                    << " folder " << c.folder.size());
    PutAll();
    PutString(L"ScratchDirectory", c.scratch);
    // The dialog opens showing padding 3, and the stored value is then changed to 7 behind its
    // back.
    PutDword(L"FrameNumberPadding", 3);
    FakeSystem sys;
    DialogRun run(sys);
    ASSERT_TRUE(run.Open());
    run.SetText(1007, c.filename);
    run.SetText(1009, c.folder);
    // Padding the applet did not show before: proves what Apply wrote.
    PutDword(L"FrameNumberPadding", 7);
    // The edits above enable Apply.
    ASSERT_TRUE(run.Enabled(1004));
    run.Click(1004);
    // A refused Apply shows one message, attempts no write, leaves the stored 7 and "Shot " in
    // place, and keeps Apply enabled.
    if (c.caption) {
      ASSERT_EQ(sys.boxes.size(), 1u);
      EXPECT_EQ(sys.boxes[0].caption, c.caption);
      EXPECT_EQ(sys.boxes[0].text, texts.at(c.caption));
      EXPECT_EQ(sys.boxes[0].type, static_cast<UINT>(MB_ICONINFORMATION));
      EXPECT_TRUE(sys.writes.empty());
      EXPECT_EQ(Dword(L"FrameNumberPadding"), 7u);
      EXPECT_EQ(String(L"FramePrefix"), L"Shot ");
      EXPECT_TRUE(run.Enabled(1004));
    } else {
      EXPECT_TRUE(sys.boxes.empty());
      // An accepted Apply writes all eight values, the dialog's padding of 3 replacing the 7, and
      // disables Apply again.
      EXPECT_EQ(sys.writes, ApplyOrder());
      EXPECT_EQ(Dword(L"FrameNumberPadding"), 3u);
      EXPECT_EQ(String(L"FramePrefix"), c.filename);
      EXPECT_EQ(String(L"FrameDirPrefix"), c.folder);
      EXPECT_EQ(String(L"ScratchDirectory"), c.scratch);
      EXPECT_FALSE(run.Enabled(1004));
    }
    EXPECT_EQ(run.Close(IDCANCEL), IDCANCEL);
  }
}

TEST(ReelgateDialog, OkKeepsTheDialogAndTheEditsWhenApplyRefusesOrFails) {
  struct Case {
    const char* name;
    const wchar_t* filename;  // what the user typed
    int failWrite;            // attempt that fails, -1 none
    const wchar_t* caption;
    size_t attempts;
  } cases[] = {
      {"refused", L"", -1, L"Frame Filename Template Error", 0},
      {"write fails", L"Take ", 3, L"Unable to Save Settings", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutAll();
    FakeSystem sys;
    sys.failWriteOnly = c.failWrite;
    DialogRun run(sys);
    ASSERT_TRUE(run.Open());
    run.SetText(1007, c.filename);
    run.SetText(1009, L"Roll ");
    run.Click(1017);
    ASSERT_TRUE(run.Click(IDOK));
    // The message was shown and the dialog is still there with the edits.
    ASSERT_EQ(sys.boxes.size(), 1u);
    EXPECT_EQ(sys.boxes[0].caption, c.caption);
    EXPECT_EQ(sys.writes.size(), c.attempts);
    // -2 is what Wait returns when the dialog has not ended within 300 ms, and the message shows
    // the other outcome.
    EXPECT_EQ(run.Wait(300), -2) << "the dialog closed";
    EXPECT_TRUE(run.Visible(1007));
    EXPECT_EQ(run.Text(1007), c.filename);
    EXPECT_EQ(run.Text(1009), L"Roll ");
    EXPECT_TRUE(run.Checked(1017));
    EXPECT_TRUE(run.Enabled(1004));
    EXPECT_EQ(String(L"FrameDirPrefix"), L"Reel ") << "not reached";

    // Mended, OK writes the edits and closes.
    sys.failWriteOnly = -1;
    sys.writes.clear();
    run.SetText(1007, L"Take ");
    EXPECT_EQ(run.Close(IDOK), IDOK);
    EXPECT_EQ(sys.boxes.size(), 1u);
    EXPECT_EQ(sys.writes, ApplyOrder());
    EXPECT_EQ(String(L"FramePrefix"), L"Take ");
    EXPECT_EQ(String(L"FrameDirPrefix"), L"Roll ");
    EXPECT_EQ(Dword(L"NoScaleCodecs"), 0xFFFFFFFFu);
  }
}

TEST(ReelgateDialog, OkWritesEveryControlInOrder) {
  PutAll();
  FakeSystem sys;
  DialogRun run(sys);
  ASSERT_TRUE(run.Open());
  run.SetText(1007, L"%M_");
  // %M shows as <moviename>, and the stored padding 3 gives 001.
  EXPECT_EQ(run.Text(1014), L"<moviename>_001.dpx");
  run.SetText(1009, L"Roll ");
  run.SelectIdentifier(0);
  EXPECT_TRUE(run.Visible(1031));
  // Timecode replaces the frame number in the preview; the dropframe click below changes its last
  // separator to ';'.
  EXPECT_EQ(run.Text(1014), L"<moviename>_00.00.00.00.dpx");
  run.Click(1031);
  EXPECT_EQ(run.Text(1014), L"<moviename>_00.00.00;00.dpx");
  run.Click(1017);
  run.SetText(1011, L"4321");
  // Typing a count moves the slider to it.
  EXPECT_EQ(run.SliderPos(), 4321);
  EXPECT_EQ(run.Close(IDOK), IDOK);

  EXPECT_TRUE(sys.boxes.empty());
  EXPECT_EQ(sys.writes, ApplyOrder());
  EXPECT_EQ(Dword(L"MaxFramesPerDir"), 4321u);
  EXPECT_EQ(String(L"ScratchDirectory"), L"\\??\\C:\\scratch");
  EXPECT_EQ(String(L"FramePrefix"), L"%M_");
  EXPECT_EQ(String(L"FrameDirPrefix"), L"Roll ");
  // The padding was not edited, so PutAll's 3 is written back.
  EXPECT_EQ(Dword(L"FrameNumberPadding"), 3u);
  EXPECT_EQ(Dword(L"FrameNumberIsTC"), 1u);
  EXPECT_EQ(Dword(L"TCIsDropframe"), 1u);
  EXPECT_EQ(Dword(L"NoScaleCodecs"), 0xFFFFFFFFu);
}

TEST(ReelgateDialog, AFailedWriteStopsApplyThereAndKeepsApplyEnabled) {
  // Fails each of the eight write positions in turn, with every value edited beforehand.
  for (int failAt = 0; failAt < 8; ++failAt) {
    SCOPED_TRACE(failAt);
    PutAll();
    FakeSystem sys;
    sys.failWriteOnly = failAt;
    DialogRun run(sys);
    ASSERT_TRUE(run.Open());
    run.SetText(1011, L"777");
    run.SetText(1007, L"New ");
    run.SetText(1009, L"Dir ");
    run.SelectIdentifier(0);
    run.Click(1031);
    run.Click(1017);
    ASSERT_TRUE(run.Enabled(1004));
    run.Click(1004);
    std::vector<std::wstring> want = ApplyOrder();
    // Attempts stop at the failing one, so the list holds the first failAt + 1 names.
    want.resize(static_cast<size_t>(failAt) + 1);
    EXPECT_EQ(sys.writes, want);
    ASSERT_EQ(sys.boxes.size(), 1u);
    EXPECT_EQ(sys.boxes[0].caption, L"Unable to Save Settings");
    EXPECT_EQ(sys.boxes[0].text,
              L"Your updated Reelgate settings could not be saved at this time, please try again later.");
    EXPECT_EQ(sys.boxes[0].type, static_cast<UINT>(MB_ICONWARNING));
    EXPECT_TRUE(run.Enabled(1004));
    // Values before the failed one are written, the rest keep their old data.
    EXPECT_EQ(Dword(L"MaxFramesPerDir"), failAt > 0 ? 777u : 1200u);
    EXPECT_EQ(String(L"FramePrefix"), failAt > 2 ? L"New " : L"Shot ");
    EXPECT_EQ(String(L"FrameDirPrefix"), failAt > 3 ? L"Dir " : L"Reel ");
    EXPECT_EQ(Dword(L"FrameNumberIsTC"), failAt > 5 ? 1u : 0u);
    EXPECT_EQ(Dword(L"TCIsDropframe"), failAt > 6 ? 1u : 0u);
    EXPECT_EQ(Dword(L"NoScaleCodecs"), 0u);
    EXPECT_EQ(run.Close(IDCANCEL), IDCANCEL);
  }
}

TEST(ReelgateDialog, TypingFramesPerFolder) {
  // A count above 300000 or one that overflows turns the edit back to 2500, not the stored 1200. A
  // typed 0 stays in the edit while the slider, and the value written, clamp to 1.
  struct Case {
    const wchar_t* typed;
    const wchar_t* edit;
    LONG slider;
    DWORD written;
  } cases[] = {
      {L"300001", L"2500", 2500, 2500},
      {L"300000", L"300000", 300000, 300000},
      {L"0", L"0", 1, 1},
      {L"99999999999", L"2500", 2500, 2500},
      {L"42", L"42", 42, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.typed);
    PutAll();
    FakeSystem sys;
    DialogRun run(sys);
    ASSERT_TRUE(run.Open());
    run.SetText(1011, c.typed);
    EXPECT_EQ(run.Text(1011), c.edit);
    EXPECT_EQ(run.SliderPos(), c.slider);
    ASSERT_TRUE(run.Enabled(1004));
    run.Click(1004);
    EXPECT_TRUE(sys.boxes.empty());
    EXPECT_EQ(Dword(L"MaxFramesPerDir"), c.written);
    EXPECT_EQ(run.Close(IDCANCEL), IDCANCEL);
  }
}

TEST(ReelgateDialog, TheSliderAndTheUpDownControlMoveTheirValues) {
  PutAll();
  FakeSystem sys;
  DialogRun run(sys);
  ASSERT_TRUE(run.Open());
  // Keys as the user presses them on the focused slider.
  SendMessageW(run.Item(1008), WM_KEYDOWN, VK_RIGHT, 0);
  // The right-arrow key moves the slider from the stored 1200 to 1201, the edit follows, and Apply
  // becomes enabled.
  SendMessageW(run.Item(1008), WM_KEYUP, VK_RIGHT, 0);
  EXPECT_EQ(run.SliderPos(), 1201);
  EXPECT_EQ(run.Text(1011), L"1201");
  EXPECT_TRUE(run.Enabled(1004));

  // A click on the upper arrow of the padding control.
  RECT r;
  GetClientRect(run.Item(1013), &r);
  LPARAM at = MAKELPARAM(r.right / 2, r.bottom / 4);
  SendMessageW(run.Item(1013), WM_LBUTTONDOWN, MK_LBUTTON, at);
  SendMessageW(run.Item(1013), WM_LBUTTONUP, 0, at);
  // The padding goes from 3 to 4, so the preview gains a zero.
  EXPECT_EQ(SendMessageW(run.Item(1013), UDM_GETPOS32, 0, 0), 4);
  EXPECT_EQ(run.Text(1014), L"Shot 0001.dpx");
  run.Click(1004);
  EXPECT_EQ(Dword(L"MaxFramesPerDir"), 1201u);
  EXPECT_EQ(Dword(L"FrameNumberPadding"), 4u);
  EXPECT_EQ(run.Close(IDCANCEL), IDCANCEL);
}

TEST(ReelgateDialog, AStoredPaddingOfAnySizeIsPreviewedBoundedAndWrittenBack) {
  // Paddings past the ten-digit case: the preview stays at most 127 characters, and an Apply
  // caused by another edit writes the stored padding back unchanged, even 0xFFFFFFFF.
  for (DWORD padding : {11u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(padding);
    PutAll();
    PutDword(L"FrameNumberPadding", padding);
    FakeSystem sys;
    DialogRun run(sys);
    ASSERT_TRUE(run.Open());
    std::wstring shown = run.Text(1014);
    EXPECT_LE(shown.size(), 127u);
    EXPECT_EQ(shown.compare(0, 6, L"Shot 0"), 0) << std::string(shown.begin(), shown.end());
    run.SetText(1009, L"Other ");
    run.Click(1004);
    EXPECT_EQ(Dword(L"FrameNumberPadding"), padding);
    EXPECT_EQ(run.Close(IDCANCEL), IDCANCEL);
  }
}

// One scratch folder choice: what the browser returns, how the volume query answers, and the
// refusal text expected.
struct FolderCase {
  const char* what;
  bool chosen;
  std::wstring path;
  bool fake;  // answer the volume query, else ask the real volume
  BOOL ok;
  DWORD flags;
  const wchar_t* fs;
  const wchar_t* text;  // the refusal, nullptr: accepted (or nothing when not chosen)
};

// Opens on PutAll's values, clicks the browse button once, and checks the message, the volume
// query, Apply's state, the shown folder and what Apply finally writes.
void ChooseFolder(const FolderCase& c) {
  SCOPED_TRACE(c.what);
  PutAll();
  FakeSystem sys;
  sys.browseChosen = c.chosen;
  sys.browsePath = c.path;
  sys.fakeVolume = c.fake;
  sys.volumeOk = c.ok;
  sys.volumeFlags = c.flags;
  sys.volumeFs = c.fs;
  DialogRun run(sys);
  ASSERT_TRUE(run.Open());
  run.Click(1006);
  EXPECT_EQ(sys.browseCalls, 1);
  EXPECT_EQ(sys.browseTitle, L"Select a folder to be used as Reelgate's scratch directory -");
  // The title and flags the dialog passes to the folder browser are compared exactly.
  EXPECT_EQ(sys.browseFlags, 0x209u);
  bool accepted = c.chosen && !c.text;
  if (c.text) {
    ASSERT_EQ(sys.boxes.size(), 1u);
    EXPECT_EQ(sys.boxes[0].caption, kInvalidScratch);
    EXPECT_EQ(sys.boxes[0].text, c.text);
    EXPECT_EQ(sys.boxes[0].type, static_cast<UINT>(MB_ICONINFORMATION));
  } else {
    EXPECT_TRUE(sys.boxes.empty());
  }
  // Only a chosen path that does not start with a backslash is queried, using its first three
  // characters as the root: "F:\x" is queried as "F:\". A network path or a cancelled browse gives
  // no query.
  if (c.chosen && c.path[0] != L'\\') {
    ASSERT_EQ(sys.volumeRoots.size(), 1u);
    EXPECT_EQ(sys.volumeRoots[0], c.path.substr(0, 3));
  } else {
    EXPECT_TRUE(sys.volumeRoots.empty()) << "no volume query for a network path";
  }
  EXPECT_EQ(run.Enabled(1004), accepted);
  EXPECT_EQ(run.Text(1010), accepted ? c.path : L"C:\\scratch");
  // Apply writes the folder shown: the new one, or the previous one kept.
  run.SetText(1009, L"Reel 2 ");
  // Apply is enabled by the other edit even when the folder choice changed nothing.
  run.Click(1004);
  EXPECT_EQ(String(L"ScratchDirectory"), accepted ? L"\\??\\" + c.path : L"\\??\\C:\\scratch");
  EXPECT_EQ(run.Close(IDCANCEL), IDCANCEL);
}

// Shared text of the three volume refusals and the cdrom case.
const wchar_t kUnusable[] = L"The selected folder or drive cannot be used as a Reelgate scratch folder.";

TEST(ReelgateDialog, ChoosingTheScratchFolder) {
  // The refusals come from the file system name, the read-only flag and a failing query; the
  // accepted local folder is checked against the real volume.
  const FolderCase cases[] = {
      {"cancelled", false, L"", false, TRUE, 0, L"", nullptr},
      {"network folder", true, L"\\\\server\\share\\scratch", false, TRUE, 0, L"",
       L"Please select a local folder as your scratch directory."},
      {"movie drive", true, L"M:\\Frame Folder 1", true, TRUE, 0, L"reelGATE", kUnusable},
      {"read-only volume", true, L"E:\\", true, TRUE, FILE_READ_ONLY_VOLUME, L"NTFS", kUnusable},
      {"volume unreadable", true, L"F:\\x", true, FALSE, 0, L"", kUnusable},
      {"local folder", true, L"C:\\windows", false, TRUE, 0, L"", nullptr},
  };
  for (const FolderCase& c : cases) ChooseFolder(c);
}

// Wine reports a cdrom-mapped drive as a read-only volume. The drive must be
// known when the prefix's mount manager starts, so this runs in a prefix of
// its own that maps one (VYR_CDROM_DRIVE).
TEST(ReelgateDialog, RefusesAFolderOnACdromDrive) {
  const wchar_t* cdrom = _wgetenv(L"VYR_CDROM_DRIVE");
  // Skips when the prefix maps no cdrom drive, rather than failing.
  if (!cdrom) GTEST_SKIP() << "no cdrom-mapped drive in this prefix";
  std::wstring root = std::wstring(cdrom) + L"\\";
  // Confirms the mapping really reports a cdrom drive before relying on it.
  ASSERT_EQ(GetDriveTypeW(root.c_str()), static_cast<UINT>(DRIVE_CDROM));
  ChooseFolder({"cdrom drive", true, root + L"frames", false, TRUE, 0, L"", kUnusable});
}

}  // namespace

// The preview without the dialog: templates, paddings and identifiers.
TEST(FilenamePreview, Table) {
  using reelgate::BuildFilenamePreview;
  // Only %M is accepted after a '%', and it is case-sensitive, so "%m" is refused. The template,
  // even after %M expansion, is cut to 32 characters. Padding 0 behaves like 1. Any result is
  // bounded to 127 characters: 'F' and 126 zeros, with the extension dropped.
  struct Case {
    const wchar_t* templ;
    bool frameNumber, dropframe;
    DWORD padding;
    std::wstring want;
  } cases[] = {
      {L"Frame ", true, false, 1, L"Frame 1.dpx"},
      {L"Frame ", true, false, 4, L"Frame 0001.dpx"},
      {L"Frame ", true, false, 10, L"Frame 0000000001.dpx"},
      {L"Frame ", false, true, 4, L"Frame 00.00.00;00.dpx"},
      {L"Frame ", false, false, 4, L"Frame 00.00.00.00.dpx"},
      {L"%M_", true, false, 1, L"<moviename>_1.dpx"},
      {L"%M%M", true, false, 2, L"<moviename><moviename>01.dpx"},
      {L"50%", true, false, 1, L"Invalid frame prefix!"},
      {L"%d%s", false, false, 1, L"Invalid frame prefix!"},
      {L"%m", true, false, 1, L"Invalid frame prefix!"},
      {L"", true, false, 3, L"001.dpx"},
      // The template is cut to 32 characters before the number.
      {L"abcdefghijklmnopqrstuvwxyz0123456789", true, false, 1, L"abcdefghijklmnopqrstuvwxyz012345" L"1.dpx"},
      // %M expands past 32: the expansion is cut as well.
      {L"%M%M%M", false, false, 1, L"<moviename><moviename><moviename00.00.00.00.dpx"},
      // Widths past the shown 127 characters are bounded.
      {L"F", true, false, 200, L"F" + std::wstring(126, L'0')},
      {L"F", true, false, 0xFFFFFFFF, L"F" + std::wstring(126, L'0')},
      {L"F", true, false, 0, L"F1.dpx"},
  };
  // Each case prints the template length and the padding, to tell apart rows whose template is
  // long.
  for (const Case& c : cases)
    EXPECT_EQ(BuildFilenamePreview(c.templ, c.frameNumber, c.dropframe, c.padding), c.want)
        << std::wstring(c.templ).size() << " padding " << c.padding;
}
