// The host stand-in's side of the importer: its audio suite, and a file
// driven through an importer entry the way the host imports a movie.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "SimHost.h"
#include "host/ImporterRecords.h"

typedef int32_t(HOST_API* ImportEntryFn)(int32_t selector, HostStdParms* stdParms, void* param1, void* param2);

// Registers "Premiere Audio Suite" version 1 with the host.
void AddImporterSuites(SimHost& host);
// The sample-frame count of every call of the suite's conversion since the
// last reset, in order.
std::vector<int32_t> AudioConversions();
void ResetAudioConversions();

// Row bytes the stand-in gives a host buffer of this format and width:
// the format's own, rounded up to 16 bytes.
int32_t HostRowBytes(uint32_t format, int32_t width);
// The format named by its four characters ("bgra", "v211", ...); 0 if unknown.
uint32_t HostPixelFormatFromName(const std::string& name);

class SimImportedFile {
 public:
  SimImportedFile(SimHost& host, ImportEntryFn entry) : host_(host), entry_(entry) {}
  ~SimImportedFile() { Close(); }
  SimImportedFile(const SimImportedFile&) = delete;
  SimImportedFile& operator=(const SimImportedFile&) = delete;

  // Selector 7, then selector 26; the first failing answer.
  int32_t Open(const std::string& path);
  // Selectors 8 and 9.
  void Close();

  const ImpFileInfo& Info() const { return info_; }
  void* Reader() const { return reader_; }
  HostHandle PrivateData() const { return info_.privateData; }
  int32_t LastInfoResult() const { return infoResult_; }
  std::vector<uint32_t> PixelFormats();

  // Frame n in a host format and size; pixels get rowBytes x height bytes.
  int32_t Frame(uint32_t frame, uint32_t format, int32_t width, int32_t height, std::vector<uint8_t>* pixels,
                int32_t* rowBytes);
  // count sample frames from first (negative: go on), one float vector a channel.
  int32_t Audio(int64_t first, uint32_t count, std::vector<std::vector<float>>* channels);
  int32_t Call(int32_t selector, void* param1, void* param2) {
    return entry_(selector, host_.StdParms(), param1, param2);
  }

 private:
  SimHost& host_;
  ImportEntryFn entry_;
  void* reader_ = nullptr;
  ImpFileRecord file_ = {};
  ImpFileInfo info_ = {};
  int32_t infoResult_ = 0;
};
