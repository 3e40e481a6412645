// Records the Premiere Pro host hands to both plug-ins, laid out as the
// host's 32-bit interface has them. Slots we never call stay untyped.
#pragma once
#include <cstddef>
#include <cstdint>

// The host's plug-in interface uses cdecl for every call in either direction.
#define HOST_API __cdecl

// Four 32-bit edges, 16 bytes in every build, filled by the frame and file-info calls.
struct HostRect {
  int32_t left, top, right, bottom;
};

// Each slot is 4 bytes in the 32-bit host, which gives the offsets on the right; the reserved
// slots exist only to keep the slots that are called at those offsets.
struct HostMemoryFuncs {
  void* (HOST_API* allocate)(uint32_t bytes);            // 0x00
  void* reserved04;                                      // 0x04
  uint32_t (HOST_API* blockSize)(void* block);           // 0x08
  void (HOST_API* free)(void* block);                    // 0x0c
  // Returns a handle: a pointer to the host's pointer to the block, released through disposeHandle
  // rather than free.
  char** (HOST_API* allocateHandle)(uint32_t bytes);     // 0x10
  void* reserved14;                                      // 0x14
  void* reserved18;                                      // 0x18
  void (HOST_API* disposeHandle)(char** handle);         // 0x1c
  void* (HOST_API* allocateZeroed)(uint32_t bytes);      // 0x20
  void* reserved24;                                      // 0x24
  void (HOST_API* beforeHandleFill)(char** handle);      // 0x28
  void (HOST_API* afterHandleFill)(char** handle);       // 0x2c
};

// Frames are opaque host pointers; these calls are the only way the code reads their pixels,
// bounds and stride.
struct HostFrameFuncs {
  void* (HOST_API* pixelAddress)(void* frame);                // 0x00
  void (HOST_API* bounds)(void* frame, HostRect* out);        // 0x04
  int32_t (HOST_API* rowBytes)(void* frame);                  // 0x08
  void* reserved0c;                                           // 0x0c
  void (HOST_API* dispose)(void* frame);                      // 0x10
};

// A suite is fetched by name and version and written through the out pointer; release takes the
// same name and version.
struct HostSuiteFuncs {
  int32_t (HOST_API* acquire)(const char* name, int32_t version, const void** suite);  // 0x00
  int32_t (HOST_API* release)(const char* name, int32_t version);                      // 0x04
};

// suiteGetter is how the code reaches HostSuiteFuncs: HostStdParms, then funcs, then utility, then
// suiteGetter.
struct HostUtilityFuncs {
  uint32_t (HOST_API* query)(int32_t number);                 // 0x00
  void* reserved04;                                           // 0x04
  void* reserved08;                                           // 0x08
  void* reserved0c;                                           // 0x0c
  void* reserved10;                                           // 0x10
  void* reserved14;                                           // 0x14
  int32_t (HOST_API* fileInfo)(void* request, HostRect* out); // 0x18
  HostSuiteFuncs* (HOST_API* suiteGetter)(void);              // 0x1c
};

struct HostTimelineFuncs {
  // Four untyped 4-byte slots, 0x10 bytes on the 32-bit host, put firstItem at 0x10.
  void* reserved00[4];                                                        // 0x00
  int32_t (HOST_API* firstItem)(int32_t zero);                                // 0x10
  int32_t (HOST_API* nextItem)(int32_t zero, int32_t item);                   // 0x14
  int32_t (HOST_API* itemProperty)(int32_t item, int32_t property, void* out);// 0x18
  void* reserved1c;                                                           // 0x1c
  void* reserved20;                                                           // 0x20
  int32_t (HOST_API* refresh)(int32_t timeline, int32_t a, int32_t b, int32_t c);  // 0x24
  int32_t (HOST_API* timebase)(int32_t timeline, int32_t* scale, int32_t* sampleSize);  // 0x28
};

// The root of every function table the host hands over; slot 0x08 is never used, but keeps frame
// at 0x0c.
struct HostFunctionTables {
  uint32_t version;                 // 0x00
  HostMemoryFuncs* memory;          // 0x04
  void* reserved08;                 // 0x08
  HostFrameFuncs* frame;            // 0x0c
  HostUtilityFuncs* utility;        // 0x10
  HostTimelineFuncs* timeline;      // 0x14
};

struct HostPlaybackCallbacks {
  // Five untyped slots of 4 bytes put droppedFrames at 0x14 on the 32-bit host.
  void* reserved00[5];                                              // 0x00
  void (HOST_API* droppedFrames)(int32_t playmodId, int32_t count); // 0x14
  void (HOST_API* overlay)(int32_t playmodId, int32_t time, void* window,
                           void* sourceRect, const int32_t* overlayWords);  // 0x18
};

struct HostPlaybackRecord {
  void* reserved00;                        // 0x00
  void* reserved04;                        // 0x04
  HostPlaybackCallbacks* callbacks;        // 0x08
};

// The record both plug-ins receive; playback and funcs lead to every callback and table above.
struct HostStdParms {
  int32_t version;                         // 0x00
  HostPlaybackRecord* playback;            // 0x04
  HostFunctionTables* funcs;               // 0x08
};

#if UINTPTR_MAX == 0xFFFFFFFFu
// Checked only when pointers are 4 bytes: the 64-bit test build widens every pointer slot and so
// moves the offsets. Adding or removing a reserved slot shifts everything after it and fails here.
static_assert(sizeof(HostStdParms) == 12, "host record");
static_assert(offsetof(HostStdParms, funcs) == 8, "host record");
static_assert(offsetof(HostPlaybackRecord, callbacks) == 8, "host record");
static_assert(offsetof(HostPlaybackCallbacks, droppedFrames) == 0x14, "host record");
static_assert(offsetof(HostPlaybackCallbacks, overlay) == 0x18, "host record");
static_assert(offsetof(HostFunctionTables, memory) == 0x04, "host record");
static_assert(offsetof(HostFunctionTables, frame) == 0x0c, "host record");
static_assert(offsetof(HostFunctionTables, utility) == 0x10, "host record");
static_assert(offsetof(HostFunctionTables, timeline) == 0x14, "host record");
static_assert(offsetof(HostMemoryFuncs, blockSize) == 0x08, "host record");
static_assert(offsetof(HostMemoryFuncs, free) == 0x0c, "host record");
static_assert(offsetof(HostMemoryFuncs, allocateHandle) == 0x10, "host record");
// disposeHandle sits three slots past allocateHandle at 0x10, with the two reserved slots at 0x14
// and 0x18 between them.
static_assert(offsetof(HostMemoryFuncs, disposeHandle) == 0x1c, "host record");
static_assert(offsetof(HostMemoryFuncs, allocateZeroed) == 0x20, "host record");
static_assert(offsetof(HostMemoryFuncs, beforeHandleFill) == 0x28, "host record");
static_assert(offsetof(HostMemoryFuncs, afterHandleFill) == 0x2c, "host record");
static_assert(offsetof(HostFrameFuncs, rowBytes) == 0x08, "host record");
static_assert(offsetof(HostFrameFuncs, dispose) == 0x10, "host record");
static_assert(offsetof(HostUtilityFuncs, fileInfo) == 0x18, "host record");
static_assert(offsetof(HostUtilityFuncs, suiteGetter) == 0x1c, "host record");
static_assert(offsetof(HostSuiteFuncs, release) == 0x04, "host record");
static_assert(offsetof(HostTimelineFuncs, firstItem) == 0x10, "host record");
static_assert(offsetof(HostTimelineFuncs, itemProperty) == 0x18, "host record");
static_assert(offsetof(HostTimelineFuncs, refresh) == 0x24, "host record");
static_assert(offsetof(HostTimelineFuncs, timebase) == 0x28, "host record");
#endif
