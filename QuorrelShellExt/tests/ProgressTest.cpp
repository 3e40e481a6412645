// The progress presenter with a fake clock, and the poll thread on the
// simulated control device.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "MountProgress.h"
#include "SimMount.h"
#include "TestObject.h"
#include "resource.h"

using namespace rgmount;

namespace {

// The dialog's controls as the views leave them.
struct Screen {
  // The starting texts let a test tell a control the presenter never wrote from one it did. In
  // WarningsAndDetails the dimensions keep "? x ?" while the height is still 0.
  std::map<int, std::wstring> texts = {{IDC_MOUNT_STATUS, L"Static"}, {IDC_MOUNT_DIMENSIONS, L"? x ?"},
                                       {IDC_MOUNT_AUDIO, L"No"},      {IDC_MOUNT_EXTENDABLE, L"Yes"},
                                       {IDC_MOUNT_INDEXED, L"0"},     {IDC_MOUNT_LINKED, L"0"}};
  std::wstring warnings;
  int bar = 0;
  bool ok = false;
  // Counts every write of the status text, including one that repeats the same words.
  int statusWrites = 0;
  void Apply(const ProgressView& v) {
    for (const auto& t : v.texts) {
      texts[t.first] = t.second;
      if (t.first == IDC_MOUNT_STATUS) ++statusWrites;
    }
    warnings += v.append;
    // A negative bar in a view leaves the bar where it was. An unchanged record gives -1.
    if (v.bar >= 0) bar = v.bar;
    // Once any view has shown OK, the screen keeps it shown.
    ok = ok || v.showOk;
  }
  std::wstring Status() { return texts[IDC_MOUNT_STATUS]; }
};

// The indexed count equals the frame count, so only the linked count moves the percent.
// Record(120, 60) is 50%. The default flags put the record in the directory-creating phase.
VYRQBOX_MOVIE_STATUS Record(uint32_t count, uint32_t linked, uint8_t flags = VYRQBOX_STATUS_CREATING_DIRECTORIES) {
  VYRQBOX_MOVIE_STATUS r = {};
  r.FrameCount = count;
  r.FramesIndexed = count;
  r.FramesLinked = linked;
  r.Flags = flags;
  return r;
}

class Presenter : public ::testing::Test {
 protected:
  Presenter() : object(sim) {
    ResetProgress(*object.get(), kStart);
    screen.Apply(PresentSearching(*object.get()));
    screen.Apply(PresentLoading(*object.get()));
    screen.Apply(PresentMounting(*object.get()));
  }
  // Each record is stamped kStart + ms, so ms is the time since ResetProgress.
  void Show(const VYRQBOX_MOVIE_STATUS& r, DWORD ms) { screen.Apply(PresentRecord(*object.get(), r, kStart + ms)); }
  static const DWORD kStart = 4000000000u;  // near the tick count's wrap
  SimMount sim;
  TestObject object;
  Screen screen;
};

TEST_F(Presenter, StepsBeforeTheDriverAnswers) {
  // Before any record, the three steps leave the mounting text and a bar of 20. The time left
  // holds its starting 100000, and later estimates may only lower it.
  EXPECT_EQ(screen.Status(), L"Mounting movie as disk ...");
  EXPECT_EQ(screen.bar, 20);
  EXPECT_EQ(object->m_dRemaining, 100000.0);
}

TEST_F(Presenter, PhaseTextsActOncePerMount) {
  Show(Record(0, 0, VYRQBOX_STATUS_INITIALIZING), 10);
  EXPECT_EQ(screen.Status(), L"Initializing mount process ...");
  Show(Record(0, 0, 0x02 | 0x04 | 0x08), 20);
  EXPECT_EQ(screen.Status(), L"Creating directory structure ...");
  // Earlier phase flags after a later phase change nothing. Each phase text is written once per
  // mount and is never taken back, and the bar stays at 20 throughout.
  Show(Record(0, 0, VYRQBOX_STATUS_INITIALIZING | VYRQBOX_STATUS_READING_HEADERS), 30);
  EXPECT_EQ(screen.Status(), L"Creating directory structure ...");
  EXPECT_EQ(screen.bar, 20);
}

TEST_F(Presenter, WarningsAndDetails) {
  VYRQBOX_MOVIE_STATUS r = Record(120, 0, 0x08 | 0x10 | 0x20 | 0x80);
  r.Width = 1920;
  // With the height still 0, both the dimensions and the indexed count keep their starting texts.
  r.Height = 0;  // both are needed for the dimensions
  r.NativeFrameSize = 5529600;
  memcpy(r.FourCC, "v210", 4);
  r.FramesIndexed = 0;
  Show(r, 10);
  EXPECT_EQ(screen.warnings,
            L"Long movie name truncated ...\r\nMovie has audio track, you cannot add new frames ...\r\n"
            L"Movie has no super index, you cannot add new frames ...\r\n");
  EXPECT_EQ(screen.texts[IDC_MOUNT_AUDIO], L"Yes");
  EXPECT_EQ(screen.texts[IDC_MOUNT_EXTENDABLE], L"No");
  EXPECT_EQ(screen.texts[IDC_MOUNT_CODEC], L"v210");
  EXPECT_EQ(screen.texts[IDC_MOUNT_FRAME_SIZE], L"5529600");
  EXPECT_EQ(screen.texts[IDC_MOUNT_FRAME_COUNT], L"120");
  EXPECT_EQ(screen.texts[IDC_MOUNT_DIMENSIONS], L"? x ?");
  EXPECT_EQ(screen.texts[IDC_MOUNT_INDEXED], L"0");
  // The second record supplies the height and the indexed count, so those two texts update. The
  // warnings already appended are not appended again, which the size check below confirms.
  r.Height = 1080;
  r.FramesIndexed = 120;
  Show(r, 20);
  EXPECT_EQ(screen.texts[IDC_MOUNT_DIMENSIONS], L"1920 x 1080");
  EXPECT_EQ(screen.texts[IDC_MOUNT_INDEXED], L"120");
  // Each warning once.
  EXPECT_EQ(screen.warnings.size(), std::wstring(L"Long movie name truncated ...\r\nMovie has audio track, you cannot add new frames ...\r\nMovie has no super index, you cannot add new frames ...\r\n").size());
}

TEST_F(Presenter, RateLine) {
  // 60 of 120 frames after 2000 ms; the bar still shows the percent before.
  Show(Record(120, 60), 2000);
  // 60 of 120 frames is 50.00%. 60 frames in 2000 ms is 30.00 FPS, and the 60 frames left at that
  // rate take 2.00 secs. The bar lags one record behind, so it still reads 20.
  EXPECT_EQ(screen.Status(), L"Creating directory structure ... (50.00%, 30.00 FPS, 2.00 secs remaining)");
  EXPECT_EQ(screen.bar, 20);
  EXPECT_DOUBLE_EQ(object->m_dPercent, 50.0);
  // 90 of 120 is 75.00%. 90 frames in 3000 ms is 30 FPS, and the 30 left take 1.00 sec. The bar
  // now shows the previous record's 50.
  Show(Record(120, 90), 3000);
  EXPECT_EQ(screen.bar, 50);
  EXPECT_EQ(screen.Status(), L"Creating directory structure ... (75.00%, 30.00 FPS, 1.00 secs remaining)");
}

// Repeating the last record, even 7000 ms later, gives an empty view: no texts, nothing appended,
// a bar of -1 and no OK. The presenter compares records, not times.
TEST_F(Presenter, IdenticalRecordChangesNothing) {
  Show(Record(120, 60), 2000);
  Screen before = screen;
  ProgressView v = PresentRecord(*object.get(), Record(120, 60), kStart + 9000);
  EXPECT_TRUE(v.texts.empty());
  EXPECT_TRUE(v.append.empty());
  EXPECT_EQ(v.bar, -1);
  EXPECT_FALSE(v.showOk);
}

TEST_F(Presenter, TimeLeftNeverGrowsAndFullShowsOnce) {
  // The rate falls: each new estimate is larger, and the shown time stays.
  const struct { uint32_t linked; DWORD ms; } kSteps[] = {{60, 1000}, {70, 4000}, {80, 9000}, {120, 20000}, {120, 30000}};
  double last = 100000.0;
  int full = 0;
  for (const auto& s : kSteps) {
    VYRQBOX_MOVIE_STATUS r = Record(120, s.linked);
    r.Files = s.ms;  // a different record each time
    Show(r, s.ms);
    EXPECT_LE(object->m_dRemaining, last);
    last = object->m_dRemaining;
    if (screen.Status().find(L"(100.00%") != std::wstring::npos) ++full;
  }
  // The 100% rate line shows for one record only. The repeat at 30000 ms goes back to the bare
  // phase text.
  EXPECT_EQ(last, 0.0);
  EXPECT_EQ(full, 1);
  EXPECT_DOUBLE_EQ(object->m_dPercent, 100.0);
  EXPECT_EQ(screen.Status(), L"Creating directory structure ...");  // no rate line after 100 %
}

// Finishing sets the success text, fills the bar and marks success. A failed finish then clears
// success, empties the bar and shows OK.
TEST_F(Presenter, FinishAndErrors) {
  screen.Apply(PresentFinished(*object.get()));
  EXPECT_EQ(screen.Status(), L"Success!");
  EXPECT_EQ(screen.bar, 100);
  EXPECT_TRUE(object->m_bSuccess);

  struct Case {
    const char* what;
    std::string reason;
    bool given;
    std::wstring shown;
  };
  // 128 bytes with no terminator: all 128 characters are shown, and nothing past the given size is
  // read.
  std::string full(128, 'x');
  memcpy(&full[0], "abc", 3);
  const Case kCases[] = {
      {"128 bytes without a NUL", full, true, std::wstring(L"abc") + std::wstring(125, L'x')},
      {"text with a NUL", std::string("disk full\0junk", 14), true, L"disk full"},
      {"no reason", "", false, L"Reelgate encountered an internal error and cannot mount this movie."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Screen s;
    object->m_bSuccess = true;
    // A null reason stands for a driver that gave none, and it brings the internal-error text.
    s.Apply(PresentFinishFailed(*object.get(), c.given ? c.reason.data() : nullptr, c.reason.size()));
    EXPECT_EQ(s.warnings, c.shown);
    EXPECT_EQ(s.Status(), L"An error has occurred ...");
    EXPECT_EQ(s.bar, 0);
    EXPECT_TRUE(s.ok);
    EXPECT_FALSE(object->m_bSuccess);
  }
  // PresentError shows m_strStatus as the warning and shows OK. It also sets m_bStopPolling so the
  // poll thread ends, and clears success.
  Screen e;
  object->m_bSuccess = true;
  object->m_bStopPolling = false;
  object->m_strStatus = L"Reelgate cannot mount this movie as there are no free drive letters.";
  e.Apply(PresentError(*object.get()));
  EXPECT_EQ(e.warnings, object->m_strStatus);
  EXPECT_TRUE(e.ok);
  EXPECT_TRUE(object->m_bStopPolling);
  EXPECT_FALSE(object->m_bSuccess);
}

TEST(ExplorerLine, FromTheWindowsDirectory) {
  // The command line quotes explorer.exe under the given directory and passes the drive. An
  // over-long directory still yields a line of exactly 259 characters.
  EXPECT_EQ(ExplorerCommandLine(L"C:\\WINDOWS", L'E'), L"\"C:\\WINDOWS\\explorer.exe\" E:");
  std::wstring dir = L"C:\\" + std::wstring(300, L'w');
  EXPECT_EQ(ExplorerCommandLine(dir.c_str(), L'E').size(), 259u);
}

// The poll thread, posting to a window of this thread.
class Poll : public ::testing::Test {
 protected:
  Poll() : object(sim) {
    // A message-only window on the test thread stands in for the dialog, so the records the thread
    // posts queue up here until RunToEnd drains them.
    window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    object->m_hDlg = window;
    object->m_hBox = sim.CreateFileW(L"\\\\.\\QuorrelsBox", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    object->m_bStopPolling = false;
    sim.SetClockSpeed(50);
  }
  ~Poll() override {
    sim.CloseHandle(object->m_hBox);
    DestroyWindow(window);
  }
  // Runs the thread to its end; answers the records posted.
  int RunToEnd() {
    // The object itself is the thread's parameter. The thread is given 30 s to end before its
    // posted records are read.
    HANDLE t = CreateThread(nullptr, 0, MountProgressQueryThread, object.get(), 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
    CloseHandle(t);
    int records = 0;
    MSG msg;
    // Only progress messages for this window are taken. Each carries a status record in wParam
    // that must go back through FreeStatusRecord.
    while (PeekMessageW(&msg, window, WM_MOUNT_PROGRESS, WM_MOUNT_PROGRESS, PM_REMOVE)) {
      FreeStatusRecord(reinterpret_cast<VYRQBOX_MOVIE_STATUS*>(msg.wParam));
      ++records;
    }
    return records;
  }
  SimMount sim;
  TestObject object;
  HWND window;
};

// When every query fails, the thread makes 130 queries with a 50 ms sleep between each pair, then
// ends having posted nothing.
TEST_F(Poll, ToleratesOneHundredTwentyNineFailuresBeforeTheFirstAnswer) {
  SimMount::Build b;
  b.neverStarts = true;
  sim.SetBuild(b);
  EXPECT_EQ(RunToEnd(), 0);
  EXPECT_EQ(sim.ProgressQueries(), 130u);
  std::vector<DWORD> sleeps = sim.Sleeps();
  EXPECT_EQ(sleeps.size(), 129u);
  for (DWORD s : sleeps) EXPECT_EQ(s, 50u);
}

TEST_F(Poll, FirstFailureAfterAnAnswerEndsIt) {
  sim.StartBuild(L'D', 2);
  sim.Fail(SimMount::kProgress, 1);  // before the first answer: tolerated
  sim.Fail(SimMount::kProgress, 5);  // after answers: the end
  // The first query fails and is followed by 50 ms. Queries two to four answer, posting three
  // records with 100 ms after each, and the fifth fails, which ends the thread. Every record is
  // freed.
  EXPECT_EQ(RunToEnd(), 3);
  EXPECT_EQ(sim.ProgressQueries(), 5u);
  EXPECT_EQ(sim.Sleeps(), (std::vector<DWORD>{50, 100, 100, 100}));
  EXPECT_EQ(LiveStatusRecords(), 0);
}

TEST_F(Poll, StopsWhenAsked) {
  sim.StartBuild(L'D', 2);
  // With the stop flag set before the thread starts, it ends without a single query.
  object->m_bStopPolling = true;
  EXPECT_EQ(RunToEnd(), 0);
  EXPECT_EQ(sim.ProgressQueries(), 0u);
}

}  // namespace
