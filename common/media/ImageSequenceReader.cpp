/*
 * Reads a numbered run of BMP or TGA files as one clip by keeping one frame reader per file. Open
 * parses the number out of the path, opens the first frame on the calling thread and then starts a
 * scan thread that appends readers for the following numbers. Reads look a frame up by index and
 * pass the call to its reader. The count is published only after each entry is stored, and the
 * thread must be stopped before any reader is freed.
 */
#include "ImageSequenceReader.h"

#include <cstring>
#include <new>

#include "BmpReader.h"
#include "TgaReader.h"

// frames() zeroes every block pointer; OpenNextFrame allocates a block only where it finds null.
ImageSequenceReader::ImageSequenceReader(const char* path, uint32_t type, HRESULT* result)
    : MediaReader(path), fileType(type), nameCapacity(0), startNumber(0), frames(), stopScan(0), scanThread(nullptr) {
  if (result) *result = 0;
}

ImageSequenceReader::~ImageSequenceReader() {
  // The scan thread uses the pattern and the frame blocks: it must be gone,
  // however long that takes, before any of them is freed.
  WaitForScan();
  const uint32_t n = FramesFound();
  for (uint32_t i = 0; i < n; ++i) delete frames.At(i);
  for (MediaReader**& block : frames.blocks) {
    delete[] block;
    block = nullptr;
  }
}

void ImageSequenceReader::WaitForScan() noexcept {
  // The flag is raised first so the scan loop leaves after the frame it is opening; without it the
  // wait could last through the whole sequence.
  InterlockedExchange(&stopScan, 1);
  if (scanThread) {
    WaitForSingleObject(scanThread, INFINITE);
    CloseHandle(scanThread);
    scanThread = nullptr;
  }
}

void ImageSequenceReader::StopScan() noexcept {
  WaitForScan();
  CloseFile();
}

uint32_t ImageSequenceReader::FramesFound() const noexcept {
  // Paired with the release in OpenNextFrame: the entry is stored first.
  return uint32_t(InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(const_cast<uint32_t*>(&frameCount)), 0, 0));
}

HRESULT ImageSequenceReader::BuildPattern() noexcept {
  try {
    // Worked case: C:\clips\shot0099.tga gives prefix C:\clips\shot, width 4, start 99 and suffix
    // .tga. A name with no digits just before its last dot fails.
    const std::string& p = path;
    size_t nameStart = p.find_last_of("\\/");
    nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
    size_t dot = p.rfind('.');
    if (dot == std::string::npos || dot < nameStart) return E_FAIL;
    size_t first = dot;
    while (first > nameStart && p[first - 1] >= '0' && p[first - 1] <= '9') --first;
    if (first == dot) return E_FAIL;
    uint64_t value = 0;
    for (size_t i = first; i < dot; ++i) {
      value = value * 10 + uint64_t(p[i] - '0');
      if (value > 0x7FFFFFFFull) return E_FAIL;  // the first number is a signed 32-bit value
    }
    startNumber = int32_t(value);
    pattern.prefix = p.substr(0, first);
    pattern.suffix = p.substr(dot);
    pattern.width = uint32_t(dot - first);
    nameCapacity = uint32_t(p.size()) + 17;
    nameBuffer.reserve(nameCapacity);
    return 0;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
}

std::string ImageSequenceReader::FrameName(uint32_t i) const {
  const int64_t number = int64_t(startNumber) + i;
  if (number > 0x7FFFFFFF) return std::string();
  char digits[16];
  int n = 0;
  // Digits are made in reverse order; the test on n writes a single 0 for the number 0.
  for (int64_t v = number; v || !n; v /= 10) digits[n++] = char('0' + v % 10);
  std::string name = pattern.prefix;
  // Padded to the width of the first name but never cut: start 9999 with i 1 gives shot10000.
  for (uint32_t k = uint32_t(n); k < pattern.width; ++k) name += '0';
  while (n) name += digits[--n];
  name += pattern.suffix;
  if (nameCapacity && name.size() > nameCapacity - 1) name.resize(nameCapacity - 1);
  return name;
}

// 0 = frame appended, 1 = no such frame (the sequence ends), < 0 = error.
HRESULT ImageSequenceReader::OpenNextFrame() noexcept {
  const uint32_t i = frameCount;  // only this thread of control appends
  if (i >= ImageSequenceFrames::kMaxFrames) return 1;
  MediaReader* reader = nullptr;
  HRESULT hr = 0;
  try {
    nameBuffer = FrameName(i);
    if (nameBuffer.empty()) return 1;  // the next number would overflow
    if (fileType == kFileTypeTarga)
      reader = new TgaReader(nameBuffer.c_str(), &hr);
    else
      reader = new BmpReader(nameBuffer.c_str(), &hr);
  } catch (...) {
    delete reader;
    return E_OUTOFMEMORY;
  }
  if (hr < 0) {
    delete reader;
    return hr;
  }
  // A file that will not open ends the sequence rather than failing the clip.
  if (reader->Open() < 0) {
    delete reader;
    return 1;
  }
  if (i > 0) {
    // Frames are read into buffers sized for frame 0: another format ends
    // the sequence, as a missing number does.
    const MediaReader* first = frames.At(0);
    const FrameFormat& a = first->format.format;
    const FrameFormat& b = reader->format.format;
    if (a.biWidth != b.biWidth || a.biHeight != b.biHeight || a.biBitCount != b.biBitCount ||
        a.biCompression != b.biCompression || a.biSizeImage != b.biSizeImage) {
      delete reader;
      return 1;
    }
  }
  // For example, index 1500 falls in block 1 at slot 476.
  MediaReader**& block = frames.blocks[i >> ImageSequenceFrames::kBlockBits];
  if (!block) {
    block = new (std::nothrow) MediaReader*[ImageSequenceFrames::kBlockSize]();
    if (!block) {
      delete reader;
      return E_OUTOFMEMORY;
    }
  }
  block[i & (ImageSequenceFrames::kBlockSize - 1)] = reader;
  // Publish the count only after the entry is stored.
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&frameCount), LONG(i + 1));
  return 0;
}

HRESULT ImageSequenceReader::Open() noexcept {
  HRESULT hr = BuildPattern();
  if (hr < 0) return hr;
  hr = OpenNextFrame();
  if (hr < 0) return hr;
  // No first frame means no clip.
  if (hr == 1) return E_FAIL;
  format = frames.At(0)->format;
  videoStreams = 1;
  audioStreams = 0;
  // Started only once frame 0 is stored, so the thread appends only from frame 1 on.
  scanThread = CreateThread(nullptr, 0, ScanThread, this, 0, nullptr);
  if (!scanThread) return E_OUTOFMEMORY;
  return 0;
}

DWORD WINAPI ImageSequenceReader::ScanThread(void* self) {
  ImageSequenceReader* r = static_cast<ImageSequenceReader*>(self);
  // Ends on the stop flag or on any non-zero result: a missing or different file, the frame limit,
  // or an error.
  while (!InterlockedCompareExchange(&r->stopScan, 0, 0))
    if (r->OpenNextFrame() != 0) break;
  return r->FramesFound() ? 0 : DWORD(E_FAIL);
}

MediaReader* ImageSequenceReader::FrameReader(uint32_t frame, HRESULT* error) const noexcept {
  const uint32_t n = FramesFound();
  if (!n) {
    *error = E_POINTER;
    return nullptr;
  }
  if (frame >= n) {
    *error = E_INVALIDARG;
    return nullptr;
  }
  return frames.At(frame);
}

HRESULT ImageSequenceReader::BeginRead(uint32_t frame, void* buffer, OVERLAPPED* overlapped) noexcept {
  if (!buffer) return E_POINTER;
  HRESULT hr = E_POINTER;
  MediaReader* reader = FrameReader(frame, &hr);
  if (!reader) return hr;
  // Each file is a one-frame reader, so its own frame number is always 0.
  return reader->BeginRead(0, buffer, overlapped);
}

HRESULT ImageSequenceReader::EndRead(uint32_t frame, void* buffer, void** data, OVERLAPPED* pending) noexcept {
  if (!buffer || !data) return E_POINTER;
  HRESULT hr = E_POINTER;
  MediaReader* reader = FrameReader(frame, &hr);
  if (!reader) return hr;
  return reader->EndRead(0, buffer, data, pending);
}

uint32_t ImageSequenceReader::ReadBufferSize() noexcept {
  // Every frame matches frame 0's format, so frame 0's reader sizes the buffer for all of them.
  return FramesFound() ? frames.At(0)->ReadBufferSize() : MediaReader::ReadBufferSize();
}
