/*
 * Exercises the host's memory and utility tables: allocation counts, poison and zero fill, the
 * guard byte past a block, handles, forced allocation failure, numeric queries, and suite acquire
 * and release counts. Each test builds its own SimHost, and both check the static counters once
 * everything is freed.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "SimHost.h"

namespace {

TEST(SimHost, MemoryIsCountedPoisonedAndGuarded) {
  SimHost host;
  HostMemoryFuncs* m = host.Tables()->memory;
  uint8_t* a = static_cast<uint8_t*>(m->allocate(100));
  uint8_t* z = static_cast<uint8_t*>(m->allocateZeroed(100));
  ASSERT_TRUE(a && z);
  EXPECT_EQ(SimHost::LiveBlocks(), 2);
  EXPECT_EQ(m->blockSize(a), 100u);
  size_t poison = 0, zero = 0;
  for (int i = 0; i < 100; ++i) {
    poison += a[i] == SimHost::kPoison;
    zero += z[i] == 0;
  }
  EXPECT_EQ(poison, 100u);
  EXPECT_EQ(zero, 100u);
  EXPECT_TRUE(SimHost::GuardsIntact());
  // Writing the byte just past the 100-byte block breaks its guard. The byte is set back to kGuard
  // before the block is freed.
  a[100] = 0;  // one byte past the block
  EXPECT_FALSE(SimHost::GuardsIntact());
  a[100] = SimHost::kGuard;
  m->free(a);
  m->free(z);
  EXPECT_EQ(SimHost::LiveBlocks(), 0);

  char** h = m->allocateHandle(24);
  ASSERT_TRUE(h && *h);
  std::memset(*h, 1, 24);
  m->disposeHandle(h);
  EXPECT_EQ(SimHost::LiveBlocks(), 0);

  // With one allocation allowed, the first allocate below succeeds and the second returns null.
  host.FailAllocationsAfter(1);
  void* ok = m->allocate(8);
  EXPECT_NE(ok, nullptr);
  EXPECT_EQ(m->allocate(8), nullptr);
  m->free(ok);
}

TEST(SimHost, QueriesAndSuites) {
  SimHost host;
  HostUtilityFuncs* u = host.Tables()->utility;
  host.SetQuery(1, 1920);
  EXPECT_EQ(u->query(1), 1920u);
  EXPECT_EQ(u->query(2), 0u);
  int dummy = 5;
  host.AddSuite("Premiere Time Suite", 1, &dummy);
  HostSuiteFuncs* s = u->suiteGetter();
  ASSERT_NE(s, nullptr);
  const void* got = nullptr;
  EXPECT_EQ(s->acquire("Premiere Time Suite", 1, &got), 0);
  EXPECT_EQ(got, &dummy);
  // Only version 1 was added, so asking for version 2 of the same name gives a nonzero result.
  EXPECT_NE(s->acquire("Premiere Time Suite", 2, &got), 0);
  EXPECT_EQ(s->release("Premiere Time Suite", 1), 0);
  EXPECT_EQ(SimHost::SuiteAcquires(), 1);
  EXPECT_EQ(SimHost::SuiteReleases(), 1);
  host.SetSuitesAvailable(false);
  EXPECT_EQ(u->suiteGetter(), nullptr);
}

}  // namespace
