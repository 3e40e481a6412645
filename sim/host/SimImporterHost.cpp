/*
 * Provides the importer side of the simulated host. One audio suite converts interleaved 16-bit
 * samples to float channels and logs each call's frame count under its own lock. Two helpers give
 * host row sizes and four-character pixel format lookups. SimImportedFile drives an importer entry
 * through numbered selectors: open and then info on Open, close and dispose on Close, with pixel
 * formats, frames and audio in between. All of these read the info record that Open filled.
 */
#include "SimImporterHost.h"

#include <windows.h>

#include <cstring>

#include "FrameFormat.h"

namespace {

// A process-wide log of conversion calls with its own critical section, separate from SimHost's
// lock.
struct ConversionLog {
  CRITICAL_SECTION lock;
  std::vector<int32_t> calls;
  ConversionLog() { InitializeCriticalSection(&lock); }
};
ConversionLog& Log() {
  static ConversionLog log;
  return log;
}
CRITICAL_SECTION* ConversionLock() { return &Log().lock; }
std::vector<int32_t>& Conversions() { return Log().calls; }

// Input is interleaved: sample i of channel c is at in[i * channelCount + c], scaled by 1/32768,
// so -32768 becomes -1.0 and 16384 becomes 0.5. Invalid arguments return -1 without being logged.
int32_t HOST_API Convert16ToFloat(const void* data, float** channels, int32_t channelCount, int32_t frames) {
  if (!data || !channels || channelCount <= 0 || frames < 0) return -1;
  EnterCriticalSection(ConversionLock());
  Conversions().push_back(frames);
  LeaveCriticalSection(ConversionLock());
  const int16_t* in = static_cast<const int16_t*>(data);
  for (int32_t i = 0; i < frames; ++i)
    for (int32_t c = 0; c < channelCount; ++c) channels[c][i] = in[i * channelCount + c] / 32768.0f;
  return 0;
}

HostAudioSuite MakeAudioSuite() {
  HostAudioSuite s = {};
  s.convert16ToFloat = Convert16ToFloat;
  return s;
}
// Built once at static initialization. All entries are zero except the conversion.
const HostAudioSuite kAudioSuite = MakeAudioSuite();

}  // namespace

void AddImporterSuites(SimHost& host) { host.AddSuite("Premiere Audio Suite", 1, &kAudioSuite); }

std::vector<int32_t> AudioConversions() {
  EnterCriticalSection(ConversionLock());
  std::vector<int32_t> copy = Conversions();
  LeaveCriticalSection(ConversionLock());
  return copy;
}

void ResetAudioConversions() {
  EnterCriticalSection(ConversionLock());
  Conversions().clear();
  LeaveCriticalSection(ConversionLock());
}

// The format's byte count from FrameBytes64 is rounded up to a multiple of 16. For example, 1000
// bytes become 1008. Widths of 0 or less give 0.
int32_t HostRowBytes(uint32_t format, int32_t width) {
  if (width <= 0) return 0;
  uint64_t bytes;
  switch (format) {
    case kHostPixBgra16: bytes = FrameBytes64(width, 1, 64); break;
    case kHostPixV210:
    case kHostPixV211: bytes = FrameBytes64(width, 1, 20); break;
    // Whole pixel pairs.
    case kHostPixUyvy:
    // For an odd width, 2 bytes are added to FrameBytes64's result so that the last pair is
    // complete.
    case kHostPixUyv7: bytes = FrameBytes64(width, 1, 16) + (width & 1) * 2; break;
    default: bytes = FrameBytes64(width, 1, 32); break;
  }
  return static_cast<int32_t>((bytes + 15) / 16 * 16);
}

// The four characters are copied in memory order into a 32-bit value. That value is accepted only
// if it equals one of the six listed formats.
uint32_t HostPixelFormatFromName(const std::string& name) {
  const uint32_t known[] = {kHostPixBgra, kHostPixBgra16, kHostPixV210, kHostPixV211, kHostPixUyvy, kHostPixUyv7};
  if (name.size() != 4) return 0;
  uint32_t v;
  std::memcpy(&v, name.data(), 4);
  for (uint32_t k : known)
    if (k == v) return v;
  return 0;
}

// Closes any file already open before the records are cleared. lstrcpynA truncates the path to the
// record's buffer and terminates it. Open passes the address of reader_ to selector 7, and calls
// selector 26 only if that succeeds.
int32_t SimImportedFile::Open(const std::string& path) {
  Close();
  file_ = {};
  info_ = {};
  lstrcpynA(file_.path, path.c_str(), sizeof file_.path);
  int32_t r = Call(7, &reader_, &file_);
  if (r != 0) return r;
  infoResult_ = Call(26, &file_, &info_);
  return infoResult_;
}

// Calls selector 8, then selector 9 for the private data. Both are cleared afterwards, so a second
// Close, or the destructor, calls neither.
void SimImportedFile::Close() {
  if (reader_) Call(8, &reader_, nullptr);
  if (info_.privateData) Call(9, &reader_, info_.privateData);
  info_.privateData = nullptr;
  reader_ = nullptr;
}

std::vector<uint32_t> SimImportedFile::PixelFormats() {
  std::vector<uint32_t> formats;
  // The index is passed as param1 in pointer form. The loop stops at the first nonzero answer, so
  // at most 16 formats are listed.
  for (intptr_t i = 0; i < 16; ++i) {
    ImpPixelFormatRecord rec = {};
    rec.privateData = info_.privateData;
    if (Call(27, reinterpret_cast<void*>(i), &rec) != 0) break;
    formats.push_back(rec.format);
  }
  return formats;
}

int32_t SimImportedFile::Frame(uint32_t frame, uint32_t format, int32_t width, int32_t height,
                               std::vector<uint8_t>* pixels, int32_t* rowBytes) {
  const int32_t rb = HostRowBytes(format, width);
  // The buffer is zeroed and sized from the magnitude of the height, with rows as HostRowBytes
  // gives them.
  pixels->assign(size_t(rb) * size_t(height < 0 ? -height : height), 0);
  if (rowBytes) *rowBytes = rb;
  ImpImageRequest req = {};
  req.width = width;
  req.height = height;
  req.rowBytes = rb;
  req.pixels = pixels->data();
  req.format = format;
  // Times in units of the file's scale, as the host counts them.
  req.duration = info_.scale > 0 ? info_.scale : 1;
  // For a scale of 25, frame 3 gets a duration of 25 and a time of 75.
  req.time = static_cast<int32_t>(frame) * req.duration;
  return Call(5, reader_, &req);
}

int32_t SimImportedFile::Audio(int64_t first, uint32_t count, std::vector<std::vector<float>>* channels) {
  const int32_t n = info_.channels > 0 ? info_.channels : 0;
  // Every sample is prefilled with -7.0, so any the importer leaves unwritten stay visible. A
  // negative channel count gives no channels.
  channels->assign(size_t(n), std::vector<float>(count, -7.0f));
  std::vector<float*> pointers;
  for (auto& c : *channels) pointers.push_back(c.data());
  ImpAudioRequest req = {};
  req.first = first;
  req.count = count;
  req.channels = pointers.data();
  req.privateData = info_.privateData;
  return Call(25, reader_, &req);
}
