#include <gtest/gtest.h>
#include "SimHost.h"
TEST(Entry, Loads) { LoadedPlugin p; ASSERT_TRUE(p.Load(PathBesideProgram("VYRPlayer.prm").c_str(), "xPlayEntry")); }
