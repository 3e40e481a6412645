// The playback side of the card: video mode, scheduled frames, completed
// ids, position and stills, with the driver records they travel in.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "CardDevice.h"
#include "FrameFormat.h"

#pragma pack(push, 4)
// Layouts are fixed by pack(4) and the asserts below, whose sizes of 12, 32, 48 and 36 bytes match
// the buffer sizes the CardDevice requests take.
struct CardVideoMode {
  uint32_t lines;
  uint32_t rate;   // unsigned 16.16 frames per second
  uint32_t flags;  // kCardModePulldown or 0
};

// Filled only by MakeCardFrameDescriptor, for both scheduled frames and stills.
struct CardFrameDescriptor {
  uint64_t address;      // first stored byte, zero-extended
  uint32_t bytesPerLine;
  uint32_t pitch;
  uint32_t lines;
  uint32_t zero;
  uint32_t pixelFormat;  // DriverPixelFormat of the compression
  uint32_t flags;        // kCardFrameBottomUp or 0
};

// The frame descriptor sits at offset 0, followed by timing and the id that later comes back from
// GetCardCompletedFrames.
struct CardScheduleRecord {
  CardFrameDescriptor frame;
  uint32_t time;            // scaled
  uint32_t scaledDuration;
  uint32_t duration;        // unscaled
  uint8_t frameId;
  uint8_t padding[3];
};

// Only outputFlags is interpreted here. The head and tail bytes are kept opaque.
struct CardCapabilities {
  uint8_t head[24];
  uint32_t outputFlags;  // kCardCapHdNeedsYuv, kCardCapR210
  uint8_t tail[8];
};
#pragma pack(pop)

// These asserts break the build if a field change moves any offset the driver reads.
static_assert(sizeof(CardVideoMode) == 12, "video mode");
static_assert(offsetof(CardVideoMode, rate) == 4 && offsetof(CardVideoMode, flags) == 8, "video mode");
static_assert(sizeof(CardFrameDescriptor) == 32, "frame descriptor");
static_assert(offsetof(CardFrameDescriptor, bytesPerLine) == 8 && offsetof(CardFrameDescriptor, pitch) == 12 &&
                  offsetof(CardFrameDescriptor, lines) == 16 && offsetof(CardFrameDescriptor, zero) == 20 &&
                  offsetof(CardFrameDescriptor, pixelFormat) == 24 && offsetof(CardFrameDescriptor, flags) == 28,
              "frame descriptor");
static_assert(sizeof(CardScheduleRecord) == 48, "schedule record");
static_assert(offsetof(CardScheduleRecord, time) == 32 && offsetof(CardScheduleRecord, scaledDuration) == 36 &&
                  offsetof(CardScheduleRecord, duration) == 40 && offsetof(CardScheduleRecord, frameId) == 44,
              "schedule record");
static_assert(sizeof(CardCapabilities) == 36 && offsetof(CardCapabilities, outputFlags) == 24, "capabilities");

// Bit values placed in CardVideoMode::flags and CardFrameDescriptor::flags.
const uint32_t kCardModePulldown = 4;
const uint32_t kCardFrameBottomUp = 2;
// Bits tested in CardCapabilities::outputFlags by HdRequiresYuv and NoR210Output.
const uint32_t kCardCapHdNeedsYuv = 4;
const uint32_t kCardCapR210 = 2;

// Fills a descriptor for the frame; E_INVALIDARG for a frame of no lines.
HRESULT MakeCardFrameDescriptor(CardFrameDescriptor* out, uint32_t pitch, const FrameFormat* format,
                                const void* data);

// Owns at most one open CardDevice, so copying is deleted. No destructor is declared, so the
// device is released only through CloseCard.
class CardOutput {
 public:
  CardOutput();
  CardOutput(const CardOutput&) = delete;
  CardOutput& operator=(const CardOutput&) = delete;

  HRESULT OpenCard(uint32_t* failure);
  HRESULT SetVideoMode(const FrameFormat* format, uint32_t rateNumerator, uint32_t rateDenominator,
                       uint8_t variCam);
  HRESULT StopVideo();
  HRESULT StartScheduledPlayback(uint32_t startTime, uint32_t rate);
  HRESULT StopScheduledPlayback();
  // 0 in time, 1 late.
  HRESULT ScheduleFrame(uint32_t pitch, const FrameFormat* format, const void* data, uint32_t time,
                        uint32_t duration, uint8_t frameId);
  HRESULT GetCompletedFrames(uint8_t* buffer, uint32_t* length);
  HRESULT GetPosition(uint32_t* position);
  HRESULT ShowStill(uint32_t pitch, const FrameFormat* format, const void* data);
  HRESULT HdRequiresYuv();
  HRESULT NoR210Output();
  uint32_t HiddenVancLineCount();
  HRESULT GetFrameTime(uint64_t* time);
  HRESULT CloseCard();

  CardDevice* Device() const { return device_; }
  const CardCapabilities& Capabilities() const { return capabilities_; }
  uint32_t CompletedTotal() const { return completedTotal_; }
  double TimeScale() const { return timeScale_; }

 private:
  // Null before OpenCard and after CloseCard.
  CardDevice* device_;
  // Zeroed by the constructor and filled by OpenCard's capability request.
  CardCapabilities capabilities_;
  // Counts completed ids since the last OpenCard or StartScheduledPlayback.
  uint32_t completedTotal_;
  // 1.0 unless SetVideoMode chose the 720-line variCam mode. It multiplies times sent out and
  // divides the position read back.
  double timeScale_;
};
