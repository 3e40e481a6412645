// Playback instances: creation and disposal, the suites, the shared card
// context, and the segment selectors.
#include <cstring>
#include <string>
#include <vector>

#include "FrameSource.h"
#include "ImportPatch.h"
#include "PlaybackTestHost.h"
#include "SegmentList.h"

namespace {

using Pair = std::pair<std::string, int32_t>;

// Filters the simulated host's suite event log to acquisitions (acquire true) or releases (false),
// keeping the order they occurred in, as name/version pairs so whole sequences can be compared
// with EXPECT_EQ.
std::vector<Pair> Names(const std::vector<SimPlaybackHost::SuiteEvent>& events, bool acquire) {
  std::vector<Pair> v;
  for (const auto& e : events)
    if (e.acquire == acquire) v.push_back({e.name, e.version});
  return v;
}

// Adds nothing to PlaybackTest; it only gives these tests their own fixture name.
class InstanceTest : public PlaybackTest {};

TEST_F(InstanceTest, SuitesPairByHostVersion) {
  // The expected render suite's name and version switch at host version 800, so one pass runs just
  // below that threshold and one at it.
  for (int32_t version : {799, 800}) {
    host.SetVersion(version);
    // A fresh simulated host per pass, so the event log and suite balances of the previous version
    // do not carry over.
    sim.reset(new SimPlaybackHost(host));
    sim->SetTimebase(30000, 1001);
    const char* render = version >= 800 ? "PremierePlaymodRenderSuite_2" : "Premiere Playmod Render Suite";
    const int32_t renderVersion = version >= 800 ? 2 : 1;
    PlaybackInstance* instance = nullptr;
    ASSERT_EQ(0, CreateTimeline(&instance));
    ASSERT_NE(instance, nullptr);
    // Acquisition order is checked exactly: the error suite first, the device control suite last.
    const std::vector<Pair> acquired = {{"Premiere Error Suite", 1}, {"Premiere Playmod Audio Suite", 1},
                                        {"Premiere Time Suite", 1},  {"Premiere Legacy Suite", 1},
                                        {render, renderVersion},     {"Premiere PPix Creator Suite", 1},
                                        {"Premiere PPix Suite", 1},  {"Premiere Playmod Device Control Suite", 1}};
    EXPECT_EQ(Names(sim->SuiteEvents(), true), acquired);
    EXPECT_EQ(sim->RegisteredCallbacks(), 1);
    EXPECT_NE(sim->LastCallback(), nullptr);
    EXPECT_EQ(instance->frameDuration, SimPlaybackHost::TicksPerFrame(30000, 1001));
    EXPECT_EQ(0, Dispose(instance));
    // Release order differs from acquisition: the error suite is given back last, after every
    // other suite.
    const std::vector<Pair> released = {{"Premiere Playmod Audio Suite", 1},
                                        {"Premiere Time Suite", 1},
                                        {"Premiere Legacy Suite", 1},
                                        {render, renderVersion},
                                        {"Premiere PPix Creator Suite", 1},
                                        {"Premiere PPix Suite", 1},
                                        {"Premiere Playmod Device Control Suite", 1},
                                        {"Premiere Error Suite", 1}};
    EXPECT_EQ(Names(sim->SuiteEvents(), false), released);
    // Each suite name/version pair must end with a balance of zero, as many releases as
    // acquisitions.
    for (const auto& b : sim->SuiteBalance()) EXPECT_EQ(b.second, 0) << b.first.first;
  }
}

TEST_F(InstanceTest, HostWithoutSuites) {
  // With no suite getter in the utility table, creation must still succeed and leave every suite
  // pointer null.
  host.Tables()->utility->suiteGetter = nullptr;
  PlaybackInstance* instance = nullptr;
  ASSERT_EQ(0, CreateTimeline(&instance));
  EXPECT_EQ(instance->audioSuite, nullptr);
  EXPECT_EQ(instance->legacySuite, nullptr);
  EXPECT_EQ(instance->renderSuite, nullptr);
  EXPECT_EQ(instance->ppixSuite, nullptr);
  EXPECT_EQ(instance->frameDuration, 0);  // no Legacy suite to ask
  EXPECT_EQ(0, Dispose(instance));
  // A clip instance has no duration to make a segment of: [0, 0) is skipped.
  std::vector<uint8_t> clip = sim->ClipRecord("Z:\\none.avi", 0x41564956, 0, 25, 1, 250, 1, 1, 1);
  instance = nullptr;
  // Selector 3 builds a clip instance from the record; with a frame duration of 0, its 250 frames
  // times 0 ticks give an end of 0, so the list keeps just one node.
  ASSERT_EQ(0, Call(3, &instance, clip.data()));
  EXPECT_EQ(instance->segments->Count(), 1);
  EXPECT_EQ(0, Dispose(instance));
  // Nothing was ever acquired, so nothing is released either, across both instances.
  EXPECT_TRUE(sim->SuiteEvents().empty());
}

TEST_F(InstanceTest, FailingAcquireReleasesOnlyWhatWasAcquired) {
  // k picks which of the eight acquisitions fails; creation answers 99 each time, yet leaves the
  // partly built instance so Dispose can undo it.
  for (int32_t k = 1; k <= 8; ++k) {
    sim.reset(new SimPlaybackHost(host));
    sim->FailAcquire(k);
    PlaybackInstance* instance = nullptr;
    EXPECT_EQ(99, CreateTimeline(&instance)) << k;
    ASSERT_NE(instance, nullptr) << k;  // partly built, in the host's slot
    EXPECT_EQ(0, Dispose(instance));
    // Failing the k-th acquisition means k-1 suites were held before it, and exactly those are
    // released, e.g. k = 3 gives two releases.
    EXPECT_EQ(Names(sim->SuiteEvents(), false).size(), size_t(k - 1)) << k;
    for (const auto& b : sim->SuiteBalance()) EXPECT_EQ(b.second, 0) << k << " " << b.first.first;
    // The shared context's user count must return to zero even after a failed creation.
    EXPECT_EQ(CardContextUsers(), 0);
  }
}

TEST_F(InstanceTest, HostAllocationFailure) {
  // FailAllocationsAfter(0) fails the very first allocation, so no instance record exists and the
  // slot stays null; -1 then turns failures off again.
  host.FailAllocationsAfter(0);
  PlaybackInstance* instance = nullptr;
  EXPECT_EQ(99, CreateTimeline(&instance));
  EXPECT_EQ(instance, nullptr);
  host.FailAllocationsAfter(-1);
  // A slot that already holds an instance, or no record.
  PlaybackInstance* taken = reinterpret_cast<PlaybackInstance*>(&instance);
  EXPECT_EQ(99, CreateTimeline(&taken));
  // Selector 21 (the timeline creation the shipped-module test uses with a record) and selector 3
  // both refuse a null record with 99.
  EXPECT_EQ(99, Call(21, &instance, nullptr));
  EXPECT_EQ(99, Call(3, &instance, nullptr));
}

TEST_F(InstanceTest, InstancesShareOneContextAndTheLastClosesTheCard) {
  PlaybackInstance* a = nullptr;
  PlaybackInstance* b = nullptr;
  ASSERT_EQ(0, CreateTimeline(&a));
  ASSERT_EQ(0, CreateTimeline(&b));
  // Both instances point at one context, and CardContextUsers counts each of them.
  EXPECT_EQ(a->cardContext, b->cardContext);
  EXPECT_EQ(CardContextUsers(), 2);
  CardContext* ctx = a->cardContext;
  ASSERT_NE(ctx->output.Device(), nullptr);
  ASSERT_NE(ctx->blackFrame, nullptr);
  EXPECT_EQ(ctx->sequenceFormat.biCompression, kFourccUYVY);
  EXPECT_EQ(ctx->sequenceFormat.biWidth, 720);
  EXPECT_EQ(ctx->palDv, 0);
  EXPECT_EQ(ctx->black->refCount, 3);  // the context's and one filler per instance
  // Snapshot of live host blocks: disposing a must free exactly one, since the context, still used
  // by b, keeps its black frame.
  const long blocks = SimHost::LiveBlocks();
  EXPECT_EQ(0, Dispose(a));
  EXPECT_EQ(CurrentCardContext(), ctx);
  EXPECT_EQ(SimHost::LiveBlocks(), blocks - 1);  // the black frame stays
  // The card is not stopped while another instance still uses the context.
  EXPECT_TRUE(card->CallsOf(0x902).empty());
  EXPECT_EQ(0, Dispose(b));
  // After the last user leaves, the context is torn down and the current context pointer is
  // cleared.
  EXPECT_EQ(CurrentCardContext(), nullptr);
  EXPECT_EQ(card->CallsOf(0x902).size(), 1u);  // StopCardVideo when the card closes
}

TEST_F(InstanceTest, CardCapabilitiesAreKeptInverted) {
  struct Case {
    uint32_t flags;
    bool attached;
    uint8_t hdNeedsNoYcbcr, r210Output;
  } cases[] = {{kCardCapHdNeedsYuv, true, 0, 0}, {kCardCapR210, true, 1, 1}, {0, false, 0, 0}};
  // Each case sets flags on a fresh simulated card; the HD flag is stored inverted, so
  // kCardCapHdNeedsYuv gives hdNeedsNoYcbcr 0, while kCardCapR210 gives 1 for both fields.
  for (const Case& c : cases) {
    card.reset(new SimCard);
    if (c.attached) {
      ASSERT_TRUE(card->Attach(cardtest::DevicePath(0).c_str()));
    } else {
      // With the cards removed, the flags set next reach no device, so both fields stay 0.
      cardtest::RemoveCards();
    }
    card->SetCapabilityFlags(c.flags);
    PlaybackInstance* instance = nullptr;
    ASSERT_EQ(0, CreateTimeline(&instance));  // no card: the context works all the same
    EXPECT_EQ(instance->hdNeedsNoYcbcr, c.hdNeedsNoYcbcr) << c.flags;
    EXPECT_EQ(instance->r210Output, c.r210Output) << c.flags;
    // HdNeeds422 is true exactly when the stored field is 0.
    EXPECT_EQ(instance->HdNeeds422(), c.hdNeedsNoYcbcr == 0);
    EXPECT_EQ(instance->cardContext->output.Device() != nullptr, c.attached);
    EXPECT_EQ(0, Dispose(instance));
  }
  // The last case removed the registered cards, so one is registered again for the tests that
  // follow.
  ASSERT_TRUE(cardtest::RegisterCards(1));
}

TEST_F(InstanceTest, DvSequences) {
  // A DV sequence is carried as UYVY; 576 lines sets palDv to 1, 480 lines leaves it 0.
  for (int32_t height : {576, 480}) {
    sim->SetSequence(720, height, 25, 1, 0x64737664);  // 'dsvd'
    PlaybackInstance* instance = nullptr;
    ASSERT_EQ(0, CreateTimeline(&instance));
    EXPECT_EQ(instance->cardContext->sequenceFormat.biCompression, kFourccUYVY);
    EXPECT_EQ(instance->cardContext->palDv, height == 576 ? 1 : 0);
    EXPECT_EQ(0, Dispose(instance));
  }
}

// A black frame the host cannot give: the first creation answers 99, the
// count stays right, and the black source keeps the context's reference.
TEST_F(InstanceTest, MissingBlackFrame) {
  host.FailAllocationsAfter(1);  // the instance record, then nothing
  PlaybackInstance* a = nullptr;
  // Creation answers 99 but keeps the instance and a context without a black frame, counted as one
  // user.
  EXPECT_EQ(99, CreateTimeline(&a));
  host.FailAllocationsAfter(-1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->cardContext, nullptr);
  EXPECT_EQ(a->cardContext->blackFrame, nullptr);
  EXPECT_EQ(CardContextUsers(), 1);
  PlaybackInstance* b = nullptr;
  // A second creation reuses the same context and succeeds.
  EXPECT_EQ(0, CreateTimeline(&b));
  FrameSource* black = b->cardContext->black;
  EXPECT_EQ(black->refCount, 2);  // the context's and b's filler
  // Segments that delete fillers never take the context's reference away.
  EXPECT_EQ(0, Segment(b, 0, 100, nullptr));
  EXPECT_EQ(0, Segment(b, 0, kEndOfTime, nullptr));
  EXPECT_EQ(0, Segment(b, 50, 60, nullptr));
  // With only filler segments, each node holds one reference, so the count is the context's one
  // plus the node count.
  EXPECT_EQ(black->refCount, 1 + b->segments->Count());
  EXPECT_EQ(0, Dispose(a));
  EXPECT_EQ(0, Dispose(b));
  EXPECT_EQ(CardContextUsers(), 0);
  ReleaseCardContext();  // one too many: the count stays at 0
  EXPECT_EQ(CardContextUsers(), 0);
  PlaybackInstance* c = nullptr;
  // A context built anew after all users left gets its black frame, since allocations no longer
  // fail.
  ASSERT_EQ(0, CreateTimeline(&c));
  EXPECT_NE(c->cardContext->blackFrame, nullptr);
  EXPECT_EQ(0, Dispose(c));
}

TEST_F(InstanceTest, ClipInstances) {
  struct Case {
    int32_t version, aspectNum, aspectDen, wantNum, wantDen;
  } cases[] = {{700, 40, 2, 10, 11}, {800, 40, 2, 40, 2}, {700, 4, 3, 4, 3}, {700, 1, 0, 1, 0}};
  sim->SetSequence(720, 486, 25, 1, 0x59565955, 10, 11);
  // At version 700 a clip aspect of 40/2 is replaced by the sequence's 10/11, while 4/3 and 1/0
  // are kept; at 800 the clip's 40/2 is kept as given.
  for (const Case& c : cases) {
    host.SetVersion(c.version);
    std::vector<uint8_t> clip = sim->ClipRecord("Z:\\clip.avi", 0x41564956, 0, 25, 1, 250, 9, c.aspectNum, c.aspectDen);
    PlaybackInstance* instance = nullptr;
    ASSERT_EQ(0, Call(3, &instance, clip.data()));
    SegmentList* list = instance->segments;
    // Two nodes, with the clip's segment at the head.
    ASSERT_EQ(list->Count(), 2);
    SegmentNode* n = list->Head();
    EXPECT_EQ(n->start, 0);
    // The segment ends at frame count times frame duration: 250 frames at the instance's ticks per
    // frame.
    EXPECT_EQ(n->end, 250 * instance->frameDuration);
    EXPECT_EQ(n->aspectNum, c.wantNum) << c.version << " " << c.aspectNum;
    EXPECT_EQ(n->aspectDen, c.wantDen) << c.version << " " << c.aspectNum;
    // The node's host copy keeps the clip path at offset hostseg::kName, and its speed is 1.0.
    EXPECT_STREQ(reinterpret_cast<const char*>(n->hostNode + hostseg::kName), "Z:\\clip.avi");
    EXPECT_EQ(hostseg::Speed(n->hostNode), 1.0);
    EXPECT_EQ(0, Dispose(instance));
  }
  // Zero frames: [0, 0) is described as nothing at all.
  std::vector<uint8_t> empty = sim->ClipRecord("Z:\\clip.avi", 0x41564956, 0, 25, 1, 0, 9, 1, 1);
  PlaybackInstance* instance = nullptr;
  ASSERT_EQ(0, Call(3, &instance, empty.data()));
  // Zero frames add no segment, leaving only the single initial node.
  EXPECT_EQ(instance->segments->Count(), 1);
  EXPECT_EQ(0, Dispose(instance));
}

TEST_F(InstanceTest, SegmentSelectors) {
  PlaybackInstance* instance = nullptr;
  ASSERT_EQ(0, CreateTimeline(&instance, 7, 3));
  const int64_t d = instance->frameDuration;
  // Ranges: empty is skipped, bad ones refused.
  EXPECT_EQ(0, Segment(instance, 5 * d, 5 * d, nullptr));
  EXPECT_EQ(99, Segment(instance, -d, d, nullptr));
  EXPECT_EQ(99, Segment(instance, 3 * d, 2 * d, nullptr));
  EXPECT_EQ(99, Segment(instance, 0, kEndOfTime + 1, nullptr));
  EXPECT_EQ(99, Call(31, instance, nullptr));
  EXPECT_EQ(instance->segments->Count(), 1);
  void* file = sim->File("Z:\\missing.avi", 0x41564956, 0x30313276, 30000, 1001);
  EXPECT_EQ(0, Segment(instance, 10 * d, 20 * d, file));

  struct Info {
    int32_t size, version;
    int64_t time, start, end;
    int32_t code, zero;
  };
  // Two 32-bit fields, three 64-bit fields and two 32-bit fields make 40 bytes with no padding,
  // matching the size the call expects.
  static_assert(sizeof(Info) == 40, "segment info");
  // Queries time 15d, inside [10d, 20d); the -1 fills show which fields the call writes.
  Info info = {40, 1, 15 * d, -1, -1, -1, -1};
  EXPECT_EQ(0, Call(32, instance, &info));
  EXPECT_EQ(info.start, 10 * d);
  EXPECT_EQ(info.end, 20 * d);
  EXPECT_EQ(info.code, 5);  // a file that does not open is rendered by the host
  EXPECT_EQ(info.zero, 0);
  // A size of 36 is short of 40: the call answers 9 yet still fills start, end and code for time
  // 0, which lies in the filler [0, 10d).
  Info shortInfo = {36, 1, 0, -1, -1, -1, -1};
  EXPECT_EQ(9, Call(32, instance, &shortInfo));
  EXPECT_EQ(shortInfo.start, 0);
  EXPECT_EQ(shortInfo.end, 10 * d);
  EXPECT_EQ(shortInfo.code, 0);
  EXPECT_EQ(99, Call(32, instance, nullptr));

  // States: 3 stays 3, any other value clears.
  EXPECT_EQ(0, Call(53, instance, reinterpret_cast<void*>(intptr_t(3))));
  for (SegmentNode* n = instance->segments->Head(); n; n = n->next) EXPECT_EQ(n->state, 3);
  EXPECT_EQ(0, Call(53, instance, reinterpret_cast<void*>(intptr_t(5))));
  for (SegmentNode* n = instance->segments->Head(); n; n = n->next) EXPECT_EQ(n->state, 0);

  // A list whose marker is wrong is rebuilt as one filler.
  instance->segments->~SegmentList();
  new (instance->segments) SegmentList(host.Tables(), 0xBAD, instance->cardContext->black);
  // The query finds the wrong marker, rebuilds the list as one filler ending at kEndOfTime, and
  // answers from it.
  EXPECT_EQ(0, Call(32, instance, &info));
  EXPECT_EQ(instance->segments->Marker(), kInstanceMarker);
  EXPECT_EQ(instance->segments->Count(), 1);
  EXPECT_EQ(info.end, kEndOfTime);

  // Timebase from the host's timeline.
  sim->SetTimebase(25, 1);
  // Selector 47 rereads the host's timebase: rateScale becomes 25 and the frame duration follows.
  EXPECT_EQ(0, Call(47, instance, nullptr));
  EXPECT_EQ(instance->rateScale, 25);
  EXPECT_EQ(instance->frameDuration, SimPlaybackHost::TicksPerFrame(25, 1));

  sim->SetTimelineItems(5);
  // Selector 45 takes no instance; with five timeline items it makes 30 property reads.
  EXPECT_EQ(0, Call(45, nullptr, nullptr));
  EXPECT_EQ(sim->PropertyReads(), 30);

  struct FileRecord {
    int32_t word;
    int32_t pad[2];
    char path[260];
  } fileRecord = {0, {0, 0}, "Z:\\missing.avi"};
  // Selector 35 takes no instance and accepts the record even though its path does not open.
  EXPECT_EQ(0, Call(35, nullptr, &fileRecord));
  EXPECT_EQ(0, Dispose(instance));
}

// Re-analysis re-sends transition and layer segments from their own node
// copies, then asks the host to refresh.
TEST_F(InstanceTest, ReanalysisResendsTransitionsAndLayers) {
  PlaybackInstance* instance = nullptr;
  ASSERT_EQ(0, CreateTimeline(&instance, 7, 3));
  const int64_t d = instance->frameDuration;
  void* a = sim->File("Z:\\a.avi", 0x41564956, 0x30313276, 30000, 1001);
  void* b = sim->File("Z:\\b.avi", 0x41564956, 0x30313276, 30000, 1001);
  void* t = sim->Transition("ADBE Cross Dissolve", a, b, 10 * d, 10 * d);
  void* layer = sim->Layer(a, b);
  ASSERT_EQ(0, Segment(instance, 0, 10 * d, a));
  ASSERT_EQ(0, Segment(instance, 10 * d, 20 * d, t));
  ASSERT_EQ(0, Segment(instance, 20 * d, 30 * d, layer));
  // Captures node texts before re-analysis, so the resend can be shown to leave them unchanged.
  std::vector<std::string> texts;
  for (SegmentNode* n = instance->segments->Head(); n; n = n->next) texts.push_back(n->text);
  // Selector 46 re-sends the transition and layer segments from their stored node copies, which
  // must still match the originals byte for byte.
  EXPECT_EQ(0, Call(46, instance, nullptr));
  std::vector<std::string> after;
  for (SegmentNode* n = instance->segments->Head(); n; n = n->next) after.push_back(n->text);
  EXPECT_EQ(after, texts);
  SegmentNode* n = instance->segments->FindSegment(15 * d);
  EXPECT_EQ(0, std::memcmp(n->hostNode, t, hostseg::kNodeBytes));
  n = instance->segments->FindSegment(25 * d);
  EXPECT_EQ(0, std::memcmp(n->hostNode, layer, hostseg::kNodeBytes));
  EXPECT_EQ(n->analysisCode, 2);
  // Exactly one refresh is requested, on timeline 3, the value passed to CreateTimeline.
  auto refreshes = sim->Refreshes();
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].timeline, 3);
  EXPECT_EQ(refreshes[0].a, 0);
  EXPECT_EQ(refreshes[0].b, 688128000);
  EXPECT_EQ(refreshes[0].c, 0);
  EXPECT_EQ(0, Dispose(instance));
}

// The still pool cannot grow: the segment is kept without its source, and a
// source that others still hold (the black one) is never deleted.
bool g_failVirtualAlloc = false;
// Holds the import that was replaced, so the replacement can forward to it and the test can
// restore it.
void* g_realVirtualAlloc = nullptr;
// While g_failVirtualAlloc is set, fails with ERROR_NOT_ENOUGH_MEMORY; otherwise forwards to the
// saved VirtualAlloc.
LPVOID WINAPI FailingVirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect) {
  if (g_failVirtualAlloc) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return reinterpret_cast<decltype(&VirtualAlloc)>(g_realVirtualAlloc)(address, size, type, protect);
}

TEST_F(InstanceTest, StillPoolThatCannotGrow) {
  g_realVirtualAlloc = PatchModuleImport(GetModuleHandleA(nullptr), "kernel32.dll", "VirtualAlloc",
                                         reinterpret_cast<void*>(&FailingVirtualAlloc));
  ASSERT_NE(g_realVirtualAlloc, nullptr);
  PlaybackInstance* instance = nullptr;
  ASSERT_EQ(0, CreateTimeline(&instance));
  const int64_t d = instance->frameDuration;
  FrameSource* black = instance->cardContext->black;
  // Failure starts only after creation, so the instance and its context are built normally.
  g_failVirtualAlloc = true;
  // A filter is rendered by the host: its source needs pool memory.
  void* filter = sim->Filter("AE.ADBE Invert", nullptr);
  // The filter segment is kept despite 99, with no source and analysisCode 6, and the size the
  // pool would need is recorded.
  EXPECT_EQ(99, Segment(instance, 0, 10 * d, filter));
  SegmentNode* n = instance->segments->FindSegment(0);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->source, nullptr);
  EXPECT_EQ(n->analysisCode, 6);
  EXPECT_GT(instance->requiredBufferBytes, 0u);
  // Every later black segment retries the growth and fails again.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(99, Segment(instance, (10 + i) * d, (11 + i) * d, nullptr));
    EXPECT_GE(black->refCount, 1);
  }
  // The context's reference plus each node whose source is the black one must equal the count
  // exactly, so failed growth neither leaks nor drops references.
  int32_t holders = 1;
  for (SegmentNode* s = instance->segments->Head(); s; s = s->next) holders += s->source == black;
  EXPECT_EQ(black->refCount, holders);
  g_failVirtualAlloc = false;
  // With VirtualAlloc restored, the next segment grows the pool to exactly the recorded size.
  EXPECT_EQ(0, Segment(instance, 20 * d, 21 * d, nullptr));
  EXPECT_EQ(instance->cardContext->stillPool.Size(), instance->requiredBufferBytes);
  EXPECT_EQ(0, Dispose(instance));
  // Puts the saved import back so later tests use the real VirtualAlloc.
  PatchModuleImport(GetModuleHandleA(nullptr), "kernel32.dll", "VirtualAlloc", g_realVirtualAlloc);
}

TEST(BufferPool, GrowsOnlyAndClaimsSizedBuffers) {
  BufferPool pool(3);
  void* p = reinterpret_cast<void*>(1);
  // Before any Resize the pool has no memory: Claim answers E_FAIL and nulls the out-pointer; a
  // null out-pointer gives E_POINTER.
  EXPECT_EQ(E_FAIL, pool.Claim(&p, 0, 5));
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(E_POINTER, pool.Claim(nullptr, 0, 5));
  EXPECT_EQ(0, pool.Resize(5000));
  EXPECT_EQ(pool.Size(), 5000u);
  const void* first = pool.Buffer(0);
  // Asking for less does not shrink: growing back to 5000 keeps the same address for buffer 0.
  EXPECT_EQ(0, pool.Resize(100));
  EXPECT_EQ(0, pool.Resize(5000));
  EXPECT_EQ(pool.Buffer(0), first);
  EXPECT_EQ(pool.HasSize(5000), 1);
  EXPECT_EQ(pool.HasSize(5001), 0);
  // Claim hands out the buffer at the given index; a second claim by owner 6 still succeeds, but
  // Owner stays 5.
  EXPECT_EQ(0, pool.Claim(&p, 2, 5));
  EXPECT_EQ(p, pool.Buffer(2));
  EXPECT_EQ(0, pool.Claim(&p, 1, 6));
  EXPECT_EQ(pool.Owner(), 5u);  // the first claim's owner
  std::memset(p, 0xAB, 5000);
  // After writing 5000 bytes into buffer 1, growing to 70000 succeeds and the buffers start on
  // 4096-byte boundaries.
  EXPECT_EQ(0, pool.Resize(70000));
  EXPECT_EQ(pool.Size(), 70000u);
  EXPECT_EQ(0, reinterpret_cast<uintptr_t>(pool.Buffer(1)) % 4096);
}

// The shipped module on the simulated card, reached through its own
// DeviceIoControl import.
TEST(ShippedModule, ReachesTheSimulatedCardThroughItsImport) {
  // Removes any installed simulated card before attaching a local one.
  SimCard::Uninstall();
  SimCard card;
  ASSERT_TRUE(card.Attach(cardtest::DevicePath(0).c_str()));
  ASSERT_TRUE(cardtest::RegisterCards(1));
  SimHost host(800);
  SimPlaybackHost sim(host);
  sim.SetSequence(1920, 1080, 25, 1, 0x30313276);
  LoadedPlugin plugin;
  ASSERT_TRUE(plugin.Load(PathBesideProgram("VYRPlayer.prm").c_str(), "xPlayEntry"));
  // The loaded plugin's own DeviceIoControl import is pointed at the simulated card's driver
  // entry, so its card traffic lands in card.Calls().
  ASSERT_NE(nullptr, PatchModuleImport(plugin.module, "kernel32.dll", "DeviceIoControl",
                                       reinterpret_cast<void*>(SimCard::DriverEntry())));
  std::vector<uint8_t> rec = sim.TimelineRecord(25, 1, 100, 1, 1);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(0, host.StartUp(plugin.entry));
  // Two instances are created by selector 21 from the same record, sharing one context.
  ASSERT_EQ(0, plugin.entry(21, host.StdParms(), &a, rec.data()));
  ASSERT_EQ(0, plugin.entry(21, host.StdParms(), &b, rec.data()));
  EXPECT_FALSE(card.Calls().empty());
  // Selector 12 disposes; the card is stopped only when the second instance goes.
  EXPECT_EQ(0, plugin.entry(12, host.StdParms(), a, nullptr));
  EXPECT_TRUE(card.CallsOf(0x902).empty());
  EXPECT_EQ(0, plugin.entry(12, host.StdParms(), b, nullptr));
  EXPECT_EQ(card.CallsOf(0x902).size(), 1u);
  for (const auto& bal : sim.SuiteBalance()) EXPECT_EQ(bal.second, 0) << bal.first.first;
  // Every block the host handed out has been freed once both instances are gone.
  EXPECT_EQ(SimHost::LiveBlocks(), 0);
  cardtest::RemoveCards();
}

}  // namespace
