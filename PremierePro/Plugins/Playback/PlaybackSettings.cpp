/*
 * Builds the 12-byte playback settings from the host's sequence facts and its stored settings
 * block. AskSequenceFacts queries the host for width, height and rate, DefaultPlaybackSettings
 * derives the defaults from those facts, and LoadPlaybackSettings lays a stored block over the
 * defaults when its size and version match the current or the first layout, then copies the result
 * to the caller.
 */
#include "PlaybackSettings.h"

#include <cstring>

#include "HostGuard.h"

namespace {

// Equal to kHdWidth on purpose: a sequence whose width went unanswered counts as HD, so real-time
// transitions default to off.
const uint32_t kUnansweredWidth = 1000;
const uint32_t kHdWidth = 1000;

}  // namespace

SequenceFacts AskSequenceFacts(const HostFunctionTables* host) {
  SequenceFacts facts = {kUnansweredWidth, 0, 0, 0};
  HostQueryFn query = host && host->utility ? host->utility->query : nullptr;
  uint32_t* const answers[] = {&facts.width, &facts.height, &facts.rateNumerator, &facts.rateDenominator};
  // Query numbers[i] fills answers[i]. The loop stops at the first query that goes unanswered, so
  // that fact and every later one keep their starting values.
  const int32_t numbers[] = {1, 2, 25, 26};
  for (int i = 0; i < 4; ++i) {
    uint32_t value = 0;
    if (!GuardedHostQuery(query, numbers[i], &value)) break;
    *answers[i] = value;
  }
  return facts;
}

float SequenceRate(const SequenceFacts& facts) {
  if (facts.rateNumerator == 0 || facts.rateDenominator == 0) return 0.0f;
  // Rounded to single precision at each step: x87 code would otherwise keep
  // 49999999 exact and call a rate that is 50 in single precision below 50.
  volatile float num = static_cast<float>(facts.rateNumerator);
  volatile float den = static_cast<float>(facts.rateDenominator);
  volatile float rate = num / den;
  return rate;
}

PlaybackSettings DefaultPlaybackSettings(const SequenceFacts& facts) {
  PlaybackSettings s;
  std::memset(&s, 0, sizeof s);
  s.version = kPlaybackSettingsVersion;
  s.abortOnDroppedFrame = 1;
  // For example, width 720 gives 1; width 1920 or an unanswered width (1000) gives 0.
  s.realTimeTransitions = facts.width < kHdWidth ? 1 : 0;
  const float rate = SequenceRate(facts);
  // For example, height 720 at 24000/1001 (about 23.98) gives 1, while 60000/1001 (about 59.94) or
  // an unanswered rate gives 0.
  s.variCam = facts.height == 720 && rate != 0.0f && rate < 50.0f ? 1 : 0;
  s.previewMode = 1;
  return s;
}

int32_t LoadPlaybackSettings(const HostFunctionTables* host, void* destination, const void* hostBlock) {
  if (!host || !destination) return 99;
  const SequenceFacts facts = AskSequenceFacts(host);
  PlaybackSettings s = DefaultPlaybackSettings(facts);
  if (hostBlock && host->memory && host->memory->blockSize) {
    const uint32_t size = host->memory->blockSize(const_cast<void*>(hostBlock));
    const uint8_t* b = static_cast<const uint8_t*>(hostBlock);
    uint32_t version = 0;
    if (size >= 4) std::memcpy(&version, b, 4);
    // A current block replaces every field, the version included. A first-version block sets only
    // the abort flag and real-time transitions; VariCam and the preview mode keep their defaults.
    if (size == kPlaybackSettingsBytes && version == kPlaybackSettingsVersion) {
      std::memcpy(&s, b, kPlaybackSettingsBytes);
    } else if (size == kPlaybackSettingsV1Bytes && version == 1) {
      s.abortOnDroppedFrame = b[4];
      // The first layout kept one flag per side of 1000 pixels, so a 1920-wide sequence reads b[6]
      // and a 720-wide one reads b[5].
      s.realTimeTransitions = facts.width < kHdWidth ? b[5] : b[6];
    }
  }
  std::memcpy(destination, &s, sizeof s);
  return 0;
}
