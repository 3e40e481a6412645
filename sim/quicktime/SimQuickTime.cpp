// Stand-in for the QuickTime runtime the movie reader binds at run time.
// It exports the calls the reader makes, reads real QuickTime movie files
// (the sample tables of each track) and keeps Memory Manager handles as a
// pointer to a master pointer with a size. Never shipped: tests only.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Exported entry points get unmangled C names, so the reader can bind each call by its plain name.
#define SIMQT_API extern "C" __declspec(dllexport)

typedef int16_t OSErr;
// A Handle points at a master pointer, and the master pointer points at the data, so callers reach
// the bytes as *h.
typedef char** Handle;

namespace {

const OSErr kNoErr = 0;
const OSErr kFileNotFound = -43;
const OSErr kParamErr = -50;
const OSErr kMemFull = -108;
const OSErr kNilHandle = -109;
const OSErr kMemWrongZone = -111;  // master pointer not aimed at the handle's block
const OSErr kMemLocked = -117;
const OSErr kInvalidMovie = -2010;
const OSErr kInvalidTrack = -2009;
const OSErr kNotInitialised = -2093;
const OSErr kBadRefNum = -2050;

// Tags a live HandleRecord; RecordOf accepts a pointer only while this tag is present, and
// DisposeHandle clears it before freeing.
const uint32_t kHandleMagic = 0x48444C51;
// Tags a SimMovie; DisposeMovie ignores any pointer whose object lacks this tag.
const uint32_t kMovieMagic = 0x4D4F5651;

// Calls counted for tests.
volatile LONG g_qtmlNesting = 0;
// Incremented by EnterMovies and decremented by ExitMovies; OpenMovieFile refuses to work while it
// is zero.
volatile LONG g_moviesNesting = 0;
// The number of upcoming InitializeQTML calls that fail; each failing call uses up one.
volatile LONG g_failInitialize = 0;
volatile LONG g_liveHandles = 0;
volatile LONG g_sampleReads = 0;
// Reads currently inside GetMediaSample; when an entry finds another read already running,
// g_overlappedReads is bumped.
volatile LONG g_readsInFlight = 0;
volatile LONG g_overlappedReads = 0;
volatile LONG g_liveMovies = 0;
// Sample descriptions report cType with its four characters reversed.
volatile LONG g_reverseCType = 0;
// Per-thread result of the last Memory Manager or sample description call, returned by MemError.
__thread OSErr t_memError = 0;

CRITICAL_SECTION g_lock;  // file references
// A static object that initialises g_lock during static initialisation, so the file-reference
// calls can enter it without any setup call.
struct LockInit {
  LockInit() { InitializeCriticalSection(&g_lock); }
} g_lockInit;

// Packs four characters big-endian, so the result compares equal to Be32 applied to an atom's type
// bytes.
uint32_t Fourcc(const char* s) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint8_t(s[3]);
}

// ---- handles ----
struct HandleRecord {
  char* master;  // the Handle points here
  int32_t size;
  // The block this record allocated; master equals own unless a caller has redirected the master
  // pointer, and then resize and dispose refuse with kMemWrongZone.
  char* own;
  // Set by HLock and cleared by HUnlock; it only blocks growth, while shrinking a locked handle
  // still goes ahead.
  int32_t locked;
  uint32_t magic;
};

// Since master is the first field, the Handle's address is the record's address, so the cast
// recovers the record and the magic check confirms it.
HandleRecord* RecordOf(Handle h) {
  if (!h) return nullptr;
  HandleRecord* r = reinterpret_cast<HandleRecord*>(h);
  return r->magic == kHandleMagic ? r : nullptr;
}

// A size of zero gives a valid handle whose master pointer is null; any other size gets a
// zero-filled block. On every path t_memError is set, and a new handle is counted in
// g_liveHandles.
Handle MakeHandle(int32_t size) {
  if (size < 0) {
    t_memError = kParamErr;
    return nullptr;
  }
  HandleRecord* r = new (std::nothrow) HandleRecord();
  if (!r) {
    t_memError = kMemFull;
    return nullptr;
  }
  r->own = size ? static_cast<char*>(calloc(size_t(size), 1)) : nullptr;
  if (size && !r->own) {
    delete r;
    t_memError = kMemFull;
    return nullptr;
  }
  r->master = r->own;
  r->size = size;
  r->magic = kHandleMagic;
  InterlockedIncrement(&g_liveHandles);
  t_memError = kNoErr;
  return &r->master;
}

// Returns an OSErr rather than setting t_memError, so SetHandleSize and GetMediaSampleDescription
// each decide where the error goes.
OSErr ResizeHandle(Handle h, int32_t size) {
  HandleRecord* r = RecordOf(h);
  if (!r) return kNilHandle;
  if (size < 0) return kParamErr;
  // Resizing moves the handle's own block: a master pointer aimed elsewhere
  // would be reallocated as if it were ours.
  if (r->master != r->own) return kMemWrongZone;
  if (size == r->size) return kNoErr;
  if (r->locked && size > r->size) return kMemLocked;
  // Resizing to zero frees the block instead of calling realloc, leaving own and master null just
  // as MakeHandle(0) does.
  char* block = size ? static_cast<char*>(realloc(r->own, size_t(size))) : nullptr;
  if (size && !block) return kMemFull;
  if (!size) free(r->own);
  // Growth zero-fills the new tail, so a grown handle reads like a freshly calloc'd one; e.g.
  // going from 4 to 10 bytes clears bytes 4 through 9.
  if (size > r->size) memset(block + r->size, 0, size_t(size - r->size));
  r->own = r->master = block;
  r->size = size;
  return kNoErr;
}

// ---- movie files ----
uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
// Reads a big-endian 16-bit field, the byte order of movie files.
uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
// Big-endian 64-bit value made of two 32-bit halves, high half first.
uint64_t Be64(const uint8_t* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

// One per track. After ParseSampleTables succeeds, sizes, times, durations and offsets all hold
// one entry per sample, in sample order.
struct SimMedia {
  uint32_t type = 0;  // 'vide', 'soun', ...
  // Media time units per second, as read from mdhd.
  int32_t timeScale = 0;
  int64_t duration = 0;
  std::vector<uint8_t> description;  // first stsd entry as stored
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> sizes;
  std::vector<int64_t> times;
  std::vector<uint32_t> durations;
};

struct SimMovie;
// The back pointer lets GetMediaSample reach the movie's file handle from a media pointer.
struct SimTrack {
  SimMovie* movie = nullptr;
  SimMedia media;
};

// Owns its tracks and its own duplicate of the file handle; the destructor releases both, so
// deleting a half-built movie cleans up too.
struct SimMovie {
  uint32_t magic = kMovieMagic;
  HANDLE file = INVALID_HANDLE_VALUE;
  uint64_t fileSize = 0;
  std::vector<SimTrack*> tracks;
  ~SimMovie() {
    for (SimTrack* t : tracks) delete t;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
};

// Reads at an absolute offset by putting it in the OVERLAPPED fields; a short read counts as
// failure, so a truncated file is caught here.
bool ReadAt(HANDLE file, uint64_t offset, void* buffer, uint32_t count) {
  OVERLAPPED ov = {};
  ov.Offset = DWORD(offset);
  ov.OffsetHigh = DWORD(offset >> 32);
  DWORD got = 0;
  return ReadFile(file, buffer, count, &got, &ov) && got == count;
}

// Atoms of one container: [begin, end) in a byte block.
struct Atom {
  uint32_t type;
  const uint8_t* body;
  uint64_t size;  // body bytes
};

// Walks the atoms of a container; false on a malformed size.
bool ListAtoms(const uint8_t* p, uint64_t n, std::vector<Atom>* out) {
  // Each atom starts with a 32-bit size and a type. A size of 1 means a 64-bit size follows the
  // type, and 0 means the atom runs to the end of the container. A tail shorter than 8 bytes is
  // ignored.
  uint64_t at = 0;
  while (at + 8 <= n) {
    uint64_t size = Be32(p + at);
    uint32_t type = Be32(p + at + 4);
    uint64_t head = 8;
    if (size == 1) {
      if (at + 16 > n) return false;
      size = Be64(p + at + 8);
      head = 16;
    } else if (size == 0) {
      size = n - at;
    }
    // An atom smaller than its own header, or larger than the bytes left, makes the whole
    // container malformed; writing n - at avoids overflow.
    if (size < head || size > n - at) return false;
    out->push_back(Atom{type, p + at + head, size - head});
    at += size;
  }
  return true;
}

// Returns the first atom of that type in container order; any later duplicates are ignored.
const Atom* Find(const std::vector<Atom>& atoms, const char* type) {
  for (const Atom& a : atoms)
    if (a.type == Fourcc(type)) return &a;
  return nullptr;
}

// A missing atom counts as failure, which lets callers pass the result of Find straight in.
bool Children(const Atom* a, std::vector<Atom>* out) { return a && ListAtoms(a->body, a->size, out); }

// 4194304 samples; this caps the vector allocations a hostile or broken stsz count could request.
const uint32_t kMaxSamples = 1u << 22;

// Fills sizes from stsz, times and durations from stts, and offsets from stsc plus stco or co64.
// It fails unless every table covers exactly the stsz sample count.
bool ParseSampleTables(const Atom& stbl, SimMedia* m) {
  std::vector<Atom> st;
  if (!Children(&stbl, &st)) return false;
  const Atom* stsd = Find(st, "stsd");
  const Atom* stts = Find(st, "stts");
  const Atom* stsz = Find(st, "stsz");
  const Atom* stsc = Find(st, "stsc");
  const Atom* stco = Find(st, "stco");
  const Atom* co64 = Find(st, "co64");
  if (!stsd || !stts || !stsz || !stsc || (!stco && !co64)) return false;

  // The stsd body holds version/flags, an entry count of at least 1, and then entries that each
  // begin with their own size. Only the first entry is kept, including its size field; if the body
  // is shorter than 16 bytes, description stays empty.
  if (stsd->size < 8 || Be32(stsd->body + 4) < 1) return false;
  if (stsd->size >= 16) {
    uint32_t entry = Be32(stsd->body + 8);
    if (entry < 8 || entry > stsd->size - 8) return false;
    m->description.assign(stsd->body + 8, stsd->body + 8 + entry);
  }

  // stsz holds version/flags, a uniform size and a count. A non-zero uniform size applies to every
  // sample and needs no table.
  if (stsz->size < 12) return false;
  uint32_t uniform = Be32(stsz->body + 4);
  uint32_t count = Be32(stsz->body + 8);
  if (count > kMaxSamples) return false;
  if (!uniform && stsz->size < 12 + uint64_t(count) * 4) return false;
  m->sizes.resize(count);
  for (uint32_t i = 0; i < count; ++i) m->sizes[i] = uniform ? uniform : Be32(stsz->body + 12 + 4 * i);

  // stts is a list of (count, delta) runs. For example, (3,100) and (2,50) give times
  // 0,100,200,300,350 and durations 100,100,100,50,50. Runs beyond the sample count are cut off.
  if (stts->size < 8) return false;
  uint32_t ttsEntries = Be32(stts->body + 4);
  if (stts->size < 8 + uint64_t(ttsEntries) * 8) return false;
  int64_t t = 0;
  for (uint32_t e = 0; e < ttsEntries && m->times.size() < count; ++e) {
    uint32_t n = Be32(stts->body + 8 + 8 * e), d = Be32(stts->body + 12 + 8 * e);
    for (uint32_t k = 0; k < n && m->times.size() < count; ++k) {
      m->times.push_back(t);
      m->durations.push_back(d);
      t += d;
    }
  }
  if (m->times.size() != count) return false;

  // When both atoms are present, the 64-bit co64 table is used instead of stco.
  const Atom* co = co64 ? co64 : stco;
  uint32_t width = co64 ? 8 : 4;
  if (co->size < 8) return false;
  uint32_t chunks = Be32(co->body + 4);
  if (co->size < 8 + uint64_t(chunks) * width) return false;
  if (stsc->size < 8) return false;
  uint32_t scEntries = Be32(stsc->body + 4);
  if (stsc->size < 8 + uint64_t(scEntries) * 12) return false;
  m->offsets.reserve(count);
  uint32_t sample = 0;
  // Each stsc entry gives a first chunk and the samples per chunk until the next entry's first
  // chunk. Example: chunk offsets 1000 and 5000, one entry (1,2), sizes 10,20,30,40 give offsets
  // 1000,1010,5000,5020.
  for (uint32_t e = 0; e < scEntries && sample < count; ++e) {
    const uint8_t* p = stsc->body + 8 + 12 * e;
    uint32_t first = Be32(p), perChunk = Be32(p + 4);
    uint32_t next = e + 1 < scEntries ? Be32(p + 12) : chunks + 1;
    // Chunk numbers start at 1 and must stay within chunks + 1, which keeps c - 1 inside the
    // offset table.
    if (first < 1 || next < first || next > chunks + 1) return false;
    for (uint32_t c = first; c < next && sample < count; ++c) {
      uint64_t off = co64 ? Be64(co->body + 8 + 8 * (c - 1)) : Be32(co->body + 8 + 4 * (c - 1));
      for (uint32_t k = 0; k < perChunk && sample < count; ++k) {
        m->offsets.push_back(off);
        off += m->sizes[sample++];
      }
    }
  }
  return sample == count;
}

// Only top-level atom headers are read while scanning for moov, so large media data is skipped
// over by seeking. The first moov found is read whole and parsed per trak.
OSErr ParseMovie(SimMovie* movie) {
  // Find the movie atom at the top level without reading the media data.
  uint64_t at = 0;
  std::vector<uint8_t> moov;
  while (at + 8 <= movie->fileSize) {
    uint8_t head[16];
    if (!ReadAt(movie->file, at, head, 8)) return kInvalidMovie;
    uint64_t size = Be32(head);
    uint64_t headSize = 8;
    if (size == 1) {
      if (!ReadAt(movie->file, at + 8, head + 8, 8)) return kInvalidMovie;
      size = Be64(head + 8);
      headSize = 16;
    } else if (size == 0) {
      size = movie->fileSize - at;
    }
    if (size < headSize || size > movie->fileSize - at) return kInvalidMovie;
    if (Be32(head + 4) == Fourcc("moov")) {
      // The moov body is read into memory in one piece, so it is capped at 64 MiB.
      if (size - headSize > (64u << 20)) return kInvalidMovie;
      moov.resize(size_t(size - headSize));
      if (!moov.empty() && !ReadAt(movie->file, at + headSize, moov.data(), uint32_t(moov.size())))
        return kInvalidMovie;
      break;
    }
    at += size;
  }
  if (moov.empty()) return kInvalidMovie;

  std::vector<Atom> top;
  if (!ListAtoms(moov.data(), moov.size(), &top)) return kInvalidMovie;
  for (const Atom& trak : top) {
    if (trak.type != Fourcc("trak")) continue;
    std::vector<Atom> tk, md, mi;
    if (!Children(&trak, &tk)) return kInvalidMovie;
    const Atom* mdia = Find(tk, "mdia");
    if (!Children(mdia, &md)) return kInvalidMovie;
    const Atom* mdhd = Find(md, "mdhd");
    const Atom* hdlr = Find(md, "hdlr");
    const Atom* minf = Find(md, "minf");
    if (!mdhd || !hdlr || hdlr->size < 12 || mdhd->size < 4) return kInvalidMovie;
    // The track joins the movie before parsing, so any early return leaves it owned by the movie,
    // which NewMovieFromFile then deletes.
    SimTrack* track = new SimTrack();
    track->movie = movie;
    movie->tracks.push_back(track);
    SimMedia& m = track->media;
    // The handler subtype follows version/flags and the component type, and becomes the media
    // type.
    m.type = Be32(hdlr->body + 8);
    // A version 1 mdhd uses 64-bit creation and modification times, which moves the time scale
    // from offset 12 to 20 and widens duration to 64 bits.
    if (mdhd->body[0] == 1) {
      if (mdhd->size < 32) return kInvalidMovie;
      m.timeScale = int32_t(Be32(mdhd->body + 20));
      m.duration = int64_t(Be64(mdhd->body + 24));
    } else {
      if (mdhd->size < 20) return kInvalidMovie;
      m.timeScale = int32_t(Be32(mdhd->body + 12));
      m.duration = Be32(mdhd->body + 16);
    }
    if (!Children(minf, &mi)) return kInvalidMovie;
    const Atom* stbl = Find(mi, "stbl");
    if (!stbl || !ParseSampleTables(*stbl, &m)) return kInvalidMovie;
    // Every sample's byte range must lie inside the file; the subtraction form avoids overflowing
    // offset plus size.
    for (size_t i = 0; i < m.offsets.size(); ++i)
      if (m.offsets[i] > movie->fileSize || m.sizes[i] > movie->fileSize - m.offsets[i]) return kInvalidMovie;
  }
  return kNoErr;
}

struct FileRef {
  HANDLE file;
  bool used;
};
// Slot i backs refNum i + 1; freed slots are reused, and access is guarded by g_lock.
std::vector<FileRef> g_refs;

// Media pointers are SimTrack pointers, since GetTrackMedia hands back the track itself.
SimMedia* MediaOf(void* media) {
  if (!media) return nullptr;
  return &static_cast<SimTrack*>(media)->media;
}

// The sample whose time span holds t, or -1.
int64_t SampleAt(const SimMedia& m, int64_t t) {
  // Upper-bound search: lo ends as the count of samples starting at or before t. With times
  // 0,100,200 and duration 100, t=150 gives sample 1, while t=300 is past the end and gives -1.
  size_t lo = 0, hi = m.times.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (m.times[mid] <= t) lo = mid + 1; else hi = mid;
  }
  if (lo == 0) return -1;
  size_t i = lo - 1;
  // A sample with zero duration covers every t from its start up to the next sample's start.
  if (t >= m.times[i] + int64_t(m.durations[i]) && m.durations[i]) return -1;
  return int64_t(i);
}

}  // namespace

// FSSpec as this runtime lays it out; callers treat it as opaque.
struct FSSpec {
  int16_t vRefNum;
  int32_t parID;
  // A Pascal string whose text is used directly as a file path.
  unsigned char name[256];
};

// ---- QTML and movie toolbox ----
SIMQT_API OSErr InitializeQTML(int32_t) {
  // SimQtFailInitialize(2) makes the next two calls fail; these calls leave the nesting count
  // unchanged.
  if (g_failInitialize > 0) {
    InterlockedDecrement(&g_failInitialize);
    return kNotInitialised;
  }
  InterlockedIncrement(&g_qtmlNesting);
  return kNoErr;
}
// Decrements only while positive, so unmatched terminate calls cannot drive the count below zero.
SIMQT_API void TerminateQTML(void) {
  if (g_qtmlNesting > 0) InterlockedDecrement(&g_qtmlNesting);
}
// Requires at least one successful InitializeQTML still in effect.
SIMQT_API OSErr EnterMovies(void) {
  if (g_qtmlNesting <= 0) return kNotInitialised;
  InterlockedIncrement(&g_moviesNesting);
  return kNoErr;
}
SIMQT_API void ExitMovies(void) {
  if (g_moviesNesting > 0) InterlockedDecrement(&g_moviesNesting);
}

// Converts in place: "abc" becomes the length byte 3 followed by a, b, c. Text past 255 characters
// is truncated, and the buffer needs room for one more byte.
SIMQT_API char* c2pstr(char* s) {
  if (!s) return s;
  size_t n = strlen(s);
  if (n > 255) n = 255;
  memmove(s + 1, s, n);
  s[0] = char(n);
  return s;
}

// The volume and directory are only stored; the name alone is checked as a path. The spec is
// filled even when the file is missing or is a directory.
SIMQT_API OSErr FSMakeFSSpec(int16_t vRefNum, int32_t dirID, const unsigned char* name, FSSpec* fileSpec) {
  if (!name || !fileSpec) return kParamErr;
  memset(fileSpec, 0, sizeof *fileSpec);
  fileSpec->vRefNum = vRefNum;
  fileSpec->parID = dirID;
  memcpy(fileSpec->name, name, size_t(name[0]) + 1);
  char path[256];
  memcpy(path, name + 1, name[0]);
  path[name[0]] = 0;
  DWORD attr = GetFileAttributesA(path);
  if (attr == INVALID_FILE_ATTRIBUTES || (attr & FILE_ATTRIBUTE_DIRECTORY)) return kFileNotFound;
  return kNoErr;
}

// The permission argument is ignored, and the file is opened read-only with read sharing.
SIMQT_API OSErr OpenMovieFile(const FSSpec* fileSpec, int16_t* refNum, int8_t) {
  if (!fileSpec || !refNum) return kParamErr;
  if (g_moviesNesting <= 0) return kNotInitialised;
  char path[256];
  memcpy(path, fileSpec->name + 1, fileSpec->name[0]);
  path[fileSpec->name[0]] = 0;
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return kFileNotFound;
  EnterCriticalSection(&g_lock);
  // Takes the lowest free slot; for example, slots [used, free] give refNum 2.
  size_t i = 0;
  while (i < g_refs.size() && g_refs[i].used) ++i;
  if (i == g_refs.size()) g_refs.push_back(FileRef{});
  g_refs[i] = FileRef{f, true};
  LeaveCriticalSection(&g_lock);
  *refNum = int16_t(i + 1);
  return kNoErr;
}

// Refnums that are out of range or already closed return kBadRefNum without touching any slot.
SIMQT_API OSErr CloseMovieFile(int16_t refNum) {
  EnterCriticalSection(&g_lock);
  OSErr err = kBadRefNum;
  if (refNum >= 1 && size_t(refNum) <= g_refs.size() && g_refs[refNum - 1].used) {
    CloseHandle(g_refs[refNum - 1].file);
    g_refs[refNum - 1].used = false;
    err = kNoErr;
  }
  LeaveCriticalSection(&g_lock);
  return err;
}

// The resource id and changed flag always come back as zero.
SIMQT_API OSErr NewMovieFromFile(void** movieOut, int16_t refNum, int16_t* resId, unsigned char*, int16_t,
                                 uint8_t* changed) {
  if (!movieOut) return kParamErr;
  *movieOut = nullptr;
  if (resId) *resId = 0;
  if (changed) *changed = 0;
  HANDLE source = nullptr;
  EnterCriticalSection(&g_lock);
  if (refNum >= 1 && size_t(refNum) <= g_refs.size() && g_refs[refNum - 1].used) source = g_refs[refNum - 1].file;
  HANDLE own = nullptr;
  // The movie gets its own duplicate of the file handle, so CloseMovieFile may close the reference
  // while the movie is still being read.
  if (source && !DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &own, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS))
    own = nullptr;
  LeaveCriticalSection(&g_lock);
  if (!own) return kBadRefNum;
  SimMovie* movie = new (std::nothrow) SimMovie();
  if (!movie) {
    CloseHandle(own);
    return kMemFull;
  }
  movie->file = own;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(own, &size)) {
    delete movie;
    return kInvalidMovie;
  }
  movie->fileSize = uint64_t(size.QuadPart);
  OSErr err;
  // Allocation failures thrown while vectors grow or tracks are created become kMemFull rather
  // than escaping through the C interface.
  try {
    err = ParseMovie(movie);
  } catch (...) {
    err = kMemFull;
  }
  if (err) {
    delete movie;
    return err;
  }
  InterlockedIncrement(&g_liveMovies);
  *movieOut = movie;
  return kNoErr;
}

// Ignores null and objects without the movie tag, and only counts down g_liveMovies for real
// movies.
SIMQT_API void DisposeMovie(void* m) {
  SimMovie* movie = static_cast<SimMovie*>(m);
  if (!movie || movie->magic != kMovieMagic) return;
  movie->magic = 0;
  delete movie;
  InterlockedDecrement(&g_liveMovies);
}

SIMQT_API int32_t GetMovieTrackCount(void* m) {
  SimMovie* movie = static_cast<SimMovie*>(m);
  return movie ? int32_t(movie->tracks.size()) : 0;
}

// Track indices start at 1; out of range gives null.
SIMQT_API void* GetMovieIndTrack(void* m, int32_t index) {
  SimMovie* movie = static_cast<SimMovie*>(m);
  if (!movie || index < 1 || size_t(index) > movie->tracks.size()) return nullptr;
  return movie->tracks[size_t(index - 1)];
}

// A track has exactly one media here, so both share one object.
SIMQT_API void* GetTrackMedia(void* track) { return track; }

// Only the type is filled in; the name comes back as an empty Pascal string and the maker as 0.
SIMQT_API void GetMediaHandlerDescription(void* media, uint32_t* type, unsigned char* name, uint32_t* maker) {
  SimMedia* m = MediaOf(media);
  if (type) *type = m ? m->type : 0;
  if (name) name[0] = 0;
  if (maker) *maker = 0;
}

SIMQT_API int32_t GetMediaDuration(void* media) {
  SimMedia* m = MediaOf(media);
  return m ? int32_t(m->duration) : 0;
}
SIMQT_API int32_t GetMediaSampleCount(void* media) {
  SimMedia* m = MediaOf(media);
  return m ? int32_t(m->sizes.size()) : 0;
}
SIMQT_API int32_t GetMediaTimeScale(void* media) {
  SimMedia* m = MediaOf(media);
  return m ? m->timeScale : 0;
}

// Sample numbers start at 1; an invalid number yields time -1 and duration 0.
SIMQT_API void SampleNumToMediaTime(void* media, int32_t sample, int32_t* time, int32_t* duration) {
  SimMedia* m = MediaOf(media);
  bool ok = m && sample >= 1 && size_t(sample) <= m->times.size();
  if (time) *time = ok ? int32_t(m->times[size_t(sample - 1)]) : -1;
  if (duration) *duration = ok ? int32_t(m->durations[size_t(sample - 1)]) : 0;
}

// The description comes back in native byte order with cType as a
// four-character constant, as the reader expects of the platform.
SIMQT_API void GetMediaSampleDescription(void* media, int32_t index, Handle desc) {
  // Only description index 1 exists, and failure is reported through MemError, not a return value.
  SimMedia* m = MediaOf(media);
  HandleRecord* r = RecordOf(desc);
  if (!m || !r || index != 1 || m->description.empty()) {
    t_memError = kParamErr;
    return;
  }
  const std::vector<uint8_t>& d = m->description;
  // At least the 86-byte fixed part is always produced; shorter stored entries are padded with
  // zeros.
  int32_t size = int32_t(d.size() < 86 ? 86 : d.size());
  OSErr err = ResizeHandle(desc, size);
  if (err) {
    t_memError = err;
    return;
  }
  uint8_t* out = reinterpret_cast<uint8_t*>(*desc);
  memset(out, 0, size_t(size));
  std::vector<uint8_t> in(d);
  // The padded copy lets every fixed-offset field below be read without a bounds check.
  in.resize(size_t(size), 0);
  auto put32 = [&](size_t at) { uint32_t v = Be32(&in[at]); memcpy(out + at, &v, 4); };
  auto put16 = [&](size_t at) { uint16_t v = Be16(&in[at]); memcpy(out + at, &v, 2); };
  memcpy(out + 86, in.data() + 86, size_t(size) - 86);
  // Big-endian 32-bit fields are rewritten as native integers, so the format at offset 4 becomes a
  // numeric four-character constant.
  for (size_t at : {0, 4, 8, 20, 24, 28, 36, 40, 44}) put32(at);
  for (size_t at : {12, 14, 16, 18, 32, 34, 48, 82, 84}) put16(at);
  memcpy(out + 50, &in[50], 32);  // name, a Pascal string
  if (g_reverseCType) {
    uint32_t cType;
    memcpy(&cType, out + 4, 4);
    // Reverses the four bytes of cType for tests of readers that must tolerate either character
    // order.
    cType = (cType >> 24) | (cType >> 8 & 0xFF00) | (cType << 8 & 0xFF0000) | cType << 24;
    memcpy(out + 4, &cType, 4);
  }
  t_memError = kNoErr;
}

// Reads the one sample covering the given time into the caller's handle; the handle must already
// be large enough.
SIMQT_API OSErr GetMediaSample(void* media, Handle data, int32_t, int32_t* size, int32_t time, int32_t* sampleTime,
                               int32_t* durationPerSample, Handle, int32_t* descIndex, int32_t maxSamples,
                               int32_t* samples, int16_t* flags) {
  SimMedia* m = MediaOf(media);
  HandleRecord* r = RecordOf(data);
  if (!m || !r || maxSamples < 0) return kParamErr;
  int64_t i = SampleAt(*m, time);
  if (i < 0) return kInvalidTrack;
  uint32_t n = m->sizes[size_t(i)];
  // This runtime never grows a handle behind the caller's back.
  if (int64_t(n) > r->size) return kMemFull;
  // A read that starts while another is in flight counts as overlapped.
  if (InterlockedIncrement(&g_readsInFlight) > 1) InterlockedIncrement(&g_overlappedReads);
  InterlockedIncrement(&g_sampleReads);
  SimMovie* movie = static_cast<SimTrack*>(media)->movie;
  // Written through the master pointer piece by piece, re-reading it each
  // time, as a runtime decoding into the handle would.
  OSErr err = kNoErr;
  const uint32_t piece = 4096;
  // The copy goes in 4096-byte pieces through *data, re-reading the master pointer for each piece.
  for (uint32_t at = 0; at < n && !err; at += piece) {
    uint32_t k = n - at < piece ? n - at : piece;
    if (!ReadAt(movie->file, m->offsets[size_t(i)] + at, *data + at, k)) err = kInvalidMovie;
    // Yields the processor between pieces, so concurrent readers get a chance to overlap.
    Sleep(0);
  }
  InterlockedDecrement(&g_readsInFlight);
  // On failure no output is written, and the handle may hold part of the sample.
  if (err) return err;
  if (size) *size = int32_t(n);
  if (sampleTime) *sampleTime = int32_t(m->times[size_t(i)]);
  if (durationPerSample) *durationPerSample = int32_t(m->durations[size_t(i)]);
  if (descIndex) *descIndex = 1;
  if (samples) *samples = 1;
  if (flags) *flags = 0;
  return kNoErr;
}

// ---- Memory Manager ----
SIMQT_API Handle NewHandle(int32_t size) { return MakeHandle(size); }
// Same as NewHandle(0): a valid handle with a null master pointer.
SIMQT_API Handle NewEmptyHandle(void) { return MakeHandle(0); }
SIMQT_API int32_t GetHandleSize(Handle h) {
  HandleRecord* r = RecordOf(h);
  t_memError = r ? kNoErr : kNilHandle;
  return r ? r->size : 0;
}
// The error goes only to MemError, as SetHandleSize itself returns nothing.
SIMQT_API void SetHandleSize(Handle h, int32_t size) { t_memError = ResizeHandle(h, size); }
// Lock state is a flag and not a count, so one HUnlock undoes any number of HLock calls.
SIMQT_API void HLock(Handle h) {
  HandleRecord* r = RecordOf(h);
  if (r) r->locked = 1;
  t_memError = r ? kNoErr : kNilHandle;
}
SIMQT_API void HUnlock(Handle h) {
  HandleRecord* r = RecordOf(h);
  if (r) r->locked = 0;
  t_memError = r ? kNoErr : kNilHandle;
}
// A handle whose master pointer was redirected is left allocated and still counted live.
SIMQT_API void DisposeHandle(Handle h) {
  HandleRecord* r = RecordOf(h);
  if (!r) {
    t_memError = kNilHandle;
    return;
  }
  if (r->master != r->own) {
    // Freeing a block the handle does not own would free the caller's.
    t_memError = kMemWrongZone;
    return;
  }
  free(r->own);
  r->magic = 0;
  delete r;
  InterlockedDecrement(&g_liveHandles);
  t_memError = kNoErr;
}
// Reports the last error set on the calling thread; other threads' calls do not affect it.
SIMQT_API OSErr MemError(void) { return t_memError; }

// ---- test controls (not runtime calls) ----
SIMQT_API void SimQtFailInitialize(int32_t count) { InterlockedExchange(&g_failInitialize, count); }
// Non-zero: every sample description from now on reports its cType reversed.
SIMQT_API void SimQtReverseCType(int32_t on) { InterlockedExchange(&g_reverseCType, on ? 1 : 0); }
// These getters read the counters for tests, without changing them.
SIMQT_API int32_t SimQtQtmlNesting(void) { return g_qtmlNesting; }
SIMQT_API int32_t SimQtMoviesNesting(void) { return g_moviesNesting; }
SIMQT_API int32_t SimQtLiveHandles(void) { return g_liveHandles; }
SIMQT_API int32_t SimQtLiveMovies(void) { return g_liveMovies; }
SIMQT_API int32_t SimQtSampleReads(void) { return g_sampleReads; }
SIMQT_API int32_t SimQtOverlappedReads(void) { return g_overlappedReads; }
