// A stand-in for the Premiere Pro host: the records and function tables it
// hands to the plug-ins, with host memory that counts live blocks, guards
// each block and poisons fresh ones so tests see leaks and overruns.
#pragma once
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

#include "host/HostRecords.h"

typedef int32_t(HOST_API* PlayEntryFn)(uint32_t selector, HostStdParms* stdParms, void* instanceArg,
                                       void* selectorArg);

// A host frame (PPix) as the stand-in hands them out.
struct SimHostFrame {
  void* pixels;
  HostRect bounds;
  int32_t rowBytes;
};

class SimHost {
 public:
  static const uint8_t kPoison = 0xCD;
  static const uint8_t kGuard = 0xFD;
  static const uint32_t kGuardBytes = 16;

  explicit SimHost(int32_t version = 800);
  ~SimHost();
  SimHost(const SimHost&) = delete;
  SimHost& operator=(const SimHost&) = delete;

  HostStdParms* StdParms() { return &stdParms_; }
  HostFunctionTables* Tables() { return &tables_; }

  void SetVersion(int32_t version) { stdParms_.version = version; }
  void SetQuery(int32_t number, uint32_t value);
  // Suites the getter answers; with none available it returns null.
  void AddSuite(const std::string& name, int32_t version, const void* suite);
  void SetSuitesAvailable(bool available) { suitesAvailable_ = available; }
  bool SuitesAvailable() const { return suitesAvailable_; }
  // Make the next allocations fail (counting down; -1 never).
  void FailAllocationsAfter(int32_t count);

  // Live host blocks (handles count as one block each).
  static long LiveBlocks();
  // Blocks ever handed out.
  static long Allocations();
  // Checks the guard bytes of every live block; false on an overrun.
  static bool GuardsIntact();
  static int32_t LastDroppedCount();
  static int32_t OverlayCalls();
  // The arguments of the last overlay callback.
  struct OverlayCall {
    int32_t playmodId, time;
    void* window;
    void* sourceRect;
    int32_t words[6];
  };
  static OverlayCall LastOverlay();
  static int32_t SuiteAcquires();
  static int32_t SuiteReleases();
  // Calls of the memory table's entries 0x28 and 0x2c around a handle fill.
  static int32_t HandleLocks();
  static int32_t HandleUnlocks();

  // Host frames for tests and the command-line host.
  static SimHostFrame* NewFrame(int32_t width, int32_t height, int32_t rowBytes);

  // The host's first call of a playback module, before any instance: the
  // start-up selector (1) with its reply buffer. Answers the module's result.
  // The reply (the module's id text for hosts of version 800 on) goes to
  // reply when it is given.
  int32_t StartUp(PlayEntryFn entry, std::string* reply = nullptr);

 private:
  HostStdParms stdParms_;
  HostPlaybackRecord playback_;
  HostPlaybackCallbacks callbacks_;
  HostFunctionTables tables_;
  HostMemoryFuncs memory_;
  HostFrameFuncs frame_;
  HostUtilityFuncs utility_;
  HostTimelineFuncs timeline_;
  bool suitesAvailable_ = true;
};

// Loads a plug-in the way the host does and resolves its entry.
struct LoadedPlugin {
  HMODULE module = nullptr;
  PlayEntryFn entry = nullptr;
  bool Load(const char* path, const char* entryName);
  void Unload();
  ~LoadedPlugin() { Unload(); }
};

// Path of a file next to the running program.
std::string PathBesideProgram(const char* name);
