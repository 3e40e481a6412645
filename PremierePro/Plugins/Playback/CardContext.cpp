#include "CardContext.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "FrameSource.h"

namespace {
CardContext* g_context = nullptr;
int32_t g_users = 0;

const uint32_t kPageBytes = 4096;  // the smallest page Windows uses
const uint32_t kCodecDvNtsc = 0x64737664;  // 'dsvd'
const uint32_t kCodecDvn = 0x6473766E;     // 'dsvn'
const uint32_t kCodecDvp = 0x64737670;     // 'dsvp'

uint32_t RowBytesOf(const FrameFormat& f) {
  const uint32_t lines = f.biHeight < 0 ? 0u - uint32_t(f.biHeight) : uint32_t(f.biHeight);
  return lines ? f.biSizeImage / lines : 0;
}

uint32_t Query(const HostStdParms& host, int32_t number) {
  if (!host.funcs || !host.funcs->utility || !host.funcs->utility->query) return 0;
  return host.funcs->utility->query(number);
}
}  // namespace

BufferPool::BufferPool(uint32_t count) : count_(count), size_(0), buffers_(nullptr), owner_(0) {
  buffers_ = new (std::nothrow) void*[count]();
  if (!buffers_) count_ = 0;
}

BufferPool::~BufferPool() {
  FreeAll();
  delete[] buffers_;
}

void BufferPool::FreeAll() {
  for (uint32_t i = 0; i < count_; ++i) {
    if (buffers_[i]) VirtualFree(buffers_[i], 0, MEM_RELEASE);
    buffers_[i] = nullptr;
  }
}

HRESULT BufferPool::Resize(uint32_t bytes) {
  if (size_ >= bytes) return 0;
  FreeAll();
  for (uint32_t i = 0; i < count_; ++i) {
    buffers_[i] = VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!buffers_[i]) {
      const DWORD e = GetLastError();
      return HRESULT(0x80070000u | (e & 0xFFFFu));
    }
    // Fault every page in now, at preroll: a first touch of a fresh HD
    // buffer costs milliseconds, which playback cannot spare.
    volatile uint8_t* page = static_cast<volatile uint8_t*>(buffers_[i]);
    for (uint32_t at = 0; at < bytes; at += kPageBytes) page[at] = 0;
  }
  size_ = bytes;
  return 0;
}

HRESULT BufferPool::Claim(void** out, uint8_t index, uintptr_t owner) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (size_ == 0 || index >= count_ || !buffers_[index]) return E_FAIL;
  if (owner_ == 0) owner_ = owner;
  *out = buffers_[index];
  return 0;
}

CardContext::CardContext(const HostStdParms* h)
    : palDv(0), stillPool(3), outputPool(30), sourcePool(8), black(nullptr), blackFrame(nullptr), result(0), framesOnCard(0), cardRunner(nullptr) {
  std::memset(&sequenceFormat, 0, sizeof sequenceFormat);
  std::memset(&host, 0, sizeof host);
  if (h) host = *h;
  uint32_t failure = 0;
  // Without a card the context works all the same; card calls answer E_POINTER.
  output.OpenCard(&failure);
  black = new (std::nothrow) FrameSource();
  // The context's own reference, whatever becomes of the black frame: the
  // fillers that share the source must never hold its last reference.
  if (black) black->AddRef();
  const int32_t width = int32_t(Query(host, 1));
  const int32_t height = int32_t(Query(host, 2));
  Query(host, 6);
  Query(host, 15);
  uint32_t codec = Query(host, 24);
  Query(host, 25);
  Query(host, 26);
  if (codec == kCodecDvNtsc || codec == kCodecDvn || codec == kCodecDvp) {
    codec = kFourccUYVY;
    if (height == 576) palDv = 1;
  }
  FrameFormatFromCodec(&sequenceFormat, width, height, codec);
  result = MakeBlackFrame();
}

int32_t CardContext::MakeBlackFrame() {
  if (!black || !host.funcs) return 99;
  // Black in a layout the card shows: what a frame of the sequence's layout
  // would be converted to (4:2:2 for HD on a card that needs it, RGB for
  // r210 on a card without it), made once rather than for every gap frame.
  const bool hdNeeds422 = output.HdRequiresYuv() != 0, noR210 = output.NoR210Output() != 0;
  FrameFormat format = sequenceFormat;
  {
    FrameSource probe;
    probe.SetupStill(nullptr, &sequenceFormat, RowBytesOf(sequenceFormat), hdNeeds422, noR210);
    if (probe.conversion) format = probe.outputFormat.format;
  }
  void* frame = nullptr;
  const HRESULT hr = AllocBlackFrame(host.funcs, &format, &frame);
  if (hr < 0) {
    // A block the helper made for an unknown layout is ours to free.
    if (frame && host.funcs->memory && host.funcs->memory->free) host.funcs->memory->free(frame);
    return 99;
  }
  blackFrame = frame;
  black->SetupStill(blackFrame, &format, RowBytesOf(format), false, false);
  return 0;
}

CardContext::~CardContext() {
  if (blackFrame && host.funcs && host.funcs->memory && host.funcs->memory->free)
    host.funcs->memory->free(blackFrame);
  blackFrame = nullptr;
  if (black) {
    black->ReleaseReaders();
    DropSourceReference(black);
    black = nullptr;
  }
  output.CloseCard();
}

int32_t AcquireCardContext(const HostStdParms* host, CardContext** out) {
  if (!out) return 99;
  if (g_users < 0) g_users = 0;
  if (g_users++ != 0 && g_context) {
    *out = g_context;
    return 0;
  }
  int32_t result = 0;
  g_context = new (std::nothrow) CardContext(host);
  if (g_context) {
    result = g_context->result;
  } else {
    g_users = 0;
    result = 99;
  }
  *out = g_context;
  return result;
}

void ReleaseCardContext() {
  if (g_users <= 0) return;
  if (--g_users == 0) {
    delete g_context;
    g_context = nullptr;
  }
}

CardContext* CurrentCardContext() { return g_context; }
int32_t CardContextUsers() { return g_users; }
