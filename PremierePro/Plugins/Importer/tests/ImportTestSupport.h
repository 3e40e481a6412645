// Helpers of the importer tests: reference paths, files, canary records and
// a host with the importer's suites.
#pragma once
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AviTestSupport.h"
#include "SimImporterHost.h"

namespace imptest {

using avitest::ReadWhole;
using avitest::WinPath;
using avitest::WriteWhole;

inline std::string RefDir() { return avitest::EnvPath("VYR_IMPORT_REFS"); }
inline std::string Ref(const std::string& name) { return RefDir() + "\\" + name; }
inline std::string Scratch(const std::string& name) {
  std::string d = avitest::EnvPath("VYR_IMPORT_SCRATCH");
  CreateDirectoryA(d.c_str(), nullptr);
  return d + "\\" + name;
}
// A fresh copy of a reference movie in the scratch folder.
inline std::string CopyRef(const std::string& ref, const std::string& name) {
  std::string path = Scratch(name);
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(path.c_str());
  if (!CopyFileA(Ref(ref).c_str(), path.c_str(), FALSE)) return std::string();
  return path;
}
inline bool Exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Loads the player before the tests, as the host has it loaded.
class PlayerLoaded : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_NE(nullptr, LoadLibraryA("VYRPlayer.prm")); }
};

const uint8_t kCanary = 0xA5;

// A record filled with canary bytes, with room past its end that must stay so.
template <size_t N>
struct Canaried {
  uint8_t bytes[N + 64];
  Canaried() { std::memset(bytes, kCanary, sizeof bytes); }
  void* get() { return bytes; }
  bool TailIntact(size_t from = N) const {
    for (size_t i = from; i < sizeof bytes; ++i)
      if (bytes[i] != kCanary) return false;
    return true;
  }
  uint32_t Word(size_t offset) const {
    uint32_t v;
    std::memcpy(&v, bytes + offset, 4);
    return v;
  }
};

inline uint32_t Fourcc(const char (&s)[5]) {
  uint32_t v;
  std::memcpy(&v, s, 4);
  return v;
}

}  // namespace imptest
