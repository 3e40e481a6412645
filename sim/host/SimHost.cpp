/*
 * Simulates the host's memory, frame, utility, timeline and playback-callback tables, and its
 * suite getter, for plug-ins under test. Every allocation goes through RawAllocate and RawFree,
 * which wrap each block in a header and guard bytes and track it in one process-wide HostState.
 * Callbacks and test accessors share that state under a single critical section. Each SimHost
 * constructor rewires its own records and resets the shared queries, suites, counters and failure
 * countdown. The block set and allocation count persist across hosts, so leak checks span every
 * host made in the process.
 */
#include "SimHost.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

// Sits at the very start of each malloc'd block. The layout is header, then kGuardBytes of guard,
// then the user's bytes, then kGuardBytes more of guard.
struct BlockHeader {
  uint32_t size;
  uint32_t magic;
  uint32_t pad[2];
};
const uint32_t kMagic = 0x4B4C4248;  // "HBLK"

// A single instance shared by every SimHost and by the plain callbacks, which get no host pointer.
// Most fields change under lock; handleLocks, handleUnlocks and dropped use Interlocked calls
// instead.
struct HostState {
  CRITICAL_SECTION lock;
  std::set<uint8_t*> blocks;  // user addresses
  std::map<int32_t, uint32_t> queries;
  std::map<std::pair<std::string, int32_t>, const void*> suites;
  HostSuiteFuncs suiteFuncs;
  SimHost* current = nullptr;
  // -1 means allocations never fail, 0 means every allocation fails, and n > 0 lets n more
  // succeed.
  long failAfter = -1;
  long dropped = 0;
  long overlays = 0;
  long acquires = 0;
  long releases = 0;
  long handleLocks = 0;
  long handleUnlocks = 0;
  long allocations = 0;
  HostState() { InitializeCriticalSection(&lock); }
};

// A function-local static, built on first use, so callbacks made before any SimHost exists still
// find a valid lock.
HostState& State() {
  static HostState s;
  return s;
}

struct Lock {
  Lock() { EnterCriticalSection(&State().lock); }
  ~Lock() { LeaveCriticalSection(&State().lock); }
};

// With failAfter 2, two calls succeed and every later one returns null. The countdown is taken
// before malloc, so a malloc failure still uses up one count.
uint8_t* RawAllocate(uint32_t bytes, bool zero) {
  Lock l;
  HostState& s = State();
  if (s.failAfter == 0) return nullptr;
  if (s.failAfter > 0) --s.failAfter;
  const size_t total = sizeof(BlockHeader) + 2 * SimHost::kGuardBytes + size_t(bytes);
  uint8_t* raw = static_cast<uint8_t*>(std::malloc(total));
  if (!raw) return nullptr;
  BlockHeader* h = reinterpret_cast<BlockHeader*>(raw);
  h->size = bytes;
  h->magic = kMagic;
  uint8_t* user = raw + sizeof(BlockHeader) + SimHost::kGuardBytes;
  // Fresh blocks are filled with kPoison unless zeroing was asked for, so code that reads memory
  // it never wrote sees a pattern instead of stale data.
  std::memset(raw + sizeof(BlockHeader), SimHost::kGuard, SimHost::kGuardBytes);
  std::memset(user + bytes, SimHost::kGuard, SimHost::kGuardBytes);
  std::memset(user, zero ? 0 : SimHost::kPoison, bytes);
  // Only the user address is recorded. RawFree and HostBlockSize look pointers up by that address.
  s.blocks.insert(user);
  ++s.allocations;
  return user;
}

// Reverses the offset RawAllocate added, so it is valid only for pointers found in the block set.
BlockHeader* HeaderOf(uint8_t* user) {
  return reinterpret_cast<BlockHeader*>(user - SimHost::kGuardBytes - sizeof(BlockHeader));
}

// Checks every byte of both guard areas, then the magic. A one-byte overrun past the size gives
// false.
bool GuardsOf(uint8_t* user) {
  BlockHeader* h = HeaderOf(user);
  for (uint32_t i = 0; i < SimHost::kGuardBytes; ++i)
    if (user[-1 - int(i)] != SimHost::kGuard || user[h->size + i] != SimHost::kGuard) return false;
  return h->magic == kMagic;
}

// A null pointer is a no-op. Because the block leaves the set here, a second free of the same
// pointer hits the unknown-block abort.
void RawFree(void* block) {
  if (!block) return;
  Lock l;
  uint8_t* user = static_cast<uint8_t*>(block);
  auto it = State().blocks.find(user);
  if (it == State().blocks.end()) {
    // Freeing what the host never handed out: a fault worth stopping on.
    std::fprintf(stderr, "SimHost: free of unknown block %p\n", block);
    std::abort();
  }
  // Guards are checked while the block is still intact, so an overrun is reported at the free that
  // finds it.
  if (!GuardsOf(user)) {
    std::fprintf(stderr, "SimHost: guard bytes of block %p overwritten\n", block);
    std::abort();
  }
  State().blocks.erase(it);
  BlockHeader* h = HeaderOf(user);
  std::memset(user, 0xDD, h->size);
  h->magic = 0;
  // h is the address malloc returned, so this frees the header, both guards and the data together.
  std::free(h);
}

void* HOST_API HostAllocate(uint32_t bytes) { return RawAllocate(bytes, false); }
void* HOST_API HostAllocateZeroed(uint32_t bytes) { return RawAllocate(bytes, true); }
void HOST_API HostFree(void* block) { RawFree(block); }
// Answers 0 for null or unknown pointers instead of aborting as RawFree does.
uint32_t HOST_API HostBlockSize(void* block) {
  if (!block) return 0;
  Lock l;
  uint8_t* user = static_cast<uint8_t*>(block);
  if (!State().blocks.count(user)) return 0;
  return HeaderOf(user)->size;
}

// A handle is a block holding the master pointer to a second block.
char** HOST_API HostAllocateHandle(uint32_t bytes) {
  // A handle costs two host allocations. With FailAllocationsAfter(1) the data block succeeds, the
  // master-pointer block fails, and the data is freed again, so nothing is left live.
  char* data = static_cast<char*>(HostAllocate(bytes));
  if (!data) return nullptr;
  char** handle = static_cast<char**>(HostAllocate(sizeof(char*)));
  if (!handle) {
    HostFree(data);
    return nullptr;
  }
  *handle = data;
  return handle;
}
// *handle must be read before the handle block itself is freed, hence this order.
void HOST_API HostDisposeHandle(char** handle) {
  if (!handle) return;
  HostFree(*handle);
  HostFree(handle);
}
// The calls around the importer's filling of a handle, counted.
void HOST_API HostHandleLock(char**) { InterlockedIncrement(&State().handleLocks); }
void HOST_API HostHandleUnlock(char**) { InterlockedIncrement(&State().handleUnlocks); }

// Numbers never set with SetQuery answer 0.
uint32_t HOST_API HostQuery(int32_t number) {
  Lock l;
  auto it = State().queries.find(number);
  return it == State().queries.end() ? 0 : it->second;
}

// Suites are keyed by name and version together. On a miss, *suite is left untouched and the
// acquire is not counted.
int32_t HOST_API SuiteAcquire(const char* name, int32_t version, const void** suite) {
  Lock l;
  if (!name || !suite) return -1;
  auto it = State().suites.find({name, version});
  if (it == State().suites.end()) return -1;
  *suite = it->second;
  ++State().acquires;
  return 0;
}
// Only checks that the suite is registered. Releases are counted without being matched to earlier
// acquires.
int32_t HOST_API SuiteRelease(const char* name, int32_t version) {
  Lock l;
  if (!name || !State().suites.count({name, version})) return -1;
  ++State().releases;
  return 0;
}
// Answers null when no SimHost is current or the current one has turned suites off, so the plug-in
// sees a host without a suite getter.
HostSuiteFuncs* HOST_API SuiteGetter() {
  Lock l;
  SimHost* h = State().current;
  return h && h->SuitesAvailable() ? &State().suiteFuncs : nullptr;
}

// The frame functions treat the opaque pointer as a SimHostFrame from NewFrame. A null frame gives
// null, 0 or no effect.
void* HOST_API FramePixels(void* frame) { return frame ? static_cast<SimHostFrame*>(frame)->pixels : nullptr; }
void HOST_API FrameBounds(void* frame, HostRect* out) {
  if (frame && out) *out = static_cast<SimHostFrame*>(frame)->bounds;
}
int32_t HOST_API FrameRowBytes(void* frame) { return frame ? static_cast<SimHostFrame*>(frame)->rowBytes : 0; }
// Both the pixels and the frame record come from the host allocator, so both must go back through
// HostFree.
void HOST_API FrameDispose(void* frame) {
  if (!frame) return;
  HostFree(static_cast<SimHostFrame*>(frame)->pixels);
  HostFree(frame);
}

// The timeline is always empty: no first item, no next item and no properties. Refresh succeeds,
// and the timebase is fixed at 25 with a sample size of 1.
int32_t HOST_API TimelineFirst(int32_t) { return -1; }
int32_t HOST_API TimelineNext(int32_t, int32_t) { return -1; }
int32_t HOST_API TimelineProperty(int32_t, int32_t, void*) { return -1; }
int32_t HOST_API TimelineRefresh(int32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t HOST_API TimelineTimebase(int32_t, int32_t* scale, int32_t* sampleSize) {
  if (scale) *scale = 25;
  if (sampleSize) *sampleSize = 1;
  return 0;
}

// Keeps only the latest count, not a running total.
void HOST_API DroppedFrames(int32_t, int32_t count) { InterlockedExchange(&State().dropped, count); }
SimHost::OverlayCall g_lastOverlay;
// Only the last call's arguments are kept. A null words pointer records six zeros.
void HOST_API Overlay(int32_t playmodId, int32_t time, void* window, void* sourceRect, const int32_t* words) {
  Lock l;
  ++State().overlays;
  SimHost::OverlayCall& c = g_lastOverlay;
  c.playmodId = playmodId;
  c.time = time;
  c.window = window;
  c.sourceRect = sourceRect;
  for (int i = 0; i < 6; ++i) c.words[i] = words ? words[i] : 0;
}

}  // namespace

// stdParms_ points into this object's own members, which is why the class cannot be copied. The
// pointers stay valid for the host's lifetime.
SimHost::SimHost(int32_t version) {
  std::memset(&stdParms_, 0, sizeof stdParms_);
  std::memset(&playback_, 0, sizeof playback_);
  std::memset(&callbacks_, 0, sizeof callbacks_);
  std::memset(&tables_, 0, sizeof tables_);
  std::memset(&memory_, 0, sizeof memory_);
  std::memset(&frame_, 0, sizeof frame_);
  std::memset(&utility_, 0, sizeof utility_);
  std::memset(&timeline_, 0, sizeof timeline_);

  memory_.allocate = HostAllocate;
  memory_.blockSize = HostBlockSize;
  memory_.free = HostFree;
  memory_.allocateHandle = HostAllocateHandle;
  memory_.disposeHandle = HostDisposeHandle;
  memory_.allocateZeroed = HostAllocateZeroed;
  memory_.beforeHandleFill = HostHandleLock;
  memory_.afterHandleFill = HostHandleUnlock;
  frame_.pixelAddress = FramePixels;
  frame_.bounds = FrameBounds;
  frame_.rowBytes = FrameRowBytes;
  frame_.dispose = FrameDispose;
  utility_.query = HostQuery;
  utility_.suiteGetter = SuiteGetter;
  timeline_.firstItem = TimelineFirst;
  timeline_.nextItem = TimelineNext;
  timeline_.itemProperty = TimelineProperty;
  timeline_.refresh = TimelineRefresh;
  timeline_.timebase = TimelineTimebase;
  callbacks_.droppedFrames = DroppedFrames;
  callbacks_.overlay = Overlay;

  tables_.version = 7;
  tables_.memory = &memory_;
  tables_.frame = &frame_;
  tables_.utility = &utility_;
  tables_.timeline = &timeline_;
  playback_.callbacks = &callbacks_;
  stdParms_.version = version;
  stdParms_.playback = &playback_;
  stdParms_.funcs = &tables_;

  // Becoming current replaces any earlier host for SuiteGetter. Queries, suites and counters are
  // cleared, while live blocks and the allocation count are kept.
  Lock l;
  HostState& s = State();
  s.suiteFuncs.acquire = SuiteAcquire;
  s.suiteFuncs.release = SuiteRelease;
  s.current = this;
  s.queries.clear();
  s.suites.clear();
  s.failAfter = -1;
  s.dropped = s.overlays = s.acquires = s.releases = 0;
  s.handleLocks = s.handleUnlocks = 0;
}

// Clears current only if this host still holds it, so destroying an older host leaves a newer
// one's getter working.
SimHost::~SimHost() {
  Lock l;
  if (State().current == this) State().current = nullptr;
}

void SimHost::SetQuery(int32_t number, uint32_t value) {
  Lock l;
  State().queries[number] = value;
}

void SimHost::AddSuite(const std::string& name, int32_t version, const void* suite) {
  Lock l;
  State().suites[{name, version}] = suite;
}

void SimHost::FailAllocationsAfter(int32_t count) {
  Lock l;
  State().failAfter = count;
}

long SimHost::LiveBlocks() {
  Lock l;
  return static_cast<long>(State().blocks.size());
}

long SimHost::Allocations() {
  Lock l;
  return State().allocations;
}

bool SimHost::GuardsIntact() {
  Lock l;
  for (uint8_t* b : State().blocks)
    if (!GuardsOf(b)) return false;
  return true;
}

int32_t SimHost::LastDroppedCount() { return State().dropped; }
int32_t SimHost::OverlayCalls() { return State().overlays; }
SimHost::OverlayCall SimHost::LastOverlay() {
  Lock l;
  return g_lastOverlay;
}
int32_t SimHost::SuiteAcquires() { return State().acquires; }
int32_t SimHost::SuiteReleases() { return State().releases; }
int32_t SimHost::HandleLocks() { return State().handleLocks; }
int32_t SimHost::HandleUnlocks() { return State().handleUnlocks; }

// A negative height is taken as its magnitude. For example, width 8, rowBytes 32 and height -4
// give 128 zeroed pixel bytes and bounds {0, 0, 8, 4}.
SimHostFrame* SimHost::NewFrame(int32_t width, int32_t height, int32_t rowBytes) {
  SimHostFrame* f = static_cast<SimHostFrame*>(HostAllocateZeroed(sizeof(SimHostFrame)));
  if (!f) return nullptr;
  f->pixels = HostAllocateZeroed(uint32_t(rowBytes) * uint32_t(height < 0 ? -height : height));
  f->bounds = {0, 0, width, height < 0 ? -height : height};
  f->rowBytes = rowBytes;
  return f;
}

// Calls selector 1 with a zeroed 64-byte reply buffer. The last byte is forced to 0, so a reply
// that fills the whole buffer is still terminated.
int32_t SimHost::StartUp(PlayEntryFn entry, std::string* reply) {
  if (!entry) return -1;
  char text[64] = {};
  const int32_t r = entry(1, &stdParms_, text, nullptr);
  text[sizeof text - 1] = 0;
  if (reply) *reply = text;
  return r;
}

// Unloads first, so reusing the object releases the earlier module. If the entry is not found, the
// module is freed and both fields are left null.
bool LoadedPlugin::Load(const char* path, const char* entryName) {
  Unload();
  module = LoadLibraryA(path);
  if (!module) return false;
  entry = reinterpret_cast<PlayEntryFn>(reinterpret_cast<void*>(GetProcAddress(module, entryName)));
  if (!entry) {
    Unload();
    return false;
  }
  return true;
}

void LoadedPlugin::Unload() {
  if (module) FreeLibrary(module);
  module = nullptr;
  entry = nullptr;
}

// Keeps the program's directory up to and including the last slash or backslash. For example, a
// program at C:\t\a.exe and "x.dll" give C:\t\x.dll. With no separator, the name is returned
// alone.
std::string PathBesideProgram(const char* name) {
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  std::string dir(buf, n);
  size_t slash = dir.find_last_of("\\/");
  dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
  return dir + name;
}
