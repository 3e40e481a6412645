// The Strando card's device object and its driver control requests.
// Every request takes the device first and answers 0 on success and 1 on
// failure (a missing device is a failure), unless noted.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>

// Device-interface class of the card: {8CD24EFD-9B42-4CF7-9AEB-748B404D931C}.
extern const GUID kCardInterfaceClass;

// First word of the block the driver maps into the process. The value is a
// placeholder of ours: a real card is recognised only once the driver's
// real kind word is filled in here.
const uint32_t kCardStatusKindWord = 0x53544B42;

// The driver's status block (driver memory, read only; it changes under us,
// so it is only ever read through volatile).
#pragma pack(push, 4)
struct CardStatusBlock {
  uint32_t kindWord;
  uint32_t frameCounter;
  uint64_t frameTime;
  uint8_t reserved[60];
  uint32_t statusWord;
  uint32_t statusPair[2];
};
#pragma pack(pop)
static_assert(offsetof(CardStatusBlock, frameCounter) == 4, "status block");
static_assert(offsetof(CardStatusBlock, frameTime) == 8, "status block");
static_assert(offsetof(CardStatusBlock, statusWord) == 76, "status block");
static_assert(offsetof(CardStatusBlock, statusPair) == 80, "status block");
static_assert(sizeof(CardStatusBlock) == 88, "status block");

struct CardDevice {
  HANDLE handle;
  volatile CardStatusBlock* statusBlock;
};

// Transfer methods of a control code.
const uint32_t kCardMethodBuffered = 0;
const uint32_t kCardMethodDirectIn = 1;
const uint32_t kCardMethodNeither = 3;

// Device type 0x22, any access, function number and method.
constexpr uint32_t CardControlCode(uint32_t function, uint32_t method) {
  return (0x22u << 16) | ((function & 0xFFFu) << 2) | (method & 3u);
}
constexpr uint32_t CardControlFunction(uint32_t code) { return (code >> 2) & 0xFFFu; }
constexpr uint32_t CardControlMethod(uint32_t code) { return code & 3u; }

// Device functions.
int OpenCardDevice(CardDevice** out);
int OpenCardDeviceByIndex(CardDevice** out, uint32_t n);
void CloseCardDevice(CardDevice* device);
int GetCardStatusWord(CardDevice* device, uint32_t* value);
int GetCardStatusPair(CardDevice* device, uint32_t* first, uint32_t* second);

// The requests playback uses. MapCardStatusBlock answers nonzero on success.
int MapCardStatusBlock(CardDevice* device);
int SetCardVideoMode(CardDevice* device, const void* videoMode12);
int StopCardVideo(CardDevice* device);
int ShowCardStill(CardDevice* device, const void* descriptor32);
// *inTime receives the driver's answer: 0 means the frame came too late.
int ScheduleCardFrame(CardDevice* device, const void* record48, uint32_t* inTime);
int StopCardPlayback(CardDevice* device);
int StartCardPlayback(CardDevice* device, uint32_t startTime, uint32_t rate);
// *length: the buffer's size in, the number of ids out (never more than
// the buffer holds).
int GetCardCompletedFrames(CardDevice* device, uint8_t* ids, uint32_t* length);
int GetCardPosition(CardDevice* device, uint32_t* position);
int GetCardType(CardDevice* device, uint32_t* first, uint32_t* type);
int GetCardCapabilities(CardDevice* device, void* capabilities36);
int GetCardIndex(CardDevice* device, uint32_t* index);
int GetCardFrameTime(CardDevice* device, uint32_t* counter, uint64_t* time);

// The other requests the driver offers. Each one checks that the function
// number belongs to its shape; another number answers 1 without a call.
int CardRequestPlain(CardDevice* device, uint32_t fn);
// Buffered or neither, one u32 in; bytes, flags "equal to 1" and flags
// normalised to 0 or 1 are converted as the request wants them.
int CardRequestSetWord(CardDevice* device, uint32_t fn, uint32_t value);
// Neither, the caller's 4-byte or 8-byte buffer, passed in place.
int CardRequestInPlace(CardDevice* device, uint32_t fn, void* buffer);
// Buffered, one u32 out (values or flags; 0x919 answers 1 for a nonzero
// answer, else 0, even after a failed call; 0x971 clears *value first).
int CardRequestGetWord(CardDevice* device, uint32_t fn, uint32_t* value);
// Two u32 in (0x961, 0x931, 0x932, 0x91c; 0x93b takes a byte second,
// 0x974 a flag first) or out (0x948; 0x973 hands back a flag first).
int CardRequestSetPair(CardDevice* device, uint32_t fn, uint32_t first, uint32_t second);
int CardRequestGetPair(CardDevice* device, uint32_t fn, uint32_t* first, uint32_t* second);
// Three u32 in (0x93a, 0x937) and 0x963 out (u32, flag, flag).
int CardRequestSetTriple(CardDevice* device, uint32_t fn, uint32_t a, uint32_t b, uint32_t c);
int CardGetOutputState963(CardDevice* device, uint32_t* value, uint32_t* flag1, uint32_t* flag2);
int CardSetWords96a(CardDevice* device, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
// 0x90d: 64-bit value (sent high word first) and two words; 0x90e as 0x90d
// with one more word the driver fills.
int CardSetTimed90d(CardDevice* device, uint64_t value, uint32_t a, uint32_t b);
int CardSetTimed90e(CardDevice* device, uint64_t value, uint32_t a, uint32_t b, uint32_t* answer);
int CardSetRecord90f(CardDevice* device, void* record32);
// 24-byte records in and a u32 answer (0x917, 0x91e).
int CardRequestRecord24(CardDevice* device, uint32_t fn, const uint32_t words[6], uint32_t* answer);
int CardExchangeWord960(CardDevice* device, uint32_t value, uint32_t* answer);
// Caller's buffers: 0x852 out (optional bytes-returned), 0x853 in,
// 0x962 direct in, 0x941 (count / 8 handed back), 0x912 (bytes returned
// through *size on success).
int CardReadBlock852(CardDevice* device, void* buffer, uint32_t size, uint32_t* returned);
int CardWriteBlock853(CardDevice* device, const void* buffer, uint32_t size);
int CardWriteDirect962(CardDevice* device, const void* buffer, uint32_t size);
int CardReadEntries941(CardDevice* device, void* buffer, uint32_t size, uint32_t* entries);
int CardReadBlock912(CardDevice* device, void* buffer, uint32_t* size);
// The three 1024-entry 10-bit tables (0x96b read, 0x96c write).
int CardGetLookupTables(CardDevice* device, uint16_t* first, uint16_t* second, uint16_t* third);
int CardSetLookupTables(CardDevice* device, const uint16_t* first, const uint16_t* second,
                        const uint16_t* third);
// 0x910: hands a driver buffer (its 64-bit address) back to the driver.
int CardReturnDriverBuffer(CardDevice* device, uint64_t address);
// 0x945 raw: the driver's current time.
int CardGetDriverTime(CardDevice* device, uint64_t* time);
// Two placeholders of the driver interface: always 1, no call.
int CardReservedRequestA(CardDevice* device);
int CardReservedRequestB(CardDevice* device);
