// Transport, scheduler and threads on the simulated card: preroll, the
// position arithmetic, completed frames, flushes, late frames and a real
// playback run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "FileIoTesting.h"
#include "FrameSource.h"
#include "MediaReader.h"
#include "PixelLib.h"
#include "PlaybackSeams.h"
#include "ReaderCache.h"
#include "RecordFields.h"
#include "PlaybackTestHost.h"
#include "Scheduler.h"
#include "SegmentList.h"

namespace {

const uint32_t kFnSchedule = 0x906;

std::string Ref(const char* name) {
  const char* dir = std::getenv("VYR_PLAYBACK_REFS");
  return std::string("Z:") + (dir ? dir : "") + "/" + name;
}

using Preroll = SimPreroll;
static_assert(sizeof(Preroll) == 48 || sizeof(Preroll) == 44, "preroll record");

// A preview that counts what it is asked to draw.
class CountingPreview : public PreviewWindow {
 public:
  int32_t SetWindowRect(const void*) override { return 0; }
  int32_t SetSourceRect(const void*) override { return 0; }
  int32_t DrawFrame(const void* data, const FrameFormat*, uint32_t) override {
    ++draws;
    last = data;
    return 0;
  }
  int draws = 0;
  const void* last = nullptr;
};

TEST(AdvancePosition, Table) {
  PlaybackInstance instance;
  std::memset(static_cast<void*>(&instance), 0, sizeof instance);
  instance.frameDuration = 1000;
  struct Row {
    int32_t loop;
    float speed;
    int64_t in, out, position;
    uint32_t frames;
    int64_t want;
    int32_t answer;
  } rows[] = {
      {1, 1.0f, 0, 10000, 9000, 1, 0, 0},          {1, -1.0f, 0, 10000, 0, 1, 9000, 0},
      {0, 2.0f, 0, 10000, 8000, 1, 10000, 0},      {0, 2.0f, 0, 10000, 10000, 1, 10000, 99},
      {0, 0.0f, 0, 10000, 5000, 1, 5000, 99},      {0, -1.0f, 0, 10000, 500, 1, 0, 0},
      {0, 1.0f, 0, 10000, 2000, 3, 5000, 0},       {0, 0.5f, 0, 10000, 2000, 3, 3500, 0},
      {0, -1.0f, 2000, 10000, 2000, 1, 2000, 99},  {1, 4.0f, 1000, 9000, 8000, 1, 1000, 0},
  };
  for (const Row& r : rows) {
    instance.loop = r.loop;
    instance.speed = r.speed;
    instance.inPoint = r.in;
    instance.outPoint = r.out;
    std::atomic<int64_t> p(r.position);
    EXPECT_EQ(AdvancePosition(r.frames, &instance, &p), r.answer) << r.position << " " << r.speed;
    EXPECT_EQ(p.load(), r.want) << r.position << " " << r.speed;
  }
}

// A desktop preview that records what the instance asks of it, put in
// through the hooks the shipped preview installs.
struct RecordingPreview : public PreviewWindow {
  int32_t SetWindowRect(const void* r) override {
    ++windowRects;
    window = r;
    return 0;
  }
  int32_t SetSourceRect(const void* r) override {
    ++sourceRects;
    source = r;
    return 0;
  }
  int32_t DrawFrame(const void* data, const FrameFormat* f, uint32_t rowBytes) override {
    ++draws;
    last = data;
    lastFormat = *f;
    lastRowBytes = rowBytes;
    return 0;
  }
  int windowRects = 0, sourceRects = 0, draws = 0;
  const void* window = nullptr;
  const void* source = nullptr;
  const void* last = nullptr;
  FrameFormat lastFormat = {};
  uint32_t lastRowBytes = 0;
  int32_t enabled = -1, overlay = -1;
  uint32_t hiddenLines = 99;
};
RecordingPreview* g_preview = nullptr;
PreviewWindow* MakeRecordingPreview(const HostFunctionTables*, OverlayCallback, PlaybackInstance*, int32_t) {
  g_preview = new RecordingPreview;
  return g_preview;
}

class TransportTest : public PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    if (!std::getenv("VYR_PLAYBACK_REFS")) GTEST_SKIP() << "no reference files";
    saved = Hooks();
    Hooks().createPreview = MakeRecordingPreview;
    Hooks().setEnabled = [](PreviewWindow* p, int32_t on) { static_cast<RecordingPreview*>(p)->enabled = on; };
    Hooks().setOverlay = [](PreviewWindow* p, bool on) { static_cast<RecordingPreview*>(p)->overlay = on; };
    Hooks().setHiddenLines = [](PreviewWindow* p, uint32_t n) { static_cast<RecordingPreview*>(p)->hiddenLines = n; };
    card->UseManualClock();
    sim->SetSequence(64, 8, 30, 1, 0x59565955);
    sim->SetTimebase(30, 1);
    ASSERT_EQ(0, CreateTimeline(&instance));
    d = instance->frameDuration;
    const std::string path = Ref("uyvy.avi");
    sim->SetFileRect(path, 64, 8);
    void* file = sim->File(path, 0x41564956, 0x55595659, 30, 1);
    ASSERT_EQ(0, Segment(instance, 0, 3 * d, file));
    ASSERT_EQ(instance->segments->Head()->analysisCode, 0);
    one.reset(new SegmentGuard);
  }
  void TearDown() override {
    if (instance) {
      EXPECT_EQ(0, Call(10, instance, nullptr));
      EXPECT_EQ(0, Dispose(instance));
    }
    instance = nullptr;
    Hooks() = saved;
    g_preview = nullptr;
    PlaybackTest::TearDown();
  }
  PlaybackHooks saved = {};
  int32_t Prepare(int64_t start, int64_t out, float speed = 1.0f, int32_t loop = 0) {
    Preroll p = {0, out, start, loop, speed, 0, 0, 0};
    return Call(60, instance, &p);
  }
  Scheduler* S() { return instance->scheduler; }
  struct SegmentGuard {};
  std::unique_ptr<SegmentGuard> one;
  PlaybackInstance* instance = nullptr;
  int64_t d = 0;
};

TEST_F(TransportTest, PrerollQueuesFramesAhead) {
  // The file holds three frames; the range is longer, each frame is clamped.
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, instance->segments->Head()->hostNode));
  // Start at 2.5 frames: both positions at frame 2.
  ASSERT_EQ(0, Prepare(2 * d + d / 2, 100 * d));
  EXPECT_EQ(instance->playPosition.load(), 2 * d);
  EXPECT_EQ(S()->ScheduledCount(), 12u);
  EXPECT_EQ(instance->renderPosition.load(), 14 * d);
  auto frames = card->ScheduledFrames();
  ASSERT_EQ(frames.size(), 12u);
  for (uint32_t k = 0; k < 12; ++k) EXPECT_EQ(frames[k].time, 100 * k);
  EXPECT_EQ(S()->FramesAccounted(), 30u);

  // Out point at frame 2: frames 0, 1 and 2, then the range ends.
  ASSERT_EQ(0, Prepare(0, 2 * d));
  frames = card->ScheduledFrames();
  ASSERT_EQ(frames.size(), 15u);
  EXPECT_EQ(frames[12].time, 0u);
  EXPECT_EQ(frames[13].time, 100u);
  EXPECT_EQ(frames[14].time, 200u);
  EXPECT_EQ(S()->ScheduledCount(), 3u);
  EXPECT_EQ(S()->FramesAccounted(), 30u);
}

TEST_F(TransportTest, FailedScheduleReturnsTheRest) {
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, instance->segments->Head()->hostNode));
  card->AddFault(kFnSchedule, 3, SimCard::kRefuse);
  EXPECT_EQ(99, Prepare(0, 100 * d));
  EXPECT_EQ(S()->ScheduledCount(), 2u);
  EXPECT_EQ(S()->FramesAccounted(), 30u);
  EXPECT_EQ(instance->renderAheadThread, nullptr);  // no threads after a failed preroll
}

TEST_F(TransportTest, ClockTicksCollectShownFrames) {
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, instance->segments->Head()->hostNode));
  StopOutputClockThread(instance);  // the test ticks itself
  ASSERT_EQ(0, Prepare(0, 100 * d));
  StopOutputClockThread(instance);
  StopRenderAheadThread(instance);
  ASSERT_EQ(0, S()->Start());
  CountingPreview preview;
  // Five frames' time: the card shows frames 0..4 (4 completes at 500).
  card->Advance(SimCard::kTicksPerSecond * 5 / 30 + 1);
  EXPECT_EQ(S()->ClockTick(&preview), 5u);
  EXPECT_EQ(preview.draws, 1);  // only the last one is drawn
  EXPECT_EQ(S()->ScheduledCount(), 7u);
  EXPECT_EQ(S()->FreeCount(), 23u);
  EXPECT_EQ(S()->ClockTick(&preview), 0u);
  // A card that reports nothing more: the flush gives up and the clock resets.
  const uint32_t asked = uint32_t(card->CallsOf(0x909).size());
  for (uint32_t k = 1; k <= 12; ++k) card->AddFault(0x909, asked + k, SimCard::kRefuse);
  S()->Stop();
  const DWORD t0 = GetTickCount();
  S()->RequestStop(false);
  const DWORD took = GetTickCount() - t0;
  EXPECT_GE(took, 150u);
  EXPECT_EQ(S()->state, uint32_t(Scheduler::kIdle));
  EXPECT_EQ(S()->nextTime, 0u);
  EXPECT_EQ(S()->ScheduledCount(), 7u);
  // The next preroll takes them back once the card has stopped.
  ASSERT_EQ(0, Prepare(0, 100 * d));
  EXPECT_EQ(S()->ScheduledCount(), 12u);
  EXPECT_EQ(S()->FramesAccounted(), 30u);
  EXPECT_EQ(0, card->ReusedBuffers());
}

TEST_F(TransportTest, LateFramePolicy) {
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, instance->segments->Head()->hostNode));
  struct Row {
    uint8_t abort;
    bool exporting, unsteady;
    uint8_t dropped;
  } rows[] = {{1, false, false, 1}, {0, false, false, 0}, {1, false, true, 0}, {0, true, false, 1}};
  for (const Row& r : rows) {
    ASSERT_EQ(0, Prepare(0, 100 * d));
    StopRenderAheadThread(instance);
    StopOutputClockThread(instance);
    instance->settings[kSettingAbortOnDrop] = r.abort;
    instance->deviceControlActive = r.exporting ? 1 : 0;
    instance->playing = 1;
    ASSERT_EQ(0, S()->Start());
    const size_t starts = card->CallsOf(0x908).size();
    const uint32_t calls = uint32_t(card->CallsOf(kFnSchedule).size());
    card->AddFault(kFnSchedule, calls + 2, SimCard::kLate);
    RenderAheadState st;
    st.unsteady = r.unsteady;
    RenderAheadPass(instance, &st);
    EXPECT_EQ(instance->droppedCount.load(), 1) << int(r.abort) << r.exporting << r.unsteady;
    EXPECT_EQ(SimHost::LastDroppedCount(), 1);
    EXPECT_EQ(instance->droppedFlag.load(), r.dropped) << int(r.abort) << r.exporting << r.unsteady;
    EXPECT_EQ(card->CallsOf(0x908).size(), starts + (r.dropped ? 0 : 1));  // else the clock restarts
    ReturnUnscheduled(instance, &st);
    instance->droppedFlag = 0;
    instance->deviceControlActive = 0;
    instance->playing = 0;
    EXPECT_EQ(S()->FramesAccounted(), 30u);
  }
}

// The card runs dry (the render-ahead thread held up, as on a loaded
// machine) and the next frame comes late: the play position waits for the
// frames the card really has, so playback reaches the out point only after
// every frame up to it reached the card, the late one aside. The threads'
// passes run by hand on the card's manual clock.
TEST_F(TransportTest, PlayPositionWaitsForTheCardAfterALateFrame) {
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, instance->segments->Head()->hostNode));
  const uint32_t out = 20;
  // Rows: frames the card runs dry for; frames (beyond the preroll's) the
  // driver refuses, which leave a gap and must not hold the position back.
  struct Row {
    uint32_t stall;
    std::vector<uint32_t> refused;
  } rows[] = {{8, {}}, {20, {}}, {0, {14, 16}}, {8, {15}}};
  for (const Row& r : rows) {
    const uint32_t stall = r.stall;
    SCOPED_TRACE(testing::Message() << "card runs dry for " << stall << " frames, refuses " << r.refused.size());
    const size_t first = card->ScheduledFrames().size();
    const uint32_t shown0 = card->ShownCount();
    ASSERT_EQ(0, Prepare(0, out * d));
    StopRenderAheadThread(instance);
    StopOutputClockThread(instance);
    uint8_t play[0x40] = {};
    ASSERT_EQ(0, Call(55, instance, play));
    const uint32_t calls = uint32_t(card->CallsOf(kFnSchedule).size());
    for (uint32_t k : r.refused) card->AddFault(kFnSchedule, calls + k - 11, SimCard::kRefuse);
    const uint64_t frame = SimCard::kTicksPerSecond / 30 + 1;
    auto clockTick = [&] {
      const uint32_t n = S()->ClockTick(nullptr);
      if (n) AdvancePosition(n, instance, &instance->playPosition);
      EXPECT_EQ(0, Call(11, instance, nullptr));
    };
    // The twelve prerolled frames, then nothing new for `stall` frames.
    for (uint32_t k = 0; stall && k < 12 + stall && instance->playing.load(); ++k) {
      card->Advance(frame);
      clockTick();
    }
    EXPECT_LE(instance->playPosition.load(), 12 * d);  // never past what the card was given
    RenderAheadState st;
    for (int step = 0; step < 200 && instance->playing.load(); ++step) {
      RenderAheadPass(instance, &st);
      st.err = 0;  // the thread's wait after a failed pass
      card->Advance(frame);
      clockTick();
    }
    ASSERT_EQ(instance->playing.load(), 0);
    // The late frame and each refused one are reported dropped.
    EXPECT_EQ(instance->droppedCount.load(), int32_t((stall ? 1 : 0) + r.refused.size()));
    std::vector<bool> reached(out, false), missing(out, false);
    if (stall) missing[12] = true;
    for (uint32_t k : r.refused) missing[k] = true;
    const auto frames = card->ScheduledFrames();
    for (size_t k = first; k < frames.size(); ++k)
      if (!frames[k].late && frames[k].time / 100 < out) reached[frames[k].time / 100] = true;
    uint32_t want = 0;
    for (uint32_t k = 0; k < out; ++k) {
      EXPECT_EQ(reached[k], !missing[k]) << "frame " << k;
      want += !missing[k];
    }
    EXPECT_EQ(card->ShownCount() - shown0, want);
    ReturnUnscheduled(instance, &st);
    EXPECT_EQ(S()->FramesAccounted(), 30u);
  }
}

TEST_F(TransportTest, DroppedFrameStopsThroughStatus) {
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, instance->segments->Head()->hostNode));
  ASSERT_EQ(0, Prepare(0, 100 * d));
  uint8_t play[0x40] = {};
  ASSERT_EQ(0, Call(55, instance, play));
  EXPECT_EQ(instance->playing.load(), 1);
  instance->droppedFlag = 1;
  SimStatus status = {-1, -1};
  EXPECT_EQ(0, Call(57, instance, &status));
  EXPECT_EQ(status.playing, 0);
  ASSERT_EQ(sim->ErrorsReported().size(), 1u);
  EXPECT_EQ(sim->ErrorsReported()[0], "A frame was dropped during playback.");
  EXPECT_EQ(0, Call(57, instance, &status));
  EXPECT_EQ(sim->ErrorsReported().size(), 1u);
  // Play without a preroll has nothing to start.
  EXPECT_EQ(99, Call(55, instance, play));
}

TEST_F(TransportTest, SeekStepAndStills) {
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, instance->segments->Head()->hostNode));
  const int32_t on[2] = {1, 0};
  ASSERT_EQ(0, Call(62, instance, const_cast<int32_t*>(on)));
  const size_t stills = card->Stills().size();
  int64_t t = 2 * d;
  EXPECT_EQ(0, Call(56, instance, &t));
  EXPECT_EQ(instance->playPosition.load(), 2 * d);
  EXPECT_EQ(card->Stills().size(), stills + 1);
  int64_t back = -10 * d;
  EXPECT_EQ(0, Call(59, instance, &back));
  EXPECT_EQ(instance->playPosition.load(), 0);
  const int32_t off[2] = {0, 2};
  EXPECT_EQ(0, Call(62, instance, const_cast<int32_t*>(off)));
  EXPECT_TRUE(card->CallsOf(0x902).empty());  // mode 2 keeps the video running
}

// Speed changes stop the card before asking for the resynchronisation, and
// a start the scheduler refuses fails the play.
TEST_F(TransportTest, SpeedChangeStopsFirstAndRefusedStartFails) {
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, instance->segments->Head()->hostNode));
  ASSERT_EQ(0, Prepare(0, 100 * d));
  StopRenderAheadThread(instance);
  StopOutputClockThread(instance);
  uint8_t play[0x40] = {};
  ASSERT_EQ(0, Call(55, instance, play));
  const size_t stops = card->CallsOf(0x907).size();
  const float two = 2.0f;
  EXPECT_EQ(0, Call(54, instance, const_cast<float*>(&two)));
  EXPECT_EQ(S()->state, uint32_t(Scheduler::kStopping));
  EXPECT_EQ(card->CallsOf(0x907).size(), stops + 1);
  EXPECT_EQ(instance->resyncRequested.load(), 1);
  RenderAheadState st;
  RenderAheadPass(instance, &st);  // resynchronises: flush inline, start again
  EXPECT_EQ(instance->resyncRequested.load(), 0);
  EXPECT_TRUE(st.unsteady);
  EXPECT_EQ(S()->state, uint32_t(Scheduler::kRunning));
  ReturnUnscheduled(instance, &st);
  instance->playing = 0;

  // Still stopping: the card cannot start, and play says so.
  ASSERT_EQ(0, Prepare(0, 100 * d));
  StopRenderAheadThread(instance);
  StopOutputClockThread(instance);
  S()->Stop();
  EXPECT_EQ(99, Call(55, instance, play));
  EXPECT_EQ(instance->playing.load(), 0);
}

// Prerolled, never played: stop and disposal take every queued frame back
// from the card, so the next instance's preroll never queues over them.
TEST_F(TransportTest, StopAndDisposalTakeBackQueuedFrames) {
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, instance->segments->Head()->hostNode));
  ASSERT_EQ(0, Prepare(0, 100 * d));
  ASSERT_EQ(card->PendingFrames(), 12u);
  EXPECT_EQ(0, Call(10, instance, nullptr));
  EXPECT_EQ(card->PendingFrames(), 0u);
  EXPECT_EQ(S()->ScheduledCount(), 0u);
  EXPECT_EQ(S()->FramesAccounted(), 30u);
  EXPECT_EQ(instance->renderAheadThread, nullptr);
  EXPECT_EQ(instance->cardContext->framesOnCard, 0);

  ASSERT_EQ(0, Prepare(0, 100 * d));
  ASSERT_EQ(card->PendingFrames(), 12u);
  PlaybackInstance* next = nullptr;
  ASSERT_EQ(0, CreateTimeline(&next, 8, 4));  // keeps the card context
  EXPECT_EQ(0, Dispose(instance));
  instance = next;
  EXPECT_EQ(card->PendingFrames(), 0u);
  EXPECT_EQ(instance->cardContext->framesOnCard, 0);
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, sim->File(Ref("uyvy.avi"), 0x41564956, 0x55595659, 30, 1)));
  ASSERT_EQ(0, Prepare(0, 100 * d));
  EXPECT_EQ(card->PendingFrames(), 12u);
  EXPECT_EQ(card->ReusedBuffers(), 0u);
}

// An instance prerolled but never played shares the card with one that
// plays: its stop and its disposal leave the card, and the other
// instance's frames on it, running; its own frames stay with the card, their
// buffers untouched, until the card gives them back.
TEST_F(TransportTest, StopOfAnUnplayedInstanceLeavesTheCardToTheOneThatPlays) {
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, instance->segments->Head()->hostNode));
  PlaybackInstance* idle = nullptr;
  ASSERT_EQ(0, CreateTimeline(&idle, 8, 4));
  ASSERT_EQ(0, Segment(idle, 0, 100 * d, sim->File(Ref("uyvy.avi"), 0x41564956, 0x55595659, 30, 1)));
  Preroll p = {0, 100 * d, 0, 0, 1.0f, 0, 0, 0};
  for (int disposing = 0; disposing < 2; ++disposing) {
    SCOPED_TRACE(disposing ? "dispose" : "stop");
    ASSERT_EQ(0, Call(60, idle, &p));
    ASSERT_EQ(idle->scheduler->ScheduledCount(), 12u);
    ASSERT_EQ(0, Prepare(0, 100 * d));
    StopRenderAheadThread(instance);
    StopOutputClockThread(instance);  // the test ticks the playing instance itself
    uint8_t play[0x40] = {};
    ASSERT_EQ(0, Call(55, instance, play));
    const size_t stops = card->CallsOf(0x907).size();
    if (disposing) {
      EXPECT_EQ(0, Dispose(idle));
      idle = nullptr;
    } else {
      EXPECT_EQ(0, Call(10, idle, nullptr));
      EXPECT_EQ(idle->scheduler->ScheduledCount(), 12u);
      EXPECT_EQ(idle->scheduler->FramesAccounted(), 30u);
    }
    EXPECT_EQ(card->CallsOf(0x907).size(), stops);
    EXPECT_TRUE(card->PlaybackRunning());
    EXPECT_EQ(instance->cardContext->framesOnCard, 24);
    EXPECT_EQ(S()->ScheduledCount(), 12u);
    // The playing instance's frames still reach the screen in time.
    card->Advance(SimCard::kTicksPerSecond * 5 / 30 + 1);
    EXPECT_EQ(S()->ClockTick(nullptr), 5u);
    EXPECT_EQ(S()->ScheduledCount(), 7u);
    EXPECT_EQ(0, Call(10, instance, nullptr));
    EXPECT_GT(card->CallsOf(0x907).size(), stops);  // its own stop does stop the card
    EXPECT_FALSE(card->PlaybackRunning());
    EXPECT_EQ(instance->cardContext->framesOnCard, 0);
    EXPECT_EQ(card->ReusedBuffers(), 0u);
  }
}

// The instance that runs the card stops (or is disposed) while another is
// prerolled: the card's stop flushes both, the other gets its frames back,
// and when it plays the card shows every one of them before its clock
// moves past them.
TEST_F(TransportTest, StopOfThePlayingInstanceGivesTheOtherItsPrerolledFrames) {
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, instance->segments->Head()->hostNode));
  for (int disposing = 0; disposing < 2; ++disposing) {
    SCOPED_TRACE(disposing ? "dispose" : "stop");
    PlaybackInstance* runner = nullptr;
    ASSERT_EQ(0, CreateTimeline(&runner, 8, 4));
    ASSERT_EQ(0, Segment(runner, 0, 100 * d, sim->File(Ref("uyvy.avi"), 0x41564956, 0x55595659, 30, 1)));
    ASSERT_EQ(0, Prepare(0, 100 * d));
    StopRenderAheadThread(instance);
    StopOutputClockThread(instance);  // the test ticks it itself
    Preroll p = {0, 100 * d, 0, 0, 1.0f, 0, 0, 0};
    ASSERT_EQ(0, Call(60, runner, &p));
    uint8_t play[0x40] = {};
    ASSERT_EQ(0, Call(55, runner, play));
    card->Advance(SimCard::kTicksPerSecond * 2 / 30 + 1);
    if (disposing) {
      EXPECT_EQ(0, Dispose(runner));
    } else {
      EXPECT_EQ(0, Call(10, runner, nullptr));
    }
    EXPECT_FALSE(card->PlaybackRunning());
    EXPECT_EQ(S()->ScheduledCount(), 12u);

    const uint32_t shown = card->ShownCount();
    ASSERT_EQ(0, Call(55, instance, play));
    card->Advance(SimCard::kTicksPerSecond * 12 / 30 + 1);
    EXPECT_EQ(S()->ClockTick(nullptr), 12u);
    EXPECT_EQ(card->ShownCount() - shown, 12u);  // all of its own, none skipped
    EXPECT_EQ(S()->ScheduledCount(), 0u);
    EXPECT_EQ(0, Call(10, instance, nullptr));
    if (!disposing) EXPECT_EQ(0, Dispose(runner));
    EXPECT_EQ(instance->cardContext->framesOnCard, 0);
    EXPECT_EQ(card->ReusedBuffers(), 0u);
  }
}

// The conversions and blends depend on the start-up selector: it proves
// SSE2 and builds the colour tables that the RGB to v210 kernels read. A
// host stand-in that skipped it would measure the generic kernels only.
TEST_F(PlaybackTest, StartUpStartsThePixelLibrary) {
  Sse2Flag = 0;
  PixelMatrix601x4[0][0] = 0;
  ASSERT_EQ(0, host.StartUp(xPlayEntry));
  EXPECT_EQ(Sse2Flag, 4);  // every x86-64 processor has SSE2
  EXPECT_DOUBLE_EQ(PixelMatrix601x4[0][0], kPixelMatrix601[0][0] * 4.0);
}

// Every frame handed to the card is in a layout the card says it shows:
// gaps and real-time dissolves of HD RGB go out as 4:2:2 on a card that
// needs it there, and gaps of an r210 sequence as RGB on a card without r210.
TEST_F(PlaybackTest, ScheduledFramesAreInLayoutsTheCardShows) {
  if (!std::getenv("VYR_PLAYBACK_REFS")) GTEST_SKIP() << "no reference files";
  card->UseManualClock();
  const uint32_t k2vuy = 0x32767579, kBgra = 0x42475241, kR210 = 0x72323130;
  struct Row {
    const char* what;
    uint32_t caps;
    int32_t w;
    uint32_t codec;
    bool dissolve;
    uint32_t want;
  } rows[] = {
      {"HD RGB gap, 4:2:2 card", kCardCapHdNeedsYuv | kCardCapR210, 1280, 0, false, k2vuy},
      {"HD RGB dissolve, 4:2:2 card", kCardCapHdNeedsYuv | kCardCapR210, 1280, 0, true, k2vuy},
      {"HD RGB dissolve, RGB card", kCardCapR210, 1280, 0, true, kBgra},
      {"r210 gap, card without r210", 0, 64, kFourccR210, false, kBgra},
      {"r210 gap, card with r210", kCardCapR210, 64, kFourccR210, false, kR210},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    card->SetCapabilityFlags(r.caps);
    sim->SetSequence(r.w, 8, 30, 1, r.codec);
    sim->SetTimebase(30, 1);
    PlaybackInstance* instance = nullptr;
    ASSERT_EQ(0, CreateTimeline(&instance));
    instance->settings[kSettingRealTimeTransitions] = 1;
    const int64_t d = instance->frameDuration;
    const size_t before = card->ScheduledFrames().size();
    if (r.dissolve) {
      void* a = sim->File(Ref("bgrahd.avi"), 0x41564956, 0, 30, 1);
      void* b = sim->File(Ref("bgrahd2.avi"), 0x41564956, 0, 30, 1);
      sim->SetFileRect(Ref("bgrahd.avi"), r.w, 8);
      sim->SetFileRect(Ref("bgrahd2.avi"), r.w, 8);
      ASSERT_EQ(0, Segment(instance, 0, 8 * d, sim->Transition("ADBE Cross Dissolve", a, b, 0, 8 * d)));
      ASSERT_EQ(instance->segments->Head()->source->kind, kSourceTwoInputs);
    }
    SimPreroll p = {0, 8 * d, 0, 0, 1.0f, 0, 0, 0};
    ASSERT_EQ(0, Call(60, instance, &p));
    const auto frames = card->ScheduledFrames();
    ASSERT_EQ(frames.size(), before + 9);  // frames 0 to 8, the out point included
    for (size_t k = before; k < frames.size(); ++k) {
      uint32_t format;
      std::memcpy(&format, frames[k].record + 24, 4);
      EXPECT_EQ(format, r.want) << "frame " << k - before;
    }
    EXPECT_EQ(0, Call(10, instance, nullptr));
    EXPECT_EQ(0, Dispose(instance));  // the last user: the next row makes its own black
  }
}

// 64-bit RGB movies (16 bits a channel, read as "b64a"), stored either way
// up, reach the card in a layout it shows, SD and HD, on every kind of card:
// 32-bit RGB, r210 where the card takes it, 4:2:2 for HD on a card that needs
// it. What the card shows is ffmpeg's reading of the same 16-bit frames,
// top row first; 4:2:2 frames are the 16-bit frames converted in one step,
// within half a level and a rounding margin of ffmpeg's 16-bit reading (its
// chroma filtered as the generic 8-bit kernel filters its own).
TEST_F(PlaybackTest, SixtyFourBitMoviesReachTheCardInItsLayouts) {
  if (!std::getenv("VYR_PLAYBACK_REFS")) GTEST_SKIP() << "no reference files";
  card->UseManualClock();
  const uint32_t k2vuy = 0x32767579, kBgra = 0x42475241, kR210 = 0x72323130;
  struct Row {
    int32_t w;
    const char* order;
    uint32_t caps;
    uint32_t want;
    uint32_t lineBytes;
  } rows[] = {
      {720, "td", 0, kBgra, 2880},
      {720, "bu", 0, kBgra, 2880},
      {720, "bu", kCardCapR210, kR210, 3072},
      {720, "td", kCardCapHdNeedsYuv, kBgra, 2880},
      {1920, "td", 0, kBgra, 7680},
      {1920, "bu", kCardCapR210, kR210, 7680},
      {1920, "td", kCardCapHdNeedsYuv, k2vuy, 3840},
      {1920, "bu", kCardCapHdNeedsYuv | kCardCapR210, k2vuy, 3840},
  };
  const int32_t h = 8;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.w << " " << r.order << " caps " << r.caps);
    const std::string w = std::to_string(r.w);
    const std::vector<uint8_t> bgra = ReadRefFile(("b64a" + w + ".bgra").c_str());
    const std::vector<uint8_t> yuv16 = ReadRefFile("b64a1920.yuv16");
    ASSERT_EQ(yuv16.size(), size_t(1920) * h * 6 * 3);
    ASSERT_EQ(bgra.size(), size_t(r.w) * h * 4 * 3);
    card->SetCapabilityFlags(r.caps);
    sim->SetSequence(r.w, h, 25, 1, 0);
    sim->SetTimebase(25, 1);
    PlaybackInstance* instance = nullptr;
    ASSERT_EQ(0, CreateTimeline(&instance));
    const int64_t d = instance->frameDuration;
    const std::string path = Ref(("b64a" + w + r.order + ".avi").c_str());
    sim->SetFileRect(path, r.w, h);
    // No FourCC in the file: the host's subtype is 0.
    ASSERT_EQ(0, Segment(instance, 0, 3 * d, sim->File(path, 0x41564956, 0, 25, 1)));
    ASSERT_EQ(instance->segments->Head()->analysisCode, 0);
    const auto frames = ScheduleFromStart(instance, 2 * d);
    ASSERT_EQ(frames.size(), 3u);
    for (size_t k = 0; k < frames.size(); ++k) {
      const CardFrame f(frames[k].record);
      const uint32_t format = f.format, lineBytes = f.lineBytes, pitch = f.pitch, lines = f.lines, flags = f.flags;
      const size_t n = k;
      EXPECT_TRUE(CardShows(format, r.w, r.caps)) << std::hex << format;
      ASSERT_EQ(format, r.want) << "frame " << n;
      ASSERT_EQ(lineBytes, r.lineBytes);
      ASSERT_EQ(lines, uint32_t(h));
      const uint8_t* data = f.data;
      // The frame's picture rows, top first, as the card reads them.
      int worst = 0;
      double worst422[3] = {0, 0, 0};  // Y, Cb, Cr
      for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = data + size_t(pitch) * size_t(flags & kCardFrameBottomUp ? h - 1 - y : y);
        const uint8_t* ref = bgra.data() + (n * h + size_t(y)) * size_t(r.w) * 4;
        for (int32_t x = 0; x < r.w; ++x) {
          if (format == kBgra) {
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(row[4 * x + c] - ref[4 * x + c]));
          } else if (format == kR210) {
            // Big-endian R, G, B of ten bits, 64 to 940, against 8-bit levels.
            const uint32_t v = uint32_t(row[4 * x]) << 24 | uint32_t(row[4 * x + 1]) << 16 |
                               uint32_t(row[4 * x + 2]) << 8 | row[4 * x + 3];
            const int rgb[3] = {int(v >> 20 & 0x3FF), int(v >> 10 & 0x3FF), int(v & 0x3FF)};
            for (int c = 0; c < 3; ++c) {
              const int level = (rgb[c] - 64) * 255 / 876;
              worst = std::max(worst, std::abs(level - ref[4 * x + 2 - c]) - 1);
            }
          } else {
            // ffmpeg's planes of 16-bit Y, Cb and Cr, in 8-bit levels.
            const auto level = [&](int plane, int32_t px, double base) {
              const uint8_t* p = yuv16.data() + ((n * 3 + size_t(plane)) * h + size_t(y)) * size_t(r.w) * 2 + 2 * px;
              return base + ((p[0] | p[1] << 8) - base * 256) / 257;
            };
            worst422[0] = std::max(worst422[0], std::fabs(row[2 * x + 1] - level(0, x, 16)));
            if (x % 2 == 0) {
              const int32_t left = (x / 2) % 2 ? x - 1 : x;
              for (int c = 0; c < 2; ++c) {
                const double want =
                    (2 * level(1 + c, x, 128) + level(1 + c, left, 128) + level(1 + c, x + 1, 128)) / 4;
                worst422[1 + c] = std::max(worst422[1 + c], std::fabs(row[2 * x + 2 * c] - want));
              }
            }
          }
        }
      }
      EXPECT_LE(worst, 1) << "frame " << n;
      if (format == k2vuy) {
        std::printf("frame %zu: worst Y %.3f Cb %.3f Cr %.3f levels from ffmpeg's 16-bit reading\n", n,
                    worst422[0], worst422[1], worst422[2]);
        for (double e : worst422) EXPECT_LE(e, 0.52) << "frame " << n;
      }
    }
    EXPECT_EQ(0, Call(10, instance, nullptr));
    EXPECT_EQ(0, Dispose(instance));
  }
}

// HD host renders end to end, in every format the host may answer with, on
// a card that needs 4:2:2 for HD and on one that takes RGB and r210: every
// frame scheduled is in a layout the card shows, each line whole (v210's
// 5,120 bytes at 1920), its first line from the top of the host's frame.
TEST_F(PlaybackTest, HdHostRendersReachTheCardWhole) {
  card->UseManualClock();
  const uint32_t k2vuy = 0x32767579, kV210 = 0x76323130, kBgra = 0x42475241, kR210 = 0x72323130;
  struct Row {
    uint32_t host;  // the host's pixel format, memory order
    uint32_t caps;
    uint32_t want;
    uint32_t lineBytes;
  } rows[] = {
      {0x30313276, kCardCapHdNeedsYuv, kV210, 5120},  // "v210"
      {0x30313276, kCardCapR210, kV210, 5120},
      {0x79767975, kCardCapHdNeedsYuv, k2vuy, 3840},  // "uyvy"
      {0x32797579, kCardCapHdNeedsYuv, k2vuy, 3840},  // "yuy2"
      {0x61797556, kCardCapHdNeedsYuv, kV210, 5120},  // "Vuya"
      {0x61726742, kCardCapHdNeedsYuv, k2vuy, 3840},  // "Bgra"
      {0x61726742, kCardCapHdNeedsYuv | kCardCapR210, k2vuy, 3840},
      {0x61726742, kCardCapR210, kR210, 7680},
      {0x61726742, 0, kBgra, 7680},
      {0x61726762, kCardCapHdNeedsYuv, k2vuy, 3840},  // "bgra"
      {0x61726762, 0, kBgra, 7680},
  };
  // 1920 wide, which is what makes it HD; few lines keep it quick.
  const int32_t w = 1920, h = 72;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.host << " caps " << r.caps);
    card->SetCapabilityFlags(r.caps);
    sim->SetSequence(w, h, 30, 1, kFourccV210);
    sim->SetTimebase(30, 1);
    PlaybackInstance* instance = nullptr;
    ASSERT_EQ(0, CreateTimeline(&instance));
    instance->renderFlags = 1;  // "Vuya" offered too
    const int64_t d = instance->frameDuration;
    ASSERT_EQ(0, Segment(instance, 0, 3 * d, sim->Filter("AE.ADBE Invert", nullptr)));
    ASSERT_EQ(instance->segments->Head()->source->kind, kSourceHostRender);
    sim->SetRender(SimPlaybackHost::kRenderAtOnce, 0, {r.host});
    const auto frames = ScheduleFromStart(instance, 2 * d);
    ASSERT_EQ(frames.size(), 3u);
    for (size_t k = 0; k < frames.size(); ++k) {
      const CardFrame f(frames[k].record);
      const uint32_t format = f.format, lineBytes = f.lineBytes, pitch = f.pitch, lines = f.lines, flags = f.flags;
      EXPECT_TRUE(CardShows(format, w, r.caps)) << std::hex << format;
      ASSERT_EQ(format, r.want);
      ASSERT_EQ(lineBytes, r.lineBytes);
      ASSERT_EQ(lines, uint32_t(h));
      ASSERT_GE(pitch, lineBytes);
      // The stand-in's frames are dark in their first stored half: the top
      // of the picture, but the bottom of a bottom-up "bgra" frame.
      const uint8_t* data = f.data;
      const uint8_t* top = data + size_t(pitch) * (flags & kCardFrameBottomUp ? h - 1 : 0);
      const uint8_t* bottom = data + size_t(pitch) * (flags & kCardFrameBottomUp ? 0 : h - 1);
      if (r.host == 0x61726762) std::swap(top, bottom);
      auto Blue = [](const uint8_t* q) { return (uint32_t(q[2]) << 8 | q[3]) & 0x3FF; };
      if (format == k2vuy) {
        EXPECT_LT(top[1], bottom[1]);
      } else if (format == kBgra) {
        EXPECT_LT(top[0], bottom[0]);
      } else if (format == kR210) {
        EXPECT_LT(Blue(top), Blue(bottom));
      } else if (r.host == 0x30313276) {
        // v210 as the host made it, every byte of every line.
        for (uint32_t i = 0; i < lineBytes; ++i) ASSERT_TRUE(top[i] == 0x11 && bottom[i] == 0xEE) << i;
      }
    }
    EXPECT_EQ(0, Call(10, instance, nullptr));
    EXPECT_EQ(0, Dispose(instance));
  }
  EXPECT_EQ(sim->FramesLive(), 0);
}

// The answers of preroll and play: the host's own answers pass through, a
// positive one starts no threads, and a play that fails stops what it
// started (the deck, the sound) and leaves playing 0.
TEST_F(TransportTest, PrerollAndPlayAnswers) {
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, instance->segments->Head()->hostNode));
  struct Row {
    const char* call;
    int32_t answer;
    int32_t deviceControl;
    int32_t want;
    bool threads;
    bool secondPrepare;
  } rows[] = {
      {"audio prepare", 0, 0, 0, true, true},         {"audio prepare", 3, 0, 3, false, true},
      {"audio prepare", -4, 0, -4, false, true},      {"device prepare 1", -2, 1, 99, false, true},
      {"device prepare 2", -2, 1, 99, false, true},   {"device prepare 2", 5, 1, 5, false, true},
      {"device prepare 1", 5, 1, 0, true, true},
      // A deck without a second prepare: the sound's answer is the last one.
      {"audio prepare", 3, 1, 3, false, false},       {"device prepare 1", 5, 1, 0, true, false},
      {"audio prepare", 3, 1, 0, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.call << " " << r.answer << " second prepare " << r.secondPrepare);
    sim->OfferSecondDevicePrepare(r.secondPrepare);
    sim->SetAnswer("audio prepare", 0);
    sim->SetAnswer("device prepare 1", 0);
    sim->SetAnswer("device prepare 2", 0);
    sim->SetAnswer(r.call, r.answer);
    EXPECT_EQ(0, Call(10, instance, nullptr));
    ASSERT_EQ(nullptr, instance->renderAheadThread);
    Preroll p = {0, 100 * d, 0, 0, 1.0f, r.deviceControl, 9, 0};
    EXPECT_EQ(r.want, Call(60, instance, &p));
    EXPECT_EQ(instance->renderAheadThread != nullptr, r.threads);
  }
  sim->SetAnswer("audio prepare", 0);
  sim->OfferSecondDevicePrepare(true);

  // The deck refuses to start: nothing plays, no sound was started.
  uint8_t play[0x40] = {};
  PutField<int32_t>(play, 0x20, 1);
  PutField<int32_t>(play, 0x24, 9);
  ASSERT_EQ(0, Prepare(0, 100 * d));
  sim->FailDeviceStart(true);
  const int32_t audioPlays = sim->Calls("audio play");
  EXPECT_EQ(99, Call(55, instance, play));
  EXPECT_EQ(instance->playing.load(), 0);
  EXPECT_EQ(instance->deviceControlActive.load(), 0);
  EXPECT_EQ(sim->Calls("audio play"), audioPlays);
  EXPECT_TRUE(S()->IsEmpty());  // the scheduler was stopped
  EXPECT_EQ(card->PendingFrames(), 0u);
  sim->FailDeviceStart(false);

  // The deck and the sound start, the card cannot: both are stopped again.
  ASSERT_EQ(0, Prepare(0, 100 * d));
  StopRenderAheadThread(instance);
  StopOutputClockThread(instance);
  S()->Stop();
  const int32_t audioStops = sim->Calls("audio stop"), deviceStops = sim->Calls("device stop");
  EXPECT_EQ(99, Call(55, instance, play));
  EXPECT_EQ(instance->playing.load(), 0);
  EXPECT_EQ(sim->Calls("audio stop"), audioStops + 1);
  EXPECT_EQ(sim->Calls("device stop"), deviceStops + 1);
  EXPECT_EQ(instance->deviceControlActive.load(), 0);
}

// A host frame that cannot be used fails that frame alone: the host is not
// asked to cancel every render of the instance (the other slots' included).
TEST_F(TransportTest, FailedHostFrameCancelsNothing) {
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, sim->Filter("AE.ADBE Invert", nullptr)));
  sim->SetRender(SimPlaybackHost::kRenderAtOnce, 0, {0x20202020});  // no format we know
  ASSERT_EQ(0, instance->cardContext->outputPool.Resize(instance->requiredBufferBytes));
  ASSERT_EQ(0, FillSlot(0, instance));
  ASSERT_EQ(0, FillSlot(1, instance));
  const int32_t cancels = sim->RenderCancels();
  EXPECT_EQ(99, S()->ScheduleSlot(0, nullptr));
  EXPECT_EQ(sim->RenderCancels(), cancels);  // slot 1's render still stands
  EXPECT_EQ(sim->FramesLive(), 1);           // the unusable frame went back, slot 1's is held
  S()->ReturnFrame(1);
  EXPECT_EQ(sim->FramesLive(), 0);
  EXPECT_EQ(S()->FramesAccounted(), 30u);
}

// A host render that times out and arrives only after its frame has asked
// for another one is given back, never shown as the later frame.
TEST_F(TransportTest, RenderThatArrivesAfterItsTimeOutIsNotTakenForTheNextRequest) {
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, sim->Filter("AE.ADBE Invert", nullptr)));
  sim->SetRender(SimPlaybackHost::kRenderHeld);
  ASSERT_EQ(0, instance->cardContext->outputPool.Resize(instance->requiredBufferBytes));
  SegmentNode* node = instance->segments->FindSegment(0);
  ASSERT_EQ(node->source->kind, kSourceHostRender);
  FrameSource* source = node->source;
  // The request times out while the host holds its render.
  ASSERT_EQ(0, FillSlot(0, instance));
  PlaybackFrame* frame = S()->slots[0];
  EXPECT_EQ(99, S()->ScheduleSlot(0, nullptr));
  ASSERT_EQ(sim->HeldRenders(), 1u);
  // The same frame asks again.
  ASSERT_EQ(0, source->PrepareFrame(frame, node, d, d, 0, reinterpret_cast<uintptr_t>(S())));
  ASSERT_EQ(sim->HeldRenders(), 2u);
  void* stale = sim->DeliverHeldRender();
  ASSERT_NE(stale, nullptr);
  EXPECT_EQ(frame->hostFrame, nullptr);
  EXPECT_EQ(WaitForSingleObject(frame->overlapped[0].hEvent, 0), DWORD(WAIT_TIMEOUT));
  EXPECT_EQ(sim->FramesLive(), 1);  // the stale picture went back; the new one is held
  void* fresh = sim->DeliverHeldRender();
  EXPECT_EQ(0, source->ProduceFrame(frame, reinterpret_cast<uintptr_t>(S())));
  EXPECT_EQ(frame->hostFrame, fresh);
  source->CancelFrame(frame);
  EXPECT_EQ(sim->FramesLive(), 0);
  // A render that comes after its frame is gone is given back too.
  ASSERT_EQ(0, source->PrepareFrame(frame, node, d, d, 0, reinterpret_cast<uintptr_t>(S())));
  source->CancelFrame(frame);
  EXPECT_NE(sim->DeliverHeldRender(), nullptr);
  EXPECT_EQ(frame->hostFrame, nullptr);
  EXPECT_EQ(sim->FramesLive(), 0);
  frame->SetSource(nullptr);
  EXPECT_EQ(S()->FramesAccounted(), 30u);
}

// Each instance has buffers of its own: one that needs larger buffers
// prerolls while another has frames on the card, whose buffers stay as the
// card was given them.
TEST_F(TransportTest, AnotherInstanceWithFramesOnTheCardKeepsItsBuffers) {
  PlaybackInstance* other = nullptr;
  ASSERT_EQ(0, CreateTimeline(&other, 8, 4));
  const std::string path = Ref("v210.avi");
  sim->SetFileRect(path, 64, 8);
  void* big = sim->File(path, 0x41564956, 0x30313276, 30, 1);
  ASSERT_EQ(0, Segment(other, 0, 100 * d, big));
  ASSERT_EQ(0, Prepare(0, 100 * d));
  ASSERT_EQ(instance->cardContext->framesOnCard, 12);
  const uint32_t pool = instance->cardContext->outputPool.Size();
  ASSERT_GT(other->requiredBufferBytes, pool);
  Preroll p = {0, 100 * d, 0, 0, 1.0f, 0, 0, 0};
  EXPECT_EQ(0, Call(60, other, &p));
  EXPECT_EQ(other->scheduler->ScheduledCount(), 12u);
  EXPECT_EQ(instance->cardContext->framesOnCard, 24);
  EXPECT_EQ(instance->cardContext->outputPool.Size(), pool);
  EXPECT_EQ(card->ReusedBuffers(), 0u);
  // No buffer is given to the card twice (but the black frame past the
  // movies' ends, which nobody writes).
  std::vector<const uint8_t*> buffers;
  for (const SimCard::Scheduled& f : card->ScheduledFrames())
    if (CardFrame(f.record).data != instance->cardContext->blackFrame) buffers.push_back(CardFrame(f.record).data);
  EXPECT_GE(buffers.size(), 12u);
  std::sort(buffers.begin(), buffers.end());
  EXPECT_EQ(std::adjacent_find(buffers.begin(), buffers.end()), buffers.end());
  EXPECT_EQ(0, Call(10, instance, nullptr));
  EXPECT_EQ(0, Call(10, other, nullptr));
  EXPECT_EQ(0, Dispose(other));
  EXPECT_EQ(instance->cardContext->framesOnCard, 0);
}

// A body for a thread of the test's own.
struct ThreadBody {
  std::function<DWORD()> body;
  static DWORD WINAPI Run(void* self) { return static_cast<ThreadBody*>(self)->body(); }
};

// A timeline and a clip window on the one card, each prerolled, played and
// stopped, and now and then disposed and made again, from its own host
// thread. Every frame the card shows is a stored frame of one of the two
// movies as ffmpeg reads it, no buffer changes while the card holds it, and
// no frame is left counted on the card at the end.
TEST_F(TransportTest, TimelineAndClipWindowShareTheCard) {
  const std::vector<uint8_t> uyvy = ReadRefFile("uyvy.raw"), v210 = ReadRefFile("v210.raw");
  ASSERT_EQ(uyvy.size(), 3u * 128 * 8);
  ASSERT_EQ(v210.size(), 3u * 256 * 8);
  const int64_t frames = 60;
  void* timelineNode = sim->File(Ref("uyvy.avi"), 0x41564956, 0x55595659, 30, 1);
  ASSERT_EQ(0, Segment(instance, 0, frames * d, timelineNode));
  const std::string clipPath = Ref("v210.avi");
  sim->SetFileRect(clipPath, 64, 8);
  const std::vector<uint8_t> clipRecord =
      sim->ClipRecord(clipPath, 0x41564956, 0x30313276, 30, 1, int32_t(frames), 9, 1, 1);
  PlaybackInstance* clip = nullptr;
  ASSERT_EQ(0, Call(3, &clip, const_cast<uint8_t*>(clipRecord.data())));
  ASSERT_EQ(clip->segments->Head()->analysisCode, 0);
  card->SetHashStride(1);
  card->KeepShownFrames(1);
  const DWORD slow = DWORD(SimCard::RealTimeSlowdown());
  card->UseRealTime(1.0 / slow);

  CRITICAL_SECTION noteLock;
  InitializeCriticalSection(&noteLock);
  std::vector<std::string> notes;
  struct Side {
    PlaybackInstance** inst;
    const char* name;
    uint32_t seed;
    int plays, refused;
  };
  Side timeline = {&instance, "timeline", 7, 0, 0}, window = {&clip, "clip", 11, 0, 0};
  auto note = [&](Side& side, const char* what) {
    EnterCriticalSection(&noteLock);
    notes.push_back(std::string(side.name) + ": " + what);
    LeaveCriticalSection(&noteLock);
  };
  auto remake = [&](Side& side) -> int32_t {
    if (&side == &window) return Call(3, side.inst, const_cast<uint8_t*>(clipRecord.data()));
    const int32_t made = CreateTimeline(side.inst);
    return made != 0 ? made : Segment(*side.inst, 0, frames * d, timelineNode);
  };
  auto play = [&](Side& side) -> DWORD {
    for (int round = 0; round < 16; ++round) {
      side.seed = side.seed * 1103515245u + 12345u;
      const uint32_t r = side.seed >> 16;
      if (round % 5 == 4) {
        // Disposed with whatever it has on the card, and made again.
        if (Dispose(*side.inst) != 0) note(side, "dispose refused");
        *side.inst = nullptr;
        if (remake(side) != 0 || !*side.inst) {
          note(side, "not made again");
          return 1;
        }
      }
      SimPreroll p = {0, frames * d, int64_t(r % 8) * d, 0, 1.0f, 0, 0, 0};
      const int32_t pre = Call(60, *side.inst, &p);
      if (pre == 0 && (r & 16) == 0) {
        uint8_t record[0x40] = {};
        if (Call(55, *side.inst, record) == 0) ++side.plays;
        // Plays for a few frames of the card's clock; the other side's
        // calls come in between.
        Sleep((50 + r % 150) * slow);
      } else if (pre != 0) {
        ++side.refused;
      }
      if (Call(10, *side.inst, nullptr) != 0) note(side, "stop refused");
    }
    return 0;
  };
  ThreadBody bodies[2] = {{[&] { return play(timeline); }}, {[&] { return play(window); }}};
  HANDLE threads[2] = {CreateThread(nullptr, 0, ThreadBody::Run, &bodies[0], 0, nullptr),
                       CreateThread(nullptr, 0, ThreadBody::Run, &bodies[1], 0, nullptr)};
  ASSERT_NE(threads[0], nullptr);
  ASSERT_NE(threads[1], nullptr);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, threads, TRUE, 240000));
  for (HANDLE h : threads) {
    DWORD code = 1;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(h);
  }
  for (const std::string& n : notes) ADD_FAILURE() << n;
  DeleteCriticalSection(&noteLock);
  EXPECT_GT(timeline.plays, 0);
  EXPECT_GT(window.plays, 0);
  // A refused preroll (frames still on a card the other plays) is rare.
  EXPECT_LE(timeline.refused + window.refused, 4);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(0, Dispose(clip));
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(0, Call(10, instance, nullptr));
  EXPECT_EQ(instance->cardContext->framesOnCard, instance->scheduler->ScheduledCount());

  EXPECT_EQ(card->ReusedBuffers(), 0u);
  const std::vector<SimCard::Shot> shots = card->ShownFrames();
  // Past their three frames both movies are black: 4:2:2 at Y 16, Cb and Cr 128.
  std::vector<uint8_t> black(128 * 8);
  for (size_t i = 0; i < black.size(); ++i) black[i] = i % 2 ? 0x10 : 0x80;
  uint32_t ofTimeline = 0, ofClip = 0, blacks = 0, foreign = 0;
  for (const SimCard::Shot& shot : shots) {
    const std::vector<uint8_t>& ref = shot.bytesPerLine == 128 ? uyvy : v210;
    const size_t size = size_t(shot.bytesPerLine) * shot.lines;
    bool known = false;
    for (size_t at = 0; !known && size == ref.size() / 3 && at < ref.size(); at += size)
      known = std::memcmp(shot.pixels.data(), ref.data() + at, size) == 0;
    if (known) {
      ++(&ref == &uyvy ? ofTimeline : ofClip);
    } else if (shot.pixels == black) {
      ++blacks;
    } else {
      ++foreign;
    }
  }
  EXPECT_EQ(foreign, 0u) << "of " << shots.size() << " frames shown, " << blacks << " black";
  std::printf("shown: %u of the timeline, %u of the clip, %u black\n", ofTimeline, ofClip, blacks);
  EXPECT_GT(ofTimeline, 0u);
  EXPECT_GT(ofClip, 0u);
}

// A host that renders one frame at a time, each taking three frame periods:
// playback drops, says so in both texts, and the next status is clean.
TEST_F(TransportTest, SlowHostRendersDropFrames) {
  void* filter = sim->Filter("AE.ADBE Invert", nullptr);
  ASSERT_EQ(0, Segment(instance, 0, 300 * d, filter));
  ASSERT_EQ(instance->segments->Head()->source->kind, kSourceHostRender);
  sim->SetRender(SimPlaybackHost::kRenderLater, 100);
  card->UseRealTime(1.0);
  instance->settings[kSettingAbortOnDrop] = 1;
  SimStatus status = {};
  const char* texts[] = {"A frame was dropped during playback.", "A frame was dropped during Export to Tape."};
  for (int exporting = 0; exporting < 2; ++exporting) {
    Preroll p = {0, 300 * d, 0, 0, 1.0f, exporting, 5, 0};
    ASSERT_EQ(0, Call(60, instance, &p));
    uint8_t play[0x40] = {};
    play[0x20] = uint8_t(exporting);
    play[0x24] = 5;
    ASSERT_EQ(0, Call(55, instance, play));
    EXPECT_EQ(instance->deviceControlActive.load(), exporting);
    int32_t polls = 0;
    while (status.playing != 0 || polls == 0) {
      Sleep(5);
      ASSERT_EQ(0, Call(57, instance, &status));
      ASSERT_LT(++polls, 2000) << "no drop reported";
    }
    ASSERT_EQ(sim->ErrorsReported().size(), size_t(exporting + 1));
    EXPECT_EQ(sim->ErrorsReported().back(), texts[exporting]);
    EXPECT_GE(instance->droppedCount.load(), 1);
    EXPECT_EQ(0, Call(57, instance, &status));
    EXPECT_EQ(status.playing, 0);
    EXPECT_EQ(sim->ErrorsReported().size(), size_t(exporting + 1));
    EXPECT_EQ(instance->deviceControlActive.load(), 0);
  }
  EXPECT_EQ(sim->Calls("device start"), 1);
  EXPECT_EQ(sim->Calls("device stop"), 1);
  EXPECT_GE(sim->Calls("audio stop"), 2);
  sim->WaitForLateRenders();
}

// Real threads on the card's own clock: a short run plays without drops,
// then stop and dispose end in bounded time.
TEST_F(TransportTest, RealTimeRunPlaysWithoutDrops) {
  ASSERT_EQ(0, Segment(instance, 0, 300 * d, instance->segments->Head()->hostNode));
  const int slow = SimCard::RealTimeSlowdown();
  card->UseRealTime(1.0 / slow);
  ASSERT_EQ(0, Prepare(0, 300 * d));
  uint8_t play[0x40] = {};
  ASSERT_EQ(0, Call(55, instance, play));
  SimStatus status = {};
  for (int i = 0; i < 100; ++i) {
    Sleep(10 * slow);
    ASSERT_EQ(0, Call(57, instance, &status));
  }
  EXPECT_GT(status.position, 10 * d);
  EXPECT_EQ(instance->droppedCount.load(), 0);
  // A seek while playing shows its still from the same source the
  // render-ahead thread reads.
  const size_t beforeSeek = card->ScheduledFrames().size();
  int64_t to = 1 * d;
  EXPECT_EQ(0, Call(56, instance, &to));
  // Warm: frames circulate without a single allocation.
  const uint32_t lists = S()->freeList.Allocations() + S()->scheduledList.Allocations();
  const long blocks = SimHost::LiveBlocks();
  for (int i = 0; i < 30; ++i) {
    Sleep(10 * slow);
    ASSERT_EQ(0, Call(57, instance, &status));
  }
  EXPECT_EQ(S()->freeList.Allocations() + S()->scheduledList.Allocations(), lists);
  EXPECT_EQ(SimHost::LiveBlocks(), blocks);
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(0, Call(10, instance, nullptr));
  EXPECT_EQ(0, Dispose(instance));
  instance = nullptr;
  const DWORD took = GetTickCount() - t0;
  std::printf("stop and dispose took %lu ms\n", static_cast<unsigned long>(took));
  EXPECT_LT(took, 6000u);
  EXPECT_EQ(0u, card->ReusedBuffers());
  // What reached the card, in order, is what ffmpeg stored: timeline frame
  // k shows source frame k (the clip's last frame once it runs out).
  const char* dir = std::getenv("VYR_PLAYBACK_REFS");
  FILE* raw = std::fopen((std::string(dir) + "/uyvy.raw").c_str(), "rb");
  ASSERT_NE(raw, nullptr);
  std::vector<uint8_t> frames(64 * 2 * 8 * 3);
  ASSERT_EQ(std::fread(frames.data(), 1, frames.size(), raw), frames.size());
  std::fclose(raw);
  auto fnv = [](const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
  };
  const auto shown = card->ScheduledFrames();
  ASSERT_GT(shown.size(), 12u);
  for (size_t k = 0; k < beforeSeek && k < 40; ++k) {
    const size_t source = shown[k].time / 100 < 2 ? shown[k].time / 100 : 2;
    EXPECT_EQ(shown[k].hash, fnv(&frames[source * 1024], 1024)) << k;
  }
}

// The still selectors: 4 sets the render area and switches stills, 6 shows
// the still only while stopped, 76 keeps the render flags (which let host
// renders offer "Vuya"), 61 the overlay, 5, 65 and 66 reach the preview.
TEST_F(TransportTest, StillAndPreviewSelectors) {
  ASSERT_NE(g_preview, nullptr);
  const int32_t on[2] = {1, 0};
  ASSERT_EQ(0, Call(62, instance, const_cast<int32_t*>(on)));
  int32_t still[3] = {720, 486, 0};
  EXPECT_EQ(0, Call(4, instance, still));
  EXPECT_EQ(instance->renderArea[2], 720);
  EXPECT_EQ(instance->renderArea[3], 486);
  size_t stills = card->Stills().size();
  EXPECT_EQ(0, Call(6, instance, nullptr));
  EXPECT_EQ(card->Stills().size(), stills);  // stills switched off
  still[2] = 1;
  EXPECT_EQ(0, Call(4, instance, still));
  EXPECT_EQ(0, Call(6, instance, nullptr));
  EXPECT_EQ(card->Stills().size(), ++stills);
  const int draws = g_preview->draws;
  instance->playing = 1;  // playing: the card shows the played frames, not a still
  EXPECT_EQ(0, Call(6, instance, nullptr));
  instance->playing = 0;
  EXPECT_EQ(card->Stills().size(), stills);
  EXPECT_EQ(g_preview->draws, draws);
  EXPECT_EQ(99, Call(6, nullptr, nullptr));

  // 76: kept, and passed to the host's renders.
  const uint32_t flags[2] = {5, 9};
  EXPECT_EQ(0, Call(76, instance, const_cast<uint32_t*>(flags)));
  EXPECT_EQ(instance->renderFlags, 5u);
  EXPECT_EQ(instance->renderWord2, 9u);
  EXPECT_EQ(99, Call(76, instance, nullptr));
  ASSERT_EQ(0, Segment(instance, 10 * d, 20 * d, sim->Filter("AE.ADBE Invert", nullptr)));
  ASSERT_EQ(0, Prepare(10 * d, 20 * d));
  EXPECT_EQ(sim->LastOfferedFormats().size(), 8u);  // "Vuya" offered
  EXPECT_EQ(0, Call(10, instance, nullptr));

  // 61: the words kept, the host asked to refresh, the preview told, a still shown.
  instance->playPosition = 0;  // back on the file segment
  const int32_t overlay[6] = {0, 0, 0, 4, 5, 6};
  stills = card->Stills().size();
  EXPECT_EQ(0, Call(61, instance, const_cast<int32_t*>(overlay)));
  EXPECT_EQ(0, std::memcmp(instance->overlay, overlay, sizeof overlay));
  ASSERT_FALSE(sim->Refreshes().empty());
  const SimPlaybackHost::Refresh r = sim->Refreshes().back();
  EXPECT_EQ(r.timeline, 3);
  EXPECT_EQ(r.b, -1);
  EXPECT_EQ(g_preview->overlay, 1);
  EXPECT_EQ(card->Stills().size(), stills + 1);
  const int32_t none[6] = {0, 1, 1, 0, 1, 1};  // only words 0 and 3 switch it on
  EXPECT_EQ(0, Call(61, instance, const_cast<int32_t*>(none)));
  EXPECT_EQ(g_preview->overlay, 0);

  // 5, 65, 66.
  const int32_t window[5] = {1, 10, 20, 330, 260};
  EXPECT_EQ(0, Call(5, instance, const_cast<int32_t*>(window)));
  EXPECT_EQ(g_preview->windowRects, 1);
  EXPECT_LE(g_preview->hiddenLines, 3u);  // asked of the card's settings
  EXPECT_EQ(99, Call(5, instance, nullptr));
  const float source[4] = {0.0f, 0.0f, 64.0f, 8.0f};
  EXPECT_EQ(0, Call(65, instance, const_cast<float*>(source)));
  EXPECT_EQ(g_preview->sourceRects, 1);
  EXPECT_EQ(0, std::memcmp(instance->previewSource, source, sizeof source));
  EXPECT_EQ(0, Call(66, instance, reinterpret_cast<void*>(intptr_t(1))));
  EXPECT_EQ(g_preview->enabled, 1);
  EXPECT_EQ(0, Call(66, instance, nullptr));
  EXPECT_EQ(g_preview->enabled, 0);
  EXPECT_EQ(99, Call(66, nullptr, nullptr));

  // The preview's overlay callback: the host draws at the frame's time in
  // timebase units, over the window and source the host gave.
  instance->playPosition = 7 * d + d / 2;
  const int32_t calls = SimHost::OverlayCalls();
  EXPECT_EQ(0, DrawHostOverlay(instance));
  EXPECT_EQ(SimHost::OverlayCalls(), calls);  // overlay off: nothing asked
  EXPECT_EQ(0, Call(61, instance, const_cast<int32_t*>(overlay)));
  EXPECT_EQ(0, DrawHostOverlay(instance));
  ASSERT_EQ(SimHost::OverlayCalls(), calls + 1);
  const SimHost::OverlayCall c = SimHost::LastOverlay();
  EXPECT_EQ(c.playmodId, 7);
  EXPECT_EQ(c.time, 7 * instance->rateSampleSize);
  EXPECT_EQ(0, std::memcmp(c.window, window, sizeof window));
  EXPECT_EQ(0, std::memcmp(c.sourceRect, source, sizeof source));
  EXPECT_EQ(0, std::memcmp(c.words, overlay, sizeof overlay));
  EXPECT_EQ(99, DrawHostOverlay(nullptr));
}

// Between plays a segment the host renders is shown as the host's still:
// rendered at once at the render area's size, shown on the card and in the
// preview, and given back.
TEST_F(TransportTest, StillOfAHostRenderedSegment) {
  ASSERT_EQ(0, Segment(instance, 10 * d, 20 * d, sim->Filter("AE.ADBE Invert", nullptr)));
  const int32_t on[2] = {1, 0};
  ASSERT_EQ(0, Call(62, instance, const_cast<int32_t*>(on)));
  const int32_t area[3] = {64, 8, 1};
  ASSERT_EQ(0, Call(4, instance, const_cast<int32_t*>(area)));
  const size_t stills = card->Stills().size();
  const int draws = g_preview->draws;
  const long blocks = SimHost::LiveBlocks();
  int64_t t = 12 * d;
  EXPECT_EQ(0, Call(56, instance, &t));
  EXPECT_EQ(sim->Calls("render now"), 1);
  EXPECT_EQ(card->Stills().size(), stills + 1);
  EXPECT_EQ(g_preview->draws, draws + 1);
  EXPECT_EQ(SimHost::LiveBlocks(), blocks);  // the host's frame went back
  sim->SetAnswer("render now", -5);
  EXPECT_EQ(0, Call(6, instance, nullptr));  // a failed render shows nothing
  EXPECT_EQ(card->Stills().size(), stills + 1);
}

// 11 stops a play that reached the end of its range, unless it loops or
// scrubs; looping never stops.
TEST_F(TransportTest, CheckPlayRange) {
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, instance->segments->Head()->hostNode));
  struct Row {
    int32_t loop, scrubbing;
    float speed;
    int64_t position;
    bool stops;
  } rows[] = {
      {0, 0, 1.0f, 50, true},  {0, 0, 1.0f, 60, true},   {0, 0, 1.0f, 49, false}, {1, 0, 1.0f, 50, false},
      {1, 0, 1.0f, 80, false}, {1, 0, -1.0f, 10, false}, {0, 1, 1.0f, 50, false}, {0, 0, -1.0f, 10, true},
      {0, 0, -1.0f, 11, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.loop << r.scrubbing << " " << r.speed << " " << r.position);
    Preroll p = {10 * d, 50 * d, 20 * d, r.loop, r.speed, 0, 0, 0};
    ASSERT_EQ(0, Call(60, instance, &p));
    uint8_t play[0x40] = {};
    ASSERT_EQ(0, Call(55, instance, play));
    instance->scrubbing = r.scrubbing;
    instance->playPosition = r.position * d;
    EXPECT_EQ(0, Call(11, instance, nullptr));
    EXPECT_EQ(instance->playing.load(), r.stops ? 0 : 1);
    instance->scrubbing = 0;
    EXPECT_EQ(0, Call(10, instance, nullptr));
    if (r.stops) {
      EXPECT_EQ(instance->playPosition.load(), std::min<int64_t>(r.position, 50) * d);  // clamped to the out point
    }
  }
  EXPECT_EQ(99, Call(11, nullptr, nullptr));
}

// 63 and 64, and seeking while scrubbing: the sound plays one frame's
// range at each seek, even during a play.
TEST_F(TransportTest, Scrubbing) {
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, instance->segments->Head()->hostNode));
  EXPECT_EQ(0, Call(64, instance, nullptr));  // not scrubbing: nothing stopped
  EXPECT_EQ(sim->Calls("audio stop"), 0);
  const int32_t prepares = sim->Calls("audio prepare"), plays = sim->Calls("audio play");
  EXPECT_EQ(0, Call(63, instance, nullptr));
  EXPECT_EQ(instance->scrubbing.load(), 1);
  EXPECT_EQ(sim->Calls("audio prepare"), prepares + 1);
  EXPECT_EQ(sim->Calls("audio play"), plays + 1);
  EXPECT_EQ(0, Call(63, instance, nullptr));  // already scrubbing
  EXPECT_EQ(sim->Calls("audio prepare"), prepares + 1);
  const int32_t ranges = sim->Calls("audio range"), positions = sim->Calls("audio position");
  instance->playing = 1;
  int64_t t = 4 * d;
  EXPECT_EQ(0, Call(56, instance, &t));
  instance->playing = 0;
  EXPECT_EQ(sim->Calls("audio range"), ranges + 1);
  EXPECT_EQ(sim->Calls("audio position"), positions);
  EXPECT_EQ(instance->playPosition.load(), 4 * d);
  sim->SetAnswer("audio stop", 7);
  EXPECT_EQ(7, Call(64, instance, nullptr));
  EXPECT_EQ(instance->scrubbing.load(), 0);
  sim->SetAnswer("audio stop", 0);
  sim->SetAnswer("audio prepare", -3);
  EXPECT_EQ(-3, Call(63, instance, nullptr));
  sim->SetAnswer("audio prepare", 0);
  EXPECT_EQ(0, Call(64, instance, nullptr));
}

uint32_t g_hostFrameType = 0x61726762;
int32_t HOST_API TestPixelFormat(void*, uint32_t* out) {
  *out = g_hostFrameType;
  return 0;
}

// 49: a host frame to the card and the preview by its flags, answered 15
// when the preview was asked; PAL DV skips the frame's first line.
TEST_F(TransportTest, ShowHostFrame) {
  ASSERT_NE(g_preview, nullptr);
  const int32_t on[2] = {1, 0};
  ASSERT_EQ(0, Call(62, instance, const_cast<int32_t*>(on)));
  HostPPixSuite ppix = *instance->ppixSuite;
  ppix.pixelFormat = TestPixelFormat;
  const HostPPixSuite* hostPpix = instance->ppixSuite;
  instance->ppixSuite = &ppix;
  const int32_t w = 720, h = 576, rowBytes = 720 * 4 + 64;
  SimHostFrame* f = host.NewFrame(w, h, rowBytes);
  ASSERT_NE(f, nullptr);
  for (int32_t y = 0; y < h; ++y) std::memset(static_cast<uint8_t*>(f->pixels) + size_t(y) * rowBytes, y & 0xFF, rowBytes);
  uint8_t record[0x10 + sizeof(void*)] = {};
  PutField<void*>(record, 8, f);
  struct Row {
    uint32_t flags;
    uint32_t type;
    uint8_t palDv;
    int32_t answer;
    bool card, preview;
  } rows[] = {
      {3, 0x61726762, 0, 15, true, true},  {2, 0x61726762, 0, 0, true, false}, {1, 0x61726762, 0, 15, false, true},
      {0, 0x61726762, 0, 0, false, false}, {3, 0x79767975, 0, 99, false, false}, {3, 0x61726762, 1, 15, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.flags << " " << std::hex << r.type << " " << int(r.palDv));
    g_hostFrameType = r.type;
    instance->cardContext->palDv = r.palDv;
    PutField<uint32_t>(record, 8 + uint32_t(sizeof(void*)), r.flags);
    const size_t stills = card->Stills().size();
    const int draws = g_preview->draws;
    EXPECT_EQ(r.answer, Call(49, instance, record));
    EXPECT_EQ(card->Stills().size(), stills + (r.card ? 1 : 0));
    EXPECT_EQ(g_preview->draws, draws + (r.preview ? 1 : 0));
    if (!r.card) continue;
    // The descriptor the card got: lines, pitch and the first line sent.
    const std::vector<uint8_t> desc = card->Stills().back();
    uint64_t address;
    uint32_t pitch, lines;
    std::memcpy(&address, &desc[0], 8);
    std::memcpy(&pitch, &desc[12], 4);
    std::memcpy(&lines, &desc[16], 4);
    EXPECT_EQ(lines, uint32_t(h - r.palDv));
    EXPECT_EQ(pitch, uint32_t(rowBytes));
    const uint8_t* sent = reinterpret_cast<const uint8_t*>(uintptr_t(address));
    EXPECT_EQ(sent[0], r.palDv);  // PAL DV starts at the frame's second line
    EXPECT_EQ(sent[size_t(pitch) * (lines - 1)], uint8_t((h - 1) & 0xFF));  // and ends at its last
    if (r.preview) EXPECT_EQ(g_preview->lastFormat.biHeight, int32_t(h - r.palDv));
  }
  instance->cardContext->palDv = 0;
  EXPECT_EQ(99, Call(49, instance, nullptr));
  instance->ppixSuite = hostPpix;
  host.Tables()->frame->dispose(f);
}

// Disposal while playing stops the card and the sound first; a thread that
// will not end keeps the instance alive until a later disposal finds it
// gone.
TEST_F(TransportTest, DisposeWhilePlayingAndWithAThreadThatWillNotEnd) {
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, instance->segments->Head()->hostNode));
  ASSERT_EQ(0, Prepare(0, 100 * d));
  uint8_t play[0x40] = {};
  ASSERT_EQ(0, Call(55, instance, play));
  const int32_t stops = sim->Calls("audio stop");
  EXPECT_EQ(0, Dispose(instance));
  instance = nullptr;
  EXPECT_EQ(sim->Calls("audio stop"), stops + 1);
  EXPECT_FALSE(card->PlaybackRunning());
  EXPECT_EQ(card->PendingFrames(), 0u);
  EXPECT_EQ(CardContextUsers(), 0);

  // The render-ahead thread stuck inside a host render.
  ASSERT_EQ(0, CreateTimeline(&instance));
  ASSERT_EQ(0, Segment(instance, 0, 100 * d, sim->Filter("AE.ADBE Invert", nullptr)));
  sim->SetRender(SimPlaybackHost::kRenderAtOnce);
  ASSERT_EQ(0, Prepare(0, 100 * d));
  sim->SetRender(SimPlaybackHost::kRenderHang);
  ASSERT_EQ(0, Call(55, instance, play));
  const int32_t requests = sim->RenderRequests();
  for (int k = 0; k < 200 && sim->RenderRequests() == requests; ++k) Sleep(10);  // the thread is in the host
  ASSERT_GT(sim->RenderRequests(), requests);
  const long blocks = SimHost::LiveBlocks();
  EXPECT_EQ(0, Dispose(instance));
  EXPECT_NE(instance->renderAheadThread, nullptr);  // kept: the thread still reads the instance
  EXPECT_EQ(SimHost::LiveBlocks(), blocks);
  EXPECT_EQ(CardContextUsers(), 1);
  sim->ReleaseHang();
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(instance->renderAheadThread, 10000));
  EXPECT_EQ(0, Dispose(instance));  // now it goes
  instance = nullptr;
  EXPECT_EQ(CardContextUsers(), 0);
  sim->SetRender(SimPlaybackHost::kRenderAtOnce);
}

// A second segment that needs smaller buffers keeps the larger size and the
// still pool as it was.
TEST_F(TransportTest, SmallerSegmentKeepsTheLargerBuffers) {
  const std::string big = Ref("bgrahd.avi");  // 1280 wide
  sim->SetFileRect(big, 64, 8);
  ASSERT_EQ(0, Segment(instance, 10 * d, 20 * d, sim->File(big, 0x41564956, 0, 30, 1)));
  const uint32_t required = instance->requiredBufferBytes;
  const uint32_t pool = instance->cardContext->stillPool.Size();
  ASSERT_GT(required, 0u);
  ASSERT_GE(pool, required);
  ASSERT_EQ(0, Segment(instance, 30 * d, 40 * d, instance->segments->Head()->hostNode));
  EXPECT_LT(instance->segments->FindSegment(30 * d)->source->RequiredBufferBytes(), required);
  EXPECT_EQ(instance->requiredBufferBytes, required);
  EXPECT_EQ(instance->cardContext->stillPool.Size(), pool);
}

// 35 with word 0 closes the cached file, so the host can move or rewrite
// it; any other word leaves it open.
TEST_F(TransportTest, FileChangingClosesTheFile) {
  char dir[MAX_PATH];
  ASSERT_NE(0u, GetTempPathA(MAX_PATH, dir));
  const std::string path = std::string(dir) + "vyr-file-changing.avi";
  const std::string moved = path + ".moved";
  DeleteFileA(moved.c_str());
  ASSERT_TRUE(CopyFileA(Ref("uyvy.avi").c_str(), path.c_str(), FALSE));
  sim->SetFileRect(path, 64, 8);
  ASSERT_EQ(0, Segment(instance, 0, 10 * d, sim->File(path, 0x41564956, 0x55595659, 30, 1)));
  ASSERT_EQ(instance->segments->Head()->source->kind, kSourceFile);
  int64_t t = 0;
  ASSERT_EQ(0, Call(56, instance, &t));  // a still read from it
  EXPECT_FALSE(MoveFileA(path.c_str(), moved.c_str()));  // open, shared without delete
  uint8_t record[12 + MAX_PATH] = {};
  std::memcpy(record + 12, path.c_str(), path.size());
  PutField<int32_t>(record, 0, 1);
  EXPECT_EQ(0, Call(35, nullptr, record));
  EXPECT_FALSE(MoveFileA(path.c_str(), moved.c_str()));
  PutField<int32_t>(record, 0, 0);
  EXPECT_EQ(0, Call(35, nullptr, record));
  EXPECT_TRUE(MoveFileA(path.c_str(), moved.c_str())) << GetLastError();
  MoveFileA(moved.c_str(), path.c_str());
  EXPECT_EQ(0, Call(56, instance, &t));  // read again after the change
  EXPECT_EQ(0, Call(35, nullptr, record));
  EXPECT_EQ(0, Call(35, nullptr, nullptr));
  DeleteFileA(path.c_str());
}

// A preroll sizes its buffers without opening the files it does not read:
// a movie the host has just closed with 35 to move it stays closed, and the
// move goes through.
TEST_F(TransportTest, PrerollLeavesAFileClosedForAMoveClosed) {
  char dir[MAX_PATH];
  ASSERT_NE(0u, GetTempPathA(MAX_PATH, dir));
  const std::string path = std::string(dir) + "vyr-preroll-closed.avi";
  const std::string moved = path + ".moved";
  DeleteFileA(moved.c_str());
  ASSERT_TRUE(CopyFileA(Ref("uyvy.avi").c_str(), path.c_str(), FALSE));
  sim->SetFileRect(path, 64, 8);
  ASSERT_EQ(0, Segment(instance, 0, 10 * d, instance->segments->Head()->hostNode));
  ASSERT_EQ(0, Segment(instance, 50 * d, 60 * d, sim->File(path, 0x41564956, 0x55595659, 30, 1)));
  int64_t t = 50 * d;
  ASSERT_EQ(0, Call(56, instance, &t));  // a still read from it opens it
  uint8_t record[12 + MAX_PATH] = {};
  std::memcpy(record + 12, path.c_str(), path.size());
  ASSERT_EQ(0, Call(35, nullptr, record));
  ASSERT_EQ(0, Prepare(0, 60 * d));  // reads frames 0 to 11 only
  EXPECT_TRUE(MoveFileA(path.c_str(), moved.c_str())) << GetLastError();
  EXPECT_EQ(0, Call(10, instance, nullptr));
  MoveFileA(moved.c_str(), path.c_str());
  // A preroll that reads it opens it.
  ASSERT_EQ(0, Prepare(50 * d, 60 * d));
  EXPECT_FALSE(MoveFileA(path.c_str(), moved.c_str()));
  EXPECT_EQ(0, Call(10, instance, nullptr));
  EXPECT_EQ(0, Call(35, nullptr, record));
  DeleteFileA(path.c_str());
}

// A clip's movie moved, the way the host does it (35 closes the file, the
// importer moves it and its reader follows), from a volume of 512-byte
// sectors to one of 4,096: the reopened file reads whole larger sectors, so
// no read may be given a buffer sized for the old volume. A read started
// with such a buffer is refused; stills and the next preroll size theirs
// after the reopen and read every frame.
TEST_F(TransportTest, MovieMovedToAVolumeOfLargerSectors) {
  const std::string otherVolume = "C:\\windows\\temp\\";
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(otherVolume.c_str()));
  fileio_test::Settings s;
  s.sectorSizeByRoot = {{"Z:\\", 512}, {"C:\\", 4096}};
  fileio_test::Scope io(s);
  const std::string from = Ref("vyr-play-moved.avi");
  const std::string to = otherVolume + "vyr-play-moved.avi";
  DeleteFileA(to.c_str());
  ASSERT_TRUE(CopyFileA(Ref("uyvy.avi").c_str(), from.c_str(), FALSE));
  sim->SetFileRect(from, 64, 8);
  sim->SetFileRect(to, 64, 8);
  ASSERT_EQ(0, Segment(instance, 0, 10 * d, sim->File(from, 0x41564956, 0x55595659, 30, 1)));
  MediaReader* reader = instance->segments->FindSegment(0)->source->readerA;
  ASSERT_NE(nullptr, reader);
  int64_t t = 0;
  ASSERT_EQ(0, Call(56, instance, &t));
  ASSERT_EQ(0, Prepare(0, 10 * d));  // the pools sized on the old volume
  EXPECT_EQ(512u, reader->sectorSize);

  uint8_t record[12 + MAX_PATH] = {};
  std::memcpy(record + 12, from.c_str(), from.size());
  ASSERT_EQ(0, Call(35, nullptr, record));
  ASSERT_TRUE(MoveFileA(from.c_str(), to.c_str())) << GetLastError();
  ASSERT_EQ(0, PlayerReaderCache()->MovedFile(from, to));

  // During a play: the render-ahead thread's next reads go to buffers
  // sized before the move.
  for (int64_t f = 0; f < 10; ++f) {
    instance->renderPosition = f * d;
    EXPECT_EQ(99, FillSlot(uint32_t(f % Scheduler::kSlotCount), instance)) << "frame " << f;
  }
  EXPECT_EQ(0, fileio_test::Get().readsPastTheirBlock);
  EXPECT_EQ(0, Call(10, instance, nullptr));

  // Between plays: stills and the next preroll read every frame.
  const long readsBefore = fileio_test::Get().unbufferedReads;
  for (int64_t f = 0; f < 10; ++f) {
    t = f * d;
    EXPECT_EQ(0, Call(56, instance, &t)) << "still " << f;
  }
  EXPECT_EQ(readsBefore + 10, fileio_test::Get().unbufferedReads);  // each still read
  EXPECT_EQ(4096u, reader->sectorSize);
  EXPECT_EQ(0, Prepare(0, 10 * d));
  EXPECT_GE(S()->ScheduledCount(), 10u);  // every frame of the clip
  EXPECT_EQ(0, Call(10, instance, nullptr));
  EXPECT_EQ(0, fileio_test::Get().readsPastTheirBlock);
  EXPECT_EQ(0, fileio_test::Get().misalignedTransfers);
  ASSERT_EQ(0, Segment(instance, 0, 10 * d, sim->File(Ref("uyvy.avi"), 0x41564956, 0x55595659, 30, 1)));
  DeleteFileA(to.c_str());
}

// Stands in front of a cached reader and fails its reads: the n-th start
// or end of a read (counted from the wrapping), that one only or every one
// from there on. Ends finish the real read first, as a failing disk would.
class FailingReader : public MediaReader {
 public:
  FailingReader(MediaReader* inner, bool atStart, uint32_t nth, bool once)
      : MediaReader(inner->path.c_str()), inner_(inner), atStart_(atStart), nth_(nth), once_(once) {
    frameCount = inner->frameCount;
    format = inner->format;
    sectorSize = inner->sectorSize;
    frameDuration = inner->frameDuration;
    videoStreams = inner->videoStreams;
  }
  HRESULT Open() noexcept override { return 0; }
  HRESULT OpenFile(bool synchronous, bool write) noexcept override { return inner_->OpenFile(synchronous, write); }
  uint32_t ReadBufferSize() noexcept override { return inner_->ReadBufferSize(); }
  HRESULT BeginRead(uint32_t frame, void* buffer, OVERLAPPED* o) noexcept override {
    if (atStart_ && Fails()) return E_FAIL;
    return inner_->BeginRead(frame, buffer, o);
  }
  HRESULT EndRead(uint32_t frame, void* buffer, void** data, OVERLAPPED* pending) noexcept override {
    const HRESULT hr = inner_->EndRead(frame, buffer, data, pending);
    if (!atStart_ && Fails()) return E_FAIL;
    return hr;
  }
  MediaReader* inner_;

 private:
  bool Fails() {
    const uint32_t n = ++calls_;
    return once_ ? n == nth_ : n >= nth_;
  }
  bool atStart_;
  uint32_t nth_;
  bool once_;
  uint32_t calls_ = 0;
};

// Every point where a frame can fail before the card shows it. A failure
// that goes away is retried or dropped, and playback goes on to its out
// point with every frame shown or reported dropped; one that stays stops
// playback, and the host's status call stops it and shows the message.
// Either within a bounded number of card frames: the threads' passes run
// by hand, one card frame each, on the card's manual clock.
TEST_F(TransportTest, EveryFailedFrameEndsInAGapADropOrAStopTheHostIsTold) {
  const std::string path = Ref("vyr-play-fails.avi"), away = path + ".away";
  const std::string otherVolume = "C:\\windows\\temp\\vyr-play-fails.avi";
  ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("C:\\windows\\temp\\"));
  DeleteFileA(away.c_str());
  DeleteFileA(otherVolume.c_str());
  ASSERT_TRUE(CopyFileA(Ref("uyvy.avi").c_str(), path.c_str(), FALSE));
  fileio_test::Settings io;
  io.sectorSizeByRoot = {{"Z:\\", 512}, {"C:\\", 4096}};
  fileio_test::Scope scope(io);
  sim->SetFileRect(path, 64, 8);
  sim->SetFileRect(otherVolume, 64, 8);
  void* file = sim->File(path, 0x41564956, 0x55595659, 30, 1);
  void* filter = sim->Filter("AE.ADBE Invert", nullptr);
  instance->settings[kSettingAbortOnDrop] = 0;  // a single drop plays on
  const uint32_t out = 40;                      // past the 30 frames in flight
  enum Point {
    kOpen, kLargerSectors, kReadStart, kReadEnd, kRenderRequest, kRenderTimeOut, kProduce, kSchedule, kPosition,
    kCompletions
  };
  // Plays on: to the out point, each frame shown or reported dropped; else
  // stops, with the message shown.
  struct Row {
    const char* name;
    Point point;
    bool once;
    bool playsOn;
  } rows[] = {
      {"open (closed for its path and renamed away)", kOpen, false, false},
      {"open, the file back at once", kOpen, true, true},
      {"read start (moved to a volume of larger sectors)", kLargerSectors, false, false},
      {"read start", kReadStart, false, false},
      {"read start, once", kReadStart, true, true},
      {"read end", kReadEnd, false, false},
      {"read end, once", kReadEnd, true, true},
      {"render request refused", kRenderRequest, false, false},
      {"render request refused, once", kRenderRequest, true, true},
      {"render time-out", kRenderTimeOut, false, false},
      {"produce (a host frame of no known format)", kProduce, false, false},
      {"schedule refused", kSchedule, false, false},
      {"schedule refused, once", kSchedule, true, true},
      {"position not answered", kPosition, false, true},
      {"completions not answered", kCompletions, false, false},
  };
  uint8_t close[12 + MAX_PATH] = {};
  std::memcpy(close + 12, path.c_str(), path.size());
  const uint64_t frame = SimCard::kTicksPerSecond / 30 + 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.name);
    const bool rendered = r.point == kRenderRequest || r.point == kRenderTimeOut || r.point == kProduce;
    ASSERT_EQ(0, Segment(instance, 0, 100 * d, rendered ? filter : file));
    sim->SetRender(SimPlaybackHost::kRenderAtOnce);
    const size_t errors = sim->ErrorsReported().size();
    const size_t first = card->ScheduledFrames().size();
    ASSERT_EQ(0, Prepare(0, out * d));
    StopRenderAheadThread(instance);
    StopOutputClockThread(instance);
    uint8_t play[0x40] = {};
    ASSERT_EQ(0, Call(55, instance, play));
    FrameSource* source = instance->segments->FindSegment(0)->source;
    std::unique_ptr<FailingReader> failing;
    // The failure, from the next frame the render-ahead thread makes.
    switch (r.point) {
      case kOpen:
        ASSERT_EQ(0, Call(35, nullptr, close));
        ASSERT_TRUE(MoveFileA(path.c_str(), away.c_str())) << GetLastError();
        break;
      case kLargerSectors:
        ASSERT_EQ(0, Call(35, nullptr, close));
        ASSERT_TRUE(MoveFileA(path.c_str(), otherVolume.c_str())) << GetLastError();
        ASSERT_EQ(0, PlayerReaderCache()->MovedFile(path, otherVolume));
        break;
      case kReadStart:
      case kReadEnd:
        failing.reset(new FailingReader(source->readerA, r.point == kReadStart, 1, r.once));
        source->readerA = failing.get();
        break;
      case kRenderRequest: sim->SetRender(SimPlaybackHost::kRenderFail); break;
      case kRenderTimeOut: sim->SetRender(SimPlaybackHost::kRenderNever); break;
      case kProduce: sim->SetRender(SimPlaybackHost::kRenderAtOnce, 0, {0x20202020}); break;
      case kSchedule: {
        const uint32_t next = uint32_t(card->CallsOf(kFnSchedule).size()) + 1;
        if (r.once) card->AddFault(kFnSchedule, next, SimCard::kRefuse);
        else card->FailFrom(kFnSchedule, next);
        break;
      }
      case kPosition: card->FailFrom(0x90a, uint32_t(card->CallsOf(0x90a).size()) + 1); break;
      case kCompletions: card->FailFrom(0x909, uint32_t(card->CallsOf(0x909).size()) + 1); break;
    }
    RenderAheadState st;
    SimStatus status = {-1, 1};
    bool cured = false;
    uint32_t steps = 0;
    for (; steps < 400 && status.playing; ++steps) {
      RenderAheadPass(instance, &st);
      st.err = 0;  // the thread's wait after a blocked pass
      // A passing cause is gone after the first pass it met.
      if (r.once && !cured) {
        cured = true;
        if (r.point == kOpen) {
          ASSERT_TRUE(MoveFileA(away.c_str(), path.c_str()));
        }
        if (r.point == kRenderRequest) sim->SetRender(SimPlaybackHost::kRenderAtOnce);
      }
      card->Advance(frame);
      const uint32_t n = S()->ClockTick(nullptr);
      if (n && instance->playing.load()) AdvancePosition(n, instance, &instance->playPosition);
      EXPECT_EQ(0, Call(11, instance, nullptr));
      Call(57, instance, &status);
    }
    EXPECT_EQ(status.playing, 0) << "still playing at frame " << instance->playPosition.load() / d << " after "
                                 << steps << " card frames";
    const bool told = sim->ErrorsReported().size() > errors;
    if (told) {
      EXPECT_EQ(sim->ErrorsReported().back(), "A frame was dropped during playback.");
    }
    // Frames that reached the card in time, and those reported dropped.
    std::vector<bool> reached(out, false);
    const auto frames = card->ScheduledFrames();
    for (size_t k = first; k < frames.size(); ++k)
      if (!frames[k].late && frames[k].time / 100 < out) reached[frames[k].time / 100] = true;
    const int32_t shown = int32_t(std::count(reached.begin(), reached.end(), true));
    if (r.playsOn) {
      EXPECT_FALSE(told);
      EXPECT_EQ(instance->playPosition.load(), int64_t(out) * d);
      EXPECT_EQ(shown + instance->droppedCount.load(), int32_t(out)) << shown << " shown";
    } else {
      EXPECT_TRUE(told) << "the host was not told";
    }
    EXPECT_EQ(0, Call(10, instance, nullptr));
    ReturnUnscheduled(instance, &st);
    // What the failure took is put back for the next row.
    card->ClearFaults();
    sim->SetRender(SimPlaybackHost::kRenderAtOnce);
    if (failing) source->readerA = failing->inner_;
    if (r.point == kOpen && !r.once) {
      ASSERT_TRUE(MoveFileA(away.c_str(), path.c_str()));
    }
    if (r.point == kLargerSectors) {
      uint8_t closeMoved[12 + MAX_PATH] = {};
      std::memcpy(closeMoved + 12, otherVolume.c_str(), otherVolume.size());
      ASSERT_EQ(0, Call(35, nullptr, closeMoved));
      ASSERT_TRUE(MoveFileA(otherVolume.c_str(), path.c_str()));
      ASSERT_EQ(0, PlayerReaderCache()->MovedFile(otherVolume, path));
    }
    ASSERT_EQ(0, Prepare(0, out * d));  // takes back what a silent card kept
    EXPECT_EQ(0, Call(10, instance, nullptr));
    EXPECT_EQ(S()->FramesAccounted(), 30u);
    EXPECT_EQ(0u, card->ReusedBuffers());
  }
  EXPECT_EQ(0, fileio_test::Get().readsPastTheirBlock);
  ASSERT_EQ(0, Segment(instance, 0, 10 * d, sim->File(Ref("uyvy.avi"), 0x41564956, 0x55595659, 30, 1)));
  ASSERT_EQ(0, Call(35, nullptr, close));
  DeleteFileA(path.c_str());
}

// A movie deleted while it plays, with real threads: playback stops and the
// host is told in bounded time; a play while the movie is gone is refused,
// and once it is back the next play reaches its out point.
TEST_F(TransportTest, MovieDeletedWhilePlayingStopsAndSaysSo) {
  const std::string path = Ref("vyr-play-deleted.avi"), gone = path + ".gone";
  DeleteFileA(gone.c_str());
  ASSERT_TRUE(CopyFileA(Ref("uyvy.avi").c_str(), path.c_str(), FALSE));
  sim->SetFileRect(path, 64, 8);
  ASSERT_EQ(0, Segment(instance, 0, 300 * d, sim->File(path, 0x41564956, 0x55595659, 30, 1)));
  instance->settings[kSettingAbortOnDrop] = 0;
  const int slow = SimCard::RealTimeSlowdown();
  card->UseRealTime(1.0 / slow);
  ASSERT_EQ(0, Prepare(0, 300 * d));
  uint8_t play[0x40] = {};
  ASSERT_EQ(0, Call(55, instance, play));
  SimStatus status = {};
  // Waits (bounded, in card time) for the status to say `until`.
  auto waitFor = [&](const std::function<bool()>& until, DWORD ms) {
    ms *= DWORD(slow);
    const DWORD t0 = GetTickCount();
    for (;;) {
      EXPECT_EQ(0, Call(57, instance, &status));
      EXPECT_EQ(0, Call(11, instance, nullptr));
      if (until()) return true;
      if (GetTickCount() - t0 > ms) return false;
      Sleep(5);
    }
  };
  ASSERT_TRUE(waitFor([&] { return status.position >= 2 * d; }, 20000));
  // The host deletes the movie the way its importer does: closed, then gone
  // from its path. Its data is kept under another name: the file system
  // under Wine hands a freed file index to the next file made, which NTFS,
  // numbering each use of an index, never does.
  uint8_t close[12 + MAX_PATH] = {};
  std::memcpy(close + 12, path.c_str(), path.size());
  // The render-ahead thread may open it again in between: the host tries again.
  bool deleted = false;
  for (int k = 0; k < 100 && !deleted; ++k) {
    ASSERT_EQ(0, Call(35, nullptr, close));
    deleted = MoveFileA(path.c_str(), gone.c_str()) != 0;
  }
  ASSERT_TRUE(deleted) << GetLastError();
  const size_t errors = sim->ErrorsReported().size();
  EXPECT_TRUE(waitFor([&] { return status.playing == 0; }, 30000))
      << "still playing at frame " << status.position / d;
  ASSERT_EQ(sim->ErrorsReported().size(), errors + 1);
  EXPECT_EQ(sim->ErrorsReported().back(), "A frame was dropped during playback.");
  EXPECT_GE(instance->droppedCount.load(), 1);
  EXPECT_EQ(S()->FramesAccounted(), 30u);
  // Gone: the preroll cannot read its first frame and says so.
  EXPECT_NE(0, Prepare(0, 20 * d));
  EXPECT_EQ(99, Call(55, instance, play));
  EXPECT_EQ(0, Call(10, instance, nullptr));
  // Back: a movie made anew at the path is another file, which the reader
  // of the deleted one never reads as its own; the host sends its segment
  // again, and it plays to its out point.
  ASSERT_TRUE(CopyFileA(Ref("uyvy.avi").c_str(), path.c_str(), FALSE));
  EXPECT_NE(0, Prepare(0, 20 * d));
  ASSERT_EQ(0, Segment(instance, 0, 300 * d, sim->File(path, 0x41564956, 0x55595659, 30, 1)));
  ASSERT_EQ(0, Prepare(0, 20 * d));
  ASSERT_EQ(0, Call(55, instance, play));
  EXPECT_TRUE(waitFor([&] { return status.playing == 0; }, 60000)) << "at frame " << status.position / d;
  EXPECT_EQ(status.position, 20 * d);
  EXPECT_EQ(sim->ErrorsReported().size(), errors + 1);
  EXPECT_EQ(0, Call(10, instance, nullptr));
  ASSERT_EQ(0, Segment(instance, 0, 10 * d, sim->File(Ref("uyvy.avi"), 0x41564956, 0x55595659, 30, 1)));
  ASSERT_EQ(0, Call(35, nullptr, close));
  DeleteFileA(path.c_str());
  DeleteFileA(gone.c_str());
}

}  // namespace
