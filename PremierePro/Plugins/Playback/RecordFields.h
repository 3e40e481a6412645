// Fields of the host's records, read and written by byte offset: the
// records are the host's, with no alignment promised.
#pragma once
#include <cstdint>
#include <cstring>

template <typename T>
T Field(const void* record, uint32_t offset) {
  T v;
  std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
  return v;
}

template <typename T>
void PutField(void* record, uint32_t offset, T v) {
  std::memcpy(static_cast<uint8_t*>(record) + offset, &v, sizeof v);
}
