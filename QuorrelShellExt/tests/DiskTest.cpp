// The driver requests and records, and finding the image disks.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "ImageDisk.h"
#include "MountDriver.h"
#include "SimMount.h"
#include "TestObject.h"

using namespace rgmount;

// Each request code is checked twice: against its literal value and against CTL_CODE built from
// its function number. So every code in the header must be buffered, of device type unknown, with
// the listed access. For the query: 0x22 << 16 = 0x220000, read access 1 << 14 = 0x4000, 0x832 <<
// 2 = 0x20C8, method 0, which gives 0x2260C8.
TEST(Requests, ControlCodesAreTheDriversOwn) {
  const struct { DWORD code; DWORD expected; DWORD fn; DWORD access; } kCodes[] = {
      {IOCTL_VYRQDISK_QUERY_IMAGE, 0x2260C8, 0x832, FILE_READ_ACCESS},
      {IOCTL_VYRQDISK_OPEN_IMAGE, 0x22E0C0, 0x830, FILE_READ_ACCESS | FILE_WRITE_ACCESS},
      {IOCTL_VYRQDISK_CLOSE_IMAGE, 0x22E0C4, 0x831, FILE_READ_ACCESS | FILE_WRITE_ACCESS},
      {IOCTL_VYRQBOX_GET_PROGRESS, 0x226004, 0x801, FILE_READ_ACCESS},
      {IOCTL_VYRQBOX_GET_MOVIE_STATUS, 0x226008, 0x802, FILE_READ_ACCESS},
      {IOCTL_VYRQBOX_GET_ERROR_TEXT, 0x22600C, 0x803, FILE_READ_ACCESS},
      {IOCTL_VYRQBOX_FINISH_MOUNT, 0x22E010, 0x804, FILE_READ_ACCESS | FILE_WRITE_ACCESS},
  };
  for (const auto& c : kCodes) {
    EXPECT_EQ(c.code, c.expected);
    EXPECT_EQ(c.code, static_cast<DWORD>(CTL_CODE(FILE_DEVICE_UNKNOWN, c.fn, METHOD_BUFFERED, c.access)));
  }
  // The record layout is pinned as the driver lays it out. Path starts at byte 32 and DriveLetter
  // at byte 544, so Path spans 512 bytes, or 256 wide units. The status block's Flags sits at byte
  // 44 of its 48.
  EXPECT_EQ(sizeof(VYRQDISK_IMAGE_RECORD), 552u);
  EXPECT_EQ(offsetof(VYRQDISK_IMAGE_RECORD, Path), 32u);
  EXPECT_EQ(offsetof(VYRQDISK_IMAGE_RECORD, DriveLetter), 544u);
  EXPECT_EQ(sizeof(VYRQBOX_MOVIE_STATUS), 48u);
  EXPECT_EQ(offsetof(VYRQBOX_MOVIE_STATUS, Flags), 44u);
}

// One simulator and one handler object are shared by every scan a test makes, so later runs see
// the disks placed before them.
class Scan : public ::testing::Test {
 protected:
  // object is built on sim, and sim is declared first, so sim already exists when object is
  // constructed.
  Scan() : object(sim) {}
  // Runs the scan of path; answers mounted, the free-disk answer and the letter.
  bool Run(const wchar_t* path, bool* freeDisk = nullptr, WCHAR* letter = nullptr) {
    object.SetFile(path);
    bool f = false;
    WCHAR d = 0;
    bool mounted = ScanImageDisks(object.get(), &f, &d);
    if (freeDisk) *freeDisk = f;
    if (letter) *letter = d;
    // After every scan, no DOS name may stay changed and no handle may stay open. Each scan must
    // therefore remove its temporary names and close its disk handles, even when it returns early.
    EXPECT_EQ(sim.NameSpaceChanges(), L"");
    EXPECT_EQ(sim.OpenHandles(), 0);
    return mounted;
  }
  // Counts query-image requests, code 0x2260C8 in the log, one for each disk actually opened and
  // asked.
  size_t DisksOpened() { return sim.LogOf(L"Ioctl 2260C8").size(); }

  SimMount sim;
  TestObject object;
};

TEST_F(Scan, DiskCountFromTheRegistry) {
  // The count comes from the registry value. A missing value and an eight-byte value fall back to
  // 2. Four bytes are read as a DWORD whatever the type, so "2" with three zero bytes becomes
  // 0x32, which is 50. 0xFFFFFFFF is capped at 64.
  const struct { const char* what; bool present; std::string bytes; DWORD type; DWORD expected; } kCases[] = {
      {"missing", false, "", REG_DWORD, 2},
      {"zero", true, std::string("\0\0\0\0", 4), REG_DWORD, 0},
      {"three", true, std::string("\3\0\0\0", 4), REG_DWORD, 3},
      {"text \"2\" read as its bytes", true, std::string("2\0\0\0", 4), REG_SZ, 50},
      {"all ones, capped", true, std::string("\xff\xff\xff\xff", 4), REG_DWORD, 64},
      {"eight bytes", true, std::string("\5\0\0\0\0\0\0\0", 8), REG_QWORD, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh simulator for each case keeps the Define log to this case's disks only.
    SimMount s;
    TestObject o(s);
    if (c.present)
      s.SetDiskCountValue(c.bytes.data(), static_cast<DWORD>(c.bytes.size()), c.type);
    else
      s.RemoveDiskCountValue();
    bool freeDisk = true;
    WCHAR letter = 0;
    EXPECT_FALSE(ScanImageDisks(o.get(), &freeDisk, &letter));
    EXPECT_EQ(o->m_nImageDisks, c.expected);
    // Every disk is asked (the simulator answers only for the two it has).
    EXPECT_EQ(s.LogOf(L"Define 1 ").size(), c.expected);
    // Every disk asked here answers empty, so free is reported exactly when the count is nonzero.
    // With a count of zero, no disk is asked.
    EXPECT_EQ(freeDisk, c.expected > 0);
    EXPECT_EQ(s.NameSpaceChanges(), L"");
  }
}

// Matching ignores case but compares the whole path: one character more or less fails, and an
// empty path matches nothing.
TEST_F(Scan, MountedMovieFoundWithoutRegardToCase) {
  sim.PlaceMovie(1, L"C:\\Movies\\Take1.avi", L'F');
  bool freeDisk = false;
  WCHAR letter = 0;
  EXPECT_TRUE(Run(L"c:\\MOVIES\\take1.AVI", &freeDisk, &letter));
  EXPECT_EQ(letter, L'F');
  EXPECT_TRUE(freeDisk);  // disk 0 is still free
  EXPECT_EQ(DisksOpened(), 2u);
  EXPECT_FALSE(Run(L"C:\\Movies\\Take1.avi2"));
  EXPECT_FALSE(Run(L"C:\\Movies\\Take1.av"));
  EXPECT_FALSE(Run(L""));
}

// Disk 0 matches, yet disk 1 is still asked. Stopping at the match would leave freeDisk unable to
// see that disk 1 is taken too.
TEST_F(Scan, EveryDiskIsAskedSoTheFreeAnswerSeesThemAll) {
  sim.PlaceMovie(0, L"C:\\a.avi", L'E');
  sim.PlaceMovie(1, L"C:\\b.avi", L'F');
  bool freeDisk = true;
  WCHAR letter = 0;
  EXPECT_TRUE(Run(L"C:\\a.avi", &freeDisk, &letter));
  EXPECT_EQ(letter, L'E');
  EXPECT_FALSE(freeDisk);
  EXPECT_EQ(DisksOpened(), 2u);
}

TEST_F(Scan, DriveRootStopsAtItsDisk) {
  // With three disks, a root path stops the scan at the disk whose letter equals it, so only disk
  // 0 is asked.
  SimMount s(3);
  TestObject o(s);
  s.PlaceMovie(0, L"C:\\a.avi", L'E');
  s.PlaceMovie(1, L"C:\\b.avi", L'F');
  o.SetFile(L"E:\\");
  bool freeDisk = false;
  WCHAR letter = 0;
  EXPECT_TRUE(ScanImageDisks(o.get(), &freeDisk, &letter));
  EXPECT_EQ(letter, L'E');
  EXPECT_EQ(s.LogOf(L"Ioctl 2260C8").size(), 1u);
  EXPECT_EQ(s.NameSpaceChanges(), L"");
  EXPECT_EQ(s.OpenHandles(), 0);
  // The letter is compared exactly; a plain drive is no movie drive.
  EXPECT_FALSE(Run(L"e:\\"));
  EXPECT_FALSE(Run(L"D:\\"));
}

TEST_F(Scan, ThreeUnitsThatAreNoRootAreCompared) {
  sim.PlaceMovie(0, L"E:x", L'E');
  WCHAR letter = 0;
  EXPECT_TRUE(Run(L"E:x", nullptr, &letter));
  EXPECT_EQ(letter, L'E');
  EXPECT_EQ(DisksOpened(), 2u);  // compared as a path, not stopped as a root
  // IsDriveRoot needs exactly a letter, a colon and a backslash. A digit or a fourth unit fails
  // it. Lower case passes, even though the later letter match is exact.
  EXPECT_FALSE(IsDriveRoot(L"E:x"));
  EXPECT_FALSE(IsDriveRoot(L"1:\\"));
  EXPECT_FALSE(IsDriveRoot(L"E:\\x"));
  EXPECT_TRUE(IsDriveRoot(L"e:\\"));
}

// ERROR_NOT_READY counts a disk as free; any other query error counts as neither free nor matched.
// First run: denied on 0 and not ready on 1 give free. Second run: both disks fail, so none is
// free.
TEST_F(Scan, ErrorsOtherThanNotReadyCountAsNeither) {
  sim.DiskAt(0).queryError = ERROR_ACCESS_DENIED;
  sim.DiskAt(1).queryError = ERROR_NOT_READY;
  bool freeDisk = false;
  EXPECT_FALSE(Run(L"C:\\a.avi", &freeDisk));
  EXPECT_TRUE(freeDisk);
  sim.DiskAt(1).queryError = ERROR_GEN_FAILURE;
  EXPECT_FALSE(Run(L"C:\\a.avi", &freeDisk));
  EXPECT_FALSE(freeDisk);
}

TEST_F(Scan, ShortAnswerCountsAsTakenButMatchesNothing) {
  sim.PlaceMovie(0, L"C:\\a.avi", L'E');
  // A 100-byte answer is short of the 552-byte record. The disk is counted as taken, but its path
  // is never compared, so the movie on disk 0 is not found.
  sim.DiskAt(0).answerBytes = 100;
  sim.DiskAt(1).queryError = ERROR_GEN_FAILURE;
  bool freeDisk = true;
  EXPECT_FALSE(Run(L"C:\\a.avi", &freeDisk));
  EXPECT_FALSE(freeDisk);
}

TEST_F(Scan, RecordPathComparedOnlyInsideItsField) {
  // A record whose path has no terminator up to the letter field.
  SimMount::Disk& d = sim.DiskAt(0);
  d.holds = true;
  for (int i = 0; i < 256; ++i) d.record.Path[i] = L'a';
  // The first four units become the prefix, copied as 8 bytes with no terminator. That leaves 252
  // 'a's up to the end of the 256-unit field. The prefix is skipped and the comparison ends at the
  // field's end, so only a 252-unit query matches; 251 and 259 units do not.
  memcpy(d.record.Path, L"\\??\\", 8);
  d.record.DriveLetter = L'Q';
  std::wstring longPath(252, L'a');
  std::wstring longer(259, L'a');
  WCHAR letter = 0;
  EXPECT_TRUE(Run(longPath.c_str(), nullptr, &letter));
  EXPECT_EQ(letter, L'Q');
  EXPECT_FALSE(Run(longer.c_str()));
  EXPECT_FALSE(Run(std::wstring(251, L'a').c_str()));
}

TEST(OpenImageDisk, TemporaryNames) {
  SimMount sim;
  wchar_t name[kTempNameChars];
  // The generator's name is defined as a DOS name aimed at the device and opened as \\.\name. The
  // caller closes the handle first and then removes the name with RemoveDosName.
  HANDLE h = OpenImageDisk(sim, L"\\Device\\QuorrelsDisk0", name);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // "\s1." becomes "ts1t", defined raw onto the disk.
  EXPECT_STREQ(name, L"ts1t");
  EXPECT_EQ(sim.Target(name), L"\\Device\\QuorrelsDisk0");
  EXPECT_EQ(sim.LogOf(L"CreateFile").back(), L"CreateFile \\\\.\\ts1t");
  sim.CloseHandle(h);
  EXPECT_TRUE(RemoveDosName(sim, name, L"\\Device\\QuorrelsDisk0"));
  EXPECT_EQ(sim.NameSpaceChanges(), L"");
}

TEST(OpenImageDisk, SkipsNamesAlreadyDefined) {
  SimMount sim;
  // Names already defined, even to other targets, are passed over, and the next candidate ts3t is
  // used.
  sim.DefineName(L"ts1t", L"\\Device\\Other");
  sim.DefineName(L"ts2t", L"\\Device\\Other");
  wchar_t name[kTempNameChars];
  HANDLE h = OpenImageDisk(sim, L"\\Device\\QuorrelsDisk1", name);
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(name, L"ts3t");
  sim.CloseHandle(h);
  RemoveDosName(sim, name, L"\\Device\\QuorrelsDisk1");
  EXPECT_EQ(sim.NameSpaceChanges(), L"");
}

TEST(OpenImageDisk, HundredNamesTakenGiveNoHandle) {
  SimMount sim;
  for (int i = 1; i <= 100; ++i) {
    wchar_t n[16];
    swprintf(n, 16, L"ts%xt", i);
    sim.DefineName(n, L"\\Device\\Other");
  }
  wchar_t name[kTempNameChars];
  EXPECT_EQ(OpenImageDisk(sim, L"\\Device\\QuorrelsDisk0", name), nullptr);
  // Each candidate is looked up once with QueryDosDevice before any define. After 100 taken names,
  // OpenImageDisk gives up with nullptr and defines nothing.
  EXPECT_EQ(sim.LogOf(L"QueryDosDevice").size(), 100u);
  EXPECT_TRUE(sim.LogOf(L"Define").empty());
  EXPECT_EQ(sim.NameSpaceChanges(), L"");
  // The scan passes such a disk over and leaves nothing defined.
  TestObject object(sim);
  bool freeDisk = true;
  WCHAR letter = 0;
  object.SetFile(L"C:\\a.avi");
  EXPECT_FALSE(ScanImageDisks(object.get(), &freeDisk, &letter));
  EXPECT_EQ(sim.NameSpaceChanges(), L"");
}

// The failures give two different values. A failed define or temp-name call returns nullptr. A
// failed open returns INVALID_HANDLE_VALUE, and the name defined for it is removed again.
TEST(OpenImageDisk, FailuresOfEachStep) {
  {
    SimMount sim;
    sim.Fail(SimMount::kDefine, 1);
    wchar_t name[kTempNameChars];
    EXPECT_EQ(OpenImageDisk(sim, L"\\Device\\QuorrelsDisk0", name), nullptr);
    EXPECT_EQ(sim.NameSpaceChanges(), L"");
  }
  {
    SimMount sim;
    sim.Fail(SimMount::kOpenDisk, 1);
    wchar_t name[kTempNameChars];
    EXPECT_EQ(OpenImageDisk(sim, L"\\Device\\QuorrelsDisk0", name), INVALID_HANDLE_VALUE);
    EXPECT_EQ(sim.NameSpaceChanges(), L"");
  }
  {
    SimMount sim;
    sim.Fail(SimMount::kTempName, 0);
    wchar_t name[kTempNameChars];
    EXPECT_EQ(OpenImageDisk(sim, L"\\Device\\QuorrelsDisk0", name), nullptr);
  }
}

TEST(OpenImageDisk, RealTemporaryNamesHaveTheExpectedShape) {
  // The run time's generator, as the shipped code uses it.
  wchar_t name[MAX_PATH] = {};
  ASSERT_TRUE(MountSystem::Real().TempName(name));
  size_t n = wcslen(name);
  // The real name starts with a backslash and ends with a dot, the two units OpenImageDisk
  // replaces with 't'. With its terminator it must fit kTempNameChars.
  ASSERT_GE(n, 2u);
  EXPECT_EQ(name[0], L'\\');
  EXPECT_EQ(name[n - 1], L'.');
  EXPECT_LT(n, kTempNameChars);
}
