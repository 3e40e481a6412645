/*
 * Loads the QuickTime runtime on demand and reads uncompressed video frames from movie files
 * through it. Api binds every entry point once under one process-wide lock, and the first reader
 * whose constructor can start the runtime makes a single QuickTimeHandleBuffer that all readers
 * share. Open requires a started runtime and that shared handle. It then finds the first video
 * track and derives frameCount, frameDuration and the frame format from its media and sample
 * description, and grows the shared handle to the frame size. ReadFrame, under the same lock,
 * sizes the handle to this reader's frame, points it at the caller's buffer, fetches one sample
 * and points it back before unlocking. BeginRead does nothing, so EndRead performs the whole read
 * synchronously.
 */
#include "QuickTimeMovieReader.h"

#include <cstring>
#include <new>

#include "BmpTgaLimits.h"

const char kQuickTimeModule[] = "QTMLClient.dll";

namespace {

typedef int16_t OSErr;
typedef uint32_t OSType;

// Packs four characters with the first in the top byte, so the result compares directly with the
// OSType values the runtime returns; being constexpr, it also works in case labels.
constexpr OSType Fcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint8_t(s[3]);
}

// Filled by name in Api; it is published only when every entry point was found, so no member is
// ever called unbound.
struct QuickTimeApi {
  OSErr(__cdecl* InitializeQTML)(int32_t);
  void(__cdecl* TerminateQTML)(void);
  OSErr(__cdecl* EnterMovies)(void);
  void(__cdecl* ExitMovies)(void);
  char*(__cdecl* c2pstr)(char*);
  OSErr(__cdecl* FSMakeFSSpec)(int16_t, int32_t, const unsigned char*, void*);
  OSErr(__cdecl* OpenMovieFile)(const void*, int16_t*, int8_t);
  OSErr(__cdecl* NewMovieFromFile)(QtMovie*, int16_t, int16_t*, unsigned char*, int16_t, uint8_t*);
  OSErr(__cdecl* CloseMovieFile)(int16_t);
  void(__cdecl* DisposeMovie)(QtMovie);
  int32_t(__cdecl* GetMovieTrackCount)(QtMovie);
  QtTrack(__cdecl* GetMovieIndTrack)(QtMovie, int32_t);
  QtMedia(__cdecl* GetTrackMedia)(QtTrack);
  void(__cdecl* GetMediaHandlerDescription)(QtMedia, OSType*, unsigned char*, OSType*);
  int32_t(__cdecl* GetMediaDuration)(QtMedia);
  int32_t(__cdecl* GetMediaSampleCount)(QtMedia);
  int32_t(__cdecl* GetMediaTimeScale)(QtMedia);
  void(__cdecl* SampleNumToMediaTime)(QtMedia, int32_t, int32_t*, int32_t*);
  OSErr(__cdecl* GetMediaSample)(QtMedia, QtHandle, int32_t, int32_t*, int32_t, int32_t*, int32_t*, QtHandle,
                                 int32_t*, int32_t, int32_t*, int16_t*);
  void(__cdecl* GetMediaSampleDescription)(QtMedia, int32_t, QtHandle);
  QtHandle(__cdecl* NewHandle)(int32_t);
  QtHandle(__cdecl* NewEmptyHandle)(void);
  int32_t(__cdecl* GetHandleSize)(QtHandle);
  void(__cdecl* SetHandleSize)(QtHandle, int32_t);
  void(__cdecl* HLock)(QtHandle);
  void(__cdecl* HUnlock)(QtHandle);
  void(__cdecl* DisposeHandle)(QtHandle);
  OSErr(__cdecl* MemError)(void);
};

// One lock for everything that touches the shared handle: its creation, its
// growth in a reader's Open, and every aimed sample read. A reader's own
// lock in the order MediaReader.h states: nothing else is taken under it.
CRITICAL_SECTION* QuickTimeLock() {
  static CRITICAL_SECTION cs;
  // A function-local static is initialised once even when threads race here, so the critical
  // section is initialised exactly once.
  static bool made = (InitializeCriticalSection(&cs), true);
  (void)made;
  return &cs;
}

// g_api stays null unless binding fully succeeded; g_bindTried keeps a failed load from being
// retried; g_handleBuffer is set by the first reader constructor that starts the shared handle.
const QuickTimeApi* g_api = nullptr;
bool g_bindTried = false;
QuickTimeHandleBuffer* g_handleBuffer = nullptr;

template <typename F>
bool Bind(HMODULE m, const char* name, F* fn) {
  *fn = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
  return *fn != nullptr;
}

// Binds the runtime once; the module stays loaded for the life of the process.
const QuickTimeApi* Api() {
  EnterCriticalSection(QuickTimeLock());
  // Binding is tried once, even when it fails: later calls just return the recorded result without
  // loading the module again.
  if (!g_bindTried) {
    g_bindTried = true;
    HMODULE m = LoadLibraryA(kQuickTimeModule);
    static QuickTimeApi api;
    bool ok = m != nullptr;
// The && short-circuits, so after the first missing name no further lookups happen and ok stays
// false.
#define QT_BIND(name) ok = ok && Bind(m, #name, &api.name)
    QT_BIND(InitializeQTML);
    QT_BIND(TerminateQTML);
    QT_BIND(EnterMovies);
    QT_BIND(ExitMovies);
    QT_BIND(c2pstr);
    QT_BIND(FSMakeFSSpec);
    QT_BIND(OpenMovieFile);
    QT_BIND(NewMovieFromFile);
    QT_BIND(CloseMovieFile);
    QT_BIND(DisposeMovie);
    QT_BIND(GetMovieTrackCount);
    QT_BIND(GetMovieIndTrack);
    QT_BIND(GetTrackMedia);
    QT_BIND(GetMediaHandlerDescription);
    QT_BIND(GetMediaDuration);
    QT_BIND(GetMediaSampleCount);
    QT_BIND(GetMediaTimeScale);
    QT_BIND(SampleNumToMediaTime);
    QT_BIND(GetMediaSample);
    QT_BIND(GetMediaSampleDescription);
    QT_BIND(NewHandle);
    QT_BIND(NewEmptyHandle);
    QT_BIND(GetHandleSize);
    QT_BIND(SetHandleSize);
    QT_BIND(HLock);
    QT_BIND(HUnlock);
    QT_BIND(DisposeHandle);
    QT_BIND(MemError);
#undef QT_BIND
    if (ok) g_api = &api;
  }
  const QuickTimeApi* api = g_api;
  LeaveCriticalSection(QuickTimeLock());
  return api;
}

// A negative OSErr passes through as a failing HRESULT, e.g. -1 becomes HRESULT -1. Zero or
// positive becomes E_FAIL, so a nonzero error is never turned into success.
HRESULT FromOSErr(OSErr err) { return err < 0 ? HRESULT(err) : E_FAIL; }

}  // namespace

// ---- QuickTimeHandleBuffer (its runtime start is never ended) ----
QuickTimeHandleBuffer::QuickTimeHandleBuffer(HRESULT* result) : handle(nullptr), ownBlock(nullptr) {
  const QuickTimeApi* qt = Api();
  HRESULT hr = 0;
  // This start belongs to the shared handle; only dispose ends it.
  if (!qt || qt->InitializeQTML(0) != 0) {
    hr = E_UNEXPECTED;
  } else {
    handle = qt->NewEmptyHandle();
    if (!handle)
      hr = E_OUTOFMEMORY;
    else
      ownBlock = *handle;
  }
  if (result) *result = hr;
}

// g_api is non-null here because a handle exists only after Api bound successfully.
int32_t QuickTimeHandleBuffer::size() const { return handle ? g_api->GetHandleSize(handle) : 0; }

// Only enlarges: with a 1000-byte handle, grow(800) returns 0 untouched, while grow(2000) calls
// fit(2000). Sizes above 0x7FFFFFFF are refused because the runtime takes int32 sizes.
HRESULT QuickTimeHandleBuffer::grow(uint32_t bytes) {
  if (!handle || bytes > 0x7FFFFFFFu) return E_OUTOFMEMORY;
  int32_t now = g_api->GetHandleSize(handle);
  if (now < 0) return E_OUTOFMEMORY;
  if (uint32_t(now) >= bytes) return 0;
  return fit(bytes);
}

// Sets the exact size. restore comes first so the resize works on the handle's own block, not on a
// caller's buffer. The handle is relocked and its block recorded again, and each runtime step is
// checked through MemError.
HRESULT QuickTimeHandleBuffer::fit(uint32_t bytes) {
  if (!handle || bytes > 0x7FFFFFFFu) return E_OUTOFMEMORY;
  const QuickTimeApi* qt = g_api;
  if (qt->GetHandleSize(handle) == int32_t(bytes)) return 0;
  restore();
  qt->HUnlock(handle);
  if (qt->MemError()) return E_OUTOFMEMORY;
  qt->SetHandleSize(handle, int32_t(bytes));
  if (qt->MemError()) return E_OUTOFMEMORY;
  qt->HLock(handle);
  if (qt->MemError()) return E_OUTOFMEMORY;
  ownBlock = *handle;
  return 0;
}

// Overwrites the handle's block pointer so the runtime writes into buffer. Each caller restores it
// before releasing QuickTimeLock.
QtHandle QuickTimeHandleBuffer::aim(void* buffer) {
  *handle = static_cast<char*>(buffer);
  return handle;
}

void QuickTimeHandleBuffer::restore() {
  if (handle) *handle = ownBlock;
}

void QuickTimeHandleBuffer::dispose() {
  if (!handle) return;
  // Points the handle back at its own block so the runtime frees its own memory rather than a
  // caller's buffer.
  restore();
  g_api->DisposeHandle(handle);
  handle = nullptr;
  ownBlock = nullptr;
  g_api->TerminateQTML();
}

QuickTimeHandleBuffer* QuickTimeMovieReader::SharedHandleBuffer() {
  // Read under the lock because a constructor on another thread may be setting it.
  EnterCriticalSection(QuickTimeLock());
  QuickTimeHandleBuffer* b = g_handleBuffer;
  LeaveCriticalSection(QuickTimeLock());
  return b;
}

// ---- QuickTimeMovieReader ----
QuickTimeMovieReader::QuickTimeMovieReader(const char* path, HRESULT* result)
    : MediaReader(path),
      movie(nullptr),
      videoTrack(nullptr),
      soundTrack(nullptr),
      videoMedia(nullptr),
      soundMedia(nullptr),
      mediaDuration(0),
      imageDescription(),
      qtmlStarted(false),
      moviesEntered(false) {
  HRESULT first = 0;
  const QuickTimeApi* qt = Api();
  if (!qt) {
    first = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  } else {
    EnterCriticalSection(QuickTimeLock());
    if (!g_handleBuffer) {
      HRESULT hr = 0;
      // nothrow new: a failed allocation becomes E_OUTOFMEMORY instead of an exception.
      QuickTimeHandleBuffer* b = new (std::nothrow) QuickTimeHandleBuffer(&hr);
      if (!b) hr = E_OUTOFMEMORY;
      if (hr < 0) {
        // A failed start is tried again by the next reader.
        if (b && b->handle) b->dispose();
        delete b;
        first = hr;
      } else {
        g_handleBuffer = b;
      }
    }
    LeaveCriticalSection(QuickTimeLock());
    // Each reader also starts the runtime for itself. The flags record what succeeded, so the
    // destructor undoes exactly that much.
    OSErr err = qt->InitializeQTML(0);
    if (err == 0) {
      qtmlStarted = true;
      err = qt->EnterMovies();
      moviesEntered = err == 0;
    }
    // Only the first failure is reported through result.
    if (err && !first) first = FromOSErr(err);
  }
  if (result) *result = first;
}

QuickTimeMovieReader::~QuickTimeMovieReader() {
  CloseMovie();
  if (moviesEntered) g_api->ExitMovies();
  if (qtmlStarted) g_api->TerminateQTML();
}

// Clears the tracks and stream counts too, so a repeated Open counts from zero.
void QuickTimeMovieReader::CloseMovie() noexcept {
  if (movie) g_api->DisposeMovie(movie);
  movie = nullptr;
  videoTrack = soundTrack = nullptr;
  videoMedia = soundMedia = nullptr;
  videoStreams = audioStreams = 0;
}

HRESULT QuickTimeMovieReader::Open() noexcept {
  const QuickTimeApi* qt = g_api;
  // The cache ignores the constructor's answer: without a started runtime
  // and the shared handle, opening fails here.
  if (!qt || !qtmlStarted || !moviesEntered || !SharedHandleBuffer()) return E_FAIL;
  // c2pstr converts name in place to a Pascal string, whose single length byte caps the path at
  // 255 characters; name holds those plus the terminator.
  if (path.empty() || path.size() > 255) return E_INVALIDARG;
  CloseMovie();

  char name[257];
  memcpy(name, path.c_str(), path.size() + 1);
  qt->c2pstr(name);
  alignas(8) unsigned char fileSpec[1024] = {};  // the runtime's FSSpec, opaque here
  OSErr err = qt->FSMakeFSSpec(0, 0, reinterpret_cast<unsigned char*>(name), fileSpec);
  if (err) return FromOSErr(err);
  int16_t ref = 0;
  err = qt->OpenMovieFile(fileSpec, &ref, 4);
  if (err) return FromOSErr(err);
  int16_t resId = 0;
  err = qt->NewMovieFromFile(&movie, ref, &resId, nullptr, 1, nullptr);
  // The file reference is closed whether or not the movie was made; it is not kept past this call.
  qt->CloseMovieFile(ref);
  if (err) {
    // Cleared so CloseMovie never disposes a value left behind by a failed call.
    movie = nullptr;
    return FromOSErr(err);
  }

  const int32_t tracks = qt->GetMovieTrackCount(movie);
  // Tracks are numbered from 1.
  for (int32_t i = 1; i <= tracks; ++i) {
    QtTrack track = qt->GetMovieIndTrack(movie, i);
    QtMedia media = track ? qt->GetTrackMedia(track) : nullptr;
    if (!media) continue;
    OSType type = 0, maker = 0;
    unsigned char creator[256] = {};
    qt->GetMediaHandlerDescription(media, &type, creator, &maker);
    if (type == Fcc("vide")) {
      videoTrack = track;
      videoMedia = media;
      videoStreams = 1;
      // The first video track ends the scan, so sound tracks after it are never counted.
      break;
    }
    if (type == Fcc("soun")) {
      soundTrack = track;
      soundMedia = media;
      // audioStreams counts the sound tracks before the first video track, and soundTrack keeps
      // the last of them.
      audioStreams += 1;
    }
  }
  if (!videoMedia) return E_FAIL;

  const int32_t duration = qt->GetMediaDuration(videoMedia);
  const int32_t samples = qt->GetMediaSampleCount(videoMedia);
  const int32_t scale = qt->GetMediaTimeScale(videoMedia);
  // Zero samples or a zero time scale would divide by zero.
  if (samples <= 0 || scale <= 0 || duration < 0) return E_FAIL;
  mediaDuration = uint32_t(duration);
  frameCount = uint32_t(samples);
  // Duration is divided by the sample count first, then scaled by 10,000,000 over the time scale:
  // duration 3000, 100 samples and scale 2997 give 30 * 10,000,000 / 2997 = 100100.
  uint64_t perFrame = uint64_t(mediaDuration / frameCount) * 10000000ull / uint64_t(scale);
  // Every result from 417014 upwards is replaced by the single value 417083.
  if (perFrame >= 417014) perFrame = 417083;
  frameDuration = uint32_t(perFrame);

  QtHandle desc = qt->NewHandle(0);
  if (!desc) return E_OUTOFMEMORY;
  qt->GetMediaSampleDescription(videoMedia, 1, desc);
  const OSErr descErr = qt->MemError();
  const int32_t descSize = qt->GetHandleSize(desc);
  // Copies only when the whole imageDescription is present; the handle is disposed before any
  // failure return, so it never leaks.
  if (!descErr && descSize >= int32_t(sizeof imageDescription) && *desc)
    memcpy(imageDescription, *desc, sizeof imageDescription);
  qt->DisposeHandle(desc);
  if (descErr || descSize < int32_t(sizeof imageDescription)) return E_FAIL;

  uint32_t cType;
  uint16_t width, height, depth;
  // memcpy avoids unaligned access and takes each value in host byte order, exactly as its bytes
  // lie.
  memcpy(&cType, imageDescription + 4, 4);
  memcpy(&width, imageDescription + 32, 2);
  memcpy(&height, imageDescription + 34, 2);
  memcpy(&depth, imageDescription + 82, 2);

  // Only layouts the card takes as stored: anything compressed goes to the
  // host, as do 'raw ' samples of other depths than 32. The packed layouts
  // also come with their four characters reversed.
  uint32_t bits = 0;
  // The depth chosen here selects the compression in FrameFormatFromDepth: for example,
  // Fcc("v210") gives 20, which gives kFourccV210.
  switch (cType) {
    case Fcc("v210"):
    case Fcc("012v"):
    case Fcc("V210"):
    case Fcc("012V"):
      bits = 20;
      break;
    case Fcc("r210"):
    case Fcc("012r"):
      bits = 30;
      break;
    // Each of these is also another's reversed form.
    case Fcc("2vuy"):
    case Fcc("yuv2"):
    case Fcc("2Vuy"):
    case Fcc("yuV2"):
      bits = 16;
      break;
    case Fcc("raw "):
    case Fcc("BGRA"):
      bits = depth == 32 ? 32 : 0;
      break;
    default:
      break;
  }
  // A bits value of 0 means the layout is not taken, and Open fails.
  if (!bits || !width || !height) return E_FAIL;
  // Counted in 64 bits: 65535 by 65535 at 32 bits is far past 32 bits and would otherwise wrap
  // before the check.
  if (!StillFrameFits(FrameBytes64(width, height, bits), 0))
    return E_FAIL;

  if (FrameFormatFromDepth(&format.format, width, height, bits) < 0) return E_FAIL;
  // FrameFormatFromDepth always leaves the height positive, so the negative height for 'raw '
  // samples is set here.
  if (cType == Fcc("raw ")) {
    format.format.biCompression = kFourccARGB;
    if (format.format.biHeight > 0) format.format.biHeight = -format.format.biHeight;
  }

  EnterCriticalSection(QuickTimeLock());
  // grow never shrinks the shared handle, so it ends up as large as the largest frame of any
  // opened reader.
  HRESULT hr = g_handleBuffer->grow(format.format.biSizeImage);
  LeaveCriticalSection(QuickTimeLock());
  return hr < 0 ? E_OUTOFMEMORY : 0;
}

// Reports 0, meaning complete, without reading anything. The real read happens in EndRead, so
// callers of the asynchronous pair block there.
HRESULT QuickTimeMovieReader::BeginRead(uint32_t, void*, OVERLAPPED*) noexcept { return 0; }

HRESULT QuickTimeMovieReader::EndRead(uint32_t frame, void* buffer, void** data, OVERLAPPED*) noexcept {
  return ReadFrame(frame, buffer, data);
}

HRESULT QuickTimeMovieReader::ReadFrame(uint32_t frame, void* buffer, void** data) noexcept {
  if (!buffer || !data) return E_FAIL;
  const QuickTimeApi* qt = g_api;
  if (!qt || !videoMedia || !frameCount) return E_FAIL;
  int32_t sample;
  // A one-frame movie answers every frame index with its only sample; otherwise frame N is sample
  // N+1, because samples count from 1.
  if (frameCount == 1 && frame > 0)
    sample = 1;
  else if (frame >= frameCount)
    return E_FAIL;
  else
    sample = int32_t(frame + 1);
  OSErr err;
  EnterCriticalSection(QuickTimeLock());
  // The shared handle is as large as the largest frame of any reader; aimed
  // at this caller's buffer it must not promise more than this frame.
  if (g_handleBuffer->fit(format.format.biSizeImage) < 0) {
    LeaveCriticalSection(QuickTimeLock());
    return E_FAIL;
  }
  int32_t time = -1;
  qt->SampleNumToMediaTime(videoMedia, sample, &time, nullptr);
  int32_t size = 0;
  err = qt->GetMediaSample(videoMedia, g_handleBuffer->aim(buffer), 1, &size, time, nullptr, nullptr, nullptr,
                           nullptr, 1, nullptr, nullptr);
  // Aimed back at once, so a later resize works on the handle's own block.
  g_handleBuffer->restore();
  LeaveCriticalSection(QuickTimeLock());
  // A zero size means Open never set a format, so no sample can be judged complete.
  if (!format.format.biSizeImage) return E_FAIL;
  // A sample smaller than the frame leaves the rest of the buffer unwritten.
  if (err < 0 || size < 0 || uint32_t(size) < format.format.biSizeImage) return E_FAIL;
  *data = buffer;
  return 0;
}
