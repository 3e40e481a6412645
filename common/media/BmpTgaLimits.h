// Size checks the still, sequence and movie readers share.
#pragma once
#include <cstdint>

// True when a frame of this many bytes can be read: the read buffer (the
// frame, two sectors and 8 bytes) must still be counted in 32 bits.
inline bool StillFrameFits(uint64_t frameBytes, uint32_t sectorSize) {
  const uint64_t sector = sectorSize ? sectorSize : 4096;
  return frameBytes > 0 && frameBytes + 2 * sector + 8 <= 0xFFFFFFFFull;
}
