// In the test build of the extension every object uses one simulator,
// set up from the environment of the process that loads it.
#include <cstdlib>

#include "SimMount.h"

SimMount& SharedSimMount() {
  static SimMount* sim = [] {
    SimMount* s = new SimMount();
    // Sleeps and the tick count run fast.
    s->SetClockSpeed(20);
    if (const char* disks = getenv("VYR_SIMMOUNT_DISKS")) {
      DWORD n = static_cast<DWORD>(strtoul(disks, nullptr, 10));
      s->SetDiskCount(n);
      s->SetDiskCountValue(&n, sizeof(n));
    }
    if (const wchar_t* log = _wgetenv(L"VYR_SIMMOUNT_LOG")) s->SetLogFile(log);
    return s;
  }();
  return *sim;
}

namespace rgmount {
MountSystem& DefaultMountSystem() { return SharedSimMount(); }
}  // namespace rgmount
