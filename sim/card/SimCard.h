// A simulated Strando card driver. It answers the card library's control
// requests (through the library's test seam) for the device files it is
// attached to: it checks each request's method and buffer sizes, keeps the
// status block, runs a clock, schedules and completes frames in time order,
// records what it received and injects faults by call count.
#pragma once
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

class SimCard {
 public:
  // Driver time runs in 100 ns units.
  static const uint64_t kTicksPerSecond = 10000000;

  enum FaultKind { kRefuse, kLate, kWrongKind, kTooManyCompleted };

  struct Call {
    uint32_t code;
    uint32_t fn;
    uint32_t method;
    uint32_t inSize;
    uint32_t outSize;
    bool hadIn;
    bool hadOut;
    DWORD error;                 // 0 when answered
    std::vector<uint8_t> input;  // the input buffer as it arrived
  };

  struct Scheduled {
    uint8_t record[48];
    uint32_t time, scaledDuration, duration;
    uint8_t id;
    bool late;
    uint32_t positionAtSchedule;
    uint64_t hash;
  };

  SimCard();
  ~SimCard();
  SimCard(const SimCard&) = delete;
  SimCard& operator=(const SimCard&) = delete;

  // Answers requests on handles of this file (matched by file identity).
  bool Attach(const char* devicePath);
  // Puts the simulator behind the card library's seam (and takes it away).
  static void Install();
  static void Uninstall();
  // The simulator's stand-in for DeviceIoControl (for an import-table
  // patch of a loaded module); calls on other handles go to the real one.
  typedef BOOL(WINAPI* DriverFn)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  static DriverFn DriverEntry();

  // Settable answers.
  void SetKindWord(uint32_t kind) { kindWord_ = kind; }
  void SetCardIndex(uint32_t index) { cardIndex_ = index; }
  void SetCardType(uint32_t first, uint32_t type) { typeWords_[0] = first; typeWords_[1] = type; }
  void SetCapabilities(const uint8_t (&caps)[36]);
  void SetCapabilityFlags(uint32_t flags);  // the word at byte 24
  // Bytes written back for one of the other requests.
  void SetAnswer(uint32_t fn, const std::vector<uint8_t>& bytes);
  void SetStatusWords(uint32_t word, uint32_t first, uint32_t second);

  // Clock: manual (tests advance it) or real time times a speed factor.
  // On real time a ticker thread moves the status block, the position and
  // the completions at every frame boundary, as the driver's frame
  // interrupt does, whether or not requests arrive.
  void UseManualClock();
  void UseRealTime(double speed);
  // How many times slower the tests' real-time runs go here: the machine
  // that runs the 32-bit tests emulates its processor (VYR_REAL_TIME_SLOWDOWN),
  // and a card at the normal rate would measure the emulator, not the player.
  static int RealTimeSlowdown() {
    char v[16] = {};
    const DWORD n = GetEnvironmentVariableA("VYR_REAL_TIME_SLOWDOWN", v, sizeof v);
    const int k = n > 0 && n < sizeof v ? atoi(v) : 1;
    return k > 0 ? k : 1;
  }
  // Ticker passes so far.
  uint32_t Ticks();
  void Advance(uint64_t ticks);
  uint64_t Now();

  // Fault on the n-th call (from 1) of function fn.
  void AddFault(uint32_t fn, uint32_t nthCall, FaultKind kind);
  // Every call of fn from the n-th on fails (a driver that stops answering).
  void FailFrom(uint32_t fn, uint32_t nthCall);
  // Takes back every fault not yet met.
  void ClearFaults();

  // What was received.
  std::vector<Call> Calls();
  std::vector<Call> CallsOf(uint32_t fn);
  std::vector<std::vector<uint8_t>> VideoModes();
  std::vector<std::vector<uint8_t>> Stills();
  std::vector<Scheduled> ScheduledFrames();
  uint32_t ReusedBuffers();  // frames whose bytes changed while on the card
  uint32_t ShownCount();     // frames that completed on time (not late, not flushed by a stop)
  // The torn-frame check reads every stride-th byte of each row (1: all);
  // a speed run of large frames samples instead.
  void SetHashStride(uint32_t stride) { hashStride_ = stride ? stride : 1; }
  // Keeps a copy of every shown frame whose time is a multiple of
  // every * 100 (0: none), for whoever wants to look at the output.
  struct Shot {
    uint32_t time, bytesPerLine, lines;
    std::vector<uint8_t> pixels;
  };
  void KeepShownFrames(uint32_t every) { keepEvery_ = every; }
  std::vector<Shot> ShownFrames();
  uint32_t Position();
  bool PlaybackRunning();
  size_t PendingFrames();
  volatile void* StatusBlock() { return block_; }

  // The request itself; sets the last error and answers FALSE on failure.
  BOOL Control(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned);

 private:
  struct Fault {
    uint32_t fn, nth;
    FaultKind kind;
  };
  struct Answer {
    uint32_t fn;
    std::vector<uint8_t> bytes;
  };
  struct Pending {
    Scheduled frame;
  };

  static BOOL WINAPI IoThunk(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                             LPDWORD returned, LPOVERLAPPED overlapped);
  bool Matches(HANDLE device) const;
  void Update();  // advances counters, position and completions to Now()
  bool TakeFault(uint32_t fn, FaultKind kind);
  uint64_t HashFrame(const uint8_t* record) const;
  uint64_t RawClock();
  static DWORD WINAPI TickerMain(void* self);
  DWORD NextTickMs();  // under the lock
  void StopTicker();
  BOOL Answer(DWORD code, uint32_t fn, uint32_t method, void* in, DWORD inSize, void* out, DWORD outSize,
              DWORD* returned);

  CRITICAL_SECTION lock_;
  DWORD volumeSerial_;
  DWORD fileIndexHigh_, fileIndexLow_;
  bool attached_;
  mutable HANDLE verifiedHandle_ = nullptr;  // under the registry lock

  uint32_t kindWord_;
  uint32_t cardIndex_;
  uint32_t typeWords_[2];
  uint8_t caps_[36];
  std::vector<struct Answer> answers_;
  std::vector<Fault> faults_;
  std::vector<std::pair<uint32_t, uint32_t>> failFrom_;  // fn, first failing call
  std::vector<uint32_t> callCounts_;

  // Clock.
  bool manual_;
  double speed_;
  uint64_t manualTicks_;
  uint64_t realBase_, realStart_;
  HANDLE ticker_ = nullptr, tickerStop_ = nullptr;
  uint32_t ticks_ = 0;

  // Video mode and status block.
  uint8_t* block_;
  uint32_t modeRate_;  // 16.16
  bool videoRunning_;
  uint64_t modeStart_;

  // Scheduled playback.
  bool running_;
  uint32_t startTime_, rate_;
  uint64_t playStart_;
  uint32_t position_;
  std::vector<Scheduled> pending_;
  std::deque<uint8_t> completed_;

  std::vector<Call> calls_;
  std::vector<std::vector<uint8_t>> modes_, stills_;
  std::vector<Scheduled> scheduled_;
  uint32_t reused_;
  uint32_t shown_ = 0;
  uint32_t hashStride_ = 1;
  uint32_t keepEvery_ = 0;
  std::vector<Shot> shots_;
  void KeepShot(const Scheduled& s);
};
