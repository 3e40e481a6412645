// The host's 392-byte record of one node of a timeline segment tree, read and
// written by byte offset: several transition fields are unaligned, and the
// pointer fields are 32-bit on the shipping host (pointer-sized here, so the
// 64-bit test build keeps the same offsets for everything else).
#pragma once
#include <cstdint>
#include <cstring>

namespace hostseg {

const uint32_t kNodeBytes = 392;
const uint32_t kPathBytes = 256;

// Node kinds (offset 8).
enum : int32_t { kFile = 0, kFilter = 1, kTransition = 2, kLayer = 3 };

// Offsets.
const uint32_t kSize = 0;        // 392, written by the host
const uint32_t kVersion = 4;     // 700
const uint32_t kKind = 8;
const uint32_t kName = 20;       // file path or match name
const uint32_t kForeground = 20; // layer
const uint32_t kBackground = 24; // layer; pointers are 4 or 8 bytes wide
const uint32_t kFileType = 280;  // file
const uint32_t kIncoming = 280;  // transition
const uint32_t kSubtype = 284;   // file
const uint32_t kInput = 284;     // filter
const uint32_t kOutgoing = 284;  // transition
const uint32_t kStill = 288;
const uint32_t kSourceTime = 292;
const uint32_t kTimelineTime = 300;
const uint32_t kProgressBegin = 301;  // 16.16, unaligned
const uint32_t kProgressEnd = 305;    // 16.16, unaligned
const uint32_t kSpeed = 308;          // double
const uint32_t kRateNum = 316;
const uint32_t kRateDen = 320;
const uint32_t kRateThird = 324;
const uint32_t kAspectNum = 336;
const uint32_t kAspectDen = 340;
const uint32_t kTransitionStart = 341;   // 64-bit, unaligned
const uint32_t kFieldFlags = 344;
const uint32_t kTransitionLength = 349;  // 64-bit, unaligned

// Pointer fields: on a 64-bit build a pointer at 20 runs into 24, and one at
// 280 into 284. The 32-bit host has them side by side; the 64-bit test build
// keeps the second pointer of each pair 8 bytes after the first.
#if UINTPTR_MAX == 0xFFFFFFFFu
const uint32_t kPointerBytes = 4;
const uint32_t kSecondPointer = 4;
#else
const uint32_t kPointerBytes = 8;
const uint32_t kSecondPointer = 8;
#endif

template <typename T>
inline T Get(const void* node, uint32_t offset) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(node) + offset, sizeof v);
  return v;
}
template <typename T>
inline void Put(void* node, uint32_t offset, T v) {
  std::memcpy(static_cast<uint8_t*>(node) + offset, &v, sizeof v);
}

inline int32_t Kind(const void* n) { return Get<int32_t>(n, kKind); }
inline uint32_t FileType(const void* n) { return Get<uint32_t>(n, kFileType); }
inline uint32_t Subtype(const void* n) { return Get<uint32_t>(n, kSubtype); }
inline bool IsStill(const void* n) { return Get<uint32_t>(n, kStill) != 0; }
inline double Speed(const void* n) { return Get<double>(n, kSpeed); }
inline uint32_t FieldFlags(const void* n) { return Get<uint32_t>(n, kFieldFlags); }

// The first (at 20 or 280) and second (after it) pointer of a pair.
inline const void* PointerAt(const void* n, uint32_t offset) { return Get<const void*>(n, offset); }
inline void SetPointerAt(void* n, uint32_t offset, const void* p) { Put<const void*>(n, offset, p); }

inline const void* Foreground(const void* n) { return PointerAt(n, kForeground); }
inline const void* Background(const void* n) { return PointerAt(n, kForeground + kSecondPointer); }
inline const void* Incoming(const void* n) { return PointerAt(n, kIncoming); }
inline const void* Outgoing(const void* n) { return PointerAt(n, kIncoming + kSecondPointer); }
inline const void* Input(const void* n) { return PointerAt(n, kIncoming + kSecondPointer); }
const uint32_t kBackgroundAt = kForeground + kSecondPointer;
const uint32_t kOutgoingAt = kIncoming + kSecondPointer;
const uint32_t kInputAt = kIncoming + kSecondPointer;

// The name at 20, bounded by the record and always terminated.
inline void Name(const void* n, char* out, uint32_t outBytes) {
  if (!out || !outBytes) return;
  const char* s = static_cast<const char*>(n) + kName;
  uint32_t i = 0;
  for (; i + 1 < outBytes && i < kPathBytes && s[i]; ++i) out[i] = s[i];
  out[i] = 0;
}

}  // namespace hostseg
