// rgmount.dll talks to the real drivers.
#include "MountSystem.h"

namespace rgmount {
MountSystem& DefaultMountSystem() { return MountSystem::Real(); }
}  // namespace rgmount
