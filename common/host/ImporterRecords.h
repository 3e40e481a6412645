// Records the Premiere Pro host exchanges with the importer, laid out as the
// host's 32-bit interface has them (offsets in the comments). Pointers and
// handles take 8 bytes in the 64-bit test build, which moves what follows
// them; the 32-bit offsets are asserted below.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/HostRecords.h"

// A handle is a pointer to the host's master pointer of the block.
typedef char** HostHandle;

#pragma pack(push, 1)

// Selectors 7, 26, 35.
struct ImpFileRecord {
  uint32_t reserved00;
  uint32_t fileType;        // 4: 'AVIV' after the open
  uint8_t reserved08[6];
  char path[256];           // 14
  void* reader;             // 270: the importer's reader, set by the open
};

// Selector 26. The handle keeps 8 bytes in both builds.
struct ImpFileInfo {
  uint8_t hasVideo;         // 0
  uint8_t hasAudio;         // 1
  int32_t width;            // 2
  int32_t height;           // 6
  uint8_t reserved10[2];
  uint16_t depth;           // 12
  uint32_t codec;           // 14
  uint8_t fieldOrder;       // 18
  uint8_t reserved19[3];
  uint8_t layoutClass;      // 22
  uint8_t reserved23[8];
  uint8_t still;            // 31
  uint8_t zero32;           // 32
  uint8_t reserved33;
  int32_t aspectNumerator;  // 34
  int32_t aspectDenominator;  // 38
  uint8_t reserved42[120];
  int32_t rate;             // 162
  int32_t scale;            // 166
  int32_t duration;         // 170
  int32_t channels;         // 174
  float sampleRate;         // 178
  int32_t sampleKind;       // 182
  int64_t sampleFrames;     // 186
  int32_t zero194;          // 194
  union {
    HostHandle privateData;  // 198
    uint8_t privateSpace[8];
  };
  uint8_t one206;           // 206
  uint8_t reserved207[49];
};

// Selector 27.
struct ImpPixelFormatRecord {
  HostHandle privateData;   // 0
  uint32_t format;          // 4
};

// Selector 14.
struct ImpFileTypeRecord {
  uint32_t fileType;        // 0
  uint32_t reserved04;
  uint32_t one;             // 8
  char formatName[256];     // 12
  char shortName[32];       // 268
  char extension[256];      // 300
};

// Selectors 10 and 11.
struct ImpTimeInfo {
  uint8_t reserved00[8];
  char timecode[18];        // 8
  char userTimecode[18];    // 26
  char reelName[40];        // 44
  char userReelName[40];    // 84
  char comment[256];        // 124
};

// Selector 12.
struct ImpTextRecord {
  uint8_t reserved00[8];
  uint32_t size;            // 8
  char* buffer;             // 12
};

// Selector 13.
struct ImpDataRateRecord {
  uint8_t reserved00[8];
  uint32_t size;            // 8
  uint32_t* table;          // 12: two words a frame, or null to ask the size
  uint32_t zero;            // 16
};

// Selector 21.
struct ImpRangeRecord {
  uint32_t reserved00;
  uint32_t first;           // 4
  uint32_t second;          // 8
};

// Selector 19.
struct ImpSaveRecord {
  uint8_t reserved00[14];
  char source[262];         // 14
  char destination[256];    // 276
  uint8_t move;             // 532
};

// Selector 20.
struct ImpDeleteRecord {
  uint8_t reserved00[10];
  char path[256];           // 10
};

// Selector 5.
struct ImpImageRequest {
  uint32_t reserved00;
  int32_t width;            // 4
  int32_t height;           // 8
  uint8_t reserved12[32];
  int32_t rowBytes;         // 44
  union {
    void* pixels;           // 48
    uint8_t pixelSpace[8];
  };
  uint32_t format;          // 56
  uint8_t reserved60[12];
  int32_t duration;         // 72
  uint8_t reserved76[8];
  int32_t time;             // 84
};

// Selector 17.
struct ImpRawFrameRequest {
  union {
    void* reader;           // 0
    uint8_t readerSpace[8];
  };
  uint32_t frame;           // 8
};

// Selector 25.
struct ImpAudioRequest {
  int64_t first;            // 0: negative = where the last request ended
  uint32_t count;           // 8
  float** channels;         // 12
  HostHandle privateData;   // 16
};

// Selector 35.
struct ImpTrimDestination {
  uint8_t reserved00[6];
  char path[256];           // 6
};
struct ImpTrimRequest {
  uint8_t reserved00[8];
  int32_t start;            // 8: ticks (sound-only trims: see the trim)
  int32_t duration;         // 12: ticks
  int32_t keepSound;        // 16
  int32_t keepVideo;        // 20
  ImpTrimDestination* destination;  // 24
  int32_t ticksPerSecond;   // 28
  int32_t ticksPerFrame;    // 32
  // 36: answers 0 to stop the trim.
  int32_t(HOST_API* progress)(int32_t zero1, int32_t zero2, void* userData);
  void* userData;           // 40
};

// "Premiere Audio Suite" version 1: only the entry the importer calls.
struct HostAudioSuite {
  void* reserved[5];
  // 0x14: n interleaved 16-bit sample frames into the channels' float buffers.
  int32_t(HOST_API* convert16ToFloat)(const void* data, float** channels, int32_t channelCount,
                                      int32_t sampleFrames);
};

#pragma pack(pop)

// The host's pixel formats, in memory order like the frame compressions.
const uint32_t kHostPixBgra = 0x61726762;    // "bgra": 8 bits a channel
const uint32_t kHostPixBgra16 = 0x61726742;  // "Bgra": 16 bits a channel
const uint32_t kHostPixV210 = 0x30313276;    // "v210"
const uint32_t kHostPixV211 = 0x31313276;    // "v211": v210 with BT.709
const uint32_t kHostPixUyvy = 0x79767975;    // "uyvy"
const uint32_t kHostPixUyv7 = 0x37767975;    // "uyv7": uyvy with BT.709

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(ImpFileRecord, reader) == 270, "host record");
static_assert(offsetof(ImpFileInfo, codec) == 14 && offsetof(ImpFileInfo, fieldOrder) == 18, "host record");
static_assert(offsetof(ImpFileInfo, layoutClass) == 22 && offsetof(ImpFileInfo, still) == 31, "host record");
static_assert(offsetof(ImpFileInfo, aspectNumerator) == 34 && offsetof(ImpFileInfo, rate) == 162, "host record");
static_assert(offsetof(ImpFileInfo, sampleFrames) == 186 && offsetof(ImpFileInfo, privateData) == 198, "host record");
static_assert(offsetof(ImpFileInfo, one206) == 206, "host record");
static_assert(offsetof(ImpPixelFormatRecord, format) == 4, "host record");
static_assert(offsetof(ImpFileTypeRecord, shortName) == 268 && offsetof(ImpFileTypeRecord, extension) == 300,
              "host record");
static_assert(offsetof(ImpTimeInfo, comment) == 124 && sizeof(ImpTimeInfo) == 380, "host record");
static_assert(offsetof(ImpTextRecord, buffer) == 12, "host record");
static_assert(offsetof(ImpDataRateRecord, zero) == 16, "host record");
static_assert(offsetof(ImpSaveRecord, destination) == 276 && offsetof(ImpSaveRecord, move) == 532, "host record");
static_assert(offsetof(ImpDeleteRecord, path) == 10, "host record");
static_assert(offsetof(ImpImageRequest, rowBytes) == 44 && offsetof(ImpImageRequest, pixels) == 48, "host record");
static_assert(offsetof(ImpImageRequest, format) == 56 && offsetof(ImpImageRequest, duration) == 72, "host record");
static_assert(offsetof(ImpImageRequest, time) == 84, "host record");
static_assert(offsetof(ImpRawFrameRequest, frame) == 8, "host record");
static_assert(offsetof(ImpAudioRequest, channels) == 12 && offsetof(ImpAudioRequest, privateData) == 16,
              "host record");
static_assert(offsetof(HostAudioSuite, convert16ToFloat) == 0x14, "host record");
static_assert(offsetof(ImpTrimRequest, destination) == 24 && offsetof(ImpTrimRequest, ticksPerFrame) == 32,
              "host record");
static_assert(offsetof(ImpTrimRequest, progress) == 36 && offsetof(ImpTrimRequest, userData) == 40, "host record");
#endif
