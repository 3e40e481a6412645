#include <cstring>

#include "PlaybackInstance.h"
#include "PlaybackSeams.h"

int32_t StopPlayback(PlaybackInstance* instance, const HostStdParms*) {
  if (!instance) return 99;
  int32_t result = 0;
  if (instance->deviceControlActive && instance->deviceControlSuite && instance->deviceControlSuite->stop) {
    result = instance->deviceControlSuite->stop(instance->deviceControlParameter);
    instance->deviceControlActive = 0;
    instance->deviceControlParameter = -1;
  }
  if (!instance->playing) return result;
  instance->playing = 0;
  return result;
}

int32_t DrawHostOverlay(PlaybackInstance* instance) {
  if (!instance) return 99;
  if (instance->overlay[0] == 0 && instance->overlay[3] == 0) return 0;
  const HostPlaybackRecord* playback = instance->host.playback;
  const HostPlaybackCallbacks* callbacks = playback ? playback->callbacks : nullptr;
  if (!callbacks || !callbacks->overlay) return 0;
  const int64_t frames = instance->frameDuration > 0 ? instance->playPosition / instance->frameDuration : 0;
  const int32_t time = int32_t(frames * instance->rateSampleSize);
  callbacks->overlay(instance->playmodId, time, instance->previewWindow, instance->previewSource,
                     instance->overlay);
  return 0;
}
