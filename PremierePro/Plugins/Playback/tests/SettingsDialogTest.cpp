// The settings dialog as the host reaches it: selector 34 of the built
// module, run on a thread of its own and driven from the test's thread the
// way a user would, with the host's block checked afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SimHost.h"
#include "DialogThread.h"

namespace {

// The finder below matches the dialog by this title together with the standard dialog class
// "#32770".
const char kCaption[] = "Strando Playback Settings";
enum {
  kRealTime = 1000, kAbort = 1002, kNone = 1003, kDirect3D = 1004, kOpenGL = 1005, kGroup = 1006,
  kNative = 1007, kVariCam = 1008, kOk = 1116, kCancel = 1117
};

// Reading through this pointer faults. volatile keeps the compiler from removing or folding the
// read.
int* volatile g_unmapped = reinterpret_cast<int*>(16);
// This stands in for the host's query function. Query 1, which Sequence fills with the width,
// faults. Query 2 answers 720, and every other query, including both rate queries, answers 0.
uint32_t HOST_API WidthFaults(int32_t number) {
  if (number == 1) return uint32_t(*g_unmapped);
  return number == 2 ? 720 : 0;
}

// The selector's record: the host block's pointer sits at offset 12.
struct SettingsRecord {
  // The record is 12 bytes of head, then the block pointer, then 4 more bytes. SetUp fills it with
  // 0xA5 so any write to the head can be detected.
  uint8_t bytes[12 + sizeof(void*) + 4];
  // memcpy is used because a pointer at offset 12 need not be aligned on a 64-bit build.
  void* Block() const {
    void* b;
    std::memcpy(&b, bytes + 12, sizeof b);
    return b;
  }
  void SetBlock(void* b) { std::memcpy(bytes + 12, &b, sizeof b); }
};

// The dialog lives inside the module: the test holds no dialog object.
struct InsideTheModule {
  // DialogThread needs a dialog type. The runner below ignores this object and calls the module
  // instead.
  INT_PTR DoModal() { return -1; }
};

// Selector 34 on the dialog's own thread.
class DialogRun : public vyrui_test::DialogThread<InsideTheModule> {
 public:
  // On the dialog thread the runner calls selector 34 with a null third argument. Its result is
  // what Wait returns, and the tests expect 13 for every way out.
  DialogRun(PlayEntryFn entry, HostStdParms* parms, SettingsRecord* record) {
    SetRunner([=](InsideTheModule&) -> INT_PTR { return entry(34, parms, nullptr, record); });
    SetFinder([](HWND hwnd) {
      char cls[64] = {}, title[128] = {};
      GetClassNameA(hwnd, cls, sizeof cls);
      GetWindowTextA(hwnd, title, sizeof title);
      return std::strcmp(cls, "#32770") == 0 && std::strcmp(title, kCaption) == 0;
    });
  }
  std::string Text(int id) const {
    char buf[512] = {};
    GetWindowTextA(Item(id), buf, sizeof buf);
    return buf;
  }
  void Click(int id) { ASSERT_TRUE(DialogThread::Click(id)) << "button " << id << " is disabled"; }
  // A key as the user presses it, through the dialog's own message loop.
  void Key(WPARAM key) {
    GUITHREADINFO gui = {};
    gui.cbSize = sizeof gui;
    const DWORD thread = GetWindowThreadProcessId(hwnd(), nullptr);
    HWND target = GetGUIThreadInfo(thread, &gui) && gui.hwndFocus ? gui.hwndFocus : hwnd();
    PostMessageA(target, WM_KEYDOWN, key, 1);
    PostMessageA(target, WM_KEYUP, key, 0xC0000001);
  }
  // Texts of the dialog's children, in creation order.
  std::vector<std::string> ChildTexts() const {
    std::vector<std::string> texts;
    for (HWND c = GetWindow(hwnd(), GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
      char buf[512] = {};
      GetWindowTextA(c, buf, sizeof buf);
      texts.push_back(buf);
    }
    return texts;
  }
};

class SettingsDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The module is loaded from beside the test program. The record head is filled with 0xA5, the
    // block starts null, and the default sequence is 1920x1080 at 30000/1001.
    ASSERT_TRUE(plugin.Load(PathBesideProgram("VYRPlayer.prm").c_str(), "xPlayEntry"));
    std::memset(&record, 0xA5, sizeof record);
    record.SetBlock(nullptr);
    Sequence(1920, 1080, 30000, 1001);
  }
  void TearDown() override {
    // The block is freed through the host's memory suite, which is also where the module allocates
    // its blocks.
    if (void* b = record.Block()) host.Tables()->memory->free(b);
    EXPECT_TRUE(SimHost::GuardsIntact());
  }
  // Queries 1 and 2 take the frame size, and queries 25 and 26 take the rate as numerator and
  // denominator.
  void Sequence(uint32_t w, uint32_t h, uint32_t num, uint32_t den) {
    host.SetQuery(1, w);
    host.SetQuery(2, h);
    host.SetQuery(25, num);
    host.SetQuery(26, den);
  }
  // The block is allocated from the host's memory, so the module can free or replace it as it
  // would a real stored block.
  void* StoredBlock(const std::vector<uint8_t>& bytes) {
    void* b = host.Tables()->memory->allocate(uint32_t(bytes.size()));
    std::memcpy(b, bytes.data(), bytes.size());
    record.SetBlock(b);
    return b;
  }
  std::vector<uint8_t> BlockBytes() {
    void* b = record.Block();
    if (!b) return {};
    // blockSize gives the whole block's length, so a block of any size is compared in full.
    const uint32_t n = host.Tables()->memory->blockSize(b);
    return std::vector<uint8_t>(static_cast<uint8_t*>(b), static_cast<uint8_t*>(b) + n);
  }
  bool RecordHeadUntouched() const {
    for (int i = 0; i < 12; ++i)
      if (record.bytes[i] != 0xA5) return false;
    return true;
  }
  SimHost host;
  LoadedPlugin plugin;
  SettingsRecord record;
};

TEST_F(SettingsDialog, LayoutAndTexts) {
  // The stored block has byte 8 set to 2. That value checks the hidden OpenGL button, whereas the
  // default of 1 checks Direct3D.
  StoredBlock({2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0});
  DialogRun run(plugin.entry, host.StdParms(), &record);
  ASSERT_TRUE(run.Open());
  const std::vector<std::string> want = {"Playback", "&Abort on Dropped Frame", "RT Transitions",
                                         "&Render HD transitions in real time", "720p format selection",
                                         "Use &native format", "Use &VariCam format",
                                         "Desktop Preview Accelleration", "Non&e", "&Direct3D", "&OpenGL",
                                         "For an existing project please save, close then reopen the project "
                                         "for these changes to take effect.",
                                         "OK", "Cancel"};
  EXPECT_EQ(run.ChildTexts(), want);
  // The OpenGL button is hidden, yet a stored OpenGL mode checks it.
  EXPECT_FALSE(run.Visible(kOpenGL));
  EXPECT_TRUE(run.Checked(kOpenGL));
  EXPECT_FALSE(run.Checked(kNone));
  EXPECT_FALSE(run.Checked(kDirect3D));
  // OK is the dialog's default button, which is why Enter saves in WaysOut.
  EXPECT_EQ(SendMessageA(run.hwnd(), DM_GETDEFID, 0, 0), MAKELRESULT(kOk, DC_HASDEFID));
  // Group starts: the two radio groups stay apart.
  for (int id : {kAbort, kRealTime, kNative, kNone, kOk})
    EXPECT_TRUE(GetWindowLongA(run.Item(id), GWL_STYLE) & WS_GROUP) << id;
  for (int id : {kVariCam, kDirect3D, kOpenGL})
    EXPECT_FALSE(GetWindowLongA(run.Item(id), GWL_STYLE) & WS_GROUP) << id;
  // 190 x 215 dialog units.
  RECT units = {0, 0, 190, 215}, client;
  // The size is converted from dialog units to pixels with the dialog's own font, so the expected
  // size holds at any font.
  MapDialogRect(run.hwnd(), &units);
  GetClientRect(run.hwnd(), &client);
  EXPECT_EQ(client.right, units.right);
  EXPECT_EQ(client.bottom, units.bottom);
  run.Click(kCancel);
  EXPECT_EQ(run.Wait(), 13);
}

// What the dialog enables and checks, by sequence, with no stored block.
TEST_F(SettingsDialog, StatesBySequence) {
  struct Row {
    uint32_t w, h, num, den;
    const char* label;
    bool group, native, variCam;  // enabled
    bool nativeChecked, variCamChecked;
    bool abort, realTime;
  };
  // Across these rows, the label follows the width: 999 gives SD, and 1280 or wider gives HD. Real
  // time is checked only under SD. The group is enabled only at a height of 720. At 1280x720, a
  // rate of 25/1 disables native, 60/1 disables VariCam, and 50, 59.94 or an unknown 0/0 enables
  // both.
  const Row rows[] = {
      {1280, 720, 25, 1, "HD", true, false, true, false, true, true, false},
      {1280, 720, 50, 1, "HD", true, true, true, true, false, true, false},
      {1280, 720, 60000, 1001, "HD", true, true, true, true, false, true, false},
      {1280, 720, 60, 1, "HD", true, true, false, true, false, true, false},
      {1920, 1080, 30000, 1001, "HD", false, false, false, false, false, true, false},
      {1280, 720, 0, 0, "HD", true, true, true, true, false, true, false},
      {720, 486, 30000, 1001, "SD", false, false, false, false, false, true, true},
      {999, 720, 24, 1, "SD", true, false, true, false, true, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " " + std::to_string(r.num) + "/" +
                 std::to_string(r.den));
    Sequence(r.w, r.h, r.num, r.den);
    DialogRun run(plugin.entry, host.StdParms(), &record);
    ASSERT_TRUE(run.Open());
    EXPECT_EQ(run.Text(kRealTime), std::string("&Render ") + r.label + " transitions in real time");
    EXPECT_EQ(run.Enabled(kGroup), r.group);
    EXPECT_EQ(run.Enabled(kNative), r.native);
    EXPECT_EQ(run.Enabled(kVariCam), r.variCam);
    EXPECT_EQ(run.Checked(kNative), r.nativeChecked);
    EXPECT_EQ(run.Checked(kVariCam), r.variCamChecked);
    EXPECT_EQ(run.Checked(kAbort), r.abort);
    EXPECT_EQ(run.Checked(kRealTime), r.realTime);
    // With no stored block, Direct3D is checked for every sequence.
    EXPECT_TRUE(run.Checked(kDirect3D));
    run.Click(kCancel);
    EXPECT_EQ(run.Wait(), 13);
    // Cancel with no stored block leaves the record with no block.
    EXPECT_EQ(record.Block(), nullptr);
  }
}

// Clicks, then OK: the bytes the host keeps.
TEST_F(SettingsDialog, ClickScripts) {
  struct Row {
    const char* name;
    uint32_t w, h, num, den;
    std::vector<int> clicks;
    std::vector<uint8_t> want;
  };
  // Against the defaults, each click flips its own byte. Abort flips byte 4, real time flips byte
  // 5, None writes 0 to byte 8, and VariCam sets byte 6. Three real-time clicks from SD's checked
  // default end unchecked.
  const Row rows[] = {
      {"defaults", 1920, 1080, 25, 1, {}, {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"abort off, real time on, none", 1920, 1080, 25, 1, {kAbort, kRealTime, kNone},
       {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"none then Direct3D again", 720, 486, 30000, 1001, {kNone, kDirect3D}, {2, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0}},
      {"real time off twice", 720, 486, 30000, 1001, {kRealTime, kRealTime, kRealTime},
       {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"720p25 keeps VariCam", 1280, 720, 25, 1, {kVariCam}, {2, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0}},
      {"720p59.94 VariCam", 1280, 720, 60000, 1001, {kVariCam}, {2, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0}},
      {"720p50 VariCam", 1280, 720, 50, 1, {kVariCam}, {2, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0, 0}},
      {"720p50 VariCam then native", 1280, 720, 50, 1, {kVariCam, kNative}, {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Sequence(r.w, r.h, r.num, r.den);
    // Each row starts with no block, so OK must make exactly one new block.
    if (void* b = record.Block()) host.Tables()->memory->free(b);
    record.SetBlock(nullptr);
    const long live = SimHost::LiveBlocks();
    DialogRun run(plugin.entry, host.StdParms(), &record);
    ASSERT_TRUE(run.Open());
    for (int id : r.clicks) run.Click(id);
    run.Click(kOk);
    EXPECT_EQ(run.Wait(), 13);
    EXPECT_EQ(BlockBytes(), r.want);
    EXPECT_EQ(SimHost::LiveBlocks(), live + 1);
    // Saving writes only the block pointer and never the record's first 12 bytes.
    EXPECT_TRUE(RecordHeadUntouched());
  }
}

// Every way out but OK leaves the host's block as it was; Enter is OK.
TEST_F(SettingsDialog, WaysOut) {
  const std::vector<uint8_t> stored = {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  struct Row {
    const char* name;
    int how;  // a button id, VK_ESCAPE, VK_RETURN or WM_CLOSE
    bool saved;
  };
  const Row rows[] = {{"OK", kOk, true},
                      {"Cancel", kCancel, false},
                      {"Escape", VK_ESCAPE, false},
                      {"close", WM_CLOSE, false},
                      {"Enter", VK_RETURN, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (void* b = record.Block()) host.Tables()->memory->free(b);
    void* block = StoredBlock(stored);
    DialogRun run(plugin.entry, host.StdParms(), &record);
    ASSERT_TRUE(run.Open());
    // Clicking Abort changes byte 4 from 1 to 0. A saved way out therefore shows as want[4] == 0,
    // and an unsaved one leaves the stored bytes unchanged.
    run.Click(kAbort);
    if (r.how == kOk || r.how == kCancel)
      run.Click(r.how);
    else if (r.how == WM_CLOSE)
      PostMessageA(run.hwnd(), WM_CLOSE, 0, 0);
    else
      run.Key(WPARAM(r.how));
    ASSERT_EQ(run.Wait(), 13);
    // A 12-byte block is written in place.
    EXPECT_EQ(record.Block(), block);
    std::vector<uint8_t> want = stored;
    if (r.saved) want[4] = 0;
    EXPECT_EQ(BlockBytes(), want);
  }
}

// An older block is replaced by a new one, the old one freed once the new
// one exists; without memory for a new one the old block stays.
TEST_F(SettingsDialog, VersionOneBlockIsReplaced) {
  Sequence(720, 486, 30000, 1001);
  // This is an 8-byte block whose first word is 1. Opening it shows abort unchecked, taken from
  // byte 4 = 0.
  void* old = StoredBlock({1, 0, 0, 0, 0, 0, 1, 0});
  const long live = SimHost::LiveBlocks();
  {
    DialogRun run(plugin.entry, host.StdParms(), &record);
    ASSERT_TRUE(run.Open());
    EXPECT_FALSE(run.Checked(kAbort));
    EXPECT_FALSE(run.Checked(kRealTime)) << "byte 5 for a narrow sequence";
    run.Click(kOk);
    ASSERT_EQ(run.Wait(), 13);
  }
  EXPECT_NE(record.Block(), old);
  // OK writes a new 12-byte block whose first word is 2. Bytes 4 and 5 carry over, and byte 8
  // takes the default of 1.
  EXPECT_EQ(BlockBytes(), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(SimHost::LiveBlocks(), live) << "one freed, one made";

  if (void* b = record.Block()) host.Tables()->memory->free(b);
  old = StoredBlock({1, 0, 0, 0, 1, 1, 1, 0});
  {
    DialogRun run(plugin.entry, host.StdParms(), &record);
    ASSERT_TRUE(run.Open());
    // Allocations fail only after the dialog is already open, so the allocation for OK's new block
    // is the one that fails. -1 lifts the limit afterwards.
    host.FailAllocationsAfter(0);
    run.Click(kOk);
    ASSERT_EQ(run.Wait(), 13);
    host.FailAllocationsAfter(-1);
  }
  // With no new block available, the record keeps pointing at the old block, which is left
  // unchanged.
  EXPECT_EQ(record.Block(), old);
  EXPECT_EQ(BlockBytes(), (std::vector<uint8_t>{1, 0, 0, 0, 1, 1, 1, 0}));
}

// A width query that faults does not end the host: the width counts as 1000.
TEST_F(SettingsDialog, FaultingWidthQuery) {
  // With query 1 faulting and query 2 answering 720, the sequence reads as 720 high with rates of
  // 0.
  host.Tables()->utility->query = WidthFaults;
  DialogRun run(plugin.entry, host.StdParms(), &record);
  ASSERT_TRUE(run.Open());
  // Width 1000 falls on the HD side, as against 999 in StatesBySequence, so the label reads HD and
  // real time is left unchecked.
  EXPECT_EQ(run.Text(kRealTime), "&Render HD transitions in real time");
  EXPECT_FALSE(run.Checked(kRealTime));
  EXPECT_TRUE(run.Enabled(kGroup)) << "the rate counts as not known";
  run.Click(kOk);
  EXPECT_EQ(run.Wait(), 13);
  // OK saves the defaults: abort on, real time off, Direct3D.
  EXPECT_EQ(BlockBytes(), (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
}

TEST_F(SettingsDialog, MissingRecordsAnswer13) {
  // Both calls run on the test's own thread and must return 13, whether the parameters are null or
  // only the record is.
  EXPECT_EQ(plugin.entry(34, nullptr, nullptr, nullptr), 13);
  EXPECT_EQ(plugin.entry(34, host.StdParms(), nullptr, nullptr), 13);
}

}  // namespace
