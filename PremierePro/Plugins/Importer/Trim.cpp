// Selector 35: a movie's kept range into a new OpenDML movie through the
// AVI writer, or the movie copied whole when nothing would change.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "AviReader.h"
#include "AviWriter.h"
#include "ImportEntry.h"

namespace {

// What the writer's callbacks need: the source, the request, the bounce
// buffer (sector-aligned: unbuffered reads and writes use it), the next
// sound position and the event of the sound reads.
struct TrimContext {
  AviReader* reader;
  const ImpTrimRequest* request;
  uint8_t* bounce;
  uint64_t soundPosition;
  OVERLAPPED overlapped;
  uint8_t* aligned;          // the bounce buffer from its first sector boundary
  uint64_t soundTotal;       // sample frames the source holds
  bool streaming;
};

std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// Same file whatever the spelling: volume and file index.
bool SameFile(const std::string& a, const std::string& b) {
  auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION x, y;
  if (!identity(a, &x) || !identity(b, &y)) return false;
  return x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

bool KeepGoing(const ImpTrimRequest* r) { return !(r->progress && r->userData) || r->progress(0, 0, r->userData) != 0; }

HRESULT WriteTrimVideoChunk(AviWriter* writer, ChunkNode* node, void* c) {
  TrimContext* t = static_cast<TrimContext*>(c);
  const uint32_t frame =
      static_cast<uint32_t>(t->request->start / t->request->ticksPerFrame) + writer->videoChunksWritten;
  void* got = nullptr;
  HRESULT hr = t->reader->ReadFrame(frame, t->aligned, &got);
  if (hr != 0) return hr < 0 ? hr : E_FAIL;
  uint8_t* data = static_cast<uint8_t*>(got);
  const uint32_t S = writer->sectorSize;
  if (reinterpret_cast<uintptr_t>(data) % S != 16) {
    std::memmove(t->aligned + 16, data, writer->format.format.biSizeImage);
    data = t->aligned + 16;
  }
  hr = writer->WriteVideoChunk(node, data);
  if (hr != 0) return hr;
  if (!KeepGoing(t->request)) return E_FAIL;
  writer->videoChunksWritten += 1;
  return 0;
}

HRESULT WriteTrimAudioChunk(AviWriter* writer, ChunkNode* node, void* c) {
  TrimContext* t = static_cast<TrimContext*>(c);
  uint8_t* target = t->aligned + 16;
  uint32_t samples = 0;
  HRESULT hr = writer->AudioChunkSamples(&samples, writer->audioChunksWritten);
  if (hr != 0) return hr;
  const uint32_t align = t->reader->audioFormat.nBlockAlign;
  uint64_t needed = uint64_t(samples) * align, done = 0;
  while (needed > 0) {
    // The plan's sample count can pass the source's last sample by a few
    // (its chunks average the rate): the rest of the last chunk is silence.
    if (!t->streaming && t->soundPosition >= t->soundTotal) {
      std::memset(target + done, 0, static_cast<size_t>(needed));
      break;
    }
    void* data = nullptr;
    uint32_t frames = 0;
    ResetEvent(t->overlapped.hEvent);
    hr = t->reader->ReadAudio(t->soundPosition, &data, &frames, &t->overlapped);
    if (hr != 0) return hr < 0 ? hr : E_FAIL;
    const uint64_t n = std::min<uint64_t>(uint64_t(frames) * align, needed);
    if (n == 0) return E_FAIL;
    std::memcpy(target + done, data, static_cast<size_t>(n));
    t->soundPosition += n / align;
    done += n;
    needed -= n;
  }
  if (!KeepGoing(t->request)) return E_FAIL;
  hr = writer->WriteAudioChunk(node, target, samples * align);
  writer->audioChunksWritten += 1;
  return hr;
}

int32_t Rewrite(HostStdParms* stdParms, AviReader* reader, const ImpTrimRequest* r, const std::string& destination,
                bool video, bool sound) {
  const int64_t tps = r->ticksPerSecond, tpf = r->ticksPerFrame;
  int64_t frames = r->duration / tpf;
  uint32_t scale = static_cast<uint32_t>(tpf), rate = static_cast<uint32_t>(tps);
  if (!video) {
    HostUtilityFuncs* u = stdParms && stdParms->funcs ? stdParms->funcs->utility : nullptr;
    if (!u || !u->query) return kImpWriteFailed;
    scale = u->query(11);
    rate = u->query(12);
    if (!scale || !rate) return kImpWriteFailed;
    const uint64_t num = uint64_t(frames) * rate, den = uint64_t(tps) * scale;
    frames = static_cast<int64_t>((num + den - 1) / den);
  }
  if (frames > 0x7FFFFFFF) return kImpFailed;
  std::unique_ptr<AviWriter> writer(new AviWriter(destination.c_str()));
  if (writer->CreateOutputFile() != 0) return kImpWriteFailed;
  const uint32_t streams = (video ? 1 : 0) + (sound ? 1 : 0);
  const FrameFormat& f = reader->format.format;
  writer->SetMainHeader(streams, static_cast<uint32_t>(frames), f.biWidth, f.biHeight,
                        static_cast<uint32_t>(FrameDurationFromRate(scale, rate) / 10), 1);
  writer->SetOdmlHeader(static_cast<uint32_t>(frames));
  const FrameFormatSlot slot = reader->format;
  const WAVEFORMATEX wfx = reader->audioFormat;
  writer->videoCallback = WriteTrimVideoChunk;
  writer->audioCallback = WriteTrimAudioChunk;
  if (writer->SetUpLayout(static_cast<uint32_t>(frames), scale, rate, video ? &slot : nullptr,
                          sound ? &wfx : nullptr, 1) != 0)
    return kImpFailed;

  const uint32_t S = writer->sectorSize;
  const uint64_t bytes = std::max<uint64_t>(reader->ReadBufferSize(), uint64_t(wfx.nBlockAlign) * writer->maxAudioSamples) +
                         2ull * S + 24;
  if (bytes > (1ull << 31)) return kImpOutOfMemory;
  uint8_t* bounce = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes + S), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (!bounce) return kImpOutOfMemory;
  TrimContext t = {};
  t.reader = reader;
  t.request = r;
  t.bounce = bounce;
  t.aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(bounce) + S - 1) & ~uintptr_t(S - 1));
  t.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  t.soundTotal = sound ? reader->GetAudioSampleCount() : 0;
  t.streaming = writer->streaming;
  if (sound) t.soundPosition = video ? uint64_t(r->start) * wfx.nSamplesPerSec / uint64_t(tps) : uint64_t(r->start);
  HRESULT hr = t.overlapped.hEvent ? writer->WriteAll(&t) : E_FAIL;
  VirtualFree(bounce, 0, MEM_RELEASE);
  if (t.overlapped.hEvent) CloseHandle(t.overlapped.hEvent);
  reader->FreeAudioBuffer();
  const HRESULT closed = writer->CloseFile();
  return hr != 0 || closed != 0 ? kImpWriteFailed : kImpOk;
}

}  // namespace

int32_t TrimFile(HostStdParms* stdParms, ImpFileRecord* file, void* request) {
  try {
    const ImpTrimRequest* r = static_cast<const ImpTrimRequest*>(request);
    if (!file || !r) return kImpFailed;
    if (file->fileType != kFileTypeAviv) return kImpBadFile;
    AviReader* reader = AsAviReader(file->reader);
    if (!reader) return kImpFailed;
    if (!r->destination || r->ticksPerSecond <= 0 || r->ticksPerFrame <= 0 || r->start < 0 || r->duration < 0)
      return kImpWriteFailed;
    const std::string source = FieldText(file->path, sizeof file->path);
    const std::string destination = FieldText(r->destination->path, sizeof r->destination->path);
    if (destination.empty() || destination.size() == sizeof r->destination->path) return kImpWriteFailed;
    const bool hasVideo = reader->videoStreams != 0, hasSound = reader->audioStreams != 0;
    const int64_t clipDuration = int64_t(r->ticksPerFrame) * reader->frameCount;
    const bool rewrite = clipDuration > r->duration || (!r->keepVideo && hasVideo) || (!r->keepSound && hasSound);
    if (!rewrite) {
      if (clipDuration != r->duration) return kImpWriteFailed;
      return CopyFileA(source.c_str(), destination.c_str(), TRUE) ? kImpOk : kImpWriteFailed;
    }
    const bool video = r->keepVideo && hasVideo, sound = r->keepSound && hasSound;
    // Nothing kept is nothing to write; a destination that is the source
    // would be emptied while it is read.
    if (!video && !sound) return kImpWriteFailed;
    if (SameFile(source, destination)) return kImpWriteFailed;
    return Rewrite(stdParms, reader, r, destination, video, sound);
  } catch (const std::bad_alloc&) {
    return kImpOutOfMemory;
  } catch (...) {
    return kImpFailed;
  }
}
