// The new-movie dialog driven for real: start-up, the preset table, typed
// sizes, and Create with its name search and failures.
#include <gtest/gtest.h>
#include <shlobj.h>

#include "Harness.h"
#include "MovieFile.h"
#include "resource.h"

using namespace reelstarter_test;
using reelstarter::kMoviePresetTable;
using reelstarter::kPresetCount;

namespace {

// The quotes keep the space in "Program Files" inside the first argument, so the program's own
// path never counts as one of the arguments the tests pass after it.
const wchar_t kProgram[] = L"\"C:\\Program Files\\Veyrand\\Reelstarter.exe\"";
// Expected both when the base name and " 1" to " 1023" are all taken and when the template folder
// is empty, because then every copy fails.
const wchar_t kTooMany[] =
    L"There are too many movies in this directory, try removing some before creating a new one.";
// Expected when the copy is held open by another process, when the template's headers are not
// where they should be, and when the movie's path is one unit too long to mount.
const wchar_t kOpenFailed[] = L"An error occurred, the custom movie cannot be created.";
// Expected when the mount answers a failure and when the shell extension's class cannot be
// created.
const wchar_t kMountFailed[] = L"An error occurred, a new movie cannot be created.";
// The name Create gives the first preset's movie when that name is still free in the folder.
const wchar_t kNtscName[] = L"New Reelgate NTSC 8 Bit Movie.avi";

// Points the registry's template path at the program folder once before all tests and again after
// all of them. The result of TearDown's call is ignored.
class TemplateEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(SetTemplatePath(ProgramFolder()), ERROR_SUCCESS); }
  void TearDown() override { SetTemplatePath(ProgramFolder()); }
};
// Registering during static initialisation makes gtest run SetUp before the first test. gtest
// takes ownership of the environment and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TemplateEnvironment);

// With empty args the line still ends in a space after the quoted program, which is how the tests
// start the dialog without a path.
std::wstring Cmd(const std::wstring& args) { return std::wstring(kProgram) + L" " + args; }
// A command line whose one path puts new movies into the folder.
std::wstring Into(const std::wstring& folder) { return Cmd(L"\"" + folder + L"\\x.avi\""); }

// Several tests point the template path elsewhere and restore it only at their end. A failed
// ASSERT returns before that restore, so each test sets the path again here.
class Dialog : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SetTemplatePath(ProgramFolder()), ERROR_SUCCESS); }
};

TEST_F(Dialog, StartsOnTheFirstPresetWithCreateEnabled) {
  FakeSystem sys;
  DialogRun run(sys, Cmd(L""));
  ASSERT_TRUE(run.Open());
  wchar_t caption[64] = {};
  GetWindowTextW(run.hwnd(), caption, 64);
  EXPECT_STREQ(caption, L"Veyrand Reelgate");
  EXPECT_EQ(run.Sel(IDC_PRESET), 0);
  EXPECT_EQ(run.ItemString(IDC_PRESET, 0), L"NTSC - 8 Bit");
  EXPECT_EQ(run.Text(IDC_WIDTH), L"720");
  EXPECT_EQ(run.Text(IDC_HEIGHT), L"486");
  EXPECT_EQ(run.ItemString(IDC_FRAME_RATE, run.Sel(IDC_FRAME_RATE)), L"29.97");
  EXPECT_EQ(run.ItemString(IDC_AVI_FORMAT, run.Sel(IDC_AVI_FORMAT)), L"YCbCr 8-Bit");
  EXPECT_TRUE(run.Enabled(IDOK));
  // At start-up the dialog has already recorded row 0 as the preset it falls back to.
  EXPECT_EQ(run.dlg().lastValidPreset(), 0);

  // Items in table order, unsorted, separators empty, "Custom" last.
  ASSERT_EQ(run.Count(IDC_PRESET), 42);
  for (int i = 0; i < kPresetCount; ++i) EXPECT_EQ(run.ItemString(IDC_PRESET, i), reelstarter::kPresetNames[i]) << i;
  EXPECT_EQ(run.ItemString(IDC_PRESET, 2), L"");
  EXPECT_EQ(run.ItemString(IDC_PRESET, 40), L"");
  EXPECT_EQ(run.ItemString(IDC_PRESET, 41), L"Custom");
  // Index to rate, as used by the preset rows and cases below: 1 is 24, 3 is 29.97, 5 is 50 and 6
  // is 59.94.
  const wchar_t* rates[] = {L"23.976", L"24", L"25", L"29.97", L"30", L"50", L"59.94", L"60"};
  ASSERT_EQ(run.Count(IDC_FRAME_RATE), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(run.ItemString(IDC_FRAME_RATE, i), rates[i]);
  ASSERT_EQ(run.Count(IDC_AVI_FORMAT), 3);
  EXPECT_EQ(run.ItemString(IDC_AVI_FORMAT, 0), L"YCbCr 8-Bit");
  EXPECT_EQ(run.ItemString(IDC_AVI_FORMAT, 1), L"YCbCr 10-Bit");
  EXPECT_EQ(run.ItemString(IDC_AVI_FORMAT, 2), L"RGB 10-Bit");

  // The dialog sets both icon sizes and answers WM_QUERYDRAGICON. WS_EX_APPWINDOW gives it a
  // taskbar button, and it has no system menu.
  EXPECT_NE(SendMessageW(run.hwnd(), WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(SendMessageW(run.hwnd(), WM_GETICON, ICON_SMALL, 0), 0);
  EXPECT_NE(SendMessageW(run.hwnd(), WM_QUERYDRAGICON, 0, 0), 0);
  EXPECT_TRUE(GetWindowLongW(run.hwnd(), GWL_EXSTYLE) & WS_EX_APPWINDOW);
  EXPECT_FALSE(GetWindowLongW(run.hwnd(), GWL_STYLE) & WS_SYSMENU);
  EXPECT_TRUE(sys.boxes.empty());
  EXPECT_TRUE(run.Click(IDCANCEL));
  EXPECT_EQ(run.Wait(), IDCANCEL);
  // Cancel ends the dialog without a mount call.
  EXPECT_TRUE(sys.calls.empty());
}

TEST_F(Dialog, EveryPresetRowSetsTheFourFieldsAndIsReadBack) {
  FakeSystem sys;
  DialogRun run(sys, Cmd(L""));
  ASSERT_TRUE(run.Open());
  for (int i = 0; i < kPresetCount; ++i) {
    const auto& row = kMoviePresetTable[i];
    // These values are taken before each choice so that a separator row can be checked to change
    // nothing.
    std::wstring w = run.Text(IDC_WIDTH), h = run.Text(IDC_HEIGHT);
    int rate = run.Sel(IDC_FRAME_RATE), format = run.Sel(IDC_AVI_FORMAT), before = run.Sel(IDC_PRESET);
    run.Choose(IDC_PRESET, i);
    // A width of zero marks a separator row in the table. Choosing one falls back to the last
    // valid preset.
    if (row.width == 0) {
      // A separator puts the previous preset back and changes no field.
      EXPECT_EQ(run.Sel(IDC_PRESET), before) << "row " << i;
      EXPECT_EQ(run.Text(IDC_WIDTH), w);
      EXPECT_EQ(run.Text(IDC_HEIGHT), h);
      EXPECT_EQ(run.Sel(IDC_FRAME_RATE), rate);
      EXPECT_EQ(run.Sel(IDC_AVI_FORMAT), format);
      EXPECT_EQ(run.dlg().lastValidPreset(), before);
      continue;
    }
    EXPECT_EQ(run.Sel(IDC_PRESET), i);
    EXPECT_EQ(run.Text(IDC_WIDTH), std::to_wstring(row.width)) << "row " << i;
    EXPECT_EQ(run.Text(IDC_HEIGHT), std::to_wstring(row.height)) << "row " << i;
    EXPECT_EQ(run.Sel(IDC_FRAME_RATE), row.rateIndex) << "row " << i;
    EXPECT_EQ(run.Sel(IDC_AVI_FORMAT), row.formatIndex) << "row " << i;
    EXPECT_EQ(run.dlg().lastValidPreset(), i);
    EXPECT_TRUE(run.Enabled(IDOK));
    // The -1 start makes the check fail if ReadMovieSettings does not write the index.
    int read = -1;
    reelstarter::MovieSettings s;
    EXPECT_TRUE(run.dlg().ReadMovieSettings(&read, &s));
    EXPECT_EQ(read, i);
    EXPECT_EQ(s.width, row.width);
    EXPECT_EQ(s.height, row.height);
    EXPECT_EQ(s.rateIndex, row.rateIndex);
    EXPECT_EQ(s.formatIndex, row.formatIndex);
  }
  // "Custom" leaves everything as it is.
  run.Choose(IDC_PRESET, 39);
  // Row 39, the last preset, left 2048 x 1080, rate 24 and RGB 10-Bit. Choosing "Custom" keeps all
  // four.
  run.Choose(IDC_PRESET, 41);
  EXPECT_EQ(run.Sel(IDC_PRESET), 41);
  EXPECT_EQ(run.Text(IDC_WIDTH), L"2048");
  EXPECT_EQ(run.Text(IDC_HEIGHT), L"1080");
  EXPECT_EQ(run.Sel(IDC_FRAME_RATE), 1);
  EXPECT_EQ(run.Sel(IDC_AVI_FORMAT), 2);
  EXPECT_TRUE(sys.boxes.empty());
}

// What the combo receives from the keyboard and the wheel, through its own
// window procedure.
void Key(HWND combo, WPARAM vk) {
  // The lParam of 1 is a repeat count of one. The key-up value sets the previous-state and
  // transition bits, as a real release does.
  SendMessageW(combo, WM_KEYDOWN, vk, 1);
  SendMessageW(combo, WM_KEYUP, vk, 0xC0000001);
}
void Wheel(HWND combo, int delta) {
  RECT r;
  GetWindowRect(combo, &r);
  // The delta goes in the high word of wParam, and a negative delta is a turn towards the user.
  // WM_MOUSEWHEEL carries screen coordinates, so the combo's centre comes from GetWindowRect.
  SendMessageW(combo, WM_MOUSEWHEEL, MAKEWPARAM(0, delta), MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2));
}

TEST_F(Dialog, KeysAndTheWheelMoveOverSeparatorsToTheNextPreset) {
  FakeSystem sys;
  DialogRun run(sys, Cmd(L""));
  ASSERT_TRUE(run.Open());
  HWND combo = run.Item(IDC_PRESET);
  // The items a move can end on, in list order: every preset and "Custom".
  std::vector<int> valid;
  for (int i = 0; i < kPresetCount; ++i)
    if (kMoviePresetTable[i].width) valid.push_back(i);
  // Item 41 is "Custom". It is added after the table rows, and the check below skips the table for
  // it.
  valid.push_back(41);
  // For "Custom" only the selection is checked, since choosing it changes no field.
  auto expectOn = [&](int item, const char* how) {
    EXPECT_EQ(run.Sel(IDC_PRESET), item) << how;
    if (item == 41) return;
    const auto& row = kMoviePresetTable[item];
    EXPECT_EQ(run.Text(IDC_WIDTH), std::to_wstring(row.width)) << how << " to " << item;
    EXPECT_EQ(run.Text(IDC_HEIGHT), std::to_wstring(row.height)) << how << " to " << item;
    EXPECT_EQ(run.Sel(IDC_FRAME_RATE), row.rateIndex) << how << " to " << item;
    EXPECT_EQ(run.Sel(IDC_AVI_FORMAT), row.formatIndex) << how << " to " << item;
    EXPECT_EQ(run.dlg().lastValidPreset(), item) << how;
  };
  // Down through the whole list, then back up.
  expectOn(0, "start");
  // Each Down has to land on the next entry of valid. From row 1, for example, it skips separator
  // row 2 and ends on row 3.
  for (size_t i = 1; i < valid.size(); ++i) {
    Key(combo, VK_DOWN);
    expectOn(valid[i], "Down");
  }
  // "Custom" left the fields of the last preset.
  EXPECT_EQ(run.Text(IDC_WIDTH), L"2048");
  // Down on the last item stays there rather than wrapping to the top.
  Key(combo, VK_DOWN);
  expectOn(41, "Down at the end");
  // Counts down without going below zero on an unsigned index. It starts at valid.size() - 2, the
  // item above "Custom", and ends on row 0.
  for (size_t i = valid.size() - 1; i-- > 0;) {
    Key(combo, VK_UP);
    expectOn(valid[i], "Up");
  }
  Key(combo, VK_UP);
  expectOn(0, "Up at the top");
  // Right and Left move as Down and Up do.
  Key(combo, VK_RIGHT);
  Key(combo, VK_RIGHT);
  expectOn(3, "Right");
  Key(combo, VK_LEFT);
  expectOn(1, "Left");

  // The wheel: towards the user moves down the list.
  Wheel(combo, -WHEEL_DELTA);
  expectOn(3, "wheel down");
  Wheel(combo, WHEEL_DELTA);
  expectOn(1, "wheel up");
  // Row 39 is followed by separator row 40, so one wheel step down has to land on 41.
  run.Choose(IDC_PRESET, 39);
  Wheel(combo, -WHEEL_DELTA);
  expectOn(41, "wheel down over the last separator");

  // With the list open, the keys move the same way.
  run.Choose(IDC_PRESET, 1);
  // With the list dropped down, the keys go through the list's own handling. Return then closes
  // the list and keeps row 3.
  SendMessageW(combo, CB_SHOWDROPDOWN, TRUE, 0);
  EXPECT_TRUE(SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0));
  Key(combo, VK_DOWN);
  expectOn(3, "Down in the open list");
  Key(combo, VK_UP);
  expectOn(1, "Up in the open list");
  Key(combo, VK_DOWN);
  Key(combo, VK_RETURN);
  EXPECT_FALSE(SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0));
  expectOn(3, "Enter");

  // A click on a separator still puts the last valid preset back.
  run.Choose(IDC_PRESET, 2);
  expectOn(3, "a click on a separator");
  EXPECT_TRUE(sys.boxes.empty());
}

TEST_F(Dialog, TypedSizesSelectTheMatchingPresetAndGateCreate) {
  struct Case {
    const wchar_t* width;
    const wchar_t* height;
    int rate, format;
    // Also the expected lastValidPreset, so a typed size that matches no row falls back to
    // "Custom".
    int preset;  // 41: Custom
    bool create;
  };
  // Create is enabled only for sizes from 1 to 4000. Matching uses the low 16 bits: 66256 - 65536
  // = 720, so 66256 x 486 finds row 0 and Create stays disabled. 65537 becomes 1, which matches no
  // row.
  const Case cases[] = {
      {L"1280", L"720", 6, 0, 8, true},    // "HD 720p 59.94 - 8 Bit"
      {L"1280", L"721", 6, 0, 41, true},   // no preset, still a valid size
      {L"  +720x", L"486", 3, 0, 0, true}, // blanks, sign and trailing text
      {L"4000", L"4000", 0, 0, 41, true},
      {L"1", L"1", 0, 0, 41, true},
      {L"4001", L"486", 3, 0, 41, false},
      {L"0", L"486", 3, 0, 41, false},
      {L"720", L"", 3, 0, 41, false},
      {L"65537", L"486", 3, 0, 41, false},
      {L"-720", L"486", 3, 0, 41, false},
      {L"abc", L"486", 3, 0, 41, false},
      // Matching takes the 16-bit values: 66256 is 720 there.
      {L"66256", L"486", 3, 0, 0, false},
      // All fields zero: a separator row is never a match.
      {L"0", L"0", 0, 0, 41, false},
      {L"2048", L"1556", 1, 2, 31, true},
      {L"2048", L"1556", 5, 2, 41, true},  // rate 50 has no preset
  };
  FakeSystem sys;
  DialogRun run(sys, Cmd(L""));
  ASSERT_TRUE(run.Open());
  for (const Case& c : cases) {
    // Rate and format are set before the sizes, since each typed field reruns the match against
    // all four fields.
    run.Choose(IDC_FRAME_RATE, c.rate);
    run.Choose(IDC_AVI_FORMAT, c.format);
    run.Type(IDC_WIDTH, c.width);
    run.Type(IDC_HEIGHT, c.height);
    EXPECT_EQ(run.Sel(IDC_PRESET), c.preset) << c.width << " x " << c.height;
    EXPECT_EQ(run.dlg().lastValidPreset(), c.preset) << c.width << " x " << c.height;
    EXPECT_EQ(run.Enabled(IDOK), c.create) << c.width << " x " << c.height;
  }
  // Setting the width first passes through "Custom" and ends on the preset.
  run.Choose(IDC_PRESET, 3);
  // Choosing row 3 writes its width of 1920 into the field.
  EXPECT_EQ(run.Sel(IDC_PRESET), 3);
  EXPECT_EQ(run.Text(IDC_WIDTH), L"1920");
}

struct StartCase {
  const char* name;
  // 1 leaves the key missing. 2 creates the key with no TemplatePath value. 3 writes TemplatePath
  // as a DWORD.
  int registry;  // 0 value set, 1 key missing, 2 value missing, 3 value not a string
  const wchar_t* args;
  const wchar_t* text;
};

TEST_F(Dialog, StartUpFailuresShowTheirTextAndEnd) {
  const wchar_t kParams[] = L"Movie creation parameters cannot be found, the new movie cannot be created.";
  const wchar_t kTemplate[] = L"Movie template parameters cannot be found, the new movie cannot be created.";
  const StartCase cases[] = {
      {"key missing", 1, L"", kParams},
      {"value missing", 2, L"", kTemplate},
      {"value not a string", 3, L"", kTemplate},
      // The registry comes before the command line: "-M" needs it too.
      {"-M, value missing", 2, L"-M C:\\m.avi", kTemplate},
  };
  for (const StartCase& c : cases) {
    // Every case starts from a deleted key, so nothing remains from the previous case.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, reelstarter::kRegistryKey);
    if (c.registry != 1) {
      HKEY key = nullptr;
      ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, reelstarter::kRegistryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr),
                ERROR_SUCCESS);
      RegCloseKey(key);
    }
    if (c.registry == 3) {
      DWORD v = 1;
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, reelstarter::kRegistryKey, L"TemplatePath", REG_DWORD, &v, sizeof v);
    }
    FakeSystem sys;
    DialogRun run(sys, Cmd(c.args));
    // The result of Open is not checked, because a start-up failure can end the dialog before it
    // is shown.
    run.Open();
    // A start-up failure ends with 0 after exactly one error box, and with no mount.
    EXPECT_EQ(run.Wait(), 0) << c.name;
    ASSERT_EQ(sys.boxes.size(), 1u) << c.name;
    EXPECT_EQ(sys.boxes[0].text, c.text) << c.name;
    EXPECT_EQ(sys.boxes[0].caption, L"Error");
    EXPECT_EQ(sys.boxes[0].type, static_cast<UINT>(MB_ICONEXCLAMATION));
    EXPECT_TRUE(sys.calls.empty()) << c.name;
  }
  // The loop leaves the key deleted or holding a DWORD, so the template path is written back
  // before the next test.
  ASSERT_EQ(SetTemplatePath(ProgramFolder()), ERROR_SUCCESS);
}

TEST_F(Dialog, ComSetUpBeforeTheDialogIsAnInternalError) {
  FakeSystem sys;
  // The third argument asks the run for the state the test name describes. The expected result is
  // then the internal-error box and a 0 result, not the dialog.
  DialogRun run(sys, Cmd(L""), true);
  run.Open();
  EXPECT_EQ(run.Wait(), 0);
  ASSERT_EQ(sys.boxes.size(), 1u);
  EXPECT_EQ(sys.boxes[0].text, L"An internal error occurred and the new movie cannot be created.");
  EXPECT_EQ(sys.boxes[0].caption, L"Error");
}

TEST_F(Dialog, TheCommandLineChoosesTheTargetFolder) {
  wchar_t profile[MAX_PATH] = {};
  // The expected default folder is the Desktop folder under the user's profile.
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, 0, profile), S_OK);
  const std::wstring desktop = std::wstring(profile) + L"\\Desktop";
  struct Case {
    const wchar_t* args;
    std::wstring folder;
  };
  // Only a single argument chooses the folder, and its quotes are removed. A bare file name gives
  // an empty folder, and three arguments fall back to the Desktop.
  const Case cases[] = {
      {L"", desktop},
      {L"C:\\Movies\\x.avi", L"C:\\Movies"},
      {L"\"D:\\My Movies\\Reel 1\\shot.avi\"", L"D:\\My Movies\\Reel 1"},
      {L"x.avi", L""},
      {L"a b c", desktop},
  };
  for (const Case& c : cases) {
    FakeSystem sys;
    DialogRun run(sys, Cmd(c.args));
    ASSERT_TRUE(run.Open()) << c.args;
    EXPECT_EQ(run.dlg().targetFolder(), c.folder) << c.args;
    EXPECT_EQ(run.dlg().templateFolder(), ProgramFolder());
    EXPECT_TRUE(run.Click(IDCANCEL));
    EXPECT_EQ(run.Wait(), IDCANCEL);
    EXPECT_TRUE(sys.boxes.empty());
  }
}

TEST_F(Dialog, DashMMountsTheMovieSilentlyAndQuits) {
  struct Case {
    std::wstring args;
    bool mounts;
    HRESULT answer;
  };
  // "C:\" plus n characters plus ".avi" adds 7 units, so these paths are 1023 and 1024 units long.
  // Only the first is mounted.
  const std::wstring longest(1023 - 7, L'a'), tooLong(1024 - 7, L'a');
  const Case cases[] = {
      {L"-M \"C:\\Movies\\Shot 1.avi\"", true, S_OK},
      {L"-M C:\\Movies\\fails.avi", true, E_FAIL},  // nothing shown either
      {L"-m C:\\Movies\\x.avi", false, S_OK},        // two arguments without "-M"
      {L"C:\\a.avi C:\\b.avi", false, S_OK},
      {L"-M C:\\" + longest + L".avi", true, S_OK},
      {L"-M C:\\" + tooLong + L".avi", false, S_OK},  // does not fit the request
  };
  for (const Case& c : cases) {
    FakeSystem sys;
    sys.mountAnswer = c.answer;
    DialogRun run(sys, Cmd(c.args));
    run.Open();
    // The quit message ends the dialog's loop, whatever its result.
    EXPECT_NE(run.Wait(), -2) << c.args.substr(0, 40);
    EXPECT_TRUE(sys.boxes.empty());
    if (!c.mounts) {
      EXPECT_TRUE(sys.calls.empty()) << c.args.substr(0, 40);
      continue;
    }
    ASSERT_EQ(sys.calls.size(), 1u) << c.args.substr(0, 40);
    // Drops "-M " and then any surrounding quotes, giving the path the mount should receive.
    std::wstring path = c.args.substr(3);
    if (path[0] == L'"') path = path.substr(1, path.size() - 2);
    EXPECT_EQ(sys.calls[0].path, path);
    // The byte count is two per UTF-16 unit, with no terminator counted.
    EXPECT_EQ(sys.calls[0].bytes, path.size() * 2);
    // #32770 is the system dialog class, so the mount's owner window is the dialog itself.
    EXPECT_EQ(sys.ownerClasses[0], L"#32770") << "the dialog owns the mount";
  }
}

class Create : public Dialog {
 protected:
  // Runs the dialog into the folder, optionally types a size, presses Create.
  INT_PTR RunCreate(FakeSystem& sys, const std::wstring& folder, int preset = 0) {
    DialogRun run(sys, Into(folder));
    if (!run.Open()) return -5;
    if (preset >= 0) run.Choose(IDC_PRESET, preset);
    if (!run.Click(IDOK)) return -4;
    return run.Wait();
  }
};

// The first run takes the base name and the second takes " 1". With " 2" and " 3" already present,
// the third run moves on to " 4".
TEST_F(Create, TheNameSearchTakesTheFirstFreeName) {
  TempFolder dir;
  FakeSystem sys;
  EXPECT_EQ(RunCreate(sys, dir.path()), IDOK);
  EXPECT_EQ(RunCreate(sys, dir.path()), IDOK);
  // " 2" and " 3" taken by others: the next is " 4".
  WriteAll(dir.File(L"New Reelgate NTSC 8 Bit Movie 2.avi"), {1});
  WriteAll(dir.File(L"New Reelgate NTSC 8 Bit Movie 3.avi"), {1});
  EXPECT_EQ(RunCreate(sys, dir.path()), IDOK);
  EXPECT_TRUE(sys.boxes.empty());
  ASSERT_EQ(sys.calls.size(), 3u);
  EXPECT_EQ(sys.calls[0].path, dir.File(kNtscName));
  EXPECT_EQ(sys.calls[1].path, dir.File(L"New Reelgate NTSC 8 Bit Movie 1.avi"));
  EXPECT_EQ(sys.calls[2].path, dir.File(L"New Reelgate NTSC 8 Bit Movie 4.avi"));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sys.calls[i].bytes, sys.calls[i].path.size() * 2);
    EXPECT_EQ(sys.ownerClasses[i], L"#32770");
    std::vector<unsigned char> movie = ReadAll(sys.calls[i].path);
    // Patching rewrites fields in place, so each movie is as long as the template.
    ASSERT_EQ(movie.size(), ReadAll(ProgramFolder() + L"\\Generic Template.avi").size());
    EXPECT_EQ(Le32(movie, 112), 0x59565955u) << "UYVY";
    EXPECT_EQ(Le32(movie, 128), 333667u);
  }
}

TEST_F(Create, ACustomSizeGetsTheCustomName) {
  TempFolder dir;
  FakeSystem sys;
  DialogRun run(sys, Into(dir.path()));
  ASSERT_TRUE(run.Open());
  run.Type(IDC_WIDTH, L"1921");
  run.Type(IDC_HEIGHT, L"1080");
  ASSERT_EQ(run.Sel(IDC_PRESET), 41);
  ASSERT_TRUE(run.Click(IDOK));
  EXPECT_EQ(run.Wait(), IDOK);
  ASSERT_EQ(sys.calls.size(), 1u);
  EXPECT_EQ(sys.calls[0].path, dir.File(L"Veyrand Reelgate Custom Movie.avi"));
  std::vector<unsigned char> m = ReadAll(sys.calls[0].path);
  ASSERT_GE(m.size(), 212u);
  EXPECT_EQ(Le32(m, 188), 0x43594448u) << "HDYC";
  EXPECT_EQ(Le32(m, 192), 4151520u);
  EXPECT_EQ(Le32(m, 144), 4151528u);
  EXPECT_EQ(Le32(m, 32), 33366u);
}

TEST_F(Create, FailuresShowTheirTextAndTheDialogStillEnds) {
  // The base name and " 1" to " 1023" taken.
  TempFolder full;
  WriteAll(full.File(kNtscName), {1});
  for (int n = 1; n <= 1023; ++n)
    WriteAll(full.File(L"New Reelgate NTSC 8 Bit Movie " + std::to_wstring(n) + L".avi"), {1});
  {
    FakeSystem sys;
    EXPECT_EQ(RunCreate(sys, full.path()), IDOK);
    ASSERT_EQ(sys.boxes.size(), 1u);
    EXPECT_EQ(sys.boxes[0].text, kTooMany);
    EXPECT_EQ(sys.boxes[0].caption, L"Error");
    EXPECT_EQ(sys.boxes[0].type, static_cast<UINT>(MB_ICONEXCLAMATION));
    EXPECT_TRUE(sys.calls.empty());
  }
  // A missing template fails every copy the same way.
  {
    TempFolder dir, empty;
    // With no template in the folder, each copy in the name search fails. The search then ends
    // with the same too-many text.
    ASSERT_EQ(SetTemplatePath(empty.path()), ERROR_SUCCESS);
    FakeSystem sys;
    EXPECT_EQ(RunCreate(sys, dir.path()), IDOK);
    ASSERT_EQ(sys.boxes.size(), 1u);
    EXPECT_EQ(sys.boxes[0].text, kTooMany);
    ASSERT_EQ(SetTemplatePath(ProgramFolder()), ERROR_SUCCESS);
  }
  // The mount fails: its text, and the patched copy stays.
  {
    TempFolder dir;
    FakeSystem sys;
    sys.mountAnswer = E_FAIL;
    // Preset 11 gives the NTSC 10 Bit name. When the mount fails, the patched copy is left in the
    // folder.
    EXPECT_EQ(RunCreate(sys, dir.path(), 11), IDOK);
    ASSERT_EQ(sys.boxes.size(), 1u);
    EXPECT_EQ(sys.boxes[0].text, kMountFailed);
    ASSERT_EQ(sys.calls.size(), 1u);
    std::vector<unsigned char> m = ReadAll(dir.File(L"New Reelgate NTSC 10 Bit Movie.avi"));
    ASSERT_GE(m.size(), 212u);
    EXPECT_EQ(Le32(m, 188), 0x30313276u) << "v210";
  }
  // The shell extension's class is not registered.
  {
    TempFolder dir;
    FakeSystem sys;
    // The fake answers the creation with REGDB_E_CLASSNOTREG. The copy already exists at that
    // point and is kept.
    sys.unregisteredClass = true;
    EXPECT_EQ(RunCreate(sys, dir.path()), IDOK);
    EXPECT_EQ(sys.createResult, REGDB_E_CLASSNOTREG);
    ASSERT_EQ(sys.boxes.size(), 1u);
    EXPECT_EQ(sys.boxes[0].text, L"An error occurred, a new movie cannot be created.");
    EXPECT_TRUE(Exists(dir.File(kNtscName)));
  }
}

// The copy is made, then cannot be opened or patched: the failure's text, no
// mount, and the copy stays as far as it was written, closed.
TEST_F(Create, ACopyThatCannotBeOpenedOrPatchedStaysAsFarAsItWasWritten) {
  const std::vector<unsigned char> tpl = ReadAll(ProgramFolder() + L"\\Generic Template.avi");
  reelstarter::HeaderField fields[reelstarter::kHeaderFieldCount];
  // The fields preset 0 writes: their offsets, sizes and values give the bytes expected below.
  ASSERT_TRUE(reelstarter::BuildHeaderFields(kMoviePresetTable[0], fields));
  const wchar_t kWriteFailed[] = L"An error occurred while creating the custom movie.";
  struct Case {
    std::string name;
    bool hold;
    int failSeek, failWrite, shortWrite;
    int patched;  // fields written whole before the failure
  };
  // Holding the copy open or failing the first seek leaves no field patched. Failing seek 6 leaves
  // fields 0 to 5 patched. A short final write leaves field 13 without its last byte.
  std::vector<Case> cases = {{"held open by another program", true, -1, -1, -1, 0},
                             {"first seek", false, 0, -1, -1, 0},
                             {"seek 6", false, 6, -1, -1, 6},
                             {"last write short", false, -1, -1, 13, 13}};
  for (int k = 0; k < reelstarter::kHeaderFieldCount; ++k)
    cases.push_back({"write " + std::to_string(k), false, -1, k, -1, k});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    FakeSystem sys;
    sys.holdCopyOpen = c.hold;
    sys.failSeek = c.failSeek;
    sys.failWrite = c.failWrite;
    sys.shortWrite = c.shortWrite;
    EXPECT_EQ(RunCreate(sys, dir.path()), IDOK);
    ASSERT_EQ(sys.boxes.size(), 1u);
    EXPECT_EQ(sys.boxes[0].text, c.hold ? kOpenFailed : kWriteFailed);
    EXPECT_EQ(sys.boxes[0].caption, L"Error");
    EXPECT_EQ(sys.boxes[0].type, static_cast<UINT>(MB_ICONEXCLAMATION));
    EXPECT_TRUE(sys.calls.empty()) << "nothing is mounted";
    // The holder's handle has to be closed before the copy can be opened without sharing and the
    // folder removed.
    if (sys.holder != INVALID_HANDLE_VALUE) CloseHandle(sys.holder);
    sys.holder = INVALID_HANDLE_VALUE;

    const std::wstring movie = dir.File(kNtscName);
    // Closed: opening it without sharing works.
    HANDLE h = CreateFileW(movie.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the copy is still open: " << GetLastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    std::vector<unsigned char> m = ReadAll(movie);
    ASSERT_EQ(m.size(), tpl.size());
    for (int i = 0; i < reelstarter::kHeaderFieldCount; ++i) {
      const auto& f = fields[i];
      std::vector<unsigned char> want(tpl.begin() + f.offset, tpl.begin() + f.offset + f.bytes);
      // Patched fields hold their value in little-endian order: a 4-byte field with value
      // 0x00010203 reads 03 02 01 00.
      if (i < c.patched)
        for (uint32_t b = 0; b < f.bytes; ++b) want[b] = static_cast<unsigned char>(f.value >> (8 * b));
      else if (i == c.patched && c.shortWrite == i)
        for (uint32_t b = 0; b + 1 < f.bytes; ++b) want[b] = static_cast<unsigned char>(f.value >> (8 * b));
      EXPECT_EQ(std::vector<unsigned char>(m.begin() + f.offset, m.begin() + f.offset + f.bytes), want)
          << "field " << i << " at " << f.offset;
    }
    // Nothing outside the fields changed.
    std::vector<unsigned char> rest = m, tplRest = tpl;
    // Zeroing every field range in both buffers leaves only the bytes that must match the template
    // unchanged.
    for (const auto& f : fields)
      for (uint32_t b = 0; b < f.bytes; ++b) rest[f.offset + b] = tplRest[f.offset + b] = 0;
    EXPECT_EQ(rest, tplRest);
  }
}

TEST_F(Create, NoFormatOrRateChosenLeavesTheUnpatchedCopy) {
  const std::vector<unsigned char> tpl = ReadAll(ProgramFolder() + L"\\Generic Template.avi");
  for (int combo : {IDC_AVI_FORMAT, IDC_FRAME_RATE}) {
    TempFolder dir;
    FakeSystem sys;
    DialogRun run(sys, Into(dir.path()));
    ASSERT_TRUE(run.Open());
    // Clearing either selection moves the preset to "Custom" but leaves Create enabled. The
    // unknown-codec box then comes after the copy was made.
    run.Choose(combo, -1);
    ASSERT_EQ(run.Sel(IDC_PRESET), 41);
    ASSERT_TRUE(run.Click(IDOK));
    EXPECT_EQ(run.Wait(), IDOK);
    ASSERT_EQ(sys.boxes.size(), 1u) << combo;
    EXPECT_EQ(sys.boxes[0].text, L"An unknown codec is being used, the custom movie cannot be created.");
    EXPECT_TRUE(sys.calls.empty());
    // The copy was made before the format was looked at, and stays.
    EXPECT_EQ(ReadAll(dir.File(L"Veyrand Reelgate Custom Movie.avi")), tpl);
  }
}

TEST_F(Create, AReadOnlyTemplateGivesAWritableMovie) {
  TempFolder tpl, dir;
  std::wstring source = tpl.File(L"Generic Template.avi");
  ASSERT_TRUE(CopyFileW((ProgramFolder() + L"\\Generic Template.avi").c_str(), source.c_str(), FALSE));
  // The movie must not inherit the template's read-only attribute, and the template must keep it.
  ASSERT_TRUE(SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_EQ(SetTemplatePath(tpl.path()), ERROR_SUCCESS);
  FakeSystem sys;
  EXPECT_EQ(RunCreate(sys, dir.path(), 1), IDOK);
  ASSERT_EQ(SetTemplatePath(ProgramFolder()), ERROR_SUCCESS);
  EXPECT_TRUE(sys.boxes.empty());
  std::wstring movie = dir.File(L"New Reelgate PAL 8 Bit Movie.avi");
  DWORD attributes = GetFileAttributesW(movie.c_str());
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(attributes & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(Le32(ReadAll(movie), 68), 576u);
  EXPECT_TRUE(GetFileAttributesW(source.c_str()) & FILE_ATTRIBUTE_READONLY) << "the template keeps its own";
}

TEST_F(Create, ATemplateWithItsHeadersElsewhereIsRefusedBeforeCopying) {
  std::vector<unsigned char> good = ReadAll(ProgramFolder() + L"\\Generic Template.avi");
  ASSERT_GE(good.size(), 212u);
  struct Case {
    const char* name;
    size_t at;        // byte to spoil, or the length to cut to
    bool cut;
  };
  // XOR with 0x20 changes one byte at the named header's position. A cut to 211 bytes is one short
  // of the 212 bytes the patched fields reach.
  const Case cases[] = {{"avih", 24, false}, {"strh", 100, false}, {"strf", 164, false},
                        {"211 bytes", 211, true}, {"empty", 0, true}};
  for (const Case& c : cases) {
    std::vector<unsigned char> bad = good;
    if (c.cut)
      bad.resize(c.at);
    else
      bad[c.at] ^= 0x20;
    TempFolder tpl, dir;
    ASSERT_TRUE(WriteAll(tpl.File(L"Generic Template.avi"), bad));
    ASSERT_EQ(SetTemplatePath(tpl.path()), ERROR_SUCCESS);
    FakeSystem sys;
    EXPECT_EQ(RunCreate(sys, dir.path()), IDOK) << c.name;
    ASSERT_EQ(sys.boxes.size(), 1u) << c.name;
    EXPECT_EQ(sys.boxes[0].text, kOpenFailed) << c.name;
    // The template is checked before any copy is made, so a bad template leaves no movie behind.
    EXPECT_FALSE(Exists(dir.File(kNtscName))) << c.name;
    EXPECT_TRUE(sys.calls.empty());
  }
  ASSERT_EQ(SetTemplatePath(ProgramFolder()), ERROR_SUCCESS);
}

TEST_F(Create, AMoviePathTheShellExtensionCannotMountIsRefusedBeforeCopying) {
  TempFolder base;
  // Sub-folder names that bring the movie's path to 251 and to 252 units.
  const size_t fixed = base.path().size() + 1 + 1 + wcslen(kNtscName);
  ASSERT_LT(fixed + 2, 251u);
  for (size_t total : {251u, 252u}) {
    std::wstring folder = base.path() + L"\\" + std::wstring(total - fixed, L'd');
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    FakeSystem sys;
    EXPECT_EQ(RunCreate(sys, folder), IDOK);
    std::wstring movie = folder + L"\\" + kNtscName;
    ASSERT_EQ(movie.size(), total);
    // A movie path of 251 units is mounted. At 252 the movie is refused before it is copied.
    if (total == 251) {
      EXPECT_TRUE(sys.boxes.empty());
      ASSERT_EQ(sys.calls.size(), 1u);
      EXPECT_EQ(sys.calls[0].path, movie);
    } else {
      ASSERT_EQ(sys.boxes.size(), 1u);
      EXPECT_EQ(sys.boxes[0].text, kOpenFailed);
      EXPECT_FALSE(Exists(movie));
      EXPECT_TRUE(sys.calls.empty());
    }
  }
}

// The shipped creation path: CoCreateInstance of the shell extension's
// class, here answered by a class object of this process.
TEST(MountMovie, CreatesTheShellExtensionsClassAndPassesThePath) {
  // The class object is registered in this process, so CoCreateInstance for CLSID_AviContextMenu
  // reaches the fake factory instead of the shell extension.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  std::vector<MountCall> calls;
  auto* factory = new FakeFactory([&](const MountCall& c) {
    calls.push_back(c);
    return c.path == L"C:\\fail.avi" ? E_FAIL : S_OK;
  });
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_AviContextMenu, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  auto& real = reelstarter::ReelstarterSystem::Real();
  EXPECT_TRUE(reelstarter::MountMovie(real, nullptr, L"C:\\Movies\\New.avi"));
  EXPECT_FALSE(reelstarter::MountMovie(real, nullptr, L"C:\\fail.avi"));
  // A 1024-unit path is refused before any call is made, which is why only three calls are
  // recorded.
  EXPECT_FALSE(reelstarter::MountMovie(real, nullptr, std::wstring(1024, L'x')));
  EXPECT_TRUE(reelstarter::MountMovie(real, nullptr, std::wstring(1023, L'x')));
  CoRevokeClassObject(cookie);
  // Revoking first makes COM drop its own reference, and Release then drops the one from new.
  factory->Release();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].owner, nullptr);
  EXPECT_EQ(calls[0].path, L"C:\\Movies\\New.avi");
  // "C:\Movies\New.avi" is 17 units, so 34 bytes.
  EXPECT_EQ(calls[0].bytes, 34u);
  EXPECT_EQ(calls[2].path.size(), 1023u);
  EXPECT_EQ(calls[2].bytes, 2046u);
  CoUninitialize();
}

}  // namespace
