// Transport and stills: preroll, play, stop, seek, step, speed, status,
// scrubbing, the card output and the still frame between plays.
#include <cstring>
#include <new>

#include "CardContext.h"
#include "FrameSource.h"
#include "PlaybackInstance.h"
#include "RecordFields.h"
#include "PlaybackSeams.h"
#include "Scheduler.h"
#include "PlaybackTiming.h"
#include "SegmentList.h"

namespace {

// Serves the host's transport and still selectors for one playback instance; each On* handler
// casts its instance argument and returns 99 when it or a needed pointer is absent. OnPreroll
// sizes the pools, stores range, position and speed from the record, fills and schedules up to
// three rounds of card slots and prepares sound and deck, and OnPlay then starts sound, deck and
// scheduler and sets playing. StopPlayback undoes that, clamps the position and shows the still;
// step, range check and status polling go through it. Between plays ShowStillFrame draws the frame
// at playPosition, from the segment's own source or the host's renderer.
const uint32_t kPixelBgra = 0x61726762;  // "bgra"
const char kDroppedPlayback[] = "A frame was dropped during playback.";
const char kDroppedExport[] = "A frame was dropped during Export to Tape.";


// Yields 0 when the function tables, their utility table or its query entry are absent.
uint32_t Query(const PlaybackInstance* instance, int32_t n) {
  const HostFunctionTables* t = instance->host.funcs;
  return t && t->utility && t->utility->query ? t->utility->query(n) : 0;
}

const HostAudioSuite* Audio(const PlaybackInstance* instance) { return instance->audioSuite; }

// With withCopy the host also gets a pointer to a separate copy of the same time. Without a suite
// or setPosition it reports 0.
int32_t AudioSetPosition(PlaybackInstance* instance, int64_t time, bool withCopy) {
  const HostAudioSuite* a = Audio(instance);
  if (!a || !a->setPosition) return 0;
  const int64_t copy = time;
  return a->setPosition(instance->playmodId, &time, withCopy ? &copy : nullptr);
}

// One frame of sound, unlooped, in OnPlay's {in, out, position, loop} order: with frameDuration
// 1001 and time 5005 the range is 5005 to 6006, starting at 5005.
int32_t AudioPlayRangeOnce(PlaybackInstance* instance, int64_t time) {
  const HostAudioSuite* a = Audio(instance);
  if (!a || !a->playRange) return 0;
  const AudioPlayRange range = {time, time + instance->frameDuration, time, 0};
  return a->playRange(instance->playmodId, &range, 0);
}

bool ClockThreadRunning(const PlaybackInstance* instance) { return instance->outputClockThread != nullptr; }

// Stop, then RequestStop told whether the output clock thread exists, the same pair StopPlayback
// uses.
void StopScheduler(PlaybackInstance* instance) {
  Scheduler* s = instance->scheduler;
  if (!s) return;
  s->Stop();
  s->RequestStop(ClockThreadRunning(instance));
}

// Nothing to do without a render-ahead thread and with no scheduler or an empty one. Otherwise the
// render-ahead thread is stopped before the scheduler, and whatever is still queued after that is
// reclaimed.
void TakeBackQueuedFrames(PlaybackInstance* instance) {
  Scheduler* s = instance->scheduler;
  if (!instance->renderAheadThread && (!s || s->IsEmpty())) return;
  StopRenderAheadThread(instance);
  if (!s) return;
  StopScheduler(instance);
  // The card has stopped: a flush that timed out leaves nothing behind.
  if (!s->IsEmpty()) s->ReclaimScheduled();
}

}  // namespace

// The deck is stopped first, whenever it was started, and its parameter reset to -1 even on the
// prerolled-only path. Once playing, the value returned is the sound's setPosition answer.
int32_t StopPlayback(PlaybackInstance* instance, const HostStdParms*) {
  if (!instance) return 99;
  int32_t result = 0;
  if (instance->deviceControlActive.load() && instance->deviceControlSuite && instance->deviceControlSuite->stop) {
    result = instance->deviceControlSuite->stop(instance->deviceControlParameter);
    instance->deviceControlActive = 0;
    instance->deviceControlParameter = -1;
  }
  if (!instance->playing.load()) {
    // Prerolled but never played: what is queued on the card comes back,
    // or the next preroll queues over it into the same buffers.
    TakeBackQueuedFrames(instance);
    return result;
  }
  // Cleared first, so OnCheckPlayRange, OnRefreshStill and OnGetStatus already see the instance as
  // stopped during the teardown below.
  instance->playing = 0;
  Scheduler* s = instance->scheduler;
  if (s) s->Stop();
  const HostAudioSuite* a = Audio(instance);
  if (a && a->stop) a->stop(instance->playmodId);
  StopRenderAheadThread(instance);
  // The scheduler is stopped again once the render-ahead thread has ended, then asked to finish
  // stopping.
  if (s) {
    s->Stop();
    s->RequestStop(ClockThreadRunning(instance));
  }
  // Clamped to 0 through outPoint: -40 becomes 0, and 9000 with outPoint 8000 becomes 8000. The
  // still and the sound both go to the clamped time.
  int64_t p = instance->playPosition.load();
  if (p < 0) p = 0;
  if (p > instance->outPoint.load()) p = instance->outPoint.load();
  instance->playPosition.store(p);
  ShowStillFrame(instance);
  return AudioSetPosition(instance, p, true);
}

int32_t OnPreroll(HostStdParms* host, void* instanceArg, void* record) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance || !record || !instance->scheduler || !instance->cardContext) return 99;
  Scheduler* s = instance->scheduler;
  CardContext* ctx = instance->cardContext;
  // A non-empty scheduler left from an earlier preroll is stopped before anything is refilled.
  if (!s->IsEmpty()) StopScheduler(instance);
  // A card this instance stopped holds none of its frames; on a card
  // another instance runs they stay until shown, and their buffers are
  // neither refilled nor replaced before.
  if (!s->IsEmpty() && !s->AwaitCardFrames(timing::kCardFramesWaitMs)) return 99;
  // Sized again from the segments' sources: a movie moved since its
  // segment came reads at its new volume's sector size. Only the files
  // this preroll reads are opened: one the host closed to move it stays
  // closed (the others are sized from what their readers know, and a read
  // that then needs more is refused).
  const int64_t d = instance->frameDuration;
  // Preroll record layout as read here: in at 0, out at 8, start at 16, loop at 24, speed at 28,
  // deck flag at 32, deck parameter at 36.
  const int64_t from = Field<int64_t>(record, 16);
  const float rate = Field<float>(record, 28);
  // The reach is three rounds of slots at the absolute speed, plus one frame, matching the fill
  // loop below. With, say, 8 slots, d 1000 and rate -2, it is 8*3*1000*2+1000 = 49000.
  const int64_t reach = int64_t(double(Scheduler::kSlotCount * 3) * double(d) * double(rate < 0 ? -rate : rate)) + d;
  const bool loops = Field<int32_t>(record, 24) != 0;
  const int64_t in = Field<int64_t>(record, 0);
  for (const SegmentNode* n = instance->segments ? instance->segments->Head() : nullptr; n; n = n->next) {
    if (!n->source) continue;
    // A segment counts as read when [start, end) meets (from-reach, from+reach], or, when looping,
    // (in, in+reach], where play wraps to. With from 10000 and reach 3000, [5000, 7001) counts and
    // [5000, 7000) does not.
    const bool read = (n->end > from - reach && n->start <= from + reach) ||
                      (loops && n->end > in && n->start <= in + reach);
    const uint32_t bytes = n->source->RequiredBufferBytes(read);
    // Only ever grows here, so pools sized for an earlier, larger source stay that size.
    if (bytes > instance->requiredBufferBytes) instance->requiredBufferBytes = bytes;
  }
  // The pools are this instance's own: no other instance's frame is in them.
  BufferPool* outputPool = ctx->OutputPool(s->Lane());
  BufferPool* sourcePool = ctx->SourcePool(s->Lane());
  // Both pools get the same size. A failure returns before any range or position field below is
  // touched.
  if (!outputPool || outputPool->Resize(instance->requiredBufferBytes) != 0) return 99;
  if (!sourcePool || sourcePool->Resize(instance->requiredBufferBytes) != 0) return 99;

  // The whole record is kept, up to the size of prerollRecord, beside the fields pulled from it.
  std::memcpy(instance->prerollRecord, record, sizeof instance->prerollRecord);
  instance->inPoint = Field<int64_t>(record, 0);
  instance->outPoint = Field<int64_t>(record, 8);
  instance->loop = Field<int32_t>(record, 24);
  const int64_t start = Field<int64_t>(record, 16);
  // Rounded down to a whole frame: start 5500 with d 1001 gives 5005. Integer division truncates,
  // so a negative start rounds toward zero.
  const int64_t rounded = d > 0 ? start / d * d : start;
  instance->renderPosition = rounded;
  instance->playPosition = rounded;
  instance->speed = Field<float>(record, 28);
  // Drop counts and any pending resync from an earlier play are cleared.
  instance->droppedCount = 0;
  instance->droppedFlag = 0;
  instance->resyncRequested = 0;

  int32_t err = 0;
  // Each round fills slots 0 to kSlotCount-1, advancing renderPosition one frame after each, then
  // schedules the filled slots in order. A failed FillSlot leaves its slot uncounted, but the
  // slots filled before it are still scheduled and the fill's error is returned. A nonzero
  // AdvancePosition ends the round after counting the slot just filled.
  for (int round = 0; round < 3 && err == 0; ++round) {
    uint32_t filled = 0;
    bool last = false;
    for (uint32_t j = 0; j < Scheduler::kSlotCount; ++j) {
      err = FillSlot(j, instance);
      if (err != 0) {
        last = true;
        break;
      }
      ++filled;
      if (AdvancePosition(1, instance, &instance->renderPosition) != 0) {
        last = true;
        break;
      }
    }
    for (uint32_t j = 0; j < filled; ++j) {
      const int32_t r = s->ScheduleSlot(j, nullptr);
      if (r != 0) {
        err = r;
        // On a schedule failure the filled slots after the failed one go back through ReturnFrame.
        for (uint32_t k = j + 1; k < filled; ++k) s->ReturnFrame(k);
        last = true;
        break;
      }
    }
    // A failure or the end of the range makes this the last round.
    if (last) break;
  }
  if (err != 0) return err;
  int32_t last = 0;
  const HostAudioSuite* a = Audio(instance);
  // The sound is prepared with the current scrubbing state. A negative answer is returned as is,
  // and the deck is then not prepared.
  if (a && a->prepare) last = a->prepare(instance->playmodId, 0, 0, instance->scrubbing.load(), 0);
  if (last < 0) return last;
  const HostDeviceControlSuite* dc = instance->deviceControlSuite;
  // The deck is prepared only when the record's flag at 32 is set; either prepare failing gives
  // 99.
  if (Field<int32_t>(record, 32) && dc) {
    const int32_t parameter = Field<int32_t>(record, 36);
    if (dc->prepare1 && dc->prepare1(parameter) < 0) return 99;
    // The sound's answer stands unless the second prepare gives its own.
    if (dc->prepare2) last = dc->prepare2(parameter);
    if (last < 0) return 99;
  }
  // Only a plain 0 starts the threads; any other answer is the host's.
  if (last == 0) StartPlaybackThreads(host, instance);
  return last;
}

int32_t OnPlay(HostStdParms*, void* instanceArg, void* record) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  // Play needs a preroll that left frames on the scheduler; otherwise it returns 99.
  if (!instance || !record || !instance->scheduler || instance->scheduler->IsEmpty()) return 99;
  // Cleared up front, so it is set only when this play actually started the deck.
  instance->deviceControlActive = 0;
  const HostDeviceControlSuite* dc = instance->deviceControlSuite;
  // The same deck flag and parameter offsets as the preroll record.
  if (Field<int32_t>(record, 0x20) && dc) {
    const int32_t parameter = Field<int32_t>(record, 0x24);
    if (dc->start && dc->start(parameter) < 0) {
      StopScheduler(instance);
      return 99;
    }
    instance->deviceControlActive = 1;
    instance->deviceControlParameter = parameter;
  }
  const HostAudioSuite* a = Audio(instance);
  if (a && a->play) {
    const AudioPlayRange range = {instance->inPoint.load(), instance->outPoint.load(), instance->playPosition.load(),
                                  instance->loop.load()};
    // The sound plays from the prerolled range and position at the stored speed; its answer is not
    // checked.
    a->play(instance->playmodId, &range, instance->speed.load(), 0, 0);
  }
  // A start the scheduler refuses (still stopping) is a failed play: the
  // sound and the deck started for it are stopped again.
  if (instance->scheduler->Start() != 0) {
    if (a && a->stop) a->stop(instance->playmodId);
    if (instance->deviceControlActive.load() && dc->stop) dc->stop(instance->deviceControlParameter);
    instance->deviceControlActive = 0;
    instance->deviceControlParameter = -1;
    return 99;
  }
  instance->playing = 1;
  return 0;
}

int32_t OnStopPlayback(HostStdParms* host, void* instanceArg, void*) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance) return 99;
  return StopPlayback(instance, host);
}

// Stops when moving forward at or past outPoint, or backward at or before inPoint; looping,
// scrubbing or speed 0 never stop. StopPlayback's answer is dropped, and 0 is returned.
int32_t OnCheckPlayRange(HostStdParms* host, void* instanceArg, void*) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance) return 99;
  if (instance->playing.load() && !instance->loop.load() && !instance->scrubbing.load()) {
    const float speed = instance->speed.load();
    const int64_t p = instance->playPosition.load();
    if ((speed > 0 && p >= instance->outPoint.load()) || (speed < 0 && p <= instance->inPoint.load()))
      StopPlayback(instance, host);
  }
  return 0;
}

// Both positions move together. The sound position is set only while playing and not scrubbing,
// and playing must be exactly 1. Otherwise one frame of sound is played at the new time. Returns 0
// whatever the sound or still report.
static int32_t SeekInstance(PlaybackInstance* instance, int64_t time) {
  instance->renderPosition = time;
  instance->playPosition = time;
  if (!instance->scrubbing.load() && instance->playing.load() == 1) {
    AudioSetPosition(instance, time, false);
    // The still frame keeps its own format and buffers: the render-ahead
    // thread's frames of the same source are untouched.
    ShowStillFrame(instance);
    return 0;
  }
  AudioPlayRangeOnce(instance, time);
  ShowStillFrame(instance);
  return 0;
}

int32_t OnSeekTo(HostStdParms*, void* instanceArg, void* selectorArg) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance || !selectorArg) return 99;
  return SeekInstance(instance, Field<int64_t>(selectorArg, 0));
}

// Playing stops before the step. The frame delta at offset 0 is added to the current position,
// with only the low end clamped: 3000 stepped by -5000 becomes 0.
int32_t OnStep(HostStdParms* host, void* instanceArg, void* selectorArg) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance || !selectorArg) return 99;
  if (instance->playing.load()) StopPlayback(instance, host);
  int64_t p = instance->playPosition.load() + Field<int64_t>(selectorArg, 0);
  if (p < 0) p = 0;
  return SeekInstance(instance, p);
}

int32_t OnSetSpeed(HostStdParms*, void* instanceArg, void* selectorArg) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance || !selectorArg) return 99;
  // Ignored while stopped; the next preroll takes the speed from its own record.
  if (!instance->playing.load()) return 0;
  const float speed = Field<float>(selectorArg, 0);
  // Stop first: the resynchronisation must not finish before the stop lands.
  if (instance->scheduler) instance->scheduler->Stop();
  instance->speed = speed;
  const HostAudioSuite* a = Audio(instance);
  if (a && a->setSpeed) a->setSpeed(instance->playmodId, speed);
  // Requested last, after the new speed is stored and passed to the sound.
  instance->resyncRequested = 1;
  return 0;
}

int32_t OnGetStatus(HostStdParms* host, void* instanceArg, void* selectorArg) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance) return 99;
  int32_t result = 0;
  // A flagged drop stops playback and is reported once, since the flag is cleared after the stop.
  if (instance->droppedFlag.load()) {
    // Chosen before StopPlayback, which clears deviceControlActive and would always pick the
    // playback message.
    const char* message = instance->deviceControlActive.load() ? kDroppedExport : kDroppedPlayback;
    result = StopPlayback(instance, host);
    instance->droppedFlag = 0;
    if (instance->errorSuite && instance->errorSuite->report)
      instance->errorSuite->report(message, instance->playmodId);
  }
  // Written after any stop, so the host reads the stopped state and the clamped position.
  if (selectorArg) {
    PutField<int64_t>(selectorArg, 0, instance->playPosition.load());
    PutField<int32_t>(selectorArg, 8, instance->playing.load());
  }
  return result;
}

int32_t OnScrubStart(HostStdParms*, void* instanceArg, void*) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance) return 99;
  // A second start is a no-op. The flag is set before the sound is touched and stays set if
  // prepare fails.
  if (instance->scrubbing.load()) return 0;
  instance->scrubbing = 1;
  const HostAudioSuite* a = Audio(instance);
  if (!a) return 0;
  if (a->prepare) {
    const int32_t r = a->prepare(instance->playmodId, 0, 0, 1, 0);
    if (r < 0) return r;
  }
  if (!a->play) return 0;
  // A fixed range 0 to 1 at speed 1, unlike a play's range.
  const AudioPlayRange range = {0, 1, 0, 0};
  return a->play(instance->playmodId, &range, 1.0f, 0, 0);
}

int32_t OnScrubStop(HostStdParms*, void* instanceArg, void*) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance) return 99;
  if (!instance->scrubbing.load()) return 0;
  instance->scrubbing = 0;
  const HostAudioSuite* a = Audio(instance);
  return a && a->stop ? a->stop(instance->playmodId) : 0;
}

int32_t OnSetCardOutput(HostStdParms*, void* instanceArg, void* selectorArg) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance || !selectorArg || !instance->cardContext) return 99;
  CardContext* ctx = instance->cardContext;
  const int32_t on = Field<int32_t>(selectorArg, 0);
  if (on) {
    // Turning on when already on does nothing. Otherwise the video mode is set from the sequence
    // format, rate and VariCam setting, then the still is sent so the card shows the current
    // frame.
    if (instance->cardOutputOn) return 0;
    instance->cardOutputOn = on;
    ctx->output.SetVideoMode(&ctx->sequenceFormat, uint32_t(instance->rateScale), uint32_t(instance->rateSampleSize),
                             instance->settings[kSettingVariCam]);
    ShowStillFrame(instance);
  } else if (instance->cardOutputOn) {
    instance->cardOutputOn = 0;
    const int32_t mode = Field<int32_t>(selectorArg, 4);
    // The mode at offset 4 chooses whether video stops: modes 0, 1 and 3 stop it. Other modes
    // leave it running while stills stop going to the card.
    if (mode == 0 || mode == 1 || mode == 3) ctx->output.StopVideo();
  }
  return 0;
}

int32_t OnSetStillParameters(HostStdParms*, void* instanceArg, void* selectorArg) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance || !selectorArg) return 99;
  // Offsets 0 and 4 fill renderArea[2] and [3] with the origin at 0,0. The word at 8 gates
  // ShowStillFrame, which does nothing while it is 0.
  instance->renderArea[0] = instance->renderArea[1] = 0;
  instance->renderArea[2] = Field<int32_t>(selectorArg, 0);
  instance->renderArea[3] = Field<int32_t>(selectorArg, 4);
  instance->stillsEnabled = Field<int32_t>(selectorArg, 8);
  return 0;
}

int32_t OnRefreshStill(HostStdParms*, void* instanceArg, void*) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance) return 99;
  // Only while stopped; during play the card shows the scheduled frames.
  if (!instance->playing.load()) ShowStillFrame(instance);
  return 0;
}

int32_t OnSetRenderFlags(HostStdParms*, void* instanceArg, void* selectorArg) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  // Refused without a scheduler. renderFlags is what ShowStillFrame passes to PrepareFrame.
  if (!instance || !selectorArg || !instance->scheduler) return 99;
  instance->renderFlags = Field<uint32_t>(selectorArg, 0);
  instance->renderWord2 = Field<uint32_t>(selectorArg, 4);
  return 0;
}

int32_t OnSetOverlay(HostStdParms*, void* instanceArg, void* selectorArg) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance || !selectorArg) return 99;
  std::memcpy(instance->overlay, selectorArg, sizeof instance->overlay);
  const HostTimelineFuncs* t = instance->host.funcs ? instance->host.funcs->timeline : nullptr;
  if (t && t->refresh) t->refresh(instance->timelineId, 0, -1, 0);
  // The preview's overlay is on when overlay[0] or overlay[3] is non-zero, the same test
  // DrawHostOverlay uses.
  if (instance->preview && Hooks().setOverlay)
    Hooks().setOverlay(instance->preview, instance->overlay[0] != 0 || instance->overlay[3] != 0);
  ShowStillFrame(instance);
  return 0;
}

int32_t OnSetPreviewWindow(HostStdParms*, void* instanceArg, void* selectorArg) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance || !selectorArg) return 99;
  // The stored copy is what DrawHostOverlay hands to the host's overlay callback.
  std::memcpy(instance->previewWindow, selectorArg, sizeof instance->previewWindow);
  if (instance->preview) {
    instance->preview->SetWindowRect(selectorArg);
    if (Hooks().setHiddenLines && instance->cardContext)
      Hooks().setHiddenLines(instance->preview, instance->cardContext->output.HiddenVancLineCount());
  }
  return 0;
}

int32_t OnSetPreviewSource(HostStdParms*, void* instanceArg, void* selectorArg) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance) return 99;
  if (selectorArg) std::memcpy(instance->previewSource, selectorArg, sizeof instance->previewSource);
  // The source rectangle goes to the preview even when the selector is null, while the stored copy
  // is then left as it was.
  if (instance->preview) instance->preview->SetSourceRect(selectorArg);
  return 0;
}

int32_t OnEnablePreview(HostStdParms*, void* instanceArg, void* selectorArg) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance) return 99;
  if (instance->preview && Hooks().setEnabled)
    Hooks().setEnabled(instance->preview, int32_t(reinterpret_cast<intptr_t>(selectorArg)));
  return 0;
}

// Returns 0 without drawing when stills are disabled, a part is missing or no segment covers
// playPosition. A segment with analysisCode 0 and its own source is decoded here into the still
// frame. Any other segment is rendered by the host as a bgra frame and drawn through
// ShowHostFrame.
int32_t ShowStillFrame(PlaybackInstance* instance) {
  if (!instance || !instance->stillsEnabled) return 0;
  SegmentList* list = instance->segments;
  PlaybackFrame* still = instance->stillFrame;
  CardContext* ctx = instance->cardContext;
  if (!list || !still || !ctx) return 0;
  SegmentNode* node = list->FindSegment(instance->playPosition.load());
  if (!node) return 0;
  if (node->analysisCode == 0 && node->source) {
    FrameSource* source = node->source;
    // The instance's address is the owner tag passed to PrepareFrame and ProduceFrame.
    const uintptr_t owner = reinterpret_cast<uintptr_t>(instance);
    // The still's buffers follow the source's file to a volume of larger
    // sectors; only the host's threads use them.
    const uint32_t bytes = source->RequiredBufferBytes();
    if (bytes > instance->requiredBufferBytes) instance->requiredBufferBytes = bytes;
    // The instance's own still buffers: no other instance's still is in them.
    if (!still->pools[2] || still->pools[2]->Resize(instance->requiredBufferBytes) != 0) return 99;
    // A failed prepare is cancelled, and the code below is returned without producing anything.
    if (source->PrepareFrame(still, node, instance->playPosition.load(), instance->frameDuration,
                             instance->renderFlags, owner) != 0) {
      source->CancelFrame(still);
      return int32_t(0x80000002u);
    }
    const int32_t result = source->ProduceFrame(still, owner);
    if (result == 0) {
      if (instance->cardOutputOn)
        ctx->output.ShowStill(still->outFormat.rowBytes, &still->outFormat.format, still->buffers[2]);
      if (instance->preview)
        instance->preview->DrawFrame(still->buffers[2], &still->outFormat.format, still->outFormat.rowBytes);
    } else {
      // On a failed produce, nothing is drawn and the frame is abandoned; the host frame is
      // released on both outcomes.
      source->AbandonFailedFrame(still);
    }
    still->ReleaseHostFrame();
    return result;
  }
  const HostRenderSuite* render = instance->renderSuite;
  if (!render || !render->renderNow) return 0;
  const int64_t time = instance->playPosition.load();
  void* frame = nullptr;
  const uint32_t type = kPixelBgra;
  // One frame at playPosition, covering renderArea, with the segment's state. The result is
  // returned as is, and the frame is drawn and disposed only when r is non-negative and a frame
  // came back.
  const int32_t r = render->renderNow(instance->playmodId, &time, &frame, &type, 1, instance->renderArea,
                                      int32_t(Query(instance, 21)), int32_t(Query(instance, 22)), node->state, 0, 0);
  if (r >= 0 && frame) {
    ShowHostFrame(instance, frame, true, true);
    const HostFrameFuncs* f = instance->host.funcs ? instance->host.funcs->frame : nullptr;
    if (f && f->dispose) f->dispose(frame);
  }
  return r;
}

int32_t ShowHostFrame(PlaybackInstance* instance, void* hostFrame, bool toCard, bool toPreview) {
  // Wraps a host frame's pixels in a temporary FrameSource attached to the still, produces it and
  // draws it. A failed produce still returns 0.
  if (!instance || !hostFrame || !instance->stillFrame || !instance->cardContext) return 99;
  const HostFrameFuncs* f = instance->host.funcs ? instance->host.funcs->frame : nullptr;
  if (!f || !f->bounds || !f->rowBytes || !f->pixelAddress) return 99;
  HostRect b = {};
  f->bounds(hostFrame, &b);
  int32_t rowBytes = f->rowBytes(hostFrame);
  const uint8_t* pixels = static_cast<const uint8_t*>(f->pixelAddress(hostFrame));
  int32_t w = b.right - b.left, h = b.bottom - b.top;
  // Rows must be at least FrameBytes(w, 1, 32) bytes, or the frame is refused.
  if (!pixels || w <= 0 || h <= 0 || rowBytes < int32_t(FrameBytes(w, 1, 32))) return 99;
  // PAL DV drops the first row: 576 rows from row 0 become 575 rows from row 1, and biSizeImage
  // below uses the reduced height.
  if (instance->cardContext->palDv && h > 1) {
    pixels += rowBytes;
    --h;
  }
  FrameFormat format = {};
  FrameFormatFromCodec(&format, w, h, 0);
  format.biSizeImage = uint32_t(rowBytes) * uint32_t(h);
  FrameSource* source = new (std::nothrow) FrameSource();
  if (!source) return 99;
  source->SetupStill(pixels, &format, uint32_t(rowBytes), instance->HdNeeds422(), instance->NoR210());
  source->AddRef();
  PlaybackFrame* still = instance->stillFrame;
  still->SetSource(source);
  const uintptr_t owner = reinterpret_cast<uintptr_t>(instance);
  if (source->ProduceFrame(still, owner) == 0) {
    if (instance->cardOutputOn && toCard)
      instance->cardContext->output.ShowStill(still->outFormat.rowBytes, &still->outFormat.format, still->buffers[2]);
    if (toPreview && instance->preview)
      instance->preview->DrawFrame(still->buffers[2], &still->outFormat.format, still->outFormat.rowBytes);
  }
  // Teardown order: host frame released, source detached from the still, readers released, then
  // the reference dropped.
  still->ReleaseHostFrame();
  still->SetSource(nullptr);
  source->ReleaseReaders();
  DropSourceReference(source);
  return 0;
}

int32_t OnShowHostFrame(HostStdParms*, void* instanceArg, void* selectorArg) {
  PlaybackInstance* instance = AsInstance(instanceArg);
  if (!instance || !selectorArg) return 99;
  void* frame = Field<void*>(selectorArg, 8);
  // The flags word follows the frame pointer: offset 16 with 8-byte pointers, 12 with 4-byte ones.
  const uint32_t flags = Field<uint32_t>(selectorArg, 8 + uint32_t(sizeof(void*)));
  const HostPPixSuite* ppix = instance->ppixSuite;
  uint32_t type = 0;
  // Only a bgra frame is accepted.
  if (!frame || !ppix || !ppix->pixelFormat || ppix->pixelFormat(frame, &type) < 0 || type != kPixelBgra) return 99;
  // Flag bit 2 sends the frame to the card, bit 1 to the preview; 15 is returned when the preview
  // bit is set.
  if (ShowHostFrame(instance, frame, (flags & 2) != 0, (flags & 1) != 0) != 0) return 99;
  return (flags & 1) ? 15 : 0;
}

int32_t DrawHostOverlay(PlaybackInstance* instance) {
  if (!instance) return 99;
  // Nothing is drawn while both overlay words are 0.
  if (instance->overlay[0] == 0 && instance->overlay[3] == 0) return 0;
  const HostPlaybackRecord* playback = instance->host.playback;
  const HostPlaybackCallbacks* callbacks = playback ? playback->callbacks : nullptr;
  if (!callbacks || !callbacks->overlay) return 0;
  const int64_t d = instance->frameDuration;
  const int64_t frames = d > 0 ? instance->playPosition.load() / d : 0;
  // Whole frames times rateSampleSize, truncated: playPosition 5500 with d 1001 is 5 frames, so
  // 5005 with rateSampleSize 1001.
  const int32_t time = int32_t(frames * instance->rateSampleSize);
  callbacks->overlay(instance->playmodId, time, instance->previewWindow, instance->previewSource,
                     instance->overlay);
  return 0;
}
