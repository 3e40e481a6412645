// Size checks the still, sequence and movie readers share.
#pragma once
#include <cstdint>

// No frame of any layout the system plays comes near this; a larger size
// made from a file's fields is a damaged file.
const uint64_t kMaxFrameBytes = 1ull << 30;

// True when a frame of this many bytes can be read: no larger than any
// frame the system plays, so the read buffer (the frame, two sectors of
// any volume and 8 bytes) is always counted in 32 bits.
inline bool StillFrameFits(uint64_t frameBytes, uint32_t sectorSize) {
  const uint64_t sector = sectorSize ? sectorSize : 4096;
  return frameBytes > 0 && frameBytes <= kMaxFrameBytes && frameBytes + 2 * sector + 8 <= 0xFFFFFFFFull;
}
