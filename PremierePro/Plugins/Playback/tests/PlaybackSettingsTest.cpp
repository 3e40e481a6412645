// The settings block: defaults by sequence, the two stored versions, blocks
// that are neither, and host queries that fault.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "HostGuard.h"
#include "PlaybackSettings.h"
#include "SimHost.h"

namespace {

// A query that faults for real on one number: a read of an unmapped address.
int32_t g_faultAt = -1;
// Answers keyed by query number; a number that is not in the map answers 0.
std::map<int32_t, uint32_t> g_answers;
// The pointer is volatile, so the read through it is always done and reaches the unmapped low
// address.
int* volatile g_unmapped = reinterpret_cast<int*>(16);
uint32_t HOST_API FaultingQuery(int32_t number) {
  // The read happens only for the chosen number; setting g_faultAt to -1 turns the fault off.
  if (number == g_faultAt) return uint32_t(*g_unmapped);
  auto it = g_answers.find(number);
  return it == g_answers.end() ? 0 : it->second;
}

// The four answers Use gives to host queries 1, 2, 25 and 26.
struct Sequence {
  uint32_t width, height, num, den;
};

class Settings : public ::testing::Test {
 protected:
  void Use(const Sequence& s) {
    host.SetQuery(1, s.width);
    host.SetQuery(2, s.height);
    host.SetQuery(25, s.num);
    host.SetQuery(26, s.den);
  }
  void* Block(const std::vector<uint8_t>& bytes) {
    // Allocated through the host's own memory table, so the host knows the block's size;
    // StoredBlocks relies on this, since memory the host did not allocate is ignored.
    void* b = host.Tables()->memory->allocate(uint32_t(bytes.size()));
    std::memcpy(b, bytes.data(), bytes.size());
    blocks.push_back(b);
    return b;
  }
  PlaybackSettings Load(const void* block) {
    PlaybackSettings s;
    // Filled with 0xEE so that any byte the loader leaves unwritten shows up in the comparison;
    // the load itself must answer 0.
    std::memset(&s, 0xEE, sizeof s);
    EXPECT_EQ(LoadPlaybackSettings(host.Tables(), &s, block), 0);
    return s;
  }
  void TearDown() override {
    // Every block handed out by Block is given back through the same memory table.
    for (void* b : blocks) host.Tables()->memory->free(b);
  }
  SimHost host;
  std::vector<void*> blocks;
};

// The raw bytes of the settings, 12 in all, as the 0xEE check in MissingTablesOrDestination shows.
std::vector<uint8_t> Bytes(const PlaybackSettings& s) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&s);
  return std::vector<uint8_t>(p, p + sizeof s);
}

TEST_F(Settings, DefaultsBySequence) {
  struct Row {
    Sequence seq;
    uint8_t realTime, variCam;
  };
  const Row rows[] = {
      {{1920, 1080, 30000, 1001}, 0, 0},
      {{1280, 720, 24000, 1001}, 0, 1},
      {{1280, 720, 60000, 1001}, 0, 0},
      {{1280, 720, 25, 1}, 0, 1},
      {{1280, 720, 50, 1}, 0, 0},      // 50 is not below 50
      {{1280, 720, 4999, 100}, 0, 1},  // 49.99
      // 49.999999 in double, exactly 50 in single precision.
      {{1280, 720, 49999999, 1000000}, 0, 0},
      {{1280, 720, 0, 1001}, 0, 0},    // no rate
      {{1280, 720, 25, 0}, 0, 0},
      {{960, 720, 25, 1}, 1, 1},
      {{720, 486, 30000, 1001}, 1, 0},
      {{999, 576, 25, 1}, 1, 0},
      {{1000, 576, 25, 1}, 0, 0},
      {{1280, 1080, 25, 1}, 0, 0},
  };
  for (const Row& r : rows) {
    Use(r.seq);
    const PlaybackSettings s = Load(nullptr);
    // Only bytes 5 and 6 vary with the sequence; per the rows, width below 1000 sets byte 5, and
    // 720 lines at a nonzero rate below 50 set byte 6.
    const std::vector<uint8_t> want = {2, 0, 0, 0, 1, r.realTime, r.variCam, 0, 1, 0, 0, 0};
    EXPECT_EQ(Bytes(s), want) << r.seq.width << "x" << r.seq.height << " " << r.seq.num << "/" << r.seq.den;
  }
}

TEST_F(Settings, StoredBlocks) {
  // A version 1 block is 8 bytes and a version 2 block is 12 bytes.
  const std::vector<uint8_t> v1 = {1, 0, 0, 0, 0, 1, 0, 0};
  const std::vector<uint8_t> v2 = {2, 0, 0, 0, 0, 1, 1, 0, 2, 0, 0, 0};
  struct Row {
    const char* name;
    Sequence seq;
    std::vector<uint8_t> block;
    std::vector<uint8_t> want;
  };
  const Sequence hd = {1920, 1080, 25, 1}, sd = {720, 576, 25, 1}, p720 = {1280, 720, 24, 1};
  // Per the rows, a block whose size does not match its version, such as 12 bytes marked version 1
  // or 16 bytes marked version 2, is ignored, and the defaults for the sequence are used instead.
  const Row rows[] = {
      {"v2 copied whole", hd, v2, v2},
      {"v1 on a wide sequence: byte 6", hd, v1, {2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"v1 on a narrow sequence: byte 5", sd, v1, {2, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0}},
      {"v1 keeps the VariCam default", p720, {1, 0, 0, 0, 0, 0, 1, 0}, {2, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0}},
      {"12 bytes of version 1", hd, {1, 0, 0, 0, 0, 1, 1, 0, 2, 0, 0, 0}, {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"8 bytes of version 2", hd, {2, 0, 0, 0, 0, 1, 1, 0}, {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"16 bytes of version 2", hd, {2, 0, 0, 0, 0, 1, 1, 0, 2, 0, 0, 0, 9, 9, 9, 9},
       {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"3 bytes", hd, {2, 0, 0}, {2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
      {"a stored OpenGL preview", sd, {2, 0, 0, 0, 1, 1, 0, 0, 2, 0, 0, 0}, {2, 0, 0, 0, 1, 1, 0, 0, 2, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    Use(r.seq);
    EXPECT_EQ(Bytes(Load(Block(r.block))), r.want) << r.name;
  }
  // Memory the host does not know has no size: ignored.
  Use(hd);
  // v2.data() points into the vector's own storage, not into host memory, so the host gives it no
  // size and the defaults come back.
  EXPECT_EQ(Bytes(Load(v2.data())), (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
}

TEST_F(Settings, MissingTablesOrDestination) {
  PlaybackSettings s;
  std::memset(&s, 0xEE, sizeof s);
  // A missing table or a missing destination answers 99 and leaves the destination untouched.
  EXPECT_EQ(LoadPlaybackSettings(nullptr, &s, nullptr), 99);
  EXPECT_EQ(LoadPlaybackSettings(host.Tables(), nullptr, nullptr), 99);
  EXPECT_EQ(Bytes(s), std::vector<uint8_t>(12, 0xEE));
  // Tables without a query function: the width counts as not answered.
  HostFunctionTables bare = {};
  // All-zero tables have no query function, so the loader still answers 0 and gives the defaults
  // for an unanswered width.
  EXPECT_EQ(LoadPlaybackSettings(&bare, &s, nullptr), 0);
  EXPECT_EQ(Bytes(s), (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
}

// A query that faults ends the questions: it and the ones after it count as
// not answered, and only a faulted width counts as 1000.
TEST_F(Settings, FaultingQueriesDoNotEndTheHost) {
  // The host's query function is replaced, so each question goes through FaultingQuery.
  host.Tables()->utility->query = FaultingQuery;
  g_answers = {{1, 1280}, {2, 720}, {25, 24}, {26, 1}};
  struct Row {
    int32_t faultAt;
    SequenceFacts want;
    uint8_t realTime, variCam;
  };
  const Row rows[] = {
      {-1, {1280, 720, 24, 1}, 0, 1},
      {1, {1000, 0, 0, 0}, 0, 0},
      {2, {1280, 0, 0, 0}, 0, 0},
      {25, {1280, 720, 0, 0}, 0, 0},
      {26, {1280, 720, 24, 0}, 0, 0},
  };
  for (const Row& r : rows) {
    g_faultAt = r.faultAt;
    const SequenceFacts f = AskSequenceFacts(host.Tables());
    EXPECT_EQ(f.width, r.want.width) << r.faultAt;
    EXPECT_EQ(f.height, r.want.height) << r.faultAt;
    EXPECT_EQ(f.rateNumerator, r.want.rateNumerator) << r.faultAt;
    EXPECT_EQ(f.rateDenominator, r.want.rateDenominator) << r.faultAt;
    // 0xC0000005 is the Windows access-violation status that the guard must record for the
    // faulting read.
    EXPECT_EQ(LastGuardedFault(), r.faultAt == -1 ? 0u : 0xC0000005u) << r.faultAt;
    // With a faulted width of 1000, which is not below 1000, and no height or rate, neither flag
    // is set.
    const PlaybackSettings s = Load(nullptr);
    EXPECT_EQ(s.realTimeTransitions, r.realTime) << r.faultAt;
    EXPECT_EQ(s.variCam, r.variCam) << r.faultAt;
  }
  // Reset so that the shared query answers no longer fault once this test is done.
  g_faultAt = -1;
}

}  // namespace
