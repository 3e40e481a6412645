// Simulated image-disk and mounting drivers behind rgmount's Win32 seam:
// N image disks, the DOS name space (definitions stack as on Windows), the
// control device with its progress, error-text and finish requests, one
// volume per mounted letter, failure injection per request kind, a call log
// and a leak check against the starting name space. Sleep and the tick
// count run on a clock of their own, so that tests run fast. One lock
// serves the three threads of a mount.
#pragma once
#include <windows.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "MountDriver.h"
#include "MountSystem.h"

class SimMount : public rgmount::MountSystem {
 public:
  // Kinds of request that can be made to fail.
  enum Request {
    kOpenDisk, kOpenBox, kOpenVolume, kQueryImage, kOpenImage, kCloseImage, kProgress, kMovieStatus,
    kErrorText, kFinish, kLock, kUnlock, kDismount, kDefine, kDriveStrings, kTempName, kCreateProcess,
    kRequestKinds
  };

  struct Disk {
    bool holds = false;  // a movie is attached
    rgmount::VYRQDISK_IMAGE_RECORD record = {};
    DWORD queryError = 0;         // fails the query with this error when set
    DWORD answerBytes = sizeof(rgmount::VYRQDISK_IMAGE_RECORD);  // bytes a query returns
  };

  // What the mounting driver reads from a movie.
  struct Movie {
    uint32_t frames = 0;
    uint32_t width = 0, height = 0, frameSize = 0;
    char fourcc[4] = {};
    uint8_t flags = 0;          // 0x20 a sound stream, 0x80 no super index
    uint64_t bytesRead = 0;     // what the reading took from the file
  };
  enum MovieRead { kMovieRead, kMovieAbsent, kMovieUnreadable };
  // Reads an AVI or OpenDML movie as the driver does: the video format from
  // its headers, the frames its index holds (the OpenDML super index where
  // it names any, else the legacy index; entries whose data lies outside the
  // file do not count) and the size of the first of them.
  static MovieRead ReadMovie(const wchar_t* path, Movie* movie);

  // How a mount is built once the letter is linked to the disk. A movie
  // file is read for its figures; these stand in only for a path that names
  // no file (the unit tests' movies). A file that is no readable movie fails
  // the mount at its finish, with the driver's reason.
  struct Build {
    uint32_t frames = 120;
    uint32_t width = 1920, height = 1080, frameSize = 5529600;
    char fourcc[4] = {'v', '2', '1', '0'};
    uint8_t warningFlags = 0;   // 0x10, 0x20, 0x80 shown during the build
    DWORD steps = 4;            // stages of the build after its start
    DWORD stepMs = 20;          // real time of each stage
    bool finishRefused = false;
    std::string errorText;      // answer of the error-text request (up to 128 bytes, no NUL needed)
    bool errorTextFails = false;
    bool neverStarts = false;   // the progress query never succeeds
  };

  struct Volume {
    rgmount::VYRQBOX_MOVIE_STATUS status = {};
    int openFiles = 0;          // while above 0 a lock is refused
    int filesLost = 0;          // open files whose disk was detached from under them
    bool locked = false;
    bool dismounted = false;
  };

  SimMount(DWORD disks = 2);
  ~SimMount() override;
  SimMount(const SimMount&) = delete;
  SimMount& operator=(const SimMount&) = delete;

  // The seam.
  HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                     DWORD flags, HANDLE templ) override;
  BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inBytes, LPVOID out, DWORD outBytes,
                       LPDWORD returned, LPOVERLAPPED overlapped) override;
  BOOL CloseHandle(HANDLE handle) override;
  BOOL DefineDosDeviceW(DWORD flags, LPCWSTR device, LPCWSTR target) override;
  DWORD QueryDosDeviceW(LPCWSTR device, LPWSTR target, DWORD chars) override;
  DWORD GetLogicalDriveStringsW(DWORD chars, LPWSTR buffer) override;
  bool TempName(wchar_t* buffer) override;
  LSTATUS RegOpenKeyExW(HKEY root, LPCWSTR subkey, DWORD options, REGSAM access, PHKEY key) override;
  LSTATUS RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                           LPDWORD bytes) override;
  LSTATUS RegCloseKey(HKEY key) override;
  void Sleep(DWORD ms) override;
  DWORD GetTickCount() override;
  int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) override;
  UINT GetWindowsDirectoryW(LPWSTR buffer, UINT chars) override;
  BOOL CreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                      LPSECURITY_ATTRIBUTES threadAttributes, BOOL inherit, DWORD flags, LPVOID environment,
                      LPCWSTR directory, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) override;

  // Set-up.
  void SetDiskCount(DWORD disks);               // disks that exist
  void SetDiskCountValue(const void* bytes, DWORD size, DWORD type = REG_DWORD);
  void RemoveDiskCountValue();
  Disk& DiskAt(DWORD i);
  // Attaches a movie to disk i on letter (with the letter linked) as if mounted earlier.
  void PlaceMovie(DWORD i, const wchar_t* path, WCHAR letter, bool linkLetter = true);
  void DefineName(const wchar_t* name, const wchar_t* target);  // someone else's definition
  void SetBuild(const Build& build);
  // A mount on letter whose build has reached stage (as after the open-image request).
  void StartBuild(WCHAR letter, int stage);
  Volume& VolumeOf(WCHAR letter);
  // Fails the n-th request of a kind (from 1; 0: every one) with the error.
  void Fail(Request kind, int nth, DWORD error = ERROR_GEN_FAILURE);
  void ClearFaults();
  // Answers of message boxes, in order; IDNO when none is left... or the default.
  void AnswerMessages(std::vector<int> answers);
  void SetClockSpeed(double factor);  // simulated ms per real ms (0: only Sleep advances)
  // Calls observer(arg) on the thread that opened the control device, after
  // each open (a progress dialog's thread opens it before its dialog).
  void SetBoxOpenObserver(void (*observer)(void*), void* arg);
  // Also appends every log line to this file (UTF-8), for other processes.
  void SetLogFile(const wchar_t* path);
  // The simulated Explorer start waits (at most ms, sent messages still
  // answered) until the named event is set: another process can read the
  // finished progress dialog before it closes.
  void SetExplorerWait(const wchar_t* eventName, DWORD ms);

  // What happened.
  struct Message {
    std::wstring text, caption;
    UINT type;
  };
  std::vector<std::wstring> Log();
  std::vector<std::wstring> LogOf(const wchar_t* prefix);
  std::vector<Message> Messages();
  std::vector<std::wstring> Processes();
  std::vector<DWORD> Sleeps();
  // DOS names that differ from the starting name space ("" when none).
  std::wstring NameSpaceChanges();
  // Current target of a DOS name ("" when not defined).
  std::wstring Target(const wchar_t* name);
  int OpenHandles();
  bool DiskHolds(DWORD i);
  DWORD ProgressQueries();

 private:
  enum Kind { kNone, kDiskHandle, kBoxHandle, kVolumeHandle };
  struct Handle {
    Kind kind;
    DWORD disk;
    WCHAR letter;
  };
  struct Mount {  // the mount of one image disk, built through the control device
    unsigned serial = 0;        // order of the open-image requests
    bool active = false;
    bool built = false;
    bool finished = false;
    DWORD disk = 0;
    WCHAR letter = 0;
    int stage = -1;             // -1: the build has not started
    Movie movie;
    bool unreadable = false;    // the file is no movie the driver can read
  };

  bool Failing(Request kind);  // counts the request
  HANDLE OpenLocked(LPCWSTR name);
  void Record(const std::wstring& line);
  BOOL Error(DWORD error);
  void WaitForExplorerEvent();
  Mount* MountOn(WCHAR letter);      // the attached image's mount on the letter
  Mount* Latest();                   // the last image attached
  Mount* Building();                 // the last mount still being built
  rgmount::VYRQBOX_MOVIE_STATUS ProgressNow(const Mount& mount);
  Movie BuildMovie() const;  // the Build's figures as a movie
  static std::wstring Upper(const wchar_t* s);

  CRITICAL_SECTION cs_;
  std::vector<Disk> disks_;
  std::map<std::wstring, std::vector<std::wstring>> names_;  // upper-case name -> stacked targets
  std::map<std::wstring, std::vector<std::wstring>> startNames_;
  std::map<HANDLE, Handle> handles_;
  uintptr_t nextHandle_ = 0x1000;
  std::map<WCHAR, Volume> volumes_;
  Build build_;
  std::map<DWORD, Mount> mounts_;  // image disk -> its mount
  unsigned mountSerial_ = 0;
  bool hasCountValue_ = false;
  std::vector<BYTE> countValue_;
  DWORD countType_ = REG_DWORD;
  std::map<int, std::pair<int, DWORD>> faults_[kRequestKinds];  // nth -> (unused, error)
  int counts_[kRequestKinds] = {};
  std::deque<int> answers_;
  std::vector<std::wstring> log_;
  std::vector<Message> messages_;
  std::vector<std::wstring> processes_;
  std::vector<DWORD> sleeps_;
  unsigned tempCounter_ = 0;
  double clockSpeed_ = 0;
  DWORD realStart_ = 0;
  double simMs_ = 0;
  DWORD progressQueries_ = 0;
  HANDLE logFile_ = INVALID_HANDLE_VALUE;
  std::wstring explorerEvent_;
  void (*boxObserver_)(void*) = nullptr;
  void* boxObserverArg_ = nullptr;
  DWORD explorerWaitMs_ = 0;
};

// The simulator every object of the test build uses.
SimMount& SharedSimMount();
