// One playback instance: the record the host keeps for a timeline or clip
// window and passes back with every selector.
#pragma once
#include <windows.h>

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
  volatile int32_t playing;
  int32_t stillsEnabled;
  PreviewWindow* preview;
  float speed;
  int32_t loop;
  int64_t renderPosition;
  int64_t playPosition;
  uint32_t renderFlags;
  uint32_t renderWord2;
  int64_t outPoint;
  int64_t inPoint;
  uint8_t prerollRecord[44];
  uint32_t requiredBufferBytes;
  int32_t droppedCount;
  uint8_t droppedFlag;
  uint8_t resyncRequested;
  int32_t timelineId;
  int64_t frameDuration;
  int32_t scrubbing;
  int32_t deviceControlActive;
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

// Stops playback (transport); the instance's segments may then change.
int32_t StopPlayback(PlaybackInstance* instance, const HostStdParms* host);
