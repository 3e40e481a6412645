/*
 * Simulates a card driver behind DeviceIoControl for tests. IoThunk, installed in an I/O seam or
 * handed out as a driver entry, sends each request whose handle matches an attached SimCard to
 * that card and every other handle to the real call. Control checks the control code against the
 * shape table, records the call and applies injected faults; Answer then plays it against a
 * simulated clock: video modes, a frame counter in a shared status block, a playback position and
 * a time-ordered queue of scheduled frames that complete as the position passes them. The clock is
 * either manual, moved by Advance, or real time scaled by a speed, with a ticker thread updating
 * state. Card state is read and changed under the card's lock_, and the card list under a
 * process-wide lock.
 */
#include "SimCard.h"

#include <algorithm>
#include <cstring>

#include <winternl.h>

#include "CardDevice.h"
#include "testing/CardIoSeam.h"

namespace {

// Marks a size that the caller chooses; see SizeFits.
const uint32_t kAny = 0xFFFFFFFFu;  // the caller's buffer: any size

// method is compared with the low two bits of the control code; sizes must match exactly unless
// they are kAny.
struct RequestShape {
  uint16_t fn;
  uint8_t method;  // 0 buffered, 1 direct input, 3 neither
  uint32_t inSize;
  uint32_t outSize;
};

// Every request of the driver interface: method and buffer sizes.
const RequestShape kShapes[] = {
    {0x900, 3, 8, 0},   {0x901, 3, 12, 0},  {0x902, 3, 0, 0},   {0x903, 3, 32, 0},  {0x906, 3, 48, 4},
    {0x907, 3, 4, 0},   {0x908, 3, 8, 0},   {0x909, 3, kAny, 0}, {0x90a, 3, 4, 0},  {0x930, 3, 8, 0},
    {0x942, 3, 36, 0},  {0x944, 0, 0, 4},   {0x945, 0, 0, 8},
    {0x850, 0, 0, 0},   {0x851, 0, 0, 0},   {0x916, 0, 0, 0},   {0x918, 0, 0, 0},   {0x96d, 0, 0, 0},
    {0x915, 0, 4, 0},   {0x91a, 0, 4, 0},   {0x91b, 0, 4, 0},   {0x978, 0, 4, 0},   {0x970, 0, 4, 0},
    {0x97a, 0, 4, 0},   {0x972, 0, 4, 0},   {0x976, 0, 4, 0},   {0x947, 0, 4, 0},
    {0x946, 0, 0, 4},   {0x96e, 0, 0, 4},   {0x977, 0, 0, 4},   {0x96f, 0, 0, 4},   {0x971, 0, 0, 4},
    {0x975, 0, 0, 4},   {0x979, 0, 0, 4},   {0x919, 0, 0, 4},
    {0x948, 0, 0, 8},   {0x973, 0, 0, 8},   {0x974, 0, 8, 0},   {0x93b, 0, 8, 0},   {0x961, 0, 8, 0},
    {0x963, 0, 0, 12},  {0x917, 0, 24, 4},  {0x91e, 0, 24, 4},  {0x960, 0, 4, 4},
    {0x852, 0, 0, kAny}, {0x853, 0, kAny, 0}, {0x96b, 0, 0, 4096}, {0x96c, 0, 4096, 0},
    {0x962, 1, 0, kAny}, {0x910, 0, 8, 0},
    {0x90c, 3, 0, 0},   {0x913, 3, 0, 0},   {0x914, 3, 0, 0},   {0x91d, 3, 0, 0},   {0x966, 3, 0, 0},
    {0x90b, 3, 4, 0},   {0x93d, 3, 4, 0},   {0x93f, 3, 4, 0},   {0x938, 3, 4, 0},   {0x936, 3, 4, 0},
    {0x939, 3, 4, 0},   {0x965, 3, 4, 0},   {0x967, 3, 4, 0},   {0x968, 3, 4, 0},   {0x969, 3, 4, 0},
    {0x934, 3, 4, 0},   {0x933, 3, 4, 0},   {0x935, 3, 4, 0},   {0x93c, 3, 4, 0},   {0x93e, 3, 4, 0},
    {0x940, 3, 4, 0},   {0x931, 3, 8, 0},   {0x932, 3, 8, 0},   {0x91c, 3, 8, 0},   {0x943, 3, 8, 0},
    {0x93a, 3, 12, 0},  {0x937, 3, 12, 0},  {0x90d, 3, 16, 0},  {0x96a, 3, 16, 0},  {0x90e, 3, 20, 0},
    {0x90f, 3, 32, 0},  {0x941, 3, kAny, 0}, {0x912, 3, kAny, 0}, {0x911, 3, 88, 0},
};

// Linear scan. A null answer, for an unlisted fn, makes Control fail with ERROR_INVALID_FUNCTION.
const RequestShape* FindShape(uint32_t fn) {
  for (const auto& s : kShapes)
    if (s.fn == fn) return &s;
  return nullptr;
}

// For example, expected 4 with size 4 and a null buffer fails, expected 0 with size 0 and a null
// buffer passes, and kAny with size 10 and a buffer passes.
bool SizeFits(uint32_t expected, DWORD size, const void* buffer) {
  if (expected == kAny) return size > 0 && buffer != nullptr;
  return size == expected && (size == 0 || buffer != nullptr);
}

// Built once on first use and never deleted; it guards the card list and each card's
// verifiedHandle_.
CRITICAL_SECTION* RegistryLock() {
  static CRITICAL_SECTION* lock = [] {
    static CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    return &cs;
  }();
  return lock;
}

// Every live card; it is only read or changed under RegistryLock.
std::vector<SimCard*>& Cards() {
  static std::vector<SimCard*> cards;
  return cards;
}

// Reads four bytes at any alignment, in host byte order.
uint32_t Word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

SimCard::SimCard()
    : volumeSerial_(0), fileIndexHigh_(0), fileIndexLow_(0), attached_(false), kindWord_(0), cardIndex_(0),
      manual_(true), speed_(1.0), manualTicks_(0), realBase_(0), realStart_(0), block_(nullptr), modeRate_(0),
      videoRunning_(false), modeStart_(0), running_(false), startTime_(0), rate_(0), playStart_(0),
      position_(0), reused_(0) {
  InitializeCriticalSection(&lock_);
  typeWords_[0] = typeWords_[1] = 0;
  std::memset(caps_, 0, sizeof caps_);
  kindWord_ = kCardStatusKindWord;
  // The shared status block. Committed VirtualAlloc pages start zeroed, so words nobody sets read
  // as zero; request 0x900 hands its address to the caller.
  block_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  // Once registered, IoThunk considers the card, but Matches refuses it until Attach succeeds.
  EnterCriticalSection(RegistryLock());
  Cards().push_back(this);
  LeaveCriticalSection(RegistryLock());
}

SimCard::~SimCard() {
  // The ticker is stopped first, so its thread no longer touches the card while it is torn down.
  StopTicker();
  EnterCriticalSection(RegistryLock());
  auto& cards = Cards();
  // Unregistered before the block and lock_ are freed.
  cards.erase(std::remove(cards.begin(), cards.end(), this), cards.end());
  LeaveCriticalSection(RegistryLock());
  if (block_) VirtualFree(block_, 0, MEM_RELEASE);
  DeleteCriticalSection(&lock_);
}

bool SimCard::Attach(const char* devicePath) {
  // Opened without access rights, only to read the file's identity.
  HANDLE file = CreateFileA(devicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(file, &info) != FALSE;
  CloseHandle(file);
  if (!ok) return false;
  volumeSerial_ = info.dwVolumeSerialNumber;
  fileIndexHigh_ = info.nFileIndexHigh;
  fileIndexLow_ = info.nFileIndexLow;
  EnterCriticalSection(RegistryLock());
  // Cleared under the registry lock because Matches writes it under that lock from IoThunk; a new
  // identity has to be verified in full.
  verifiedHandle_ = nullptr;
  LeaveCriticalSection(RegistryLock());
  attached_ = true;
  return true;
}

bool SimCard::Matches(HANDLE device) const {
  if (!attached_) return false;
  // The file index costs a few microseconds; the volume serial a trip to
  // Wine's mount manager (most of a millisecond), so it is asked only when
  // the index matches on a handle not yet seen.
  IO_STATUS_BLOCK io;
  LARGE_INTEGER index;
  // Information class 6 fills the 8-byte index compared on the next line; any failure means the
  // handle is not this card.
  if (NtQueryInformationFile(device, &io, &index, sizeof index, FILE_INFORMATION_CLASS(6)) != 0) return false;
  if (uint64_t(index.QuadPart) != ((uint64_t(fileIndexHigh_) << 32) | fileIndexLow_)) return false;
  // A handle is cached only after it passed the full check below.
  if (device == verifiedHandle_) return true;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(device, &info)) return false;
  const bool same = info.dwVolumeSerialNumber == volumeSerial_ && info.nFileIndexHigh == fileIndexHigh_ &&
                    info.nFileIndexLow == fileIndexLow_;
  if (same) verifiedHandle_ = device;
  return same;
}

void SimCard::Install() { cardio::g_ioControl = &SimCard::IoThunk; }
void SimCard::Uninstall() { cardio::g_ioControl = nullptr; }

// The same thunk as Install uses, for callers that patch it in directly, for example through
// PatchModuleImport.
SimCard::DriverFn SimCard::DriverEntry() { return &SimCard::IoThunk; }

BOOL WINAPI SimCard::IoThunk(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                             LPDWORD returned, LPOVERLAPPED overlapped) {
  SimCard* card = nullptr;
  EnterCriticalSection(RegistryLock());
  // There is no break, so when several cards match, the one registered last answers.
  for (SimCard* c : Cards())
    if (c->Matches(device)) card = c;
  LeaveCriticalSection(RegistryLock());
  // An unmatched handle passes through with its OVERLAPPED. A matched card ignores the OVERLAPPED
  // and always answers synchronously.
  if (!card) return DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
  return card->Control(code, in, inSize, out, outSize, returned);
}

void SimCard::SetCapabilities(const uint8_t (&caps)[36]) {
  EnterCriticalSection(&lock_);
  std::memcpy(caps_, caps, sizeof caps_);
  LeaveCriticalSection(&lock_);
}

void SimCard::SetCapabilityFlags(uint32_t flags) {
  EnterCriticalSection(&lock_);
  // Replaces only the four bytes at offset 24 of the capability block.
  std::memcpy(caps_ + 24, &flags, 4);
  LeaveCriticalSection(&lock_);
}

void SimCard::SetAnswer(uint32_t fn, const std::vector<uint8_t>& bytes) {
  EnterCriticalSection(&lock_);
  // Appended, not replaced; for a given fn, Answer uses the entry added last.
  answers_.push_back({fn, bytes});
  LeaveCriticalSection(&lock_);
}

void SimCard::SetStatusWords(uint32_t word, uint32_t first, uint32_t second) {
  EnterCriticalSection(&lock_);
  // These words live at offsets 76, 80 and 84 of the status block handed to the caller.
  std::memcpy(block_ + 76, &word, 4);
  std::memcpy(block_ + 80, &first, 4);
  std::memcpy(block_ + 84, &second, 4);
  LeaveCriticalSection(&lock_);
}

uint64_t SimCard::RawClock() {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  const uint64_t c = static_cast<uint64_t>(count.QuadPart), f = static_cast<uint64_t>(frequency.QuadPart);
  // Splitting into whole seconds and a remainder keeps c * kTicksPerSecond from overflowing. For
  // example, c = 25 and f = 10 give 2 * kTicksPerSecond plus 5 * kTicksPerSecond / 10.
  return (c / f) * kTicksPerSecond + (c % f) * kTicksPerSecond / f;
}

void SimCard::UseManualClock() {
  StopTicker();
  EnterCriticalSection(&lock_);
  // Seeds the manual clock with the current real-time value, so time carries on from where it was
  // instead of jumping back.
  if (!manual_) manualTicks_ = Now();
  manual_ = true;
  LeaveCriticalSection(&lock_);
}

void SimCard::UseRealTime(double speed) {
  EnterCriticalSection(&lock_);
  // Rebases, so Now() continues from its current value at the new speed.
  realBase_ = Now();
  realStart_ = RawClock();
  speed_ = speed;
  manual_ = false;
  LeaveCriticalSection(&lock_);
  // The ticker is started once; later calls change only the speed and the base.
  if (ticker_) return;
  tickerStop_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ticker_ = tickerStop_ ? CreateThread(nullptr, 0, &SimCard::TickerMain, this, 0, nullptr) : nullptr;
}

void SimCard::StopTicker() {
  if (ticker_) {
    SetEvent(tickerStop_);
    WaitForSingleObject(ticker_, INFINITE);  // it only ever waits on the stop event
    CloseHandle(ticker_);
    ticker_ = nullptr;
  }
  // The event is closed even when the thread was never created.
  if (tickerStop_) CloseHandle(tickerStop_);
  tickerStop_ = nullptr;
}

// Called with lock_ held. It answers the real milliseconds until the next frame boundary, or until
// one frame period when no video runs.
DWORD SimCard::NextTickMs() {
  // The rate is 16.16 fixed point and defaults to 30 frames per second.
  const uint32_t rate16 = modeRate_ ? modeRate_ : (30u << 16);
  const uint64_t period = 65536ull * kTicksPerSecond / rate16;
  const uint64_t now = Now();
  uint64_t left = period;
  if (videoRunning_ && now >= modeStart_) {
    const uint64_t frames = (now - modeStart_) * rate16 / (65536ull * kTicksPerSecond);
    const uint64_t next = modeStart_ + (frames + 1) * 65536ull * kTicksPerSecond / rate16;
    left = next > now ? next - now : 0;
  }
  // Card ticks to real milliseconds, rounded up so the tick lands past the boundary.
  const double ms = double(left) / (speed_ > 0 ? speed_ : 1.0) / 10000.0;
  // For example, 333333 ticks left at speed 1 is 33.3 ms, which becomes a wait of 34.
  const DWORD wait = DWORD(ms) + 1;
  // Capped at 100 ms, so a speed or mode change takes at most that long to be seen.
  return wait > 100 ? 100 : wait;
}

DWORD WINAPI SimCard::TickerMain(void* self) {
  SimCard* card = static_cast<SimCard*>(self);
  for (;;) {
    EnterCriticalSection(&card->lock_);
    const DWORD wait = card->NextTickMs();
    LeaveCriticalSection(&card->lock_);
    // lock_ is not held while waiting; any result other than a timeout ends the thread.
    if (WaitForSingleObject(card->tickerStop_, wait) != WAIT_TIMEOUT) return 0;
    EnterCriticalSection(&card->lock_);
    card->Update();
    // Counts ticker passes, so a test can wait for the state to have been updated.
    ++card->ticks_;
    LeaveCriticalSection(&card->lock_);
  }
}

uint32_t SimCard::Ticks() {
  EnterCriticalSection(&lock_);
  const uint32_t n = ticks_;
  LeaveCriticalSection(&lock_);
  return n;
}

// In real-time mode Now() does not read manualTicks_, so there this only runs Update.
void SimCard::Advance(uint64_t ticks) {
  EnterCriticalSection(&lock_);
  manualTicks_ += ticks;
  Update();
  LeaveCriticalSection(&lock_);
}

uint64_t SimCard::Now() {
  if (manual_) return manualTicks_;
  // For example, at speed 2 one second of raw clock moves Now() on by 2 * kTicksPerSecond.
  return realBase_ + static_cast<uint64_t>(static_cast<double>(RawClock() - realStart_) * speed_);
}

void SimCard::AddFault(uint32_t fn, uint32_t nthCall, FaultKind kind) {
  EnterCriticalSection(&lock_);
  faults_.push_back({fn, nthCall, kind});
  LeaveCriticalSection(&lock_);
}

void SimCard::FailFrom(uint32_t fn, uint32_t nthCall) {
  EnterCriticalSection(&lock_);
  failFrom_.push_back({fn, nthCall});
  LeaveCriticalSection(&lock_);
}

void SimCard::ClearFaults() {
  EnterCriticalSection(&lock_);
  faults_.clear();
  failFrom_.clear();
  LeaveCriticalSection(&lock_);
}

bool SimCard::TakeFault(uint32_t fn, FaultKind kind) {
  // Control counts a call before checking faults, so the first call of a fn sees count 1.
  const uint32_t count = fn < callCounts_.size() ? callCounts_[fn] : 0;
  // A FailFrom entry refuses every call from its nth on and stays in place. A faults_ entry fires
  // once, on exactly its nth call and kind, and is then erased.
  if (kind == kRefuse)
    for (const auto& f : failFrom_)
      if (f.first == fn && count >= f.second) return true;
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->fn == fn && it->nth == count && it->kind == kind) {
      faults_.erase(it);
      return true;
    }
  }
  return false;
}

// Record layout: a frame address at 0 (8 bytes), bytes per line at 8, pitch at 12 and line count
// at 16.
uint64_t SimCard::HashFrame(const uint8_t* record) const {
  uint64_t address;
  std::memcpy(&address, record, 8);
  const uint32_t bytesPerLine = Word(record + 8), pitch = Word(record + 12), lines = Word(record + 16);
  uint64_t hash = 1469598103934665603ull;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  if (!base) return 0;
  for (uint32_t line = 0; line < lines; ++line) {
    const uint8_t* row = base + static_cast<size_t>(line) * pitch;
    // Samples every hashStride_-th byte of each line, so a change between samples goes unseen.
    for (uint32_t i = 0; i < bytesPerLine; i += hashStride_) hash = (hash ^ row[i]) * 1099511628211ull;
  }
  return hash;
}

void SimCard::KeepShot(const Scheduled& s) {
  // keepEvery_ of 0 keeps nothing. With keepEvery_ = 3, frames at times 0, 300, 600 and so on are
  // copied.
  if (!keepEvery_ || s.time % (100 * keepEvery_) != 0) return;
  uint64_t address;
  std::memcpy(&address, s.record, 8);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
  if (!base) return;
  Shot shot = {s.time, Word(s.record + 8), Word(s.record + 16), {}};
  const uint32_t pitch = Word(s.record + 12);
  // Lines are stored packed at bytesPerLine each, without the source pitch.
  shot.pixels.resize(size_t(shot.bytesPerLine) * shot.lines);
  for (uint32_t line = 0; line < shot.lines; ++line)
    std::memcpy(&shot.pixels[size_t(line) * shot.bytesPerLine], base + size_t(line) * pitch, shot.bytesPerLine);
  shots_.push_back(std::move(shot));
}

std::vector<SimCard::Shot> SimCard::ShownFrames() {
  EnterCriticalSection(&lock_);
  std::vector<Shot> copy = shots_;
  LeaveCriticalSection(&lock_);
  return copy;
}

// Called with lock_ held. Outside Advance and the ticker, the accessors and Answer call it, so
// state catches up with the clock whenever it is read.
void SimCard::Update() {
  const uint64_t now = Now();
  const uint32_t rate16 = modeRate_ ? modeRate_ : (30u << 16);
  if (videoRunning_ && now >= modeStart_) {
    // For example, at the default rate, exactly one second after modeStart_ gives frames = 30 and
    // frameTime = modeStart_ + kTicksPerSecond.
    const uint64_t frames = (now - modeStart_) * rate16 / (65536ull * kTicksPerSecond);
    const uint64_t frameTime = modeStart_ + frames * 65536ull * kTicksPerSecond / rate16;
    const uint32_t counter = static_cast<uint32_t>(frames);
    // The frame time goes to offset 8 of the status block and the frame counter to offset 4.
    std::memcpy(block_ + 8, &frameTime, 8);
    std::memcpy(block_ + 4, &counter, 4);
  }
  if (running_ && now >= playStart_) {
    // For example, with the default rate and rate_ = 1, one second of playback moves the position
    // on by 30.
    const uint64_t frames16 = (now - playStart_) * rate16 / kTicksPerSecond;
    position_ = startTime_ + static_cast<uint32_t>(frames16 * rate_ / 65536u);
  }
  // pending_ is sorted by time, so frames complete from the front once time plus scaledDuration is
  // at or before the position.
  while (running_ && !pending_.empty() &&
         static_cast<uint64_t>(pending_.front().time) + pending_.front().scaledDuration <= position_) {
    // A hash that differs from the one taken at scheduling means the buffer was rewritten while
    // queued; it is counted as reused.
    if (HashFrame(pending_.front().record) != pending_.front().hash) ++reused_;
    KeepShot(pending_.front());
    ++shown_;
    completed_.push_back(pending_.front().id);
    pending_.erase(pending_.begin());
  }
}

BOOL SimCard::Control(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  EnterCriticalSection(&lock_);
  // Control codes pack device type into bits 16 and up, access into bits 14–15, function into bits
  // 2–13 and method into bits 0–1.
  const uint32_t fn = (code >> 2) & 0xFFF, method = code & 3;
  Call call = {code, fn, method, inSize, outSize, in != nullptr, out != nullptr, 0, {}};
  // Input of up to 64 KiB is copied into the record; larger input is noted only by its size.
  if (in && inSize && inSize <= 65536)
    call.input.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + inSize);
  // For direct-input calls the output buffer carries the caller's data, so it is recorded as the
  // input and replaces the copy made above.
  if (method == 1 && out && outSize && outSize <= 65536)
    call.input.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + outSize);
  // Counts are indexed by fn and grown on demand. They rise for rejected calls too.
  if (fn >= callCounts_.size()) callCounts_.resize(fn + 1);
  ++callCounts_[fn];
  DWORD error = 0;
  const RequestShape* shape = FindShape(fn);
  // Checks run in order: device type and access, a known fn, method and sizes, a count pointer,
  // then an injected refusal. The first failing check sets the error.
  if ((code >> 16) != 0x22 || ((code >> 14) & 3) != 0 || !shape) error = ERROR_INVALID_FUNCTION;
  else if (shape->method != method || !SizeFits(shape->inSize, inSize, in) ||
           !SizeFits(shape->outSize, outSize, out))
    error = ERROR_INVALID_PARAMETER;
  else if (!returned) error = ERROR_INVALID_PARAMETER;  // synchronous calls need the count
  else if (TakeFault(fn, kRefuse)) error = ERROR_GEN_FAILURE;
  BOOL ok = FALSE;
  if (error == 0) {
    *returned = 0;
    // *returned was zeroed just before, so cases that write nothing report zero bytes.
    ok = Answer(code, fn, method, in, inSize, out, outSize, returned);
    if (!ok) error = GetLastError();
  }
  call.error = error;
  calls_.push_back(call);
  LeaveCriticalSection(&lock_);
  // The error is set last, just before the FALSE return, so the caller reads it there; every call
  // is recorded whatever its outcome.
  if (error) SetLastError(error);
  return ok;
}

BOOL SimCard::Answer(DWORD, uint32_t fn, uint32_t, void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* returned) {
  uint8_t* input = static_cast<uint8_t*>(in);
  // Brings the state up to the clock first, so each answer reflects the time of the request.
  Update();
  switch (fn) {
    // For this "neither" request the answer goes into the caller's input: the block's address. The
    // kind word at the block's start is bitwise inverted when a kWrongKind fault fires.
    case 0x900: {
      const uint32_t kind = TakeFault(fn, kWrongKind) ? ~kindWord_ : kindWord_;
      std::memcpy(block_, &kind, 4);
      const uint64_t address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block_));
      std::memcpy(input, &address, 8);
      return TRUE;
    }
    case 0x901:
      // A 12-byte mode is kept; its rate, in 16.16, is at offset 4, and frame counting restarts
      // now.
      modes_.emplace_back(input, input + 12);
      modeRate_ = Word(input + 4);
      videoRunning_ = true;
      modeStart_ = Now();
      Update();
      return TRUE;
    case 0x902:
      // The counter stops advancing; the block keeps its last values.
      videoRunning_ = false;
      return TRUE;
    case 0x903:
      stills_.emplace_back(input, input + 32);
      return TRUE;
    case 0x906: {
      Scheduled s;
      std::memcpy(s.record, input, 48);
      s.time = Word(input + 32);
      s.scaledDuration = Word(input + 36);
      s.duration = Word(input + 40);
      s.id = input[44];
      s.positionAtSchedule = position_;
      // A frame is late when a fault forces it or when playback already passed its time.
      s.late = TakeFault(fn, kLate) || (running_ && s.time < position_);
      s.hash = HashFrame(s.record);
      scheduled_.push_back(s);
      if (s.late) {
        completed_.push_back(s.id);  // dropped: its buffer comes back at once
      } else {
        // upper_bound places a frame after any already queued with the same time, so equal times
        // complete in scheduling order.
        auto at = std::upper_bound(pending_.begin(), pending_.end(), s,
                                   [](const Scheduled& a, const Scheduled& b) { return a.time < b.time; });
        pending_.insert(at, s);
      }
      // Answers 1 for queued and 0 for dropped.
      const uint32_t answer = s.late ? 0 : 1;
      std::memcpy(out, &answer, 4);
      *returned = 4;
      Update();
      return TRUE;
    }
    case 0x907:
      // Stopping completes every pending frame whatever its time.
      running_ = false;
      for (const Scheduled& s : pending_) {
        if (HashFrame(s.record) != s.hash) ++reused_;
        completed_.push_back(s.id);
      }
      pending_.clear();
      return TRUE;
    case 0x908:
      startTime_ = Word(input);
      rate_ = Word(input + 4);
      playStart_ = Now();
      position_ = startTime_;
      running_ = true;
      Update();
      return TRUE;
    case 0x909: {
      // Completed ids are handed out one byte each, oldest first, as many as fit in inSize.
      const size_t count = std::min<size_t>(inSize, completed_.size());
      for (size_t i = 0; i < count; ++i) {
        input[i] = completed_.front();
        completed_.pop_front();
      }
      *returned = static_cast<DWORD>(count);
      // The fault reports three more bytes than the buffer holds.
      if (TakeFault(fn, kTooManyCompleted)) *returned = inSize + 3;
      return TRUE;
    }
    case 0x90a:
      // The low four bytes of the position, written into the caller's input buffer.
      std::memcpy(input, &position_, 4);
      return TRUE;
    case 0x930:
      std::memcpy(input, typeWords_, 8);
      return TRUE;
    case 0x942:
      std::memcpy(input, caps_, 36);
      return TRUE;
    case 0x944:
      std::memcpy(out, &cardIndex_, 4);
      *returned = 4;
      return TRUE;
    case 0x945: {
      const uint64_t now = Now();
      std::memcpy(out, &now, 8);
      *returned = 8;
      return TRUE;
    }
    default: {
      // The other requests: the set answer (or zeros) into the buffer the
      // driver writes, the output buffer or, for "neither", the input.
      const std::vector<uint8_t>* answer = nullptr;
      // There is no break, so the last SetAnswer for this fn wins.
      for (const auto& a : answers_)
        if (a.fn == fn) answer = &a.bytes;
      uint8_t* target = nullptr;
      DWORD size = 0;
      if (out && outSize) {
        target = static_cast<uint8_t*>(out);
        size = outSize;
      } else if (answer && in && inSize) {
        target = input;
        size = inSize;
      }
      // FindShape cannot be null here because Control rejected unknown fns. Direct-input requests
      // get nothing written, and *returned stays 0.
      if (target && FindShape(fn)->method != 1) {
        // For example, a 2-byte answer with outSize 4 copies 2 bytes and reports 2; with no answer
        // all 4 bytes are zeroed and 4 is reported.
        const DWORD copy = answer ? std::min<DWORD>(size, static_cast<DWORD>(answer->size())) : size;
        if (answer) std::memcpy(target, answer->data(), copy);
        else std::memset(target, 0, copy);
        *returned = copy;
      }
      return TRUE;
    }
  }
}

// Copied under lock_, so a test can read while another thread still calls the driver.
std::vector<SimCard::Call> SimCard::Calls() {
  EnterCriticalSection(&lock_);
  std::vector<Call> calls = calls_;
  LeaveCriticalSection(&lock_);
  return calls;
}

// Filters the copy, keeping only calls of one fn in their original order.
std::vector<SimCard::Call> SimCard::CallsOf(uint32_t fn) {
  std::vector<Call> calls;
  for (const Call& c : Calls())
    if (c.fn == fn) calls.push_back(c);
  return calls;
}

std::vector<std::vector<uint8_t>> SimCard::VideoModes() {
  EnterCriticalSection(&lock_);
  auto modes = modes_;
  LeaveCriticalSection(&lock_);
  return modes;
}

std::vector<std::vector<uint8_t>> SimCard::Stills() {
  EnterCriticalSection(&lock_);
  auto stills = stills_;
  LeaveCriticalSection(&lock_);
  return stills;
}

std::vector<SimCard::Scheduled> SimCard::ScheduledFrames() {
  EnterCriticalSection(&lock_);
  auto frames = scheduled_;
  LeaveCriticalSection(&lock_);
  return frames;
}

uint32_t SimCard::ReusedBuffers() {
  EnterCriticalSection(&lock_);
  Update();
  const uint32_t reused = reused_;
  LeaveCriticalSection(&lock_);
  return reused;
}

uint32_t SimCard::ShownCount() {
  EnterCriticalSection(&lock_);
  Update();
  const uint32_t shown = shown_;
  LeaveCriticalSection(&lock_);
  return shown;
}

uint32_t SimCard::Position() {
  EnterCriticalSection(&lock_);
  Update();
  const uint32_t position = position_;
  LeaveCriticalSection(&lock_);
  return position;
}

// Reads the flag without calling Update.
bool SimCard::PlaybackRunning() {
  EnterCriticalSection(&lock_);
  const bool running = running_;
  LeaveCriticalSection(&lock_);
  return running;
}

size_t SimCard::PendingFrames() {
  EnterCriticalSection(&lock_);
  Update();
  const size_t pending = pending_.size();
  LeaveCriticalSection(&lock_);
  return pending;
}
