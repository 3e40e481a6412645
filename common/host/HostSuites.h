// The host suites the playback module acquires, by entry offset. Entries we
// never call stay untyped.
#pragma once
#include <cstdint>

#include "host/HostRecords.h"

// The completion callback registered with the render suite: (frame the
// request carried, a word nobody reads, the finished host frame).
typedef void (HOST_API* HostRenderCallback)(void* frame, int32_t unused, void* hostFrame);

#pragma pack(push, 4)
// Audio play range: in, out, position (host ticks) and loop.
struct AudioPlayRange {
  int64_t inPoint;
  int64_t outPoint;
  int64_t position;
  int32_t loop;
};
#pragma pack(pop)
static_assert(sizeof(AudioPlayRange) == 28, "audio play range");

struct HostLegacySuite {
  int32_t (HOST_API* ticksPerFrame)(int32_t scale, int32_t sampleSize, int64_t* ticks);  // 0x00
};

struct HostRenderSuite {
  // 0x00: render one frame now.
  int32_t (HOST_API* renderNow)(int32_t id, const int64_t* time, void** hostFrame, const uint32_t* pixelType,
                                int32_t one, const int32_t* renderArea, int32_t aspectNum, int32_t aspectDen,
                                int32_t state, int32_t zero1, int32_t zero2);
  // 0x04: ask for a frame; 0 when it came at once, negative on failure,
  // else it arrives later through the registered callback.
  int32_t (HOST_API* request)(int32_t id, const int64_t* time, void* frame, volatile uint32_t* pending,
                              void** hostFrame, const uint32_t* formats, int32_t formatCount,
                              const HostRect* rect, int32_t aspectNum, int32_t aspectDen, int32_t state,
                              int32_t zero1, int32_t zero2);
  int32_t (HOST_API* registerCallback)(int32_t id, HostRenderCallback callback);  // 0x08
  int32_t (HOST_API* cancel)(int32_t id);                                        // 0x0c
};

struct HostPPixSuite {
  int32_t (HOST_API* dispose)(void* frame);                     // 0x00
  int32_t (HOST_API* pixels)(void* frame, void** address);    // 0x04
  int32_t (HOST_API* bounds)(void* frame, HostRect* out);       // 0x08
  int32_t (HOST_API* rowBytes)(void* frame, int32_t* out);      // 0x0c
  void* reserved10;                                             // 0x10
  int32_t (HOST_API* pixelFormat)(void* frame, uint32_t* out);  // 0x14
};

struct HostAudioSuite {
  int32_t (HOST_API* prepare)(int32_t id, int32_t a, int32_t b, int32_t scrubbing, int32_t c);  // 0x00
  void* reserved04;                                                                            // 0x04
  int32_t (HOST_API* play)(int32_t id, const AudioPlayRange* range, float speed, int32_t a, int32_t b);  // 0x08
  void* reserved0c;                                                                            // 0x0c
  int32_t (HOST_API* setPosition)(int32_t id, const int64_t* time, const int64_t* second);     // 0x10
  void* reserved14;                                                                            // 0x14
  int32_t (HOST_API* playRange)(int32_t id, const AudioPlayRange* range, int32_t zero);        // 0x18
  int32_t (HOST_API* setSpeed)(int32_t id, float speed);                                       // 0x1c
  int32_t (HOST_API* stop)(int32_t id);                                                        // 0x20
};

struct HostDeviceControlSuite {
  int32_t (HOST_API* prepare1)(int32_t parameter);  // 0x00
  int32_t (HOST_API* prepare2)(int32_t parameter);  // 0x04
  int32_t (HOST_API* start)(int32_t parameter);     // 0x08
  int32_t (HOST_API* stop)(int32_t parameter);      // 0x0c
};

struct HostErrorSuite {
  int32_t (HOST_API* report)(const char* message, int32_t id);  // 0x00
};

// Suite names and versions.
#define VYR_SUITE_ERROR "Premiere Error Suite"
#define VYR_SUITE_AUDIO "Premiere Playmod Audio Suite"
#define VYR_SUITE_TIME "Premiere Time Suite"
#define VYR_SUITE_LEGACY "Premiere Legacy Suite"
#define VYR_SUITE_RENDER_1 "Premiere Playmod Render Suite"
#define VYR_SUITE_RENDER_2 "PremierePlaymodRenderSuite_2"
#define VYR_SUITE_PPIX_CREATOR "Premiere PPix Creator Suite"
#define VYR_SUITE_PPIX "Premiere PPix Suite"
#define VYR_SUITE_DEVICE_CONTROL "Premiere Playmod Device Control Suite"

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(HostRenderSuite) == 16, "render suite");
static_assert(sizeof(HostPPixSuite) == 24, "ppix suite");
static_assert(sizeof(HostAudioSuite) == 0x24, "audio suite");
static_assert(sizeof(HostDeviceControlSuite) == 16, "device control suite");
#endif
