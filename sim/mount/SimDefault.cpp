// In the test build of the extension every object uses one simulator.
#include "SimMount.h"

SimMount& SharedSimMount() {
  static SimMount sim;
  return sim;
}

namespace rgmount {
MountSystem& DefaultMountSystem() { return SharedSimMount(); }
}  // namespace rgmount
