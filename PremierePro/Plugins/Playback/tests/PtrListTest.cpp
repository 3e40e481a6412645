// The pooled pointer list against std::list, and the support lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <random>
#include <vector>

#include "PtrList.h"
#include "SupportLists.h"
#include "PixelEffects.h"

namespace {

void* P(uintptr_t v) { return reinterpret_cast<void*>(v); }

std::vector<void*> Items(const PtrList& l) {
  std::vector<void*> v;
  // GetNext hands back the data of the node at and moves at on to the next node, so the loop ends
  // once it has passed the tail.
  PtrNode* at = l.Head();
  while (at) v.push_back(l.GetNext(at));
  return v;
}

std::vector<void*> Backwards(const PtrList& l) {
  std::vector<void*> v;
  // Walking the prev links from the tail checks the backward chain on its own, so a node whose
  // next link is right but whose prev link is stale still shows up.
  for (PtrNode* n = l.Tail(); n; n = n->prev) v.push_back(n->data);
  return v;
}

// The count, forward order and backward order must all agree with the reference before the items
// are compared.
void ExpectSame(const PtrList& l, const std::list<void*>& ref) {
  ASSERT_EQ(l.Count(), ref.size());
  EXPECT_EQ(Items(l), std::vector<void*>(ref.begin(), ref.end()));
  EXPECT_EQ(Backwards(l), std::vector<void*>(ref.rbegin(), ref.rend()));
}

// Needs i < Count(); a larger i walks off the tail onto a null node.
PtrNode* NodeAt(const PtrList& l, size_t i) {
  PtrNode* n = l.Head();
  while (i--) n = n->next;
  return n;
}

TEST(PtrList, RandomOperationsMatchStdList) {
  // A fixed seed makes any failing sequence of operations repeat exactly.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    PtrList l("test", 8);
    PtrList other("other", 8);
    std::list<void*> ref, refOther;
    uintptr_t next = 1;
    for (int step = 0; step < 400; ++step) {
      const size_t n = ref.size();
      const int op = int(rng() % 11);
      // On an empty list at is 0, and each case that needs a node tests n first.
      const size_t at = n ? rng() % n : 0;
      switch (op) {
        case 0: l.PushBack(P(next)); ref.push_back(P(next++)); break;
        case 1: l.PushFront(P(next)); ref.push_front(P(next++)); break;
        case 2: {
          void* got = l.PopFront();
          // PopFront on an empty list gives nullptr rather than failing.
          EXPECT_EQ(got, n ? ref.front() : nullptr);
          if (n) ref.pop_front();
          break;
        }
        case 3: {
          void* got = l.PopBack();
          EXPECT_EQ(got, n ? ref.back() : nullptr);
          if (n) ref.pop_back();
          break;
        }
        case 4:
          if (n) {
            auto it = std::next(ref.begin(), long(at));
            EXPECT_EQ(l.Remove(NodeAt(l, at)), *it);
            ref.erase(it);
          }
          break;
        case 5: {
          PtrNode* node = n ? NodeAt(l, at) : nullptr;
          // A null node makes InsertAfter insert at the front, just as a null node makes
          // InsertBefore append at the back.
          l.InsertAfter(node, P(next));
          if (node) ref.insert(std::next(ref.begin(), long(at) + 1), P(next++));
          else ref.push_front(P(next++));
          break;
        }
        case 6: {
          PtrNode* node = n ? NodeAt(l, at) : nullptr;
          l.InsertBefore(node, P(next));
          if (node) ref.insert(std::next(ref.begin(), long(at)), P(next++));
          else ref.push_back(P(next++));
          break;
        }
        case 7:
          l.Reverse();
          ref.reverse();
          break;
        case 8:
          if (n) {
            // Head through the node to the end of the other list.
            l.TransferFront(NodeAt(l, at), other);
            // TransferFront moves the node itself too: with at = 2, the first three items go to
            // the end of other.
            auto end = std::next(ref.begin(), long(at) + 1);
            refOther.splice(refOther.end(), ref, ref.begin(), end);
          }
          break;
        case 9:
          if (n) {
            // TransferBack moves the node at position at and everything after it to the front of
            // other.
            l.TransferBack(NodeAt(l, at), other);
            refOther.splice(refOther.begin(), ref, std::next(ref.begin(), long(at)), ref.end());
          }
          break;
        case 10: {
          if (n) {
            EXPECT_EQ(l.Find(*std::next(ref.begin(), long(at))), NodeAt(l, at));
          }
          // Each round pushes at most 400 items, so next stays far below this value and it is
          // never in the list.
          EXPECT_EQ(l.Find(P(0xFFFFFF)), nullptr);
          break;
        }
      }
      ExpectSame(l, ref);
      ExpectSame(other, refOther);
      EXPECT_LE(l.Pool().SpareCount(), 8u);
      // Stopping at the first failure keeps one broken link from flooding the log with follow-on
      // mismatches.
      if (HasFailure()) return;
    }
  }
}

TEST(PtrList, BulkInsertsKeepOrder) {
  PtrList a, b;
  for (uintptr_t i = 1; i <= 3; ++i) b.PushBack(P(i));
  a.PushBack(P(10));
  a.PushBack(P(20));
  // Each bulk insert returns 1 and copies b's items while leaving b intact: 10,20 becomes
  // 10,20,1,2,3, then 1,2,3,10,20,1,2,3, then 3 more after 10, and finally 3 more before 20.
  EXPECT_EQ(1, a.AppendAll(b));
  EXPECT_EQ(1, a.PrependAll(b));
  EXPECT_EQ(1, a.InsertListAfter(a.Find(P(10)), b));
  EXPECT_EQ(1, a.InsertListBefore(a.Find(P(20)), b));
  const std::vector<void*> want = {P(1), P(2), P(3), P(10), P(1), P(2), P(3), P(1), P(2), P(3), P(20),
                                   P(1), P(2), P(3)};
  EXPECT_EQ(Items(a), want);
  EXPECT_EQ(a.Count(), want.size());
  // A null cursor wraps around, so Next starts at the head and Prev starts at the tail.
  EXPECT_EQ(a.Next(nullptr), a.Head());
  EXPECT_EQ(a.Prev(nullptr), a.Tail());
  EXPECT_EQ(PtrList::DataOf(nullptr), nullptr);
  EXPECT_EQ(a.Remove(nullptr), nullptr);
  // A null node moves nothing, which is why b still holds 3 items.
  EXPECT_EQ(1, a.TransferFront(nullptr, b));
  EXPECT_EQ(b.Count(), 3u);
}

// The pool keeps at most its limit and hands nodes back before allocating.
TEST(PtrList, PoolReusesNodes) {
  PtrList l("pool", 5);
  std::vector<PtrNode*> nodes;
  for (uintptr_t i = 1; i <= 7; ++i) nodes.push_back(l.PushBack(P(i)));
  // Allocations counts only new nodes, not nodes taken from the pool.
  EXPECT_EQ(l.Allocations(), 7u);
  for (PtrNode* n : nodes) l.Remove(n);
  // All 7 nodes were removed, but the pool keeps only its limit of 5.
  EXPECT_EQ(l.Pool().SpareCount(), 5u);
  EXPECT_EQ(l.PopFront(), nullptr);
  for (uintptr_t i = 1; i <= 5; ++i) l.PushBack(P(i));
  EXPECT_EQ(l.Allocations(), 7u);  // all five from the pool
  l.PushBack(P(6));
  // The pool is empty after five reuses, so the sixth push has to allocate.
  EXPECT_EQ(l.Allocations(), 8u);
  l.Clear();
  EXPECT_EQ(l.Count(), 0u);
  EXPECT_EQ(l.Head(), nullptr);
  EXPECT_EQ(l.Pool().SpareCount(), 0u);  // Clear deletes, the pool is as it was

  // A steady population circulating between two lists allocates nothing.
  PtrList freeList("free", 30), scheduled("scheduled", 30);
  for (uintptr_t i = 1; i <= 30; ++i) freeList.PushBack(P(i));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 30; ++i) scheduled.PushBack(freeList.PopFront());
    for (int i = 0; i < 30; ++i) freeList.PushBack(scheduled.PopFront());
  }
  // A pop returns the node to the pool of the list it came from, and that list's next push takes
  // it back, so each list allocates only its first 30 nodes.
  EXPECT_EQ(freeList.Allocations(), 30u);
  EXPECT_EQ(scheduled.Allocations(), 30u);  // once, during the first round
}

TEST(SupportLists, ExactNamesFindTheirRoutines) {
  TransitionSupportList t;
  EXPECT_EQ(t.Count(), 3u);
  EXPECT_EQ(t.FindRoutine("ADBE Cross Dissolve"), &CrossDissolve);
  EXPECT_EQ(t.FindRoutine("ADBE Additive Dissolve"), &AdditiveDissolve);
  EXPECT_EQ(t.FindRoutine("ADBE Dip To Black"), &DipToBlack);
  // Names must match exactly: a different case, a trailing space, an empty name or a prefix all
  // fail.
  for (const char* wrong : {"adbe cross dissolve", "ADBE Cross Dissolve ", "", "ADBE Cross"}) {
    EXPECT_FALSE(t.Contains(wrong)) << wrong;
    EXPECT_EQ(t.FindRoutine(wrong), nullptr) << wrong;
  }
  EXPECT_EQ(t.FindRoutine(nullptr), nullptr);
  EffectSupportList e;
  EXPECT_EQ(e.FindRoutine("AE.ADBE Invert"), &InvertEffect);
  EXPECT_EQ(e.FindRoutine("PR.ADBE Black & White"), &BlackAndWhiteEffect);
  // A list built with a name and a limit starts with no entries.
  TransitionSupportList empty("empty", 5);
  EXPECT_FALSE(empty.Contains("ADBE Cross Dissolve"));
  // A null name or a null routine gives E_POINTER; a duplicate name is still accepted and returns
  // 0.
  EXPECT_EQ(empty.AddEntry(nullptr, reinterpret_cast<void*>(&CrossDissolve)), E_POINTER);
  EXPECT_EQ(empty.AddEntry("x", nullptr), E_POINTER);
  EXPECT_EQ(empty.AddEntry("x", reinterpret_cast<void*>(&DipToBlack)), 0);
  EXPECT_EQ(empty.AddEntry("x", reinterpret_cast<void*>(&CrossDissolve)), 0);
  EXPECT_EQ(empty.FindRoutine("x"), &DipToBlack);  // first match wins
}

}  // namespace
