// Helpers of the AVI reader tests: paths under Wine, whole-file reads,
// page-aligned buffers and a small RIFF builder for movies ffmpeg never writes.
#pragma once
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AviFormat.h"

namespace avitest {

// A Unix path as Wine's Z: drive sees it.
inline std::string WinPath(const std::string& unixPath) {
  std::string p = "Z:" + unixPath;
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

inline std::string EnvPath(const char* name) {
  const char* v = std::getenv(name);
  return v ? WinPath(v) : std::string();
}

// Folder of the ffmpeg reference movies.
inline std::string RefDir() { return EnvPath("VYR_AVI_REFS"); }
inline std::string Ref(const std::string& name) { return RefDir() + "\\" + name; }

// A scratch folder for the files a test writes.
inline std::string ScratchDir() {
  std::string d = EnvPath("VYR_AVI_SCRATCH");
  CreateDirectoryA(d.c_str(), nullptr);
  return d;
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Page-aligned buffer, as playback hands the readers, with a guard area
// after the size asked for that must stay untouched.
class AlignedBuffer {
 public:
  static const size_t kGuard = 4096;
  explicit AlignedBuffer(size_t size) : size_(size) {
    total_ = (size + kGuard + 4095) / 4096 * 4096;
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, total_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    std::memset(base_, 0xA5, total_);
  }
  ~AlignedBuffer() { VirtualFree(base_, 0, MEM_RELEASE); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  uint8_t* data() { return base_; }
  bool GuardIntact() const {
    for (size_t i = size_; i < total_; ++i)
      if (base_[i] != 0xA5) return false;
    return true;
  }

 private:
  uint8_t* base_;
  size_t size_, total_;
};

// Page-aligned buffer followed by a page that faults on any access, so a
// read or conversion past the size asked for crashes the test.
class GuardPageBuffer {
 public:
  explicit GuardPageBuffer(size_t size) {
    size_t pages = (size + 4095) / 4096 * 4096;
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, pages + 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    DWORD old;
    if (base_) VirtualProtect(base_ + pages, 4096, PAGE_NOACCESS, &old);
    // Unbuffered reads need the start on a page: the guard page follows the
    // size rounded up to whole pages.
    data_ = base_;
    size_ = size;
  }
  ~GuardPageBuffer() {
    if (base_) VirtualFree(base_, 0, MEM_RELEASE);
  }
  GuardPageBuffer(const GuardPageBuffer&) = delete;
  GuardPageBuffer& operator=(const GuardPageBuffer&) = delete;
  uint8_t* data() { return data_; }
  void Fill(uint8_t v) { std::memset(data_, v, size_); }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Builds RIFF bytes: chunks, lists with their sizes patched at the end.
class Riff {
 public:
  std::string bytes;

  size_t Begin(const char* code, const char* type) {
    size_t at = bytes.size();
    Code(code);
    U32(0);
    Code(type);
    return at;
  }
  void End(size_t at) { Patch32(at + 4, static_cast<uint32_t>(bytes.size() - at - 8)); }
  // A chunk; pad adds the zero byte the published format puts after odd data.
  size_t Chunk(const char* code, const void* data, size_t n, bool pad = false) {
    size_t at = bytes.size();
    Code(code);
    U32(static_cast<uint32_t>(n));
    bytes.append(static_cast<const char*>(data), n);
    if (pad && (n & 1)) bytes.push_back('\0');
    return at;
  }
  size_t Chunk(const char* code, const std::string& data, bool pad = false) {
    return Chunk(code, data.data(), data.size(), pad);
  }
  void Code(const char* c) { bytes.append(c, 4); }
  void U32(uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); }
  void Patch32(size_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
  template <typename T>
  void Put(const T& v) {
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
};

template <typename T>
std::string Bytes(const T& v) {
  return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace avitest
