/*
 * Creates, feeds and tears down the playback instances the host asks for. CreatePlaybackInstance
 * allocates each instance in host memory and stamps it with a size and marker, which AsInstance
 * checks on every later selector. It then acquires the card context, the host suites, a scheduler
 * lane with its still frame, the segment list, the analyser and the preview. SetSegment turns each
 * host segment record into an analysed FrameSource inserted into the SegmentList, and grows the
 * still buffers to the largest size any source needs. OnDisposeInstance undoes creation only after
 * the playback threads have ended; otherwise it leaves the instance in place.
 */
#include "PlaybackInstance.h"
#include "RecordFields.h"

#include <cstring>
#include <new>

#include "CardContext.h"
#include "FrameSource.h"
#include "PlayEntry.h"
#include "PlaybackSeams.h"
#include "ReaderCache.h"
#include "Scheduler.h"
#include "SegmentAnalyser.h"
#include "SegmentList.h"
#include "host/HostSegment.h"

// Process-wide: each creation overwrites it with its own instance's PPix suite, possibly null, so
// it follows the most recently created instance.
const HostPPixSuite* volatile ActivePPixSuite = nullptr;

// Zero-initialised, so every hook starts null; each caller below tests its hook before calling it.
PlaybackHooks& Hooks() {
  static PlaybackHooks hooks = {};
  return hooks;
}


namespace {

// Size of the zeroed text buffer the analyser fills for each segment.
const uint32_t kTextBytes = 10240;
// Bounds the timeline walk at 1 << 20 = 1048576 items, so a host list that never answers -1 cannot
// keep it looping.
const int32_t kMaxTimelineItems = 1 << 20;


// Null when any link of the host's function chain is missing, so callers can skip suite work
// rather than fail.
HostSuiteFuncs* SuiteFuncs(const HostStdParms* host) {
  if (!host || !host->funcs || !host->funcs->utility || !host->funcs->utility->suiteGetter) return nullptr;
  return host->funcs->utility->suiteGetter();
}

// Answers 0 when the host has no query function, which a caller cannot tell apart from a real
// answer of 0.
uint32_t Query(const HostStdParms* host, int32_t number) {
  if (!host || !host->funcs || !host->funcs->utility || !host->funcs->utility->query) return 0;
  return host->funcs->utility->query(number);
}

struct SuiteRow {
  uint32_t bit;
  const char* name;
  int32_t version;
};

// The suites in the order creation acquires them; the Render suite's name
// and version follow the host's version.
const size_t kSuiteCount = 8;
// Row i pairs with fields[i] in creation; when renderVersion is 2 the Render row uses the second
// name and version 2, otherwise the first name and version 1.
struct Suites {
  SuiteRow rows[kSuiteCount];
  explicit Suites(int32_t renderVersion)
      : rows{{kSuiteError, VYR_SUITE_ERROR, 1},
             {kSuiteAudio, VYR_SUITE_AUDIO, 1},
             {kSuiteTime, VYR_SUITE_TIME, 1},
             {kSuiteLegacy, VYR_SUITE_LEGACY, 1},
             {kSuiteRender, renderVersion == 2 ? VYR_SUITE_RENDER_2 : VYR_SUITE_RENDER_1, renderVersion},
             {kSuitePPixCreator, VYR_SUITE_PPIX_CREATOR, 1},
             {kSuitePPix, VYR_SUITE_PPIX, 1},
             {kSuiteDeviceControl, VYR_SUITE_DEVICE_CONTROL, 1}} {}
};
// Indexes into Suites::rows: 1 to 7 and then 0, so the Error suite, acquired first, is released
// last.
const size_t kReleaseOrder[kSuiteCount] = {1, 2, 3, 4, 5, 6, 7, 0};

// The list gets the card's black source when a card context exists; a failed allocation leaves
// segments null, which SetSegment and OnGetSegmentInfo check for.
void BuildSegmentList(PlaybackInstance* instance) {
  CardContext* ctx = instance->cardContext;
  instance->segments = new (std::nothrow) SegmentList(instance->host.funcs, kInstanceMarker, ctx ? ctx->black : nullptr);
}

}  // namespace

// Rejects null and any block whose marker or size differs from what CreatePlaybackInstance stamps,
// so callers answer 99 for it.
PlaybackInstance* AsInstance(void* p) {
  PlaybackInstance* instance = static_cast<PlaybackInstance*>(p);
  if (!instance || instance->marker != kInstanceMarker || instance->size != sizeof(PlaybackInstance)) return nullptr;
  return instance;
}

// Takes the timeline's rate only when both values come back non-zero, so a failed query keeps the
// previous rate. It then recomputes frameDuration through the Legacy suite, ignoring any answer
// that is not positive, and returns 0 for any non-null instance.
int32_t UpdateTimebase(const HostStdParms* host, PlaybackInstance* instance) {
  if (!instance) return 99;
  const HostTimelineFuncs* timeline = host && host->funcs ? host->funcs->timeline : nullptr;
  if (timeline && timeline->timebase) {
    int32_t scale = 0, sampleSize = 0;
    timeline->timebase(instance->timelineId, &scale, &sampleSize);
    if (scale != 0 && sampleSize != 0) {
      instance->rateScale = scale;
      instance->rateSampleSize = sampleSize;
    }
  }
  // Without the Legacy suite the duration stays as it was; its users check it.
  const HostLegacySuite* legacy = instance->legacySuite;
  if (legacy && legacy->ticksPerFrame) {
    int64_t ticks = 0;
    legacy->ticksPerFrame(instance->rateScale, instance->rateSampleSize, &ticks);
    if (ticks > 0) instance->frameDuration = ticks;
  }
  return 0;
}

// *slot is set as soon as the allocation returns, so after any later failure the host still holds
// the partly built instance. Every field not set below starts zeroed by allocateZeroed.
int32_t CreatePlaybackInstance(const HostStdParms* host, PlaybackInstance** slot, int32_t rateScale,
                               int32_t rateSampleSize, int32_t length, int32_t playmodId, int32_t timelineId,
                               char** settingsHandle) {
  if (!host || !slot || !host->funcs || !host->funcs->memory || !host->funcs->memory->allocateZeroed) return 99;
  HostSuiteFuncs* suites = SuiteFuncs(host);
  PlaybackInstance* instance =
      static_cast<PlaybackInstance*>(host->funcs->memory->allocateZeroed(sizeof(PlaybackInstance)));
  *slot = instance;
  if (!instance) return 99;

  // Stamped before any step that can fail, so AsInstance still accepts a partly created instance
  // when it is disposed of.
  instance->size = sizeof(PlaybackInstance);
  instance->marker = kInstanceMarker;
  instance->host = *host;
  instance->rateScale = rateScale;
  instance->rateSampleSize = rateSampleSize;
  instance->length = length;
  instance->timelineId = timelineId;
  instance->playmodId = playmodId;
  instance->stillsEnabled = 1;
  instance->speed = 1.0f;

  // Settings load before anything else, because the analyser and the preview read them further
  // down.
  if (Hooks().loadSettings) Hooks().loadSettings(host->funcs, instance->settings, settingsHandle);

  // A failed card acquisition returns its own code, before any suite has been acquired.
  const int32_t acquired = AcquireCardContext(host, &instance->cardContext);
  if (acquired != 0) return acquired;

  if (suites && suites->acquire) {
    // Hosts at version 800 or later get render suite version 2, a version 700 host gets 1. The
    // version is stored so that dispose releases under the same name and version.
    instance->renderSuiteVersion = host->version >= 800 ? 2 : 1;
    const Suites table(instance->renderSuiteVersion);
    const SuiteRow* rows = table.rows;
    const void** fields[kSuiteCount] = {
        reinterpret_cast<const void**>(&instance->errorSuite),
        reinterpret_cast<const void**>(&instance->audioSuite),
        &instance->timeSuite,
        reinterpret_cast<const void**>(&instance->legacySuite),
        reinterpret_cast<const void**>(&instance->renderSuite),
        &instance->ppixCreatorSuite,
        reinterpret_cast<const void**>(&instance->ppixSuite),
        reinterpret_cast<const void**>(&instance->deviceControlSuite),
    };
    for (size_t i = 0; i < kSuiteCount; ++i) {
      const void* suite = nullptr;
      // On the first failure the field is cleared and creation stops. Suites acquired before it
      // keep their bits in acquiredSuites, so dispose releases exactly those.
      if (suites->acquire(rows[i].name, rows[i].version, &suite) != 0) {
        *fields[i] = nullptr;
        return 99;
      }
      *fields[i] = suite;
      instance->acquiredSuites |= rows[i].bit;
    }
  }

  // Runs after the suites are acquired, so the Legacy suite can set frameDuration.
  UpdateTimebase(host, instance);

  CardContext* ctx = instance->cardContext;
  // The scheduler takes the instance's lane of the card: its frames' ids
  // and its own output, source and still buffers.
  instance->scheduler = new (std::nothrow) Scheduler(ctx);
  // A failed scheduler leaves stills null, so no still frame is made and creation ends with 99.
  BufferPool* stills = instance->scheduler ? ctx->StillPool(instance->scheduler->Lane()) : nullptr;
  if (stills) instance->stillFrame = new (std::nothrow) PlaybackFrame(0, stills, stills);
  if (instance->stillFrame) instance->stillFrame->SetSourceBuffers(1, 2);

  ActivePPixSuite = instance->ppixSuite;
  // The render-complete callback is registered under this instance's playmod id.
  if (instance->renderSuite && instance->renderSuite->registerCallback)
    instance->renderSuite->registerCallback(instance->playmodId, OnRenderComplete);

  BuildSegmentList(instance);
  instance->analyser =
      new (std::nothrow) SegmentAnalyser(host->funcs, &instance->settings[kSettingRealTimeTransitions], ctx);
  if (Hooks().createPreview)
    instance->preview = Hooks().createPreview(host->funcs, DrawHostOverlay, instance,
                                              Field<int32_t>(instance->settings, kSettingPreviewMode));

  // Both flags invert the card's answers: for example HdRequiresYuv() returning 0 sets
  // hdNeedsNoYcbcr to 1.
  instance->hdNeedsNoYcbcr = ctx->output.HdRequiresYuv() == 0 ? 1 : 0;
  instance->r210Output = ctx->output.NoR210Output() == 0 ? 1 : 0;
  // Every lane of the card taken (or no memory for the frames): refused.
  return instance->stillFrame && instance->scheduler && instance->scheduler->Lane() >= 0 ? 0 : 99;
}

// Refuses a slot that already holds an instance. Rate, length, ids and settings handle are read
// from fixed offsets of the host's record.
int32_t OnCreateTimelineInstance(HostStdParms* stdParms, void* instanceArg, void* selectorArg) {
  PlaybackInstance** slot = static_cast<PlaybackInstance**>(instanceArg);
  if (!stdParms || !slot || !selectorArg || *slot) return 99;
  const void* r = selectorArg;
  return CreatePlaybackInstance(stdParms, slot, Field<int32_t>(r, 0), Field<int32_t>(r, 4), Field<int32_t>(r, 8),
                                Field<int32_t>(r, 0x20), Field<int32_t>(r, 0x24), Field<char**>(r, 0x2c));
}

// After creating the instance from the clip record, builds a host-layout segment node for the clip
// and sets it as one segment running from 0 to the clip's full length.
int32_t OnCreateClipInstance(HostStdParms* stdParms, void* instanceArg, void* selectorArg) {
  PlaybackInstance** slot = static_cast<PlaybackInstance**>(instanceArg);
  if (!stdParms || !slot || !selectorArg || *slot) return 99;
  const uint8_t* r = static_cast<const uint8_t*>(selectorArg);
  const int32_t created = CreatePlaybackInstance(stdParms, slot, Field<int32_t>(r, 0x11c), Field<int32_t>(r, 0x120),
                                                 Field<int32_t>(r, 0x124), Field<int32_t>(r, 0x130),
                                                 Field<int32_t>(r, 0x134), Field<char**>(r, 0x13c));
  if (created != 0) return created;
  PlaybackInstance* instance = *slot;

  using namespace hostseg;
  uint8_t node[kNodeBytes] = {};
  Put<int32_t>(node, kSize, int32_t(kNodeBytes));
  Put<int32_t>(node, kVersion, 700);
  // Copied at fixed length with the last byte forced to 0, so the name is terminated even when the
  // record's is not.
  std::memcpy(node + kName, r + 0x1c, kPathBytes);
  node[kName + kPathBytes - 1] = 0;
  Put<uint32_t>(node, kFileType, Field<uint32_t>(r, 0x128));
  Put<uint32_t>(node, kSubtype, Field<uint32_t>(r, 0x12c));
  Put<double>(node, kSpeed, 1.0);
  Put<int32_t>(node, kRateNum, Field<int32_t>(r, 0x11c));
  Put<int32_t>(node, kRateDen, Field<int32_t>(r, 0x120));
  Put<int32_t>(node, kRateThird, Field<int32_t>(r, 0x124));
  uint32_t aspectNum = Field<uint32_t>(r, 0x148), aspectDen = Field<uint32_t>(r, 0x14c);
  // Only for hosts before 800, a ratio outside 0.1..10 is replaced by host query numbers 21 and
  // 22. For example 40/3 is about 13.3 and is replaced, while a zero denominator counts as ratio
  // 1.0 and is kept as given.
  if (stdParms->version < 800) {
    const double ratio = aspectDen ? double(aspectNum) / double(aspectDen) : 1.0;
    if (ratio > 10.0 || ratio < 0.1) {
      aspectNum = Query(stdParms, 21);
      aspectDen = Query(stdParms, 22);
    }
  }
  Put<uint32_t>(node, kAspectNum, aspectNum);
  Put<uint32_t>(node, kAspectDen, aspectDen);

  // This uses the layout SetSegment reads: start at 8, end at 16, node pointer at 24. The end is
  // the length times frameDuration, so 250 frames of 1000 ticks end at 250000.
  uint8_t record[24 + sizeof(void*)] = {};
  PutField<int64_t>(record, 8, 0);
  PutField<int64_t>(record, 16, int64_t(instance->length) * instance->frameDuration);
  PutField<const void*>(record, 24, node);
  return SetSegment(record, instance, stdParms);
}

// A playing instance is stopped first. An empty range inside 0..kEndOfTime does nothing and
// returns the stop result, while a negative, reversed or past-end range answers 99.
int32_t SetSegment(const void* record, PlaybackInstance* instance, const HostStdParms* host) {
  if (!record || !instance || !host) return 99;
  int32_t result = instance->playing ? StopPlayback(instance, host) : 0;
  const int64_t start = Field<int64_t>(record, 8);
  const int64_t end = Field<int64_t>(record, 16);
  const void* node = Field<const void*>(record, 24);
  if (start == end && start >= 0 && end <= kEndOfTime) return result;  // nothing to describe
  if (start < 0 || start > end || end > kEndOfTime) return 99;
  if (!instance->analyser || !instance->segments || !instance->cardContext) return 99;

  int32_t code = 1;
  // The buffer is zeroed so the analyser's text is terminated; it is freed on every path below the
  // allocation.
  char* text = new (std::nothrow) char[kTextBytes]();
  if (!text) return 99;
  FrameSource* source = instance->analyser->AnalyseSegment(node, instance, &code, text, int32_t(kTextBytes));
  const uint32_t required = source ? source->RequiredBufferBytes() : 0;
  // requiredBufferBytes only ever grows, so the stills pool stays sized for the largest source
  // analysed so far.
  if (required > instance->requiredBufferBytes) instance->requiredBufferBytes = required;
  BufferPool* stills = instance->stillFrame ? instance->stillFrame->pools[2] : nullptr;
  // When the still pool cannot be resized, the segment is still inserted but without a source, and
  // the call answers 99.
  if (!stills || stills->Resize(instance->requiredBufferBytes) != 0) {
    result = 99;
    // Kept without a source: a source still referenced elsewhere (the black
    // one) is never deleted here.
    DeleteIfUnreferenced(source);
    source = nullptr;
  }
  // A failed insert leaves the source with no owner here, so it is deleted unless something else
  // still refers to it.
  if (instance->segments->InsertSegment(text, node, start, end, code, source) != 0) {
    DeleteIfUnreferenced(source);
    result = 99;
  }
  delete[] text;
  return result;
}

int32_t OnSetSegment(HostStdParms* stdParms, void* instanceArg, void* selectorArg) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance) return 99;
  return SetSegment(selectorArg, instance, stdParms);
}

// A list with the wrong marker is deleted and rebuilt empty first. The answer is 0 only when the
// request's first two fields are 40 and 1, otherwise 9, yet a found segment's start, end, analysis
// code and a 0 are written either way.
int32_t OnGetSegmentInfo(HostStdParms*, void* instanceArg, void* selectorArg) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance) return 99;
  if (!instance->segments || instance->segments->Marker() != kInstanceMarker) {
    delete instance->segments;
    BuildSegmentList(instance);
  }
  if (!selectorArg) return 99;
  const int32_t answer = Field<int32_t>(selectorArg, 0) == 40 && Field<int32_t>(selectorArg, 4) == 1 ? 0 : 9;
  SegmentNode* node = instance->segments ? instance->segments->FindSegment(Field<int64_t>(selectorArg, 8)) : nullptr;
  if (node) {
    PutField<int64_t>(selectorArg, 16, node->start);
    PutField<int64_t>(selectorArg, 24, node->end);
    PutField<int32_t>(selectorArg, 32, node->analysisCode);
    PutField<int32_t>(selectorArg, 36, 0);
  }
  return answer;
}

// Only kind 0, read from the first field, closes the cached reader for the path at offset 12. The
// copy stops at MAX_PATH characters or the first NUL, and an empty path closes nothing. The answer
// is always 0.
int32_t OnFileChanging(HostStdParms*, void*, void* selectorArg) {
  if (!selectorArg) return 0;
  if (Field<int32_t>(selectorArg, 0) == 0) {
    char path[MAX_PATH + 1];
    const char* p = static_cast<const char*>(selectorArg) + 12;
    size_t n = 0;
    for (; n < MAX_PATH && p[n]; ++n) path[n] = p[n];
    path[n] = 0;
    if (n) PlayerReaderCache()->CloseFileForPath(path);
  }
  return 0;
}

// Visits items from firstItem until -1 answers, asking properties 1 to 6 of each into one
// 1024-byte buffer that every call overwrites; kMaxTimelineItems ends a walk that never reaches
// -1.
int32_t OnWalkTimeline(HostStdParms* stdParms, void*, void*) {
  const HostTimelineFuncs* t = stdParms && stdParms->funcs ? stdParms->funcs->timeline : nullptr;
  if (!t || !t->firstItem || !t->nextItem) return 0;
  uint8_t value[1024];
  int32_t item = t->firstItem(0);
  for (int32_t n = 0; item != -1 && n < kMaxTimelineItems; ++n) {
    if (t->itemProperty)
      for (int32_t property = 1; property <= 6; ++property) t->itemProperty(item, property, value);
    item = t->nextItem(0, item);
  }
  return 0;
}

// Reloads the settings from selectorArg, then walks the list by end times: FindSegment(t) gives
// the segment holding t and t jumps to its end. With segments 0–100 and 100–250 it visits t=0,
// then t=100. A node that does not end past t stops the walk, so the same node is never visited
// twice.
int32_t OnReanalyseSegments(HostStdParms* stdParms, void* instanceArg, void* selectorArg) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance) return 99;
  const HostStdParms* host = stdParms ? stdParms : &instance->host;
  int32_t result = 0;
  if (Hooks().loadSettings) result = Hooks().loadSettings(host->funcs, instance->settings, static_cast<char**>(selectorArg));
  SegmentList* list = instance->segments;
  int64_t t = 0;
  while (list && t < kEndOfTime) {
    SegmentNode* node = list->FindSegment(t);
    if (!node || node->end <= t) break;
    t = node->end;
    const int32_t kind = hostseg::Kind(node->hostNode);
    if (kind == hostseg::kTransition || kind == hostseg::kLayer) {
      // The node heads the record: its first 392 bytes are the host's node.
      uint8_t record[24 + sizeof(void*)];
      // Header values 28 and 700 fill the first eight bytes; SetSegment itself reads only from
      // offset 8 on.
      PutField<int32_t>(record, 0, 28);
      PutField<int32_t>(record, 4, 700);
      PutField<int64_t>(record, 8, node->start);
      PutField<int64_t>(record, 16, node->end);
      PutField<const void*>(record, 24, node->hostNode);
      // result keeps only the last SetSegment's code, so an earlier failure is overwritten by a
      // later success.
      result = SetSegment(record, instance, host);
    }
  }
  const HostTimelineFuncs* timeline = host->funcs ? host->funcs->timeline : nullptr;
  // The timeline is refreshed once after the walk, for this instance's timeline id.
  if (timeline && timeline->refresh) timeline->refresh(instance->timelineId, 0, int32_t(688128000), 0);
  return result;
}

int32_t OnUpdateTimebase(HostStdParms* stdParms, void* instanceArg, void*) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance) return 99;
  return UpdateTimebase(stdParms ? stdParms : &instance->host, instance);
}

// selectorArg carries the value itself: 3 gives every segment state 3, and any other value sets
// them all to 0.
int32_t OnSetSegmentStates(HostStdParms*, void* instanceArg, void* selectorArg) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance) return 99;
  const int32_t value = int32_t(reinterpret_cast<intptr_t>(selectorArg));
  SegmentList* list = instance->segments;
  int64_t t = 0;
  while (list && t < kEndOfTime) {
    SegmentNode* node = list->FindSegment(t);
    if (!node || node->end <= t) break;
    node->state = value == 3 ? 3 : 0;
    t = node->end;
  }
  return 0;
}

// Falls back to the host functions copied at creation when the call brings none.
int32_t OnDisposeInstance(HostStdParms* stdParms, void* instanceArg, void*) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance) return 99;
  const HostStdParms* host = stdParms && stdParms->funcs ? stdParms : &instance->host;

  // The threads use the suites and the instance until they end; the card
  // is stopped and gives back whatever this instance queued, played or not.
  StopPlayback(instance, host);
  StopRenderAheadThread(instance);
  StopOutputClockThread(instance);
  if (instance->renderAheadThread || instance->outputClockThread) {
    // A thread that would not end still reads the instance: keep it all.
    return 0;
  }

  // Only suites whose bit is set are released, so a creation that stopped partway gives back
  // exactly what it got.
  HostSuiteFuncs* suites = SuiteFuncs(host);
  if (suites && suites->release) {
    const Suites table(instance->renderSuiteVersion);
    const SuiteRow* rows = table.rows;
    // Released in the host's own order: the Error suite last.
    for (size_t i : kReleaseOrder)
      if (instance->acquiredSuites & rows[i].bit) suites->release(rows[i].name, rows[i].version);
  }
  instance->acquiredSuites = 0;

  delete instance->preview;
  instance->preview = nullptr;
  delete instance->analyser;
  instance->analyser = nullptr;
  delete instance->segments;
  instance->segments = nullptr;
  // The still frame first: the scheduler's end may hand its lane's buffers on.
  delete instance->stillFrame;
  instance->stillFrame = nullptr;
  delete instance->scheduler;
  instance->scheduler = nullptr;

  // The card context is released only when creation acquired one.
  if (instance->cardContext) {
    ReleaseCardContext();
    instance->cardContext = nullptr;
  }
  // Cleared before the memory is handed back, so the block no longer carries the instance marker.
  instance->marker = 0;
  // Without a host free function the block stays allocated.
  if (host->funcs && host->funcs->memory && host->funcs->memory->free) host->funcs->memory->free(instance);
  return 0;
}
