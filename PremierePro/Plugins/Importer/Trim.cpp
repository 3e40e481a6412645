#include "Trim.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "AviReader.h"
#include "AviWriter.h"
#include "FileIdentity.h"
#include "ImportEntry.h"

namespace {

uint8_t* SectorAligned(uint8_t* p, uint32_t sector) {
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + sector - 1) & ~uintptr_t(sector - 1));
}

bool Progress(const ImpTrimRequest* r) {
  if (!r->progress || !r->userData) return true;
  return r->progress(0, 0, r->userData) != 0;
}

std::string PathOf(const char* text, size_t room) {
  size_t n = 0;
  while (n < room && text[n]) ++n;
  return std::string(text, n);
}

}  // namespace

bool IsSameFile(const char* a, const char* b) {
  FileIdentity x, y;
  return IdentifyPath(a, &x) && IdentifyPath(b, &y) && x == y;
}

HRESULT WriteTrimVideoChunk(AviWriter* writer, ChunkNode* node, void* context) {
  TrimContext* c = static_cast<TrimContext*>(context);
  const ImpTrimRequest* r = c->request;
  uint64_t frame = uint64_t(r->start / r->ticksPerFrame) + writer->videoChunksWritten;
  if (frame > 0xFFFFFFFFu) return E_FAIL;
  void* data = nullptr;
  HRESULT hr = c->reader->ReadFrame(static_cast<uint32_t>(frame), c->bounce, &data);
  if (hr != 0) return hr;
  // The writer puts its 16-byte prefix in front of the data and needs it
  // to start a sector.
  uint32_t sector = writer->sectorSize;
  if (reinterpret_cast<uintptr_t>(data) % sector != 16) {
    uint8_t* target = SectorAligned(c->bounce, sector) + 16;
    std::memmove(target, data, writer->format.format.biSizeImage);
    data = target;
  }
  hr = writer->WriteVideoChunk(node, data);
  if (hr != 0) return hr;
  if (!Progress(r)) return E_FAIL;
  writer->videoChunksWritten += 1;
  return 0;
}

HRESULT WriteTrimAudioChunk(AviWriter* writer, ChunkNode* node, void* context) {
  TrimContext* c = static_cast<TrimContext*>(context);
  uint8_t* target = SectorAligned(c->bounce, writer->sectorSize) + 16;
  uint32_t samples = 0;
  HRESULT hr = writer->AudioChunkSamples(&samples, writer->audioChunksWritten);
  if (hr != 0) return hr;
  uint32_t block = c->reader->audioFormat.nBlockAlign;
  if (block == 0) return E_FAIL;
  uint32_t needed = samples * block, done = 0;
  while (needed > 0) {
    // Chunks average the rate, so a planned range can pass the source's
    // last sample by a few: the rest of the last chunk is silence.
    if (!c->streaming && c->audioPosition >= c->soundTotal) {
      std::memset(target + done, 0, needed);
      break;
    }
    void* data = nullptr;
    uint32_t frames = 0;
    hr = c->reader->ReadAudio(*c->sound, c->audioPosition, &data, &frames, &c->overlapped);
    if (hr != 0) return hr;
    uint32_t n = std::min(frames * block, needed);
    if (n == 0) return E_FAIL;
    std::memcpy(target + done, data, n);
    done += n;
    c->audioPosition += n / block;
    needed -= n;
  }
  if (!Progress(c->request)) return E_FAIL;
  hr = writer->WriteAudioChunk(node, target, samples * block);
  writer->audioChunksWritten += 1;
  return hr;
}

int32_t TrimFile(HostStdParms* stdParms, ImpFileRecord* file, void* param) {
  try {
    if (!file || !param) return kImpFailed;
    if (file->fileType != kFileTypeAviv) return kImpBadFile;
    AviReader* reader = AsAviReader(file->reader);
    if (!reader) return kImpBadFile;
    const ImpTrimRequest* r = static_cast<const ImpTrimRequest*>(param);
    if (!r->destination) return kImpWriteFailed;
    std::string source = PathOf(file->path, sizeof file->path);
    std::string destination = PathOf(r->destination->path, sizeof r->destination->path);
    if (destination.empty()) return kImpWriteFailed;
    // A zero timebase would divide by zero; negative ranges fit no movie.
    if (r->ticksPerSecond <= 0 || r->ticksPerFrame <= 0 || r->start < 0 || r->duration < 0)
      return kImpWriteFailed;
    // Writing over the movie being read would destroy it.
    if (IsSameFile(source.c_str(), destination.c_str())) return kImpWriteFailed;

    bool hasVideo = reader->videoStreams != 0, hasSound = reader->audioStreams != 0;
    bool keepVideo = r->keepVideo != 0 && hasVideo, keepSound = r->keepSound != 0 && hasSound;
    int64_t clipDuration = int64_t(r->ticksPerFrame) * reader->frameCount;
    bool rewrite = clipDuration > r->duration || (!r->keepVideo && hasVideo) || (!r->keepSound && hasSound);
    if (!rewrite) {
      if (clipDuration != r->duration) return kImpWriteFailed;
      if (!CopyFileA(source.c_str(), destination.c_str(), TRUE)) return kImpWriteFailed;
      if (ForgetOverwrittenFile(destination)) return kImpOk;
      DeleteFileA(destination.c_str());
      return kImpOutOfMemory;
    }

    uint32_t streams = (keepVideo ? 1 : 0) + (keepSound ? 1 : 0);
    if (streams == 0) return kImpWriteFailed;
    uint64_t frames = uint64_t(r->duration / r->ticksPerFrame);
    uint32_t scale = static_cast<uint32_t>(r->ticksPerFrame), rate = static_cast<uint32_t>(r->ticksPerSecond);
    if (!r->keepVideo) {
      HostUtilityFuncs* utility = stdParms && stdParms->funcs ? stdParms->funcs->utility : nullptr;
      if (!utility || !utility->query) return kImpFailed;
      scale = utility->query(11);
      rate = utility->query(12);
      if (scale == 0 || rate == 0) return kImpWriteFailed;
      uint64_t div = uint64_t(r->ticksPerSecond) * scale;
      frames = (frames * rate + div - 1) / div;
    }
    if (frames > 0xFFFFFFFFu) return kImpWriteFailed;

    AviWriter writer(destination.c_str());
    // Planned before the destination is created: a request that cannot be
    // planned loses nothing.
    if (writer.QuerySectorSize() != 0) return kImpWriteFailed;
    writer.SetMainHeader(streams, static_cast<uint32_t>(frames), reader->format.format.biWidth,
                         reader->format.format.biHeight,
                         static_cast<uint32_t>(FrameDurationFromRate(scale, rate) / 10), 1);
    writer.SetOdmlHeader(static_cast<uint32_t>(frames));
    FrameFormatSlot video = reader->format;
    WAVEFORMATEX sound = reader->audioFormat;
    writer.SetCallbacks(WriteTrimVideoChunk, WriteTrimAudioChunk);
    if (writer.SetUpLayout(static_cast<uint32_t>(frames), scale, rate, keepVideo ? &video : nullptr,
                           keepSound ? &sound : nullptr, 1) != 0)
      return kImpFailed;
    const HRESULT created = writer.CreateOutputFile();
    // A rewrite that stops part way leaves no file: its headers and indexes
    // were planned for chunks that were never written, and the file would
    // claim them. (A create that failed made nothing to remove.)
    struct RemovedUnlessDone {
      AviWriter& writer;
      const std::string& path;
      bool done;
      ~RemovedUnlessDone() {
        if (done) return;
        writer.CloseFile();
        DeleteFileA(path.c_str());
      }
    } output{writer, destination, writer.file == nullptr};
    if (created != 0) return kImpWriteFailed;
    // The file at the destination is new from here on (or gone again).
    if (!ForgetOverwrittenFile(destination)) return kImpOutOfMemory;

    // The reader's sector size sizes the bounce buffer's read room.
    if (reader->OpenFile(false, false) != 0) return kImpWriteFailed;
    TrimContext context = {};
    // Its own buffer and cursor: the importer may read the same reader's
    // sound on other threads meanwhile.
    AviAudioReads soundReads;
    context.sound = &soundReads;
    context.reader = reader;
    context.request = r;
    uint64_t bytes = std::max<uint64_t>(reader->ReadBufferSize(),
                                        uint64_t(sound.nBlockAlign) * writer.maxAudioSamples) +
                     2ull * writer.sectorSize + 24;
    if (bytes > 0x7FFFFFFFu) return kImpOutOfMemory;
    context.bounce = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!context.bounce) return kImpOutOfMemory;
    context.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!context.overlapped.hEvent) {
      VirtualFree(context.bounce, 0, MEM_RELEASE);
      return kImpFailed;
    }
    context.soundTotal = keepSound ? reader->GetAudioSampleCount() : 0;
    context.streaming = writer.streaming;
    if (keepSound)
      context.audioPosition =
          keepVideo ? uint64_t(r->start) * sound.nSamplesPerSec / uint64_t(r->ticksPerSecond) : uint64_t(r->start);

    HRESULT written = writer.WriteAll(&context);
    VirtualFree(context.bounce, 0, MEM_RELEASE);
    CloseHandle(context.overlapped.hEvent);
    HRESULT closed = writer.CloseFile();
    output.done = written == 0 && closed == 0;
    return output.done ? kImpOk : kImpWriteFailed;
  } catch (const std::bad_alloc&) {
    return kImpOutOfMemory;
  } catch (...) {
    return kImpFailed;
  }
}
