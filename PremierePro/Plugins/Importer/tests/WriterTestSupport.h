// Helpers of the writer and trim tests: formats, a scratch folder, and a
// pattern source whose callbacks feed the writer known frames and sound.
#pragma once
#include <windows.h>
#include <mmreg.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "AviTestSupport.h"
#include "AviWriter.h"
#include "FrameFormat.h"

namespace writertest {

// A v210 slot at 20 bits per pixel, so biSizeImage comes from FrameBytes at that depth; biSize 40
// is the size of a BITMAPINFOHEADER.
inline FrameFormatSlot V210(int32_t width, int32_t height) {
  FrameFormatSlot s = {};
  s.format.biSize = 40;
  s.format.biWidth = width;
  s.format.biHeight = height;
  s.format.biPlanes = 1;
  s.format.biBitCount = 20;
  s.format.biCompression = kFourccV210;
  s.format.biSizeImage = FrameBytes(width, height, 20);
  return s;
}

// Interleaved 16-bit PCM; for example 48000 Hz stereo gives nBlockAlign 4 and nAvgBytesPerSec
// 192000.
inline WAVEFORMATEX Pcm16(uint32_t rate, uint16_t channels) {
  WAVEFORMATEX w = {};
  w.wFormatTag = WAVE_FORMAT_PCM;
  w.nChannels = channels;
  w.nSamplesPerSec = rate;
  w.nBlockAlign = static_cast<WORD>(2 * channels);
  w.nAvgBytesPerSec = rate * w.nBlockAlign;
  w.wBitsPerSample = 16;
  return w;
}

// CreateDirectoryA's result is ignored, so a folder that already exists is used as it is.
inline std::string ScratchDir() {
  std::string d = avitest::EnvPath("VYR_WRITER_SCRATCH");
  CreateDirectoryA(d.c_str(), nullptr);
  return d;
}
inline std::string Scratch(const std::string& name) { return ScratchDir() + "\\" + name; }

// Frames and sound that the writer's callbacks hand over, kept to compare.
struct Pattern {
  // sampleRate is unused; blockAlign is 2 bytes per channel, matching Pcm16.
  Pattern(int32_t width, int32_t height, uint32_t sampleRate, uint16_t channels)
      : frameBytes(FrameBytes(width, height, 20)), blockAlign(2u * channels) {
    (void)sampleRate;
    // Room for one frame plus 64 KiB plus four 4096-byte pages; VirtualAlloc returns page-aligned
    // memory, so the offset Data adds starts just past a page boundary.
    bufferBytes = frameBytes + 64 * 1024 + 4 * 4096;
    buffer = static_cast<uint8_t*>(VirtualAlloc(nullptr, bufferBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  ~Pattern() { VirtualFree(buffer, 0, MEM_RELEASE); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Bytes follow f*131 + i*7 + i/256 kept to 8 bits; for example f=2, i=300 gives 2363, stored as
  // 59. The first four bytes are then overwritten with f, so each frame names its own number.
  std::vector<uint8_t> Frame(uint32_t f) const {
    std::vector<uint8_t> v(frameBytes);
    for (uint32_t i = 0; i < frameBytes; ++i) v[i] = static_cast<uint8_t>(f * 131 + i * 7 + (i >> 8));
    std::memcpy(v.data(), &f, 4);
    return v;
  }
  // Where a chunk's data goes: 16 bytes past a page, the rest of the
  // buffer dirty so that fillers must be cleared.
  uint8_t* Data() {
    // Every call dirties the whole buffer again, so bytes left from an earlier chunk cannot pass
    // as cleared filler.
    std::memset(buffer, dirt, bufferBytes);
    return buffer + 16;
  }
  // Expected video is frames 0 to frames-1 regenerated in order, and is left empty when no video
  // chunk was ever written. Expected audio is exactly the bytes the audio callback recorded.
  bool SaveExpected(const std::string& path, uint32_t frames) const {
    std::string video;
    if (frameBytes && videoWritten)
      for (uint32_t f = 0; f < frames; ++f) {
        std::vector<uint8_t> v = Frame(f);
        video.append(reinterpret_cast<const char*>(v.data()), v.size());
      }
    return avitest::WriteWhole(path + ".video", video) &&
           avitest::WriteWhole(path + ".audio", std::string(sound.begin(), sound.end()));
  }

  uint32_t frameBytes, blockAlign;
  size_t bufferBytes;
  uint8_t* buffer;
  uint8_t dirt = 0x5A;
  // The maximum value means no frame fails unless a test lowers it.
  uint32_t failAtFrame = 0xFFFFFFFFu;
  bool videoWritten = false;
  uint64_t samplesMade = 0;
  std::vector<uint8_t> sound;
};

inline HRESULT PatternVideo(AviWriter* w, ChunkNode* node, void* context) {
  Pattern* p = static_cast<Pattern*>(context);
  // The frame number is the writer's count of written video chunks, which this callback raises
  // only after a successful write, so calls produce frames 0, 1, 2 and so on.
  uint32_t f = w->videoChunksWritten;
  if (f >= p->failAtFrame) return E_FAIL;
  uint8_t* data = p->Data();
  std::vector<uint8_t> v = p->Frame(f);
  std::memcpy(data, v.data(), v.size());
  HRESULT hr = w->WriteVideoChunk(node, data);
  if (hr != 0) return hr;
  p->videoWritten = true;
  w->videoChunksWritten += 1;
  return 0;
}

inline HRESULT PatternAudio(AviWriter* w, ChunkNode* node, void* context) {
  Pattern* p = static_cast<Pattern*>(context);
  uint32_t samples = 0;
  HRESULT hr = w->AudioChunkSamples(&samples, w->audioChunksWritten);
  if (hr != 0) return hr;
  uint8_t* data = p->Data();
  uint32_t bytes = samples * p->blockAlign;
  for (uint32_t i = 0; i < bytes / 2; ++i) {
    // Continues from the 16-bit words already recorded, so sound forms one unbroken sequence
    // across chunks; for example after 1000 words the next is 37011.
    uint16_t v = static_cast<uint16_t>((p->sound.size() / 2 + i) * 37 + 11);
    std::memcpy(data + 2 * i, &v, 2);
  }
  hr = w->WriteAudioChunk(node, data, bytes);
  if (hr != 0) return hr;
  // Kept only after the writer accepted the chunk, so the expected audio matches what was written.
  p->sound.insert(p->sound.end(), data, data + bytes);
  p->samplesMade += samples;
  w->audioChunksWritten += 1;
  return 0;
}

// Creates the file and plans a pattern movie: v210 frames when video is
// set, 16-bit sound when sampleRate is not 0.
inline HRESULT PlanPatternMovie(AviWriter& w, uint32_t frames, int32_t width, int32_t height, uint32_t scale,
                                uint32_t rate, uint32_t sampleRate, uint16_t channels, bool video) {
  HRESULT hr = w.CreateOutputFile();
  if (hr != 0) return hr;
  // One stream each for video and for sound, so a movie with neither plans 0 streams.
  uint32_t streams = (video ? 1 : 0) + (sampleRate ? 1 : 0);
  w.SetMainHeader(streams, frames, width, height, 40000, 1);
  w.SetOdmlHeader(frames);
  w.SetCallbacks(PatternVideo, PatternAudio);
  FrameFormatSlot v = V210(width, height);
  WAVEFORMATEX a = Pcm16(sampleRate, channels);
  // A null format tells the writer to plan no stream of that kind.
  return w.SetUpLayout(frames, scale, rate, video ? &v : nullptr, sampleRate ? &a : nullptr, 1);
}

}  // namespace writertest
