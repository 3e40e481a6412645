// One playback instance: the record the host keeps for a timeline or clip
// window and passes back with every selector.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "host/HostRecords.h"
#include "host/HostSuites.h"

struct CardContext;
class PreviewWindow;
class SegmentAnalyser;
class SegmentList;
class Scheduler;
class PlaybackFrame;

const uint32_t kInstanceMarker = 0x56595250;  // "PRYV"

// Offsets within the 12-byte settings at the start of the record.
enum : uint32_t {
  kSettingAbortOnDrop = 4,
  kSettingRealTimeTransitions = 5,
  kSettingVariCam = 6,
  kSettingPreviewMode = 8,
};

// Bits of the suites creation acquired.
enum : uint32_t {
  kSuiteError = 1u << 0,
  kSuiteAudio = 1u << 1,
  kSuiteTime = 1u << 2,
  kSuiteLegacy = 1u << 3,
  kSuiteRender = 1u << 4,
  kSuitePPixCreator = 1u << 5,
  kSuitePPix = 1u << 6,
  kSuiteDeviceControl = 1u << 7,
};

struct PlaybackInstance {
  uint8_t settings[12];
  uint32_t size;
  uint32_t marker;
  HostStdParms host;
  CardContext* cardContext;
  int32_t rateScale;
  int32_t rateSampleSize;
  int32_t length;
  int32_t renderArea[4];
  int32_t playmodId;
  std::atomic<int32_t> playing;
  int32_t stillsEnabled;
  PreviewWindow* preview;
  std::atomic<float> speed;
  std::atomic<int32_t> loop;
  // Shared by the host's threads and both playback threads.
  std::atomic<int64_t> renderPosition;
  std::atomic<int64_t> playPosition;
  uint32_t renderFlags;
  uint32_t renderWord2;
  std::atomic<int64_t> outPoint;
  std::atomic<int64_t> inPoint;
  uint8_t prerollRecord[44];
  uint32_t requiredBufferBytes;
  std::atomic<int32_t> droppedCount;
  std::atomic<uint8_t> droppedFlag;
  std::atomic<uint8_t> resyncRequested;
  int32_t timelineId;
  int64_t frameDuration;
  std::atomic<int32_t> scrubbing;
  std::atomic<int32_t> deviceControlActive;
  int32_t deviceControlParameter;
  int32_t cardOutputOn;
  int32_t overlay[6];
  const HostAudioSuite* audioSuite;
  const void* timeSuite;
  const HostErrorSuite* errorSuite;
  const HostLegacySuite* legacySuite;
  const HostRenderSuite* renderSuite;
  const HostDeviceControlSuite* deviceControlSuite;
  const void* ppixCreatorSuite;
  const HostPPixSuite* ppixSuite;
  uint8_t hdNeedsNoYcbcr;  // 1 when HdRequiresYuv answered 0
  uint8_t r210Output;      // 1 when NoR210Output answered 0
  HANDLE renderAheadThread;
  HANDLE renderAheadStop;
  HANDLE outputClockThread;
  HANDLE outputClockStop;
  SegmentAnalyser* analyser;
  SegmentList* segments;
  Scheduler* scheduler;
  PlaybackFrame* stillFrame;
  // What creation acquired, so disposal releases exactly that.
  uint32_t acquiredSuites;
  int32_t renderSuiteVersion;
  // The preview's window record (selector 5) and source rectangle (65), as
  // the host's overlay callback receives them.
  int32_t previewWindow[5];
  float previewSource[4];

  uint8_t RealTimeTransitions() const { return settings[kSettingRealTimeTransitions]; }
  // The card's answers as the segment analysis and frame sources use them.
  bool HdNeeds422() const { return hdNeedsNoYcbcr == 0; }
  bool NoR210() const { return r210Output == 0; }
};

// The PPix suite of the most recently created instance.
extern const HostPPixSuite* volatile ActivePPixSuite;

int32_t CreatePlaybackInstance(const HostStdParms* host, PlaybackInstance** slot, int32_t rateScale,
                               int32_t rateSampleSize, int32_t length, int32_t playmodId, int32_t timelineId,
                               char** settingsHandle);
int32_t UpdateTimebase(const HostStdParms* host, PlaybackInstance* instance);
int32_t SetSegment(const void* record, PlaybackInstance* instance, const HostStdParms* host);

// Selector handlers.
int32_t OnCreateClipInstance(HostStdParms* stdParms, void* instanceArg, void* selectorArg);
int32_t OnCreateTimelineInstance(HostStdParms* stdParms, void* instanceArg, void* selectorArg);
int32_t OnDisposeInstance(HostStdParms* stdParms, void* instanceArg, void* selectorArg);
int32_t OnSetSegment(HostStdParms* stdParms, void* instanceArg, void* selectorArg);
int32_t OnGetSegmentInfo(HostStdParms* stdParms, void* instanceArg, void* selectorArg);
int32_t OnFileChanging(HostStdParms* stdParms, void* instanceArg, void* selectorArg);
int32_t OnWalkTimeline(HostStdParms* stdParms, void* instanceArg, void* selectorArg);
int32_t OnReanalyseSegments(HostStdParms* stdParms, void* instanceArg, void* selectorArg);
int32_t OnUpdateTimebase(HostStdParms* stdParms, void* instanceArg, void* selectorArg);
int32_t OnSetSegmentStates(HostStdParms* stdParms, void* instanceArg, void* selectorArg);

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(std::atomic<int64_t>::is_always_lock_free, "positions must not tear on 32-bit x86");
#endif

// Transport (selectors of play, stop, seek, stills).
int32_t StopPlayback(PlaybackInstance* instance, const HostStdParms* host);
int32_t ShowStillFrame(PlaybackInstance* instance);
int32_t ShowHostFrame(PlaybackInstance* instance, void* hostFrame, bool toCard, bool toPreview);
int32_t DrawHostOverlay(PlaybackInstance* instance);
int32_t AdvancePosition(uint32_t frames, PlaybackInstance* instance, std::atomic<int64_t>* position);
int32_t FillSlot(uint32_t slot, PlaybackInstance* instance);
int32_t StartPlaybackThreads(const HostStdParms* host, PlaybackInstance* instance);

// What the render-ahead thread keeps between passes.
struct RenderAheadState {
  int32_t err = 0;
  uint32_t scheduleNext = 0;  // i: next slot to schedule
  uint32_t filled = 0;        // j: slots filled
  bool endReached = false;
  bool unsteady = false;
  // Per slot: the error of a frame that could not be made, which goes to
  // the card as a gap in its turn.
  int32_t failed[4] = {};
  uint32_t attempts = 0;   // tries of the frame at the render position
  uint32_t failedRun = 0;  // frames dropped since one reached the card
  uint32_t silentPasses = 0;
};
// One pass of the render-ahead thread; true when it can go on at once.
bool RenderAheadPass(PlaybackInstance* instance, RenderAheadState* state);
// Gives back the slots a pass filled and did not schedule.
void ReturnUnscheduled(PlaybackInstance* instance, RenderAheadState* state);

int32_t OnPreroll(HostStdParms*, void*, void*);
int32_t OnPlay(HostStdParms*, void*, void*);
int32_t OnStopPlayback(HostStdParms*, void*, void*);
int32_t OnCheckPlayRange(HostStdParms*, void*, void*);
int32_t OnSeekTo(HostStdParms*, void*, void*);
int32_t OnStep(HostStdParms*, void*, void*);
int32_t OnSetSpeed(HostStdParms*, void*, void*);
int32_t OnGetStatus(HostStdParms*, void*, void*);
int32_t OnScrubStart(HostStdParms*, void*, void*);
int32_t OnScrubStop(HostStdParms*, void*, void*);
int32_t OnSetCardOutput(HostStdParms*, void*, void*);
int32_t OnSetStillParameters(HostStdParms*, void*, void*);
int32_t OnRefreshStill(HostStdParms*, void*, void*);
int32_t OnShowHostFrame(HostStdParms*, void*, void*);
int32_t OnSetOverlay(HostStdParms*, void*, void*);
int32_t OnSetRenderFlags(HostStdParms*, void*, void*);
int32_t OnSetPreviewWindow(HostStdParms*, void*, void*);
int32_t OnSetPreviewSource(HostStdParms*, void*, void*);
int32_t OnEnablePreview(HostStdParms*, void*, void*);

// The instance the host handed back, or null when it is not one of ours.
PlaybackInstance* AsInstance(void* p);
