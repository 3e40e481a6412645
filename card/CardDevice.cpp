/*
 * Wraps a device found through SetupAPI by its interface class in a CardDevice and sends it
 * fixed-size control requests. Opening finds the interface path, opens it, and maps the driver's
 * status block into the process. The device is kept only if the block's kind word matches. Every
 * request then goes through Send, which builds the control code from a function number and
 * transfer method and calls DeviceIoControl, or cardio::g_ioControl when that is set. Named
 * functions cover requests with their own layouts, while the kPlainRequests table lets a few
 * generic functions send the remaining function numbers according to each one's payload shape.
 * Request functions return 0 on success and 1 on failure; the open functions return 1 on success
 * and 0 on failure.
 */
#include "CardDevice.h"

#include <setupapi.h>

#include <cstdlib>
#include <cstring>

#include "testing/CardIoSeam.h"

const GUID kCardInterfaceClass = {0x8CD24EFD, 0x9B42, 0x4CF7, {0x9A, 0xEB, 0x74, 0x8B, 0x40, 0x4D, 0x93, 0x1C}};

namespace cardio {
// Null by default; when set, Send passes every request to it instead of DeviceIoControl, with the
// same arguments.
CardIoControlFn g_ioControl = nullptr;
}

namespace {

const uint32_t kNeither = kCardMethodNeither;
const uint32_t kBuffered = kCardMethodBuffered;

// A null device answers false without sending. A null returned is replaced by a local count. The
// result reflects only whether the control call succeeded, not how many bytes came back.
bool Send(CardDevice* device, uint32_t fn, uint32_t method, void* in, uint32_t inSize, void* out,
          uint32_t outSize, DWORD* returned = nullptr) {
  if (!device) return false;
  DWORD count = 0;
  if (!returned) returned = &count;
  const DWORD code = CardControlCode(fn, method);
  // The plain call goes through the import table on every request.
  const CardIoControlFn replaced = cardio::g_ioControl;
  // The pointer is read once into a local, so the null test and the call see the same function.
  if (replaced) return replaced(device->handle, code, in, inSize, out, outSize, returned, nullptr) != FALSE;
  return DeviceIoControl(device->handle, code, in, inSize, out, outSize, returned, nullptr) != FALSE;
}

// Success maps to 0 and failure to 1, the convention of the request functions below.
int Result(bool ok) { return ok ? 0 : 1; }

// Interface paths are looked up again on each open; a failure other than
// "no more items" is retried this many times at the same index.
const int kEnumRetries = 2;

// Finds the device path of interface index limit-1 (limit 0: the last one).
bool FindInterfacePath(uint32_t limit, char** path) {
  *path = nullptr;
  HDEVINFO list = SetupDiGetClassDevsA(&kCardInterfaceClass, nullptr, nullptr,
                                       DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (list == INVALID_HANDLE_VALUE) return false;
  SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail = nullptr;
  bool failed = false;
  int retries = 0;
  // Each pass keeps only the latest detail, so the path left is that of the last index reached:
  // limit 2 ends on index 1, and limit 0 runs until the list is exhausted and keeps the final
  // interface.
  for (DWORD index = 0; limit == 0 || index < limit;) {
    SP_DEVICE_INTERFACE_DATA data;
    std::memset(&data, 0, sizeof data);
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(list, nullptr, &kCardInterfaceClass, index, &data)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) {
        // With limit 2 and only one interface present, index 1 reports no more items and the
        // lookup fails instead of returning index 0's path.
        if (limit != 0) failed = true;  // fewer interfaces than asked for
        break;
      }
      // index is not advanced, so a retry repeats the same index; retries resets after each
      // success, giving every index up to three attempts.
      if (++retries > kEnumRetries) {
        failed = true;
        break;
      }
      continue;
    }
    retries = 0;
    // The previous index's detail is discarded; only the current one survives the loop.
    std::free(detail);
    detail = nullptr;
    DWORD needed = 0;
    // The size query fails with "insufficient buffer" by design.
    if (!SetupDiGetDeviceInterfaceDetailA(list, &data, nullptr, 0, &needed, nullptr) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      failed = true;
      break;
    }
    // Never less than the fixed structure, since cbSize is written into it next.
    if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) needed = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::calloc(1, needed));
    if (!detail) {
      failed = true;
      break;
    }
    // cbSize must be the structure's fixed size, not the allocated size.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(list, &data, detail, needed, nullptr, nullptr)) {
      failed = true;
      break;
    }
    ++index;
  }
  SetupDiDestroyDeviceInfoList(list);
  // detail is still null when limit 0 found no interfaces at all.
  if (failed || !detail) {
    std::free(detail);
    return false;
  }
  // The path is copied into a malloc'd string for the caller to free; the SetupAPI buffer is
  // released here.
  const size_t length = std::strlen(detail->DevicePath);
  *path = static_cast<char*>(std::malloc(length + 1));
  if (*path) std::memcpy(*path, detail->DevicePath, length + 1);
  std::free(detail);
  return *path != nullptr;
}

int OpenByPath(CardDevice** out, uint32_t limit) {
  if (!out) return 0;
  *out = nullptr;
  // GPTR zeroes the block, so statusBlock stays null until the mapping request fills it.
  CardDevice* device = static_cast<CardDevice*>(GlobalAlloc(GPTR, sizeof(CardDevice)));
  if (!device) return 0;
  char* path = nullptr;
  if (!FindInterfacePath(limit, &path)) {
    GlobalFree(device);
    return 0;
  }
  // Share mode 0 opens the device exclusively; the path string is freed right after, whether or
  // not the open worked.
  device->handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  std::free(path);
  if (device->handle == INVALID_HANDLE_VALUE) {
    GlobalFree(device);
    return 0;
  }
  // A device is kept only when the mapping request succeeded, gave a non-null block and that block
  // carries kCardStatusKindWord; otherwise the handle and allocation are released.
  if (MapCardStatusBlock(device) && device->statusBlock &&
      device->statusBlock->kindWord == kCardStatusKindWord) {
    *out = device;
    return 1;
  }
  CloseHandle(device->handle);
  GlobalFree(device);
  return 0;
}

}  // namespace

// Limit 0: opens the last interface found.
int OpenCardDevice(CardDevice** out) { return OpenByPath(out, 0); }

int OpenCardDeviceByIndex(CardDevice** out, uint32_t n) {
  if (out) *out = nullptr;
  // Indices are 1-based here: n = 1 opens the first interface, and 0 is refused because OpenByPath
  // would read it as the last.
  if (n == 0) return 0;
  return OpenByPath(out, n);
}

void CloseCardDevice(CardDevice* device) {
  if (!device) return;
  // The handle is closed only when it is neither null nor INVALID_HANDLE_VALUE.
  if (device->handle && device->handle != INVALID_HANDLE_VALUE) CloseHandle(device->handle);
  GlobalFree(device);
}

int GetCardStatusWord(CardDevice* device, uint32_t* value) {
  // Reads the mapped block directly, without a driver request.
  if (!device || !device->statusBlock) return 1;
  if (value) *value = device->statusBlock->statusWord;
  return 0;
}

int GetCardStatusPair(CardDevice* device, uint32_t* first, uint32_t* second) {
  // On failure both outputs are zeroed, while GetCardStatusWord leaves its output alone.
  if (!device || !device->statusBlock) {
    if (first) *first = 0;
    if (second) *second = 0;
    return 1;
  }
  if (first) *first = device->statusBlock->statusPair[0];
  if (second) *second = device->statusBlock->statusPair[1];
  return 0;
}

int MapCardStatusBlock(CardDevice* device) {
  uint64_t address = 0;
  // No output buffer is given; the address is read back from the input buffer after the call.
  if (!Send(device, 0x900, kNeither, &address, sizeof address, nullptr, 0)) return 0;
  // The block's address as this process sees it (the low half in 32 bits).
  device->statusBlock = reinterpret_cast<volatile CardStatusBlock*>(static_cast<uintptr_t>(address));
  return 1;
}

int SetCardVideoMode(CardDevice* device, const void* videoMode12) {
  uint8_t mode[12];
  if (!videoMode12) return 1;
  // The request is sent from a local copy, as in the still and frame requests below, so the
  // caller's buffer is not handed to the driver.
  std::memcpy(mode, videoMode12, sizeof mode);
  return Result(Send(device, 0x901, kNeither, mode, sizeof mode, nullptr, 0));
}

int StopCardVideo(CardDevice* device) { return Result(Send(device, 0x902, kNeither, nullptr, 0, nullptr, 0)); }

int ShowCardStill(CardDevice* device, const void* descriptor32) {
  uint8_t descriptor[32];
  if (!descriptor32) return 1;
  std::memcpy(descriptor, descriptor32, sizeof descriptor);
  return Result(Send(device, 0x903, kNeither, descriptor, sizeof descriptor, nullptr, 0));
}

int ScheduleCardFrame(CardDevice* device, const void* record48, uint32_t* inTime) {
  uint8_t record[48];
  if (!record48) return 1;
  std::memcpy(record, record48, sizeof record);
  uint32_t answer = 0;
  const bool ok = Send(device, 0x906, kNeither, record, sizeof record, &answer, sizeof answer);
  // *inTime is written whether or not the send succeeded.
  if (inTime) *inTime = answer;
  return Result(ok);
}

int StopCardPlayback(CardDevice* device) {
  uint32_t value = 0;
  // A single zero word is the request's input.
  return Result(Send(device, 0x907, kNeither, &value, sizeof value, nullptr, 0));
}

int StartCardPlayback(CardDevice* device, uint32_t startTime, uint32_t rate) {
  // Start time first, then rate, as two consecutive words.
  uint32_t words[2] = {startTime, rate};
  return Result(Send(device, 0x908, kNeither, words, sizeof words, nullptr, 0));
}

int GetCardCompletedFrames(CardDevice* device, uint8_t* ids, uint32_t* length) {
  if (!length) return 1;
  DWORD returned = 0;
  // *length is the capacity of ids in bytes on entry and, on success, the driver's byte count
  // clamped to it: capacity 16 with a report of 20 leaves 16.
  if (!Send(device, 0x909, kNeither, ids, *length, nullptr, 0, &returned)) return 1;
  // The driver's count is not trusted past the caller's buffer.
  *length = returned < *length ? returned : *length;
  return 0;
}

int GetCardPosition(CardDevice* device, uint32_t* position) {
  // The caller's current value goes in and the answer is read back from the same word; a null
  // position sends 0.
  uint32_t value = position ? *position : 0;
  const bool ok = Send(device, 0x90a, kNeither, &value, sizeof value, nullptr, 0);
  if (position) *position = value;
  return Result(ok);
}

int GetCardType(CardDevice* device, uint32_t* first, uint32_t* type) {
  uint32_t words[2] = {0, 0};
  // Both words go in as 0 and are read back from the same buffer; the outputs are written even on
  // failure.
  const bool ok = Send(device, 0x930, kNeither, words, sizeof words, nullptr, 0);
  if (first) *first = words[0];
  if (type) *type = words[1];
  return Result(ok);
}

int GetCardCapabilities(CardDevice* device, void* capabilities36) {
  if (!capabilities36) return 1;
  // The caller's 36-byte buffer is passed straight through as the input buffer.
  return Result(Send(device, 0x942, kNeither, capabilities36, 36, nullptr, 0));
}

int GetCardIndex(CardDevice* device, uint32_t* index) {
  uint32_t value = 0;
  // Buffered with no input: the answer is taken from the output word.
  const bool ok = Send(device, 0x944, kBuffered, nullptr, 0, &value, sizeof value);
  if (index) *index = value;
  return Result(ok);
}

int CardGetDriverTime(CardDevice* device, uint64_t* time) {
  uint64_t value = 0;
  const bool ok = Send(device, 0x945, kBuffered, nullptr, 0, &value, sizeof value);
  if (time) *time = value;
  return Result(ok);
}

// The driver keeps writing the block; a reading of counter, time, counter
// that agrees is one frame's pair. Bounded: a block that never settles
// is a failure.
const int kFrameTimeTries = 100000;

// Polls the mapped block until two reads of frameCounter around one read of frameTime agree, for
// at most kFrameTimeTries rounds; *counter gets the agreed counter.
int GetCardFrameTime(CardDevice* device, uint32_t* counter, uint64_t* time) {
  if (!device || !device->statusBlock) return 1;
  volatile CardStatusBlock* block = device->statusBlock;
  uint32_t before = 0, after = 0;
  uint64_t frameTime = 0;
  int tries = 0;
  do {
    if (++tries > kFrameTimeTries) return 1;
    before = block->frameCounter;
    frameTime = block->frameTime;
    after = block->frameCounter;
  } while (before != after);
  if (counter) *counter = before;
  if (time) *time = frameTime;
  uint64_t now = 0;
  // If the driver-time request fails, 1 is returned with *time still holding the raw frameTime.
  if (CardGetDriverTime(device, &now) != 0) return 1;
  // The elapsed driver time is scaled by 100: frameTime 1,000 and driver time 1,250 give 25,000.
  if (time) *time = (now - frameTime) * 100u;
  return 0;
}

// ---- The other requests ----------------------------------------------------

namespace {

// How a plain request's payload is laid out; each generic function below accepts a function number
// only when its table shape matches what that function sends.
enum Shape {
  kNone,         // nothing in or out
  kWordIn,       // u32 value
  kByteIn,       // byte widened to u32
  kFlagEq1In,    // 1 when the flag equals 1, else 0
  kFlagNormIn,   // flag normalised to 0 or 1
  kInPlace4,     // caller's 4-byte buffer
  kInPlace8,     // caller's 8-byte buffer
  kWordOut,      // u32 handed back
  kFlagOut,      // handed back as 0 or 1
  kFlagOutClear, // as kFlagOut, the caller's flag cleared first
  kNonzeroOut,   // function answers 1 for a nonzero answer, else 0
  kPairIn,       // two u32
  // Two u32, the second cut to its low byte.
  kWordBytePairIn,
  // Two u32, the first sent as 1 only when it equals 1.
  kFlagWordPairIn,
  // Two u32 handed back.
  kPairOut,
  // Two u32 handed back, the first normalised to 0 or 1.
  kFlagWordPairOut,
  // Three u32.
  kTripleIn,
};

// method and shape take one byte each, so the method constants must fit in 8 bits.
struct PlainRequest {
  uint16_t fn;
  uint8_t method;
  uint8_t shape;
};

// A function number absent from this table is refused by every generic function.
const PlainRequest kPlainRequests[] = {
    {0x850, kBuffered, kNone}, {0x851, kBuffered, kNone}, {0x916, kBuffered, kNone},
    {0x918, kBuffered, kNone}, {0x96d, kBuffered, kNone},
    {0x915, kBuffered, kWordIn}, {0x91a, kBuffered, kWordIn}, {0x91b, kBuffered, kWordIn},
    {0x978, kBuffered, kWordIn}, {0x970, kBuffered, kByteIn}, {0x97a, kBuffered, kByteIn},
    {0x972, kBuffered, kFlagEq1In}, {0x976, kBuffered, kFlagEq1In}, {0x947, kBuffered, kFlagNormIn},
    {0x946, kBuffered, kWordOut}, {0x96e, kBuffered, kWordOut}, {0x977, kBuffered, kWordOut},
    {0x96f, kBuffered, kFlagOut}, {0x975, kBuffered, kFlagOut}, {0x979, kBuffered, kFlagOut},
    {0x971, kBuffered, kFlagOutClear}, {0x919, kBuffered, kNonzeroOut},
    {0x948, kBuffered, kPairOut}, {0x973, kBuffered, kFlagWordPairOut},
    {0x974, kBuffered, kFlagWordPairIn}, {0x93b, kBuffered, kWordBytePairIn}, {0x961, kBuffered, kPairIn},
    {0x90c, kNeither, kNone}, {0x913, kNeither, kNone}, {0x914, kNeither, kNone},
    {0x91d, kNeither, kNone}, {0x966, kNeither, kNone},
    {0x90b, kNeither, kWordIn}, {0x93d, kNeither, kWordIn}, {0x93f, kNeither, kWordIn},
    {0x938, kNeither, kWordIn}, {0x936, kNeither, kWordIn}, {0x939, kNeither, kWordIn},
    {0x965, kNeither, kWordIn}, {0x967, kNeither, kWordIn}, {0x968, kNeither, kWordIn},
    {0x969, kNeither, kWordIn}, {0x934, kNeither, kByteIn}, {0x933, kNeither, kByteIn},
    {0x935, kNeither, kByteIn}, {0x93c, kNeither, kInPlace4}, {0x93e, kNeither, kInPlace4},
    {0x940, kNeither, kInPlace4}, {0x931, kNeither, kPairIn}, {0x932, kNeither, kPairIn},
    {0x91c, kNeither, kPairIn}, {0x943, kNeither, kInPlace8}, {0x93a, kNeither, kTripleIn},
    {0x937, kNeither, kTripleIn},
};

// Linear search for the first row with that number; null when none matches.
const PlainRequest* Find(uint32_t fn) {
  for (const auto& r : kPlainRequests)
    if (r.fn == fn) return &r;
  return nullptr;
}

// Sends a one-word-in or one-word-out plain request.
bool SendWordIn(CardDevice* device, const PlainRequest* r, uint32_t word) {
  return Send(device, r->fn, r->method, &word, sizeof word, nullptr, 0);
}

}  // namespace

int CardRequestPlain(CardDevice* device, uint32_t fn) {
  const PlainRequest* r = Find(fn);
  // Only kNone rows are accepted; a known number with any other shape answers 1.
  if (!r || r->shape != kNone) return 1;
  return Result(Send(device, fn, r->method, nullptr, 0, nullptr, 0));
}

int CardRequestSetWord(CardDevice* device, uint32_t fn, uint32_t value) {
  const PlainRequest* r = Find(fn);
  if (!r) return 1;
  // Value conversion by shape: kByteIn sends 0x1FF as 0xFF, kFlagEq1In sends 2 as 0, kFlagNormIn
  // sends 2 as 1.
  switch (r->shape) {
    case kWordIn: return Result(SendWordIn(device, r, value));
    case kByteIn: return Result(SendWordIn(device, r, static_cast<uint8_t>(value)));
    case kFlagEq1In: return Result(SendWordIn(device, r, value == 1 ? 1u : 0u));
    case kFlagNormIn: return Result(SendWordIn(device, r, value != 0 ? 1u : 0u));
    default: return 1;
  }
}

int CardRequestInPlace(CardDevice* device, uint32_t fn, void* buffer) {
  const PlainRequest* r = Find(fn);
  if (!r || !buffer) return 1;
  // The caller's buffer itself is the input, 4 or 8 bytes by shape.
  if (r->shape == kInPlace4) return Result(Send(device, fn, r->method, buffer, 4, nullptr, 0));
  if (r->shape == kInPlace8) return Result(Send(device, fn, r->method, buffer, 8, nullptr, 0));
  return 1;
}

int CardRequestGetWord(CardDevice* device, uint32_t fn, uint32_t* value) {
  const PlainRequest* r = Find(fn);
  if (!r || !value) return 1;
  // kFlagOutClear zeroes the caller's value before sending, so a failed send leaves 0 there; the
  // other shapes leave it unchanged on failure.
  if (r->shape == kFlagOutClear) *value = 0;
  uint32_t answer = 0;
  bool ok = false;
  switch (r->shape) {
    case kWordOut:
    case kFlagOut:
    case kFlagOutClear:
    case kNonzeroOut: ok = Send(device, fn, r->method, nullptr, 0, &answer, sizeof answer); break;
    default: return 1;
  }
  // For kNonzeroOut the result is the answer's truth value rather than the send's success: an
  // answer of 5 is stored and 1 is returned.
  if (r->shape == kNonzeroOut) {
    *value = answer;
    return answer != 0 ? 1 : 0;
  }
  if (!ok) return 1;
  *value = r->shape == kWordOut ? answer : (answer != 0 ? 1u : 0u);
  return 0;
}

int CardRequestSetPair(CardDevice* device, uint32_t fn, uint32_t first, uint32_t second) {
  const PlainRequest* r = Find(fn);
  if (!r) return 1;
  uint32_t words[2] = {first, second};
  // kWordBytePairIn sends a second of 0x1234 as 0x34; kFlagWordPairIn sends a first of 2 as 0.
  if (r->shape == kWordBytePairIn) words[1] = static_cast<uint8_t>(second);
  else if (r->shape == kFlagWordPairIn) words[0] = first == 1 ? 1u : 0u;
  else if (r->shape != kPairIn) return 1;
  return Result(Send(device, fn, r->method, words, sizeof words, nullptr, 0));
}

int CardRequestGetPair(CardDevice* device, uint32_t fn, uint32_t* first, uint32_t* second) {
  const PlainRequest* r = Find(fn);
  if (!r || !first || !second || (r->shape != kPairOut && r->shape != kFlagWordPairOut)) return 1;
  uint32_t words[2] = {0, 0};
  if (!Send(device, fn, r->method, nullptr, 0, words, sizeof words)) return 1;
  *first = r->shape == kFlagWordPairOut ? (words[0] != 0 ? 1u : 0u) : words[0];
  *second = words[1];
  return 0;
}

int CardRequestSetTriple(CardDevice* device, uint32_t fn, uint32_t a, uint32_t b, uint32_t c) {
  const PlainRequest* r = Find(fn);
  if (!r || r->shape != kTripleIn) return 1;
  uint32_t words[3] = {a, b, c};
  return Result(Send(device, fn, r->method, words, sizeof words, nullptr, 0));
}

int CardGetOutputState963(CardDevice* device, uint32_t* value, uint32_t* flag1, uint32_t* flag2) {
  uint32_t words[3] = {0, 0, 0};
  if (!value || !flag1 || !flag2) return 1;
  // Three words come back: a value and two flags, each flag normalised to 0 or 1.
  if (!Send(device, 0x963, kBuffered, nullptr, 0, words, sizeof words)) return 1;
  *value = words[0];
  *flag1 = words[1] != 0 ? 1u : 0u;
  *flag2 = words[2] != 0 ? 1u : 0u;
  return 0;
}

int CardSetWords96a(CardDevice* device, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  uint32_t words[4] = {a, b, c, d};
  return Result(Send(device, 0x96a, kNeither, words, sizeof words, nullptr, 0));
}

int CardSetTimed90d(CardDevice* device, uint64_t value, uint32_t a, uint32_t b) {
  // The 64-bit value goes first, high word then low: 0x0000000100000002 becomes {1, 2, a, b}.
  uint32_t words[4] = {static_cast<uint32_t>(value >> 32), static_cast<uint32_t>(value), a, b};
  return Result(Send(device, 0x90d, kNeither, words, sizeof words, nullptr, 0));
}

int CardSetTimed90e(CardDevice* device, uint64_t value, uint32_t a, uint32_t b, uint32_t* answer) {
  // The fifth word is sent as 0 and read back after the call as the answer, whether or not the
  // send succeeded.
  uint32_t words[5] = {static_cast<uint32_t>(value >> 32), static_cast<uint32_t>(value), a, b, 0};
  const bool ok = Send(device, 0x90e, kNeither, words, sizeof words, nullptr, 0);
  if (answer) *answer = words[4];
  return Result(ok);
}

int CardSetRecord90f(CardDevice* device, void* record32) {
  if (!record32) return 1;
  // The caller's 32-byte record is passed directly, not copied.
  return Result(Send(device, 0x90f, kNeither, record32, 32, nullptr, 0));
}

int CardRequestRecord24(CardDevice* device, uint32_t fn, const uint32_t words[6], uint32_t* answer) {
  // Only these two function numbers share the 24-byte record layout; any other is refused.
  if ((fn != 0x917 && fn != 0x91e) || !words) return 1;
  uint32_t record[6];
  std::memcpy(record, words, sizeof record);
  uint32_t value = 0;
  const bool ok = Send(device, fn, kBuffered, record, sizeof record, &value, sizeof value);
  if (answer) *answer = value;
  return Result(ok);
}

int CardExchangeWord960(CardDevice* device, uint32_t value, uint32_t* answer) {
  uint32_t out = 0;
  const bool ok = Send(device, 0x960, kBuffered, &value, sizeof value, &out, sizeof out);
  if (answer) *answer = out;
  return Result(ok);
}

int CardReadBlock852(CardDevice* device, void* buffer, uint32_t size, uint32_t* returned) {
  DWORD count = 0;
  const bool ok = Send(device, 0x852, kBuffered, nullptr, 0, buffer, size, &count);
  // The byte count is clamped to size, and *returned is written even on failure.
  if (returned) *returned = count < size ? count : size;
  return Result(ok);
}

int CardWriteBlock853(CardDevice* device, const void* buffer, uint32_t size) {
  return Result(Send(device, 0x853, kBuffered, const_cast<void*>(buffer), size, nullptr, 0));
}

int CardWriteDirect962(CardDevice* device, const void* buffer, uint32_t size) {
  // Direct input: the buffer is the request's output buffer, read by the driver.
  return Result(Send(device, 0x962, kCardMethodDirectIn, nullptr, 0, const_cast<void*>(buffer), size));
}

int CardReadEntries941(CardDevice* device, void* buffer, uint32_t size, uint32_t* entries) {
  DWORD count = 0;
  const bool ok = Send(device, 0x941, kNeither, buffer, size, nullptr, 0, &count);
  // Entries are 8 bytes each: size 64 with a report of 40 bytes gives 5 entries.
  if (entries) *entries = (count < size ? count : size) / 8;
  return Result(ok);
}

int CardReadBlock912(CardDevice* device, void* buffer, uint32_t* size) {
  if (!size) return 1;
  DWORD count = 0;
  // On failure *size is left as the capacity that went in.
  if (!Send(device, 0x912, kNeither, buffer, *size, nullptr, 0, &count)) return 1;
  *size = count < *size ? count : *size;
  return 0;
}

// Each of the three arrays must hold 1024 entries.
int CardGetLookupTables(CardDevice* device, uint16_t* first, uint16_t* second, uint16_t* third) {
  if (!first || !second || !third) return 1;
  uint32_t* words = static_cast<uint32_t*>(std::calloc(1024, sizeof(uint32_t)));
  if (!words) return 1;
  // 4096 bytes are 1024 words, each packing three 10-bit values in bits 20–29, 10–19 and 0–9; the
  // top two bits are ignored.
  const bool ok = Send(device, 0x96b, kBuffered, nullptr, 0, words, 4096);
  if (ok) {
    for (int i = 0; i < 1024; ++i) {
      first[i] = static_cast<uint16_t>((words[i] >> 20) & 0x3FF);
      second[i] = static_cast<uint16_t>((words[i] >> 10) & 0x3FF);
      third[i] = static_cast<uint16_t>(words[i] & 0x3FF);
    }
  }
  std::free(words);
  return Result(ok);
}

int CardSetLookupTables(CardDevice* device, const uint16_t* first, const uint16_t* second,
                        const uint16_t* third) {
  if (!first || !second || !third) return 1;
  uint32_t* words = static_cast<uint32_t*>(std::calloc(1024, sizeof(uint32_t)));
  if (!words) return 1;
  // The reverse of the unpacking above: first 1, second 2, third 3 pack to 0x00100803, and inputs
  // above 1023 lose their upper bits, so 1025 is sent as 1.
  for (int i = 0; i < 1024; ++i)
    words[i] = (static_cast<uint32_t>(first[i] & 0x3FF) << 20) |
               (static_cast<uint32_t>(second[i] & 0x3FF) << 10) | (third[i] & 0x3FFu);
  const bool ok = Send(device, 0x96c, kBuffered, words, 4096, nullptr, 0);
  std::free(words);
  return Result(ok);
}

int CardReturnDriverBuffer(CardDevice* device, uint64_t address) {
  // The 64-bit address is the request's only input.
  return Result(Send(device, 0x910, kBuffered, &address, sizeof address, nullptr, 0));
}

// Both always report failure without sending anything.
int CardReservedRequestA(CardDevice*) { return 1; }
int CardReservedRequestB(CardDevice*) { return 1; }
