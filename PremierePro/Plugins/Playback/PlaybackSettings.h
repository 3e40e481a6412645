// The four playback settings the host keeps with the project, read from the
// host's settings block and defaulted from the sequence.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/HostRecords.h"

// The block the host stores (12 bytes, little-endian); the same layout opens
// every playback instance.
struct PlaybackSettings {
  uint32_t version;             // 2
  uint8_t abortOnDroppedFrame;  // stop playback at a dropped frame
  uint8_t realTimeTransitions;  // supported transitions play in real time
  uint8_t variCam;              // 720-line output in VariCam form
  uint8_t zero;
  uint32_t previewMode;  // 0 none (GDI), 1 Direct3D, 2 OpenGL
};
static_assert(sizeof(PlaybackSettings) == 12, "settings block");
static_assert(offsetof(PlaybackSettings, abortOnDroppedFrame) == 4 && offsetof(PlaybackSettings, variCam) == 6 &&
                  offsetof(PlaybackSettings, previewMode) == 8,
              "settings block");

const uint32_t kPlaybackSettingsVersion = 2;
const uint32_t kPlaybackSettingsBytes = 12;
// The first version: 8 bytes, version 1, abort at 4, real time below 1000
// pixels at 5, real time from 1000 pixels at 6.
const uint32_t kPlaybackSettingsV1Bytes = 8;

// What the host says of the sequence. A query that faulted, and every query
// after it, counts as not answered: the width then counts as 1000, the rest
// as 0.
struct SequenceFacts {
  uint32_t width;
  uint32_t height;
  uint32_t rateNumerator;
  uint32_t rateDenominator;
};
SequenceFacts AskSequenceFacts(const HostFunctionTables* host);

// Frame rate as the settings compare it: single precision, both numbers
// non-zero (else 0).
float SequenceRate(const SequenceFacts& facts);

// The defaults for a sequence.
PlaybackSettings DefaultPlaybackSettings(const SequenceFacts& facts);

// Fills *destination from the host's block (null: defaults only). 0, or 99
// when the tables or the destination are null.
int32_t LoadPlaybackSettings(const HostFunctionTables* host, void* destination, const void* hostBlock);
