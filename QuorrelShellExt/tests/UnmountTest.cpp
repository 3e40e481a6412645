// Unmounting a movie drive on the simulated drivers.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MountDriver.h"
#include "MountWorkflow.h"
#include "SimMount.h"
#include "TestObject.h"

using namespace rgmount;

namespace {

// The caption shown whenever the unmount cannot go ahead, including for a refused letter.
const wchar_t kBusy[] = L"Reelgate Busy";

class Unmount : public ::testing::Test {
 protected:
  // The movie sits on disk 0 at G, and G is also the object's own drive, so calls without a letter
  // unmount it.
  Unmount() : object(sim) {
    sim.PlaceMovie(0, L"C:\\Movies\\Take.avi", L'G');
    object->m_chDrive = L'G';
  }
  void Counts(uint32_t frames, uint32_t files, uint32_t invalid) {
    VYRQBOX_MOVIE_STATUS& s = sim.VolumeOf(L'G').status;
    s.FrameCount = frames;
    s.Files = files;
    s.InvalidFrames = invalid;
  }
  // After every unmount, whatever its result, each handle opened through the sim must be closed
  // again.
  bool Run(bool silent = false, const WCHAR* drive = nullptr) {
    bool r = UnmountAvi(object.get(), nullptr, silent, drive);
    EXPECT_EQ(sim.OpenHandles(), 0);
    return r;
  }
  // True while G still links to disk 0 and disk 0 still holds an image.
  bool Mounted() { return sim.Target(L"G:") == L"\\Device\\QuorrelsDisk0" && sim.DiskHolds(0); }
  std::vector<std::wstring> Captions() {
    std::vector<std::wstring> c;
    for (const auto& m : sim.Messages()) c.push_back(m.caption);
    return c;
  }
  SimMount sim;
  TestObject object;
};

TEST_F(Unmount, InOrderAndLeavesTheLetterFree) {
  EXPECT_TRUE(Run());
  EXPECT_FALSE(sim.DiskHolds(0));
  EXPECT_EQ(sim.Target(L"G:"), L"");
  EXPECT_TRUE(sim.Messages().empty());
  // Only ioctls, name definitions and handle closes are kept from the log, so other calls do not
  // disturb the order check.
  std::vector<std::wstring> steps;
  for (const auto& l : sim.Log()) {
    if (l.compare(0, 6, L"Ioctl ") == 0 || l.compare(0, 7, L"Define ") == 0 || l == L"CloseHandle") steps.push_back(l);
  }
  // The volume is locked first and its status read. The image is closed and the volume dismounted
  // while it is locked, then the letter's definition is removed, and only after that is it
  // unlocked and closed.
  const std::vector<std::wstring> kOrder = {
      L"Ioctl 090018",  // lock
      L"Ioctl 226008",  // movie status
      L"Ioctl 22E0C4",  // close image
      L"Ioctl 090020",  // dismount
      L"Define 7 G: \\Device\\QuorrelsDisk0",
      L"Ioctl 09001C",  // unlock
      L"CloseHandle",
  };
  EXPECT_EQ(steps, kOrder);
}

TEST_F(Unmount, Questions) {
  struct Case {
    const char* what;
    uint32_t frames, files, invalid;
    int answer;
    const wchar_t* caption;  // nullptr: no question
    const wchar_t* count;    // text the question carries
    bool unmounted;
  };
  // Extra files are files minus frames: 5 asks nothing, 6 asks. Invalid frames take the data-loss
  // question first, and a box result of -1 or 0 counts as No. 0xFFFFFFFF files against 0xFFFFFFFE
  // frames is a difference of 1, and the count is printed unsigned.
  const Case kCases[] = {
      {"3 invalid frames, No", 100, 100, 3, IDNO, L"Data Loss Warning", L"Warning! 3 invalid frames", false},
      {"3 invalid frames, Yes", 100, 100, 3, IDYES, L"Data Loss Warning", L"Warning! 3 invalid frames", true},
      {"frames + 5 files", 100, 105, 0, IDNO, nullptr, nullptr, true},
      {"frames + 6 files, No", 100, 106, 0, IDNO, L"Unrecognized Files Detected", L"Warning! 6 files", false},
      {"both, only the data-loss question", 100, 200, 2, IDYES, L"Data Loss Warning", L"Warning! 2 invalid", true},
      {"box failed (-1) is No", 100, 100, 1, -1, L"Data Loss Warning", L"Warning! 1 invalid", false},
      {"box failed (0) is No", 100, 106, 0, 0, L"Unrecognized Files Detected", L"Warning! 6 files", false},
      {"near 2^32 no overflow", 0xFFFFFFFEu, 0xFFFFFFFFu, 0, IDNO, nullptr, nullptr, true},
      {"counts printed unsigned", 0, 0xFFFFFFFFu, 0, IDNO, L"Unrecognized Files Detected", L"Warning! 4294967295 files", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh sim and object for each case, so answers and messages never carry over from one case
    // to the next.
    SimMount s;
    TestObject o(s);
    s.PlaceMovie(0, L"C:\\Movies\\Take.avi", L'G');
    VYRQBOX_MOVIE_STATUS& st = s.VolumeOf(L'G').status;
    st.FrameCount = c.frames;
    st.Files = c.files;
    st.InvalidFrames = c.invalid;
    s.AnswerMessages({c.answer});
    WCHAR letter = L'G';
    EXPECT_EQ(UnmountAvi(o.get(), nullptr, false, &letter), c.unmounted);
    std::vector<SimMount::Message> m = s.Messages();
    if (!c.caption) {
      EXPECT_TRUE(m.empty());
    } else {
      ASSERT_EQ(m.size(), 1u);  // no busy message after a No
      EXPECT_EQ(m[0].caption, c.caption);
      EXPECT_EQ(m[0].type, static_cast<UINT>(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));
      EXPECT_EQ(m[0].text.compare(0, wcslen(c.count), c.count), 0) << std::string(m[0].text.begin(), m[0].text.end());
    }
    // Whatever the answer, the volume ends unlocked with no handle left open.
    EXPECT_EQ(s.DiskHolds(0), !c.unmounted);
    EXPECT_FALSE(s.VolumeOf(L'G').locked);
    EXPECT_EQ(s.OpenHandles(), 0);
  }
}

TEST_F(Unmount, TheQuestionTexts) {
  Counts(100, 100, 3);
  Run();
  ASSERT_EQ(sim.Messages().size(), 1u);
  EXPECT_EQ(sim.Messages()[0].text,
            L"Warning! 3 invalid frames have not been written to the movie.\n\nEnsure all frames are of a valid format "
            L"(ie. DPX) and have dimensions that match the movie.\nUnmounting the movie at this time will cause the "
            L"invalid frames to be lost.\n\nDo you still wish to unmount the movie?");
  // A fresh sim for the second question, so its message is the only one.
  SimMount s;
  TestObject o(s);
  s.PlaceMovie(0, L"C:\\a.avi", L'G');
  s.VolumeOf(L'G').status.Files = 106;
  s.VolumeOf(L'G').status.FrameCount = 100;
  WCHAR g = L'G';
  UnmountAvi(o.get(), nullptr, false, &g);
  ASSERT_EQ(s.Messages().size(), 1u);
  EXPECT_EQ(s.Messages()[0].text,
            L"Warning! 6 files were not recognised as frames and will not be included in the movie.\n\nIf these are "
            L"simply temporary files you can ignore this warning. Otherwise, ensure your\nframe names match the "
            L"format of other frames in the movie, otherwise Reelgate will not\nrecognize them as valid frames.\n\nDo "
            L"you still wish to unmount this movie?");
}

TEST_F(Unmount, SilentAsksNothing) {
  Counts(100, 500, 3);
  // Silent mode succeeds without reading the movie status, so neither question can come up despite
  // 500 files and 3 invalid frames.
  EXPECT_TRUE(Run(true));
  EXPECT_TRUE(sim.Messages().empty());
  EXPECT_TRUE(sim.LogOf(L"Ioctl 226008").empty());
}

TEST_F(Unmount, OpenFilesMakeItBusy) {
  sim.VolumeOf(L'G').openFiles = 1;
  EXPECT_FALSE(Run());
  // An open file makes each of the four lock attempts fail, each followed by a 400 ms sleep. One
  // information box follows, the drive stays mounted, and the volume is never unlocked.
  EXPECT_EQ(sim.Sleeps(), (std::vector<DWORD>{400, 400, 400, 400}));
  EXPECT_EQ(sim.LogOf(L"Ioctl 090018").size(), 4u);
  ASSERT_EQ(Captions(), std::vector<std::wstring>{kBusy});
  EXPECT_EQ(sim.Messages()[0].text,
            L"The movie cannot be unmounted at this time.\n\nEnsure all files and applications accessing the volume "
            L"are closed and try again shortly.");
  EXPECT_EQ(sim.Messages()[0].type, static_cast<UINT>(MB_ICONINFORMATION));
  EXPECT_TRUE(Mounted());
  EXPECT_TRUE(sim.LogOf(L"Ioctl 09001C").empty());  // never locked, never unlocked
  // Silent mode says nothing.
  SimMount s;
  TestObject o(s);
  s.PlaceMovie(0, L"C:\\a.avi", L'G');
  s.VolumeOf(L'G').openFiles = 2;
  WCHAR g = L'G';
  EXPECT_FALSE(UnmountAvi(o.get(), nullptr, true, &g));
  EXPECT_TRUE(s.Messages().empty());
}

TEST_F(Unmount, FailuresOfEachStep) {
  struct Case {
    const char* what;
    SimMount::Request request;
    std::vector<std::wstring> captions;
    bool unmounted;
  };
  // Refusals to open, close the image or dismount leave the movie mounted behind a busy message. A
  // refused unlock still counts as unmounted but warns with an error caption, and a missing movie
  // status only skips the question.
  const Case kCases[] = {
      {"volume does not open", SimMount::kOpenVolume, {kBusy}, false},
      {"close image refused", SimMount::kCloseImage, {kBusy}, false},
      {"dismount refused", SimMount::kDismount, {kBusy}, false},
      {"unlock refused", SimMount::kUnlock, {L"Reelgate Error"}, true},
      {"no movie status: no question", SimMount::kMovieStatus, {}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SimMount s;
    TestObject o(s);
    s.PlaceMovie(0, L"C:\\a.avi", L'G');
    s.VolumeOf(L'G').status.InvalidFrames = 5;
    // Yes is ready for the data-loss question the 5 invalid frames raise, so only the injected
    // failure can stop the unmount.
    s.AnswerMessages({IDYES});
    s.Fail(c.request, 0);
    o->m_chDrive = L'G';
    EXPECT_EQ(UnmountAvi(o.get(), nullptr, false, nullptr), c.unmounted);
    std::vector<std::wstring> captions;
    for (const auto& m : s.Messages())
      if (m.caption != L"Data Loss Warning") captions.push_back(m.caption);
    EXPECT_EQ(captions, c.captions);
    EXPECT_EQ(s.OpenHandles(), 0);
    if (c.request == SimMount::kUnlock) {
      EXPECT_EQ(s.Messages().back().type, static_cast<UINT>(MB_ICONWARNING));
    }
  }
}

TEST_F(Unmount, OnlyLettersOfImageDisks) {
  struct Case {
    WCHAR letter;
    bool unmounted;
  };
  sim.DefineName(L"H:", L"\\Device\\HarddiskVolume2");
  // Refused: no letter, a digit, the character after Z, the system drive C, a hard-disk volume H,
  // and Q, where no movie was placed. Each is refused before anything is opened. Lower-case g
  // unmounts the movie at G.
  const Case kCases[] = {{0, false}, {L'1', false}, {L'[', false}, {L'C', false}, {L'H', false},
                         {L'Q', false}, {L'g', true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.letter));
    size_t opens = sim.LogOf(L"CreateFile").size();
    size_t boxes = sim.Messages().size();
    EXPECT_EQ(object->do_unmountImage(nullptr, const_cast<WCHAR*>(&c.letter)), c.unmounted ? S_OK : E_FAIL);
    if (!c.unmounted) {
      EXPECT_EQ(sim.LogOf(L"CreateFile").size(), opens);  // nothing opened
      ASSERT_EQ(sim.Messages().size(), boxes + 1);
      EXPECT_EQ(sim.Messages().back().caption, kBusy);
    }
  }
  // Only the lower-case g freed the disk, and the other drives keep their definitions.
  EXPECT_FALSE(sim.DiskHolds(0));
  EXPECT_EQ(sim.Target(L"H:"), L"\\Device\\HarddiskVolume2");
  EXPECT_EQ(sim.Target(L"C:"), L"\\Device\\HarddiskVolume1");
}

TEST_F(Unmount, NullLetterMeansTheObjectsOwn) {
  // With no letter, the object's own drive G is the one unmounted.
  EXPECT_EQ(object->do_unmountImage(nullptr, nullptr), S_OK);
  EXPECT_FALSE(sim.DiskHolds(0));
}

TEST_F(Unmount, AnOlderDefinitionOfTheLetterStays) {
  // Windows stacks definitions: ours on top of someone else's.
  SimMount s;
  TestObject o(s);
  s.DefineName(L"J:", L"\\Device\\Older");
  s.PlaceMovie(1, L"C:\\a.avi", L'J');
  WCHAR j = L'J';
  EXPECT_TRUE(UnmountAvi(o.get(), nullptr, false, &j));
  // Only the top definition is removed, so J falls back to the one beneath it.
  EXPECT_EQ(s.Target(L"J:"), L"\\Device\\Older");
}

}  // namespace
