// The segment list: worked examples, random inserts checked against the
// invariants, refused ranges and the searches.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "FrameSource.h"
#include "SegmentList.h"
#include "SimHost.h"

namespace {

struct Seg {
  int64_t start, end;
  const FrameSource* source;
};

class SegmentListTest : public ::testing::Test {
 protected:
  // SetUp answers host queries 21 and 22 with 10 and 11. NodesCopyTheHostRecordAndItsAspect shows
  // these become a node's aspect when its host record does not supply one. A new list already
  // holds black in its one filler, so black.refCount starts at 2.
  void SetUp() override {
    host.SetQuery(21, 10);
    host.SetQuery(22, 11);
    black.AddRef();  // the card context's own reference
    list.reset(new SegmentList(host.Tables(), 0x1234, &black));
  }
  // Copies each node's bounds and source by value, so a snapshot can still be compared after later
  // inserts change or remove the nodes.
  std::vector<Seg> Segments() const {
    std::vector<Seg> v;
    for (SegmentNode* n = list->Head(); n; n = n->next) v.push_back({n->start, n->end, n->source});
    return v;
  }
  // Order, contiguity from 0 to EndOfTime, links, count and the black
  // source's references (one per filler plus the context's).
  void CheckInvariants() {
    int32_t count = 0, fillers = 0;
    int64_t at = 0;
    SegmentNode* prev = nullptr;
    std::map<FrameSource*, int32_t> holders;  // a split segment's halves share one source
    for (SegmentNode* n = list->Head(); n; n = n->next) {
      // Each node's prev must be the node visited just before it, so the backward links mirror the
      // forward ones.
      ASSERT_EQ(n->prev, prev);
      // Coverage starts at 0 and has no gaps or overlaps: every node starts exactly where the
      // previous one ended.
      ASSERT_EQ(n->start, at);
      ASSERT_LT(n->start, n->end);
      at = n->end;
      // Black is counted apart from other sources because it also carries the context's reference.
      // A null source holds nothing and is not counted.
      if (n->source == &black) {
        ++fillers;
      } else if (n->source) {
        ++holders[n->source];
      }
      prev = n;
      ++count;
    }
    // Only sources still in the list are checked. A source that was inserted once and split into
    // two halves must show refCount 2.
    for (const auto& h : holders) EXPECT_EQ(h.first->refCount, h.second);
    EXPECT_EQ(list->Tail(), prev);
    EXPECT_EQ(at, kEndOfTime);
    EXPECT_EQ(count, list->Count());
    EXPECT_EQ(black.refCount, fillers + 1);
  }
  // A new source starts with refCount 0, which RefusedRangesChangeNothing relies on.
  FrameSource* NewSource() { return new FrameSource(); }
  // Every insert in these tests uses the text label "SEGMENT:" and must return 0. hostNode is null
  // unless a test passes a host record.
  void Insert(int64_t start, int64_t end, FrameSource* s, const void* hostNode = nullptr) {
    ASSERT_EQ(0, list->InsertSegment("SEGMENT:", hostNode, start, end, 0, s));
  }

  SimHost host;
  FrameSource black;
  std::unique_ptr<SegmentList> list;
};

TEST_F(SegmentListTest, NewListIsOneFiller) {
  SegmentNode* n = list->Head();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(list->Count(), 1);
  EXPECT_STREQ(n->text, "SEGMENT:\n <transparent black>");
  EXPECT_EQ(n->state, 1);
  EXPECT_EQ(n->analysisCode, 0);
  // The single filler covers [0, kEndOfTime). The end is exclusive, and a negative time falls
  // outside every node.
  for (int64_t t : {int64_t(0), int64_t(1), kEndOfTime / 2, kEndOfTime - 1}) EXPECT_EQ(list->FindSegment(t), n);
  EXPECT_EQ(list->FindSegment(kEndOfTime), nullptr);
  EXPECT_EQ(list->FindSegment(-1), nullptr);
  EXPECT_EQ(black.refCount, 2);
  // Pins the 64-bit value of kEndOfTime as its high and low 32-bit halves.
  EXPECT_EQ(kEndOfTime >> 32, 21291375);
  EXPECT_EQ(kEndOfTime & 0xFFFFFFFF, 688128000);
}

TEST_F(SegmentListTest, WorkedExamples) {
  FrameSource* a = NewSource();
  // Trace: the filler [0, kEndOfTime) becomes a [0,100) and black [100, kEndOfTime), giving a
  // count of 2.
  Insert(0, 100, a);
  EXPECT_EQ(list->Count(), 2);
  CheckInvariants();

  // Strictly inside the head, which has a successor: the head is split and
  // keeps the time after the new segment; its successor keeps its own.
  FrameSource* b = NewSource();
  Insert(100, 200, b);
  FrameSource* c = NewSource();
  // Before this insert the list is a [0,100), b [100,200), black. Inserting [20,50) splits a into
  // [0,20) and [50,100) around c.
  Insert(20, 50, c);
  std::vector<Seg> s = Segments();
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].start, 0); EXPECT_EQ(s[0].end, 20); EXPECT_EQ(s[0].source, a);
  EXPECT_EQ(s[1].start, 20); EXPECT_EQ(s[1].end, 50); EXPECT_EQ(s[1].source, c);
  EXPECT_EQ(s[2].start, 50); EXPECT_EQ(s[2].end, 100); EXPECT_EQ(s[2].source, a);
  EXPECT_EQ(s[3].start, 100); EXPECT_EQ(s[3].end, 200); EXPECT_EQ(s[3].source, b);
  EXPECT_EQ(s[4].start, 200); EXPECT_EQ(s[4].source, &black);
  EXPECT_EQ(a->refCount, 2);  // both halves hold it
  const SegmentNode* head = list->FindSegment(0);
  const SegmentNode* rest = list->FindSegment(60);
  // The second half copies the host record, text and analysis code of the first half.
  EXPECT_EQ(0, std::memcmp(head->hostNode, rest->hostNode, sizeof head->hostNode));
  EXPECT_STREQ(head->text, rest->text);
  EXPECT_EQ(head->analysisCode, rest->analysisCode);
  CheckInvariants();
  // Strictly inside a real tail: its remainder keeps its content, not black.
  list.reset(new SegmentList(host.Tables(), 1, &black));
  FrameSource* whole = NewSource();
  Insert(0, kEndOfTime, whole);
  // Trace: whole [0, kEndOfTime) becomes whole [0,300), the new source [300,400), then whole [400,
  // kEndOfTime).
  Insert(300, 400, NewSource());
  s = Segments();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].start, 400); EXPECT_EQ(s[2].end, kEndOfTime); EXPECT_EQ(s[2].source, whole);
  CheckInvariants();
}

TEST_F(SegmentListTest, ReplacingAndTrimming) {
  FrameSource* a = NewSource();
  FrameSource* b = NewSource();
  FrameSource* c = NewSource();
  Insert(0, 100, a);
  Insert(100, 200, b);
  Insert(200, 400, c);
  // [100, 300) deletes B and moves C's start to 300.
  FrameSource* d = NewSource();
  // Trace: a [0,100), b [100,200), c [200,400), black becomes a, d [100,300), c [300,400), black.
  // b is gone, so the count stays 4.
  Insert(100, 300, d);
  std::vector<Seg> s = Segments();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[1].source, d);
  EXPECT_EQ(s[2].source, c);
  EXPECT_EQ(s[2].start, 300);
  EXPECT_EQ(s[2].end, 400);
  CheckInvariants();

  // Into a new list, away from 0: fillers on both sides.
  list.reset(new SegmentList(host.Tables(), 1, &black));
  Insert(500, 600, NewSource());
  s = Segments();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].source, &black);
  EXPECT_EQ(s[0].end, 500);
  EXPECT_EQ(s[2].source, &black);
  EXPECT_EQ(s[2].start, 600);
  CheckInvariants();
  // The tail after [600, kEndOfTime) is a fresh filler and carries the filler text.
  EXPECT_STREQ(list->Tail()->text, kFillerText);

  // Starting at a node's start links after its predecessor.
  Insert(0, 500, NewSource());
  s = Segments();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].end, 500);
  CheckInvariants();
  // A range covering all time replaces every node and leaves one.
  Insert(0, kEndOfTime, NewSource());
  EXPECT_EQ(list->Count(), 1);
  CheckInvariants();
}

TEST_F(SegmentListTest, RefusedRangesChangeNothing) {
  Insert(100, 200, NewSource());
  const std::vector<Seg> before = Segments();
  const int32_t refs = black.refCount;
  FrameSource* s = NewSource();
  // The refused ranges are: a negative start, an empty range, a reversed range, an end past
  // kEndOfTime, and a start at kEndOfTime.
  const int64_t bad[][2] = {{-1, 50}, {50, 50}, {60, 50}, {0, kEndOfTime + 1}, {kEndOfTime, kEndOfTime + 5}};
  for (const auto& r : bad) {
    EXPECT_EQ(E_INVALIDARG, list->InsertSegment("x", nullptr, r[0], r[1], 0, s)) << r[0] << " " << r[1];
    // A refused insert takes no reference on the source, so the test can delete it afterwards.
    EXPECT_EQ(s->refCount, 0);
  }
  delete s;
  std::vector<Seg> after = Segments();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].start, before[i].start);
  EXPECT_EQ(black.refCount, refs);
}

TEST_F(SegmentListTest, RandomInsertsKeepTheInvariants) {
  // A fixed seed makes every run replay the same 600 inserts.
  std::mt19937_64 rng(99);
  for (int i = 0; i < 600; ++i) {
    int64_t a = int64_t(rng() % 5000), b = int64_t(rng() % 5000);
    if (a == b) continue;
    if (a > b) std::swap(a, b);
    // About one range in twenty is stretched to run to the end of time, which exercises tail
    // replacement.
    if (rng() % 20 == 0) b = kEndOfTime;
    // The source is null one time in seven. Of the rest, one in five is black and the others are
    // new sources.
    FrameSource* s = rng() % 7 == 0 ? nullptr : (rng() % 5 == 0 ? &black : NewSource());
    Insert(a, b, s);
    CheckInvariants();
    SegmentNode* found = list->FindSegment(a);
    ASSERT_NE(found, nullptr);
    // The node found at a must start exactly at a. An inserted black segment is therefore never
    // merged into a black filler before it.
    EXPECT_EQ(found->start, a);
    EXPECT_EQ(found->source, s);
    // Every segment is found from wherever the cursor stands.
    const int64_t t = int64_t(rng() % 6000);
    SegmentNode* n = list->FindSegment(t);
    ASSERT_NE(n, nullptr);
    EXPECT_LE(n->start, t);
    EXPECT_LT(t, n->end);
    // The test stops at the first failure so one broken insert does not flood the output with
    // cascading errors.
    if (HasFailure()) return;
  }
}

TEST_F(SegmentListTest, NodesCopyTheHostRecordAndItsAspect) {
  uint8_t file[hostseg::kNodeBytes] = {};
  hostseg::Put<int32_t>(file, hostseg::kKind, hostseg::kFile);
  hostseg::Put<uint32_t>(file, hostseg::kFileType, 0x41564956);
  hostseg::Put<int32_t>(file, hostseg::kAspectNum, 40);
  hostseg::Put<int32_t>(file, hostseg::kAspectDen, 33);
  // The host record is given with a null source. The node must copy the record and keep the null
  // source.
  Insert(0, 10, nullptr, file);
  SegmentNode* n = list->FindSegment(5);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(0, std::memcmp(n->hostNode, file, sizeof file));
  EXPECT_EQ(n->aspectNum, 40);
  EXPECT_EQ(n->aspectDen, 33);
  EXPECT_EQ(n->source, nullptr);
  hostseg::Put<uint32_t>(file, hostseg::kFileType, 0x4F46464C);  // 'OFFL': the sequence's aspect
  Insert(10, 20, nullptr, file);
  n = list->FindSegment(15);
  // For this file type the record's aspect is ignored, and the node takes the 10/11 that SetUp's
  // queries answer.
  EXPECT_EQ(n->aspectNum, 10);
  EXPECT_EQ(n->aspectDen, 11);
  uint8_t transition[hostseg::kNodeBytes] = {};
  hostseg::Put<int32_t>(transition, hostseg::kKind, hostseg::kTransition);
  Insert(20, 30, nullptr, transition);
  // A transition record carries no aspect either, so its node also takes the sequence's numerator
  // of 10.
  EXPECT_EQ(list->FindSegment(25)->aspectNum, 10);
  CheckInvariants();
  list->RemoveSegment(list->FindSegment(25));
  // After removal no node covers 25, so the search returns null.
  EXPECT_EQ(list->FindSegment(25), nullptr);
  // n is still the [10,20) node. Setting its text to null returns 0, as setting a real string
  // does.
  EXPECT_EQ(n->SetNodeText(nullptr), 0);
  EXPECT_EQ(n->SetNodeText("new"), 0);
  EXPECT_STREQ(n->text, "new");
}

TEST_F(SegmentListTest, SearchWalksBackwardFromANearerCursor) {
  // This builds ten contiguous 100-tick segments, [0,100) through [900,1000), followed by the
  // black tail.
  for (int64_t i = 0; i < 10; ++i) Insert(i * 100, i * 100 + 100, NewSource());
  // The last insert left the cursor at [900, 1000); 850 is nearest to it.
  ASSERT_EQ(list->Cursor()->start, 900);
  // 850 is 50 from the cursor's start but 850 from the head. The search walks back one node from
  // the cursor and moves the cursor to the result.
  SegmentNode* n = list->FindSegment(850);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->start, 800);
  EXPECT_EQ(list->Cursor(), n);
  // Nearest to the head: the cursor is left where it was.
  n = list->FindSegment(10);
  EXPECT_EQ(n->start, 0);
  EXPECT_EQ(list->Cursor()->start, 800);
}

}  // namespace
