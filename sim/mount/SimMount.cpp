#include "SimMount.h"

#include <algorithm>
#include <set>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>

using namespace rgmount;

namespace {

// Holds the critical section for its own lifetime. Most methods below take one, so the simulator's
// state is changed by one thread at a time.
class Guard {
 public:
  explicit Guard(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
  ~Guard() { LeaveCriticalSection(cs_); }

 private:
  CRITICAL_SECTION* cs_;
};

// A made-up key value that RegOpenKeyExW hands out and the other registry calls compare against.
// It is never passed to the real registry.
const HKEY kParametersKey = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x51510));

// Accepts a target made of kImageDiskStem followed by decimal digits only, and yields the disk
// number those digits spell. A bare stem, another prefix or any non-digit gives false. E.g. the
// stem followed by 12 gives 12.
bool DiskIndex(const std::wstring& target, DWORD* index) {
  size_t stem = wcslen(kImageDiskStem);
  if (target.size() <= stem || target.compare(0, stem, kImageDiskStem) != 0) return false;
  DWORD n = 0;
  for (size_t i = stem; i < target.size(); ++i) {
    if (!iswdigit(target[i])) return false;
    n = n * 10 + (target[i] - L'0');
  }
  *index = n;
  return true;
}

}  // namespace

// Starts with the given number of empty disks, two fixed drive names, and a disk-count registry
// value holding that number. startNames_ takes a snapshot of the names, so NameSpaceChanges
// reports only later changes.
SimMount::SimMount(DWORD disks) {
  InitializeCriticalSection(&cs_);
  disks_.resize(disks);
  // As under Wine: the system drive and the root of the host's files.
  names_[L"C:"].push_back(L"\\Device\\HarddiskVolume1");
  names_[L"Z:"].push_back(L"\\??\\unix/");
  startNames_ = names_;
  hasCountValue_ = true;
  countValue_.resize(4);
  memcpy(countValue_.data(), &disks, 4);
}

SimMount::~SimMount() {
  if (logFile_ != INVALID_HANDLE_VALUE) ::CloseHandle(logFile_);
  DeleteCriticalSection(&cs_);
}

std::wstring SimMount::Upper(const wchar_t* s) {
  std::wstring u = s ? s : L"";
  for (wchar_t& c : u) c = static_cast<wchar_t>(towupper(c));
  return u;
}

// Appends to the in-memory log and, when a log file is open, writes the line there as UTF-8. A
// line whose encoding exceeds 2048 bytes fails to convert and is written to the log only.
void SimMount::Record(const std::wstring& line) {
  log_.push_back(line);
  if (logFile_ != INVALID_HANDLE_VALUE) {
    std::wstring l = line + L"\n";
    char bytes[2048];
    int n = WideCharToMultiByte(CP_UTF8, 0, l.c_str(), static_cast<int>(l.size()), bytes, sizeof(bytes), nullptr, nullptr);
    DWORD written = 0;
    if (n > 0) WriteFile(logFile_, bytes, static_cast<DWORD>(n), &written, nullptr);
  }
}

void SimMount::SetLogFile(const wchar_t* path) {
  Guard g(&cs_);
  if (logFile_ != INVALID_HANDLE_VALUE) ::CloseHandle(logFile_);
  // FILE_APPEND_DATA with OPEN_ALWAYS adds to an existing file rather than replacing it. If the
  // open fails, logFile_ holds INVALID_HANDLE_VALUE and only the in-memory log is kept.
  logFile_ = ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
}

BOOL SimMount::Error(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Counts this call of the kind from 1. It fails the call when a fault is set for that exact count,
// or else for 0, which applies to any count without its own entry; the stored error becomes the
// last error. E.g. after Fail(kLock, 2, e) the first lock passes and only the second fails.
bool SimMount::Failing(Request kind) {
  int n = ++counts_[kind];
  auto& f = faults_[kind];
  auto it = f.find(n);
  if (it == f.end()) it = f.find(0);
  if (it == f.end()) return false;
  SetLastError(it->second.second);
  return true;
}

// The seam.

HANDLE SimMount::CreateFileW(LPCWSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  // The lock is entered and left by hand rather than through Guard, because it has to be released
  // during each build step and before the observer runs.
  EnterCriticalSection(&cs_);
  HANDLE handle = OpenLocked(name);
  // The first open of a new movie volume mounts its file system: the
  // mounting driver builds the frame folders meanwhile (it has initialised
  // since the image was attached), which the control device's progress
  // request follows.
  Mount* mount = handle != INVALID_HANDLE_VALUE && handles_[handle].kind == kVolumeHandle
                     ? MountOn(handles_[handle].letter)
                     : nullptr;
  if (mount && !mount->built) {
    // Stages run from 0 through steps inclusive, at least three of them. A close-image request
    // that clears active during a sleep ends the loop early, and the mount is still marked built.
    const DWORD steps = std::max<DWORD>(build_.steps, 2);
    const DWORD stepMs = build_.stepMs;
    // Stages pass on the driver's own time: a progress poll sees those it
    // happens to fall in, as with a real driver.
    for (DWORD k = 0; k <= steps && mount->active; ++k) {
      mount->stage = static_cast<int>(k);
      // Dropping the lock across each real sleep lets progress polls and closes from other threads
      // run while the build is under way.
      LeaveCriticalSection(&cs_);
      ::Sleep(stepMs);
      EnterCriticalSection(&cs_);
    }
    mount->built = true;
  }
  const bool box = handle != INVALID_HANDLE_VALUE && handles_[handle].kind == kBoxHandle;
  // The observer and its argument are copied under the lock, and the observer is called only after
  // the lock is released.
  void (*observer)(void*) = boxObserver_;
  void* observerArg = boxObserverArg_;
  LeaveCriticalSection(&cs_);
  if (box && observer) observer(observerArg);
  return handle;
}

void SimMount::SetBoxOpenObserver(void (*observer)(void*), void* arg) {
  Guard g(&cs_);
  boxObserver_ = observer;
  boxObserverArg_ = arg;
}

// The mount of each image disk; records are never erased, so pointers stay.
SimMount::Mount* SimMount::MountOn(WCHAR letter) {
  // Among the active mounts on the letter, the one with the highest serial (the newest) wins. Null
  // when there is none.
  Mount* found = nullptr;
  for (auto& m : mounts_)
    if (m.second.active && m.second.letter == letter && (!found || m.second.serial > found->serial)) found = &m.second;
  return found;
}

// The newest mount by serial, whether active or not. The error-text request uses it to learn
// whether the last movie was unreadable.
SimMount::Mount* SimMount::Latest() {
  Mount* found = nullptr;
  for (auto& m : mounts_)
    if (!found || m.second.serial > found->serial) found = &m.second;
  return found;
}

// The newest active, unfinished mount whose stage is not negative. A mount started with a negative
// stage is passed over until its stage is set.
SimMount::Mount* SimMount::Building() {
  Mount* found = nullptr;
  for (auto& m : mounts_)
    if (m.second.active && m.second.stage >= 0 && !m.second.finished && (!found || m.second.serial > found->serial))
      found = &m.second;
  return found;
}

HANDLE SimMount::OpenLocked(LPCWSTR name) {
  std::wstring n = name ? name : L"";
  Record(L"CreateFile " + n);
  if (n.compare(0, 4, L"\\\\.\\") != 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Names are compared in upper case, so \\.\c: and \\.\C: find the same entry.
  std::wstring dev = Upper(n.c_str() + 4);
  Handle h = {kNone, 0, 0};
  if (dev == L"QUORRELSBOX") {
    if (Failing(kOpenBox)) return INVALID_HANDLE_VALUE;
    h.kind = kBoxHandle;
  } else {
    auto it = names_.find(dev);
    DWORD disk = 0;
    // E.g. a letter defined to the disk stem followed by 3 opens only when at least four disks
    // exist.
    if (it == names_.end() || it->second.empty() || !DiskIndex(it->second.back(), &disk) || disk >= disks_.size()) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    if (dev.size() == 2 && dev[1] == L':') {
      // A movie volume: the letter of a disk that holds a movie.
      if (Failing(kOpenVolume)) return INVALID_HANDLE_VALUE;
      if (!disks_[disk].holds) {
        SetLastError(ERROR_NOT_READY);
        return INVALID_HANDLE_VALUE;
      }
      h.kind = kVolumeHandle;
      h.letter = dev[0];
    } else {
      if (Failing(kOpenDisk)) return INVALID_HANDLE_VALUE;
      h.kind = kDiskHandle;
    }
    h.disk = disk;
  }
  HANDLE handle = reinterpret_cast<HANDLE>(nextHandle_);
  nextHandle_ += 4;
  handles_[handle] = h;
  return handle;
}

namespace {

// Little-endian readers for RIFF fields. The top byte is widened before its shift, so a byte of
// 0x80 or more does not land in the sign bit of an int.
uint32_t U32(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint64_t U64(const BYTE* p) { return U32(p) | (uint64_t(U32(p + 4)) << 32); }
bool Is(const BYTE* p, const char* id) { return memcmp(p, id, 4) == 0; }

// A movie file read through windows of its bytes: the walks and the index
// reads ask for a few bytes at a time. Two windows, so that reading a super
// index's entries and the standard indexes they name do not evict each
// other; a window is filled with what its caller will read next (`ahead`),
// so that a jump to a small record costs no more than the record.
class MovieFile {
 public:
  enum Slot { kWalk = 0, kIndex = 1, kSlots = 2 };
  explicit MovieFile(const wchar_t* path)
      : h_(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr)) {
    LARGE_INTEGER size = {};
    if (h_ != INVALID_HANDLE_VALUE && GetFileSizeEx(h_, &size)) size_ = static_cast<uint64_t>(size.QuadPart);
  }
  ~MovieFile() {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }
  MovieFile(const MovieFile&) = delete;
  MovieFile& operator=(const MovieFile&) = delete;
  bool Open() const { return h_ != INVALID_HANDLE_VALUE; }
  uint64_t Size() const { return size_; }
  uint64_t BytesRead() const { return bytesRead_; }
  // Serves the read from the slot's window when the bytes lie wholly inside it. Otherwise it
  // refills the window from at with max(bytes, ahead) bytes, capped at 64 KiB. A request larger
  // than the window, or reaching past the file's size, fails without touching the file. E.g. a
  // 16-byte read with ahead 320 loads 320 bytes, so the next nineteen 16-byte entries come from
  // memory.
  bool Read(uint64_t at, void* into, DWORD bytes, Slot slot = kWalk, uint64_t ahead = kWindow) {
    // The at > size_ test comes first, so size_ - at cannot wrap.
    if (bytes > kWindow || at > size_ || bytes > size_ - at) return false;
    Window& w = windows_[slot];
    if (at < w.start || at + bytes > w.start + w.have) {
      const DWORD want = static_cast<DWORD>(std::min<uint64_t>(kWindow, std::max<uint64_t>(bytes, ahead)));
      LARGE_INTEGER to;
      to.QuadPart = static_cast<LONGLONG>(at);
      DWORD got = 0;
      // The window is emptied before the refill, so a failed read leaves nothing stale to serve
      // later.
      w.have = 0;
      w.start = at;
      if (!SetFilePointerEx(h_, to, nullptr, FILE_BEGIN) || !ReadFile(h_, w.bytes.data(), want, &got, nullptr))
        return false;
      bytesRead_ += got;
      w.have = got;
      // A short read near the end of the file keeps what arrived. Only a read too short for this
      // request fails.
      if (w.have < bytes) return false;
    }
    memcpy(into, w.bytes.data() + (at - w.start), bytes);
    return true;
  }

 private:
  static const DWORD kWindow = 64 * 1024;
  struct Window {
    uint64_t start = 0;
    DWORD have = 0;
    std::vector<BYTE> bytes = std::vector<BYTE>(kWindow);
  };
  HANDLE h_;
  uint64_t size_ = 0;
  uint64_t bytesRead_ = 0;
  Window windows_[kSlots];
};

// Lists are nested no deeper than this in any movie; deeper ones are passed over.
const size_t kMaxListDepth = 16;

// Index entries that name the video stream's frames: "00dc" or "00db" for stream 0.
bool VideoChunk(const BYTE* id, int video) {
  // Stream numbers are two decimal digits, so only 0..99 can match. E.g. video 3 matches 03dc and
  // 03db.
  return video >= 0 && video < 100 && id[0] == '0' + video / 10 && id[1] == '0' + video % 10 && id[2] == 'd' &&
         (id[3] == 'c' || id[3] == 'b');
}

struct FrameCount {
  uint64_t frames = 0;
  uint32_t firstSize = 0;  // of the first frame with data
  // frames counts every call, including zero-size frames. firstSize takes the first nonzero size,
  // so empty frames before it do not pin it at zero.
  void Add(uint32_t size) {
    ++frames;
    if (!firstSize) firstSize = size;
  }
};

// The frames of the OpenDML super index at [at, at + size): every standard
// index of the video stream it names ("ixNN" holding "NNdc" or "NNdb"),
// each counted once, each entry whose data lies in the file. One budget
// covers the whole read: each standard index entry names a chunk of at
// least 8 bytes and each super index entry a chunk of at least 32, so a
// file holds no more than size / 8 of the one or a quarter of that of the
// other; listings that overlap or repeat cannot make the read outgrow the
// file.
FrameCount CountSuperIndex(MovieFile& f, uint64_t at, uint32_t size, int video) {
  FrameCount count;
  BYTE head[24];
  if (size < 24 || !f.Read(at, head, 24, MovieFile::kWalk)) return count;
  // Only super indexes with four-dword entries and index type 0 are walked. Any other head yields
  // no frames.
  const uint32_t wordsPerEntry = head[0] | (head[1] << 8);
  if (wordsPerEntry != 4 || head[3] != 0 /* index of indexes */) return count;
  // The header's entry count is capped by how many 16-byte entries fit after the 24-byte head.
  // E.g. a size of 88 allows at most 4 entries, whatever the header says.
  const uint64_t entries = std::min<uint64_t>(U32(head + 4), (size - 24) / 16);
  // Each super index entry costs 4 and each standard index entry costs 1 from this budget. The
  // loop stops once fewer than 4 remain.
  uint64_t budget = f.Size() / 8;
  std::set<uint64_t> seen;
  for (uint64_t e = 0; e < entries && budget >= 4; ++e) {
    budget -= 4;
    BYTE entry[16];
    if (!f.Read(at + 24 + e * 16, entry, 16, MovieFile::kWalk, (entries - e) * 16)) break;
    const uint64_t ix = U64(entry);
    // A zero offset, or one already seen, is skipped, so a standard index listed twice is counted
    // once.
    if (!ix || !seen.insert(ix).second) continue;
    BYTE chunk[32];
    if (!f.Read(ix, chunk, 32, MovieFile::kIndex, 32)) continue;
    const uint32_t chunkBytes = U32(chunk + 4);
    // The standard index's dwords-per-entry, in bytes. Only 8 or 12 are accepted, and just the
    // first 8 bytes (offset and size) of each entry are read.
    const uint32_t stride = (chunk[8] | (chunk[9] << 8)) * 4u;
    const bool own = chunk[0] == 'i' && chunk[1] == 'x' && chunk[2] == '0' + video / 10 &&
                     chunk[3] == '0' + video % 10 && VideoChunk(chunk + 16, video);
    if (!own || chunk[11] != 1 /* index of chunks */ || (stride != 8 && stride != 12) || chunkBytes < 24) continue;
    const uint64_t base = U64(chunk + 20);
    // The count is the smallest of three limits: the index header's count, the entries that fit in
    // the chunk after its 24-byte head, and the remaining budget.
    const uint64_t n = std::min<uint64_t>({U32(chunk + 12), (chunkBytes - 24) / stride, budget});
    budget -= n;
    for (uint64_t k = 0; k < n; ++k) {
      BYTE item[8];
      if (!f.Read(ix + 32 + k * stride, item, 8, MovieFile::kIndex, (n - k) * stride)) break;
      // Entry offsets count from the index's 64-bit base. A frame counts only when all of its data
      // lies inside the file.
      const uint64_t data = base + U32(item);
      const uint32_t bytes = U32(item + 4) & 0x7FFFFFFFu;  // the top bit marks a frame that is no key frame
      if (data < f.Size() && bytes <= f.Size() - data) count.Add(bytes);
    }
  }
  return count;
}

// The video frames of the legacy index at [at, at + size), whose offsets
// count from the movie list's type or, in some files, from the file's start.
FrameCount CountLegacyIndex(MovieFile& f, uint64_t at, uint32_t size, uint64_t movi, int video) {
  FrameCount count;
  const uint64_t entries = size / 16;
  int64_t base = -1;
  for (uint64_t e = 0; e < entries; ++e) {
    BYTE entry[16];
    if (!f.Read(at + e * 16, entry, 16)) break;
    if (!VideoChunk(entry, video)) continue;
    const uint64_t offset = U32(entry + 8);
    const uint32_t bytes = U32(entry + 12);
    // The offset base is settled from the first video entry and kept for the rest. It is movi when
    // that entry's chunk id is found at movi + offset, else 0 when the id is found at offset
    // itself, else movi.
    if (base < 0) {
      BYTE id[4];
      base = movi && f.Read(movi + offset, id, 4) && Is(id, reinterpret_cast<const char*>(entry)) ? int64_t(movi)
             : f.Read(offset, id, 4) && Is(id, reinterpret_cast<const char*>(entry))               ? 0
                                                                                                 : int64_t(movi);
    }
    // The 8 skips the chunk's id and size header to reach its data.
    const uint64_t data = uint64_t(base) + offset + 8;
    if (data < f.Size() && bytes <= f.Size() - data) count.Add(bytes);
  }
  return count;
}

}  // namespace

// Gets what a driver needs from an AVI: the first video stream's size and codec, whether any audio
// stream exists, and the frame count and first frame size from the indexes. A file that is not
// found is reported absent. Other open failures, a head other than RIFF/AVI, or a missing video
// stream or format are reported unreadable.
SimMount::MovieRead SimMount::ReadMovie(const wchar_t* path, Movie* movie) {
  *movie = Movie();
  MovieFile f(path);
  if (!f.Open()) {
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? kMovieAbsent : kMovieUnreadable;
  }
  BYTE head[12];
  if (!f.Read(0, head, 12) || !Is(head, "RIFF") || !Is(head + 8, "AVI ")) return kMovieUnreadable;
  // The RIFF size is trusted only as far as the file actually reaches.
  const uint64_t riffEnd = std::min<uint64_t>(f.Size(), 8 + uint64_t(U32(head + 4)));
  uint32_t sizeImage = 0;
  int stream = -1, video = -1;
  bool haveFormat = false;
  uint64_t movi = 0, idx1 = 0, indx = 0;
  uint32_t idx1Bytes = 0, indxBytes = 0;
  // The header lists are entered, the movie list is passed over: the frames
  // are found through the indexes. No recursion: the ends of the lists we
  // are in are kept, to a bounded depth.
  std::vector<uint64_t> ends;
  for (uint64_t at = 12;;) {
    // The end of the innermost open list, or the RIFF end at top level, bounds each chunk. When no
    // 8-byte header fits, the walk leaves that list and resumes at its end, if that lies further
    // on.
    const uint64_t to = ends.empty() ? riffEnd : ends.back();
    if (at + 8 > to) {
      if (ends.empty()) break;
      at = std::max(at, ends.back());
      ends.pop_back();
      continue;
    }
    BYTE c[8];
    if (!f.Read(at, c, 8)) break;
    const uint32_t size = U32(c + 4);
    // Chunk bodies are padded to even length, and next is clamped to the enclosing end so a bad
    // size cannot step outside the list. E.g. a 5-byte chunk at 100 gives next = 114.
    const uint64_t body = at + 8, next = std::min(body + size + (size & 1), to);
    if (Is(c, "LIST")) {
      // A list too short for its type is stepped over like any unknown chunk.
      BYTE type[4];
      if (size < 4 || !f.Read(body, type, 4)) {
        at = next;
        continue;
      }
      if (Is(type, "movi") && !movi) movi = body;
      // stream counts strl lists from 0, so it is the index of the stream whose headers are being
      // read. The first vids header makes that index the video stream.
      if (Is(type, "strl")) ++stream;
      // Only header lists are entered, and only below kMaxListDepth. Deeper ones, and all other
      // lists, are skipped whole through at = next.
      if ((Is(type, "hdrl") || Is(type, "strl") || Is(type, "odml")) && ends.size() < kMaxListDepth) {
        ends.push_back(next);
        at = body + 4;
        continue;
      }
    } else if (Is(c, "strh") && size >= 36) {
      BYTE h[36];
      if (f.Read(body, h, 36)) {
        if (Is(h, "vids") && video < 0) {
          video = stream;
          memcpy(movie->fourcc, h + 4, 4);
        } else if (Is(h, "auds")) {
          movie->flags |= VYRQBOX_STATUS_HAS_AUDIO;
        }
      }
    } else if (Is(c, "strf") && stream == video && !haveFormat && size >= 40) {
      BYTE b[40];
      if (f.Read(body, b, 40)) {
        haveFormat = true;
        movie->width = U32(b + 4);
        int32_t height = static_cast<int32_t>(U32(b + 8));
        // A negative height marks a top-down bitmap. Its magnitude is taken after widening, so
        // even INT32_MIN negates correctly.
        movie->height = static_cast<uint32_t>(height < 0 ? -int64_t(height) : height);
        // A nonzero compression code in the format replaces the handler code taken from the stream
        // header.
        if (U32(b + 16)) memcpy(movie->fourcc, b + 16, 4);
        sizeImage = U32(b + 20);
      }
    } else if (Is(c, "indx") && stream == video && !indx) {
      indx = body;
      indxBytes = size;
    } else if (Is(c, "idx1") && ends.empty() && !idx1) {
      idx1 = body;
      idx1Bytes = size;
    }
    at = next;
  }
  if (video < 0 || !haveFormat) return kMovieUnreadable;
  // A driver links the frames the index holds, whatever the headers claim:
  // the super index where it names any, else the legacy index.
  FrameCount count = indx ? CountSuperIndex(f, indx, indxBytes, video) : FrameCount();
  // The legacy index is used when there is no super index, or when the super index yields no
  // frames.
  if (!count.frames && idx1) count = CountLegacyIndex(f, idx1, idx1Bytes, movi, video);
  movie->frames = static_cast<uint32_t>(std::min<uint64_t>(count.frames, UINT32_MAX));
  // When no indexed frame has a nonzero size, the format's image size is used instead.
  movie->frameSize = count.firstSize ? count.firstSize : sizeImage;
  if (!indx) movie->flags |= VYRQBOX_STATUS_NO_SUPER_INDEX;
  movie->bytesRead = f.BytesRead();
  return kMovieRead;
}

// Builds the progress record for a mount's stage n. Stage 0 gives only the frame count. Stage 1
// adds the picture details and half the frames indexed. From stage 2 all frames are indexed, and
// the linked count rises to the total by the last stage. E.g. 100 frames with 5 steps: stage 1
// shows 50 indexed, and stage 3 links 100 * 2 / 4 = 50.
rgmount::VYRQBOX_MOVIE_STATUS SimMount::ProgressNow(const Mount& mount) {
  VYRQBOX_MOVIE_STATUS s = {};
  const DWORD n = mount.stage < 0 ? 0 : static_cast<DWORD>(mount.stage);
  const DWORD steps = std::max<DWORD>(build_.steps, 2);
  const Movie& m = mount.movie;
  s.FrameCount = m.frames;
  if (n >= 1) {
    s.Width = m.width;
    s.Height = m.height;
    s.NativeFrameSize = m.frameSize;
    memcpy(s.FourCC, m.fourcc, 4);
  }
  // Headers first, then the frames are linked stage by stage.
  s.FramesIndexed = n >= 2 ? m.frames : static_cast<uint32_t>(uint64_t(m.frames) * n / 2);
  // steps is at least 2, so steps - 1 is never zero. The min keeps the linked count at the total
  // when a stage set through StartBuild exceeds steps.
  s.FramesLinked = n < 2 ? 0 : static_cast<uint32_t>(std::min<uint64_t>(m.frames, uint64_t(m.frames) * (n - 1) / (steps - 1)));
  s.Flags = n == 0 ? VYRQBOX_STATUS_INITIALIZING
            : n == 1 ? VYRQBOX_STATUS_READING_HEADERS
                     : uint8_t(VYRQBOX_STATUS_CREATING_DIRECTORIES | m.flags | build_.warningFlags);
  s.Files = s.FramesLinked;
  return s;
}

// Unknown handles, overlapped requests and requests without a returned count fail before any
// injected fault is counted for them. The other requests are served by code and by the kind of the
// handle.
BOOL SimMount::DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inBytes, LPVOID out, DWORD outBytes,
                               LPDWORD returned, LPOVERLAPPED overlapped) {
  Guard g(&cs_);
  wchar_t line[64];
  swprintf(line, 64, L"Ioctl %06X", static_cast<unsigned>(code));
  Record(line);
  if (returned) *returned = 0;
  auto it = handles_.find(device);
  if (it == handles_.end()) return Error(ERROR_INVALID_HANDLE);
  if (overlapped || !returned) return Error(ERROR_INVALID_PARAMETER);
  Handle& h = it->second;
  // Copies an answer out only when the whole record fits, so there are no partial answers, and
  // *returned stays 0 when it fails.
  auto answer = [&](const void* data, DWORD bytes) {
    if (!out || outBytes < bytes) return Error(ERROR_INSUFFICIENT_BUFFER);
    memcpy(out, data, bytes);
    *returned = bytes;
    return TRUE;
  };
  switch (code) {
    case IOCTL_VYRQDISK_QUERY_IMAGE: {
      // On the disk, or on its movie volume, which passes it down (as it
      // does the close-image request).
      if (h.kind != kDiskHandle && h.kind != kVolumeHandle) return Error(ERROR_INVALID_FUNCTION);
      if (Failing(kQueryImage)) return FALSE;
      Disk& d = disks_[h.disk];
      if (d.queryError) return Error(d.queryError);
      if (!d.holds) return Error(ERROR_NOT_READY);
      // answerBytes can shorten the answer below the record's size but never lengthen it.
      return answer(&d.record, std::min<DWORD>(d.answerBytes, sizeof(d.record)));
    }
    case IOCTL_VYRQDISK_OPEN_IMAGE: {
      if (h.kind != kDiskHandle) return Error(ERROR_INVALID_FUNCTION);
      if (!in || inBytes != sizeof(VYRQDISK_IMAGE_RECORD)) return Error(ERROR_INVALID_PARAMETER);
      if (Failing(kOpenImage)) return FALSE;
      Disk& d = disks_[h.disk];
      // A disk that already holds an image refuses a second one with ERROR_BUSY.
      if (d.holds) return Error(ERROR_BUSY);
      memcpy(&d.record, in, sizeof(d.record));
      d.holds = true;
      {
        wchar_t path[257] = {};
        memcpy(path, d.record.Path, sizeof(d.record.Path));
        Record(std::wstring(L"Image ") + static_cast<wchar_t>(d.record.DriveLetter) + L": " + path);
      }
      // Each image disk has its own mount.
      Mount& mount = mounts_[h.disk];
      mount = Mount();
      mount.serial = ++mountSerial_;
      mount.active = true;
      mount.disk = h.disk;
      mount.letter = d.record.DriveLetter;
      mount.stage = 0;  // initialising
      {
        // The driver reads the movie it is given.
        wchar_t path[257] = {};
        memcpy(path, d.record.Path, sizeof(d.record.Path));
        MovieRead read = wcsncmp(path, L"\\??\\", 4) == 0 ? ReadMovie(path + 4, &mount.movie) : kMovieUnreadable;
        if (read == kMovieAbsent) mount.movie = BuildMovie();
        mount.unreadable = read == kMovieUnreadable;
        wchar_t line[160];
        const Movie& m = mount.movie;
        if (read == kMovieUnreadable)
          swprintf(line, 160, L"Movie unreadable");
        else
          swprintf(line, 160, L"Movie %ls: %u frames, %u x %u, \"%.4hs\", %u bytes a frame%ls%ls",
                   read == kMovieRead ? L"read" : L"(no file)", m.frames, m.width, m.height, m.fourcc, m.frameSize,
                   (m.flags & VYRQBOX_STATUS_HAS_AUDIO) ? L", sound" : L"",
                   (m.flags & VYRQBOX_STATUS_NO_SUPER_INDEX) ? L", no super index" : L"");
        Record(line);
      }
      return TRUE;
    }
    case IOCTL_VYRQDISK_CLOSE_IMAGE: {
      // On the movie's volume, which must be locked; or on the disk itself,
      // which a driver may well let go whatever is open: the open files of
      // the movie's drive then lose their data.
      if (h.kind == kVolumeHandle) {
        if (!volumes_[h.letter].locked) return Error(ERROR_ACCESS_DENIED);
      } else if (h.kind == kDiskHandle) {
        if (!disks_[h.disk].holds) return Error(ERROR_NOT_READY);
      } else {
        return Error(ERROR_INVALID_FUNCTION);
      }
      if (Failing(kCloseImage)) return FALSE;
      if (h.kind == kDiskHandle) {
        auto v = volumes_.find(disks_[h.disk].record.DriveLetter);
        // Closing through the disk is not refused while files are open on its drive; instead those
        // open files are added to filesLost.
        if (v != volumes_.end()) v->second.filesLost += v->second.openFiles;
      }
      // The mount is deactivated but kept, so Latest can still find it.
      disks_[h.disk].holds = false;
      memset(&disks_[h.disk].record, 0, sizeof(disks_[h.disk].record));
      auto mount = mounts_.find(h.disk);
      if (mount != mounts_.end()) mount->second.active = false;
      return TRUE;
    }
    case IOCTL_VYRQBOX_GET_PROGRESS: {
      if (h.kind != kBoxHandle) return Error(ERROR_INVALID_FUNCTION);
      // Counts every progress request on the box, including those that then fail through an
      // injected fault or because no build is running.
      ++progressQueries_;
      if (Failing(kProgress)) return FALSE;
      // No mount in progress: not started yet, or over.
      Mount* mount = Building();
      if (!mount || build_.neverStarts) return Error(ERROR_NOT_READY);
      VYRQBOX_MOVIE_STATUS s = ProgressNow(*mount);
      // What the progress dialog is about to show, for whoever reads the log.
      wchar_t progress[96];
      swprintf(progress, 96, L"Progress %u of %u frames indexed, %u linked", s.FramesIndexed, s.FrameCount,
               s.FramesLinked);
      Record(progress);
      return answer(&s, sizeof(s));
    }
    case IOCTL_VYRQBOX_GET_ERROR_TEXT: {
      if (h.kind != kBoxHandle) return Error(ERROR_INVALID_FUNCTION);
      if (Failing(kErrorText) || build_.errorTextFails) return Error(ERROR_GEN_FAILURE);
      const Mount* last = Latest();
      // An unreadable latest mount takes precedence over the configured error text.
      const std::string text = last && last->unreadable ? std::string("The movie's headers cannot be read.") : build_.errorText;
      // The text is cut to outBytes, with no terminator added, and returned gives the number of
      // bytes copied.
      DWORD n = std::min<DWORD>(static_cast<DWORD>(text.size()), outBytes);
      if (!out) return Error(ERROR_INVALID_PARAMETER);
      memcpy(out, text.data(), n);
      *returned = n;
      return TRUE;
    }
    case IOCTL_VYRQBOX_FINISH_MOUNT: {
      if (h.kind != kBoxHandle) return Error(ERROR_INVALID_FUNCTION);
      if (!in || inBytes != sizeof(WCHAR)) return Error(ERROR_INVALID_PARAMETER);
      if (Failing(kFinish)) return FALSE;
      WCHAR letter = *static_cast<WCHAR*>(in);
      Mount* mount = MountOn(letter);
      // A refusal set in Build, or an unreadable movie, fails before the readiness check, so it is
      // reported even when the build has not finished.
      if (build_.finishRefused || (mount && mount->unreadable)) return Error(ERROR_GEN_FAILURE);
      if (!mount || !mount->built) return Error(ERROR_NOT_READY);
      mount->finished = true;
      Volume& v = volumes_[letter];
      // Finishing resets the letter's volume record to its defaults. It then stores the final
      // progress, with Files set to the full frame count.
      v = Volume();
      v.status = ProgressNow(*mount);
      v.status.Files = mount->movie.frames;
      return TRUE;
    }
    case IOCTL_VYRQBOX_GET_MOVIE_STATUS: {
      if (h.kind != kVolumeHandle) return Error(ERROR_INVALID_FUNCTION);
      if (Failing(kMovieStatus)) return FALSE;
      // For a letter whose mount was never finished, this creates a default record and answers its
      // status.
      return answer(&volumes_[h.letter].status, sizeof(VYRQBOX_MOVIE_STATUS));
    }
    case FSCTL_LOCK_VOLUME: {
      if (h.kind != kVolumeHandle) return Error(ERROR_INVALID_FUNCTION);
      if (Failing(kLock)) return FALSE;
      Volume& v = volumes_[h.letter];
      // A lock needs no open files on the volume and no lock already held.
      if (v.openFiles > 0 || v.locked) return Error(ERROR_ACCESS_DENIED);
      v.locked = true;
      return TRUE;
    }
    case FSCTL_UNLOCK_VOLUME: {
      if (h.kind != kVolumeHandle) return Error(ERROR_INVALID_FUNCTION);
      if (Failing(kUnlock)) return FALSE;
      Volume& v = volumes_[h.letter];
      if (!v.locked) return Error(ERROR_NOT_LOCKED);
      v.locked = false;
      return TRUE;
    }
    case FSCTL_DISMOUNT_VOLUME: {
      if (h.kind != kVolumeHandle) return Error(ERROR_INVALID_FUNCTION);
      if (Failing(kDismount)) return FALSE;
      volumes_[h.letter].dismounted = true;
      return TRUE;
    }
    default:
      return Error(ERROR_INVALID_FUNCTION);
  }
}

BOOL SimMount::CloseHandle(HANDLE handle) {
  Guard g(&cs_);
  Record(L"CloseHandle");
  // Process and thread handles from CreateProcessW are in handles_ too, so they close here. A
  // second close of the same handle fails with ERROR_INVALID_HANDLE.
  if (handles_.erase(handle) == 0) return Error(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL SimMount::DefineDosDeviceW(DWORD flags, LPCWSTR device, LPCWSTR target) {
  Guard g(&cs_);
  std::wstring name = Upper(device);
  std::wstring t = target ? target : L"";
  wchar_t head[32];
  swprintf(head, 32, L"Define %X ", static_cast<unsigned>(flags));
  Record(head + name + L" " + t);
  if (name.empty()) return Error(ERROR_INVALID_PARAMETER);
  if (Failing(kDefine)) return FALSE;
  if (flags & DDD_REMOVE_DEFINITION) {
    auto it = names_.find(name);
    if (it == names_.end() || it->second.empty()) return Error(ERROR_FILE_NOT_FOUND);
    std::vector<std::wstring>& stack = it->second;
    if (t.empty()) {
      stack.pop_back();
    } else {
      auto hit = stack.end();
      for (auto s = stack.end(); s != stack.begin();) {
        --s;
        bool match = (flags & DDD_EXACT_MATCH_ON_REMOVE) ? *s == t : s->compare(0, t.size(), t) == 0;
        if (match) {
          hit = s;
          break;
        }
      }
      if (hit == stack.end()) return Error(ERROR_FILE_NOT_FOUND);
      stack.erase(hit);
    }
    if (stack.empty()) names_.erase(it);
    return TRUE;
  }
  if (t.empty()) return Error(ERROR_INVALID_PARAMETER);
  // Definitions stack: the newest one is seen, removing it shows the older.
  names_[name].push_back((flags & DDD_RAW_TARGET_PATH) ? t : L"\\??\\" + t);
  return TRUE;
}

// Copies the newest target followed by two terminators and returns a length that counts both, so
// the buffer needs the target's length + 2 characters. E.g. a 9-character target needs and returns
// 11.
DWORD SimMount::QueryDosDeviceW(LPCWSTR device, LPWSTR target, DWORD chars) {
  Guard g(&cs_);
  std::wstring name = Upper(device);
  Record(L"QueryDosDevice " + name);
  auto it = names_.find(name);
  if (!device || it == names_.end() || it->second.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  const std::wstring& t = it->second.back();
  if (t.size() + 2 > chars) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(target, t.c_str(), (t.size() + 1) * sizeof(wchar_t));
  target[t.size() + 1] = 0;
  return static_cast<DWORD>(t.size() + 2);
}

// Lists each name of the form X: that has a live definition as X:\, each followed by a null, then
// a final null, in the order names_ iterates. A buffer too small gets the needed size including
// the final null; a fit returns the length without it. E.g. C: and Z: need 9 and return 8.
DWORD SimMount::GetLogicalDriveStringsW(DWORD chars, LPWSTR buffer) {
  Guard g(&cs_);
  Record(L"GetLogicalDriveStrings");
  if (Failing(kDriveStrings)) return 0;
  std::wstring all;
  for (const auto& n : names_) {
    if (n.first.size() == 2 && n.first[1] == L':' && !n.second.empty()) {
      all += n.first;
      all += L'\\';
      all += L'\0';
    }
  }
  DWORD need = static_cast<DWORD>(all.size());
  if (need + 1 > chars) return need + 1;
  memcpy(buffer, all.data(), all.size() * sizeof(wchar_t));
  buffer[all.size()] = 0;
  return need;
}

bool SimMount::TempName(wchar_t* buffer) {
  Guard g(&cs_);
  if (Failing(kTempName)) return false;
  // Each call gives a fresh name from the incremented counter, in hex between \s and a dot.
  swprintf(buffer, 16, L"\\s%x.", ++tempCounter_);
  return true;
}

// Opens only HKEY_LOCAL_MACHINE with the disk parameters key, compared case-insensitively, and
// only while a count value exists.
LSTATUS SimMount::RegOpenKeyExW(HKEY root, LPCWSTR subkey, DWORD, REGSAM, PHKEY key) {
  Guard g(&cs_);
  Record(L"RegOpenKey");
  if (root != HKEY_LOCAL_MACHINE || !subkey || _wcsicmp(subkey, kDiskParametersKey) != 0 || !hasCountValue_)
    return ERROR_FILE_NOT_FOUND;
  *key = kParametersKey;
  return ERROR_SUCCESS;
}

// Follows the registry's size rules. With no data buffer, only the size is returned. A buffer too
// small gets ERROR_MORE_DATA and the needed size.
LSTATUS SimMount::RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD bytes) {
  Guard g(&cs_);
  if (key != kParametersKey) return ERROR_INVALID_HANDLE;
  if (!name || _wcsicmp(name, kDiskCountValue) != 0) return ERROR_FILE_NOT_FOUND;
  if (type) *type = countType_;
  DWORD size = static_cast<DWORD>(countValue_.size());
  if (!bytes) return ERROR_INVALID_PARAMETER;
  if (data && *bytes < size) {
    *bytes = size;
    return ERROR_MORE_DATA;
  }
  if (data) memcpy(data, countValue_.data(), size);
  *bytes = size;
  return ERROR_SUCCESS;
}

LSTATUS SimMount::RegCloseKey(HKEY key) { return key == kParametersKey ? ERROR_SUCCESS : ERROR_INVALID_HANDLE; }

// Records the requested time and adds all of it to the simulated clock at once. It then really
// sleeps ms / speed, at least 1 ms, or not at all when speed is 0 or less. E.g. at speed 20, a
// 1000 ms sleep waits 50 ms.
void SimMount::Sleep(DWORD ms) {
  double speed;
  {
    Guard g(&cs_);
    sleeps_.push_back(ms);
    simMs_ += ms;
    speed = clockSpeed_;
  }
  // Other threads get their turn, faster than real time.
  if (speed > 0) ::Sleep(static_cast<DWORD>(std::max(1.0, ms / speed)));
}

DWORD SimMount::GetTickCount() {
  Guard g(&cs_);
  // The tick count is a fixed base plus the simulated sleeps, so it advances only through Sleep.
  return 1000000u + static_cast<DWORD>(simMs_);
}

int SimMount::MessageBoxW(HWND, LPCWSTR text, LPCWSTR caption, UINT type) {
  Guard g(&cs_);
  messages_.push_back({text ? text : L"", caption ? caption : L"", type});
  Record(std::wstring(L"MessageBox ") + (caption ? caption : L""));
  // Queued answers are given in order. Once they run out, yes/no boxes answer No and every other
  // type answers OK.
  if (!answers_.empty()) {
    int a = answers_.front();
    answers_.pop_front();
    return a;
  }
  return (type & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
}

UINT SimMount::GetWindowsDirectoryW(LPWSTR buffer, UINT chars) {
  const wchar_t dir[] = L"C:\\windows";
  // Follows GetWindowsDirectory's convention: when the buffer is short, the needed size including
  // the terminator; otherwise the length without it.
  if (chars < ARRAYSIZE(dir)) return ARRAYSIZE(dir);
  wcscpy(buffer, dir);
  return ARRAYSIZE(dir) - 1;
}

void SimMount::SetExplorerWait(const wchar_t* eventName, DWORD ms) {
  Guard g(&cs_);
  explorerEvent_ = eventName ? eventName : L"";
  explorerWaitMs_ = ms;
}

// Before a process is created, waits up to the configured time for the named event, when one is
// set and exists. The wait ends when the event is signalled, the time runs out or the wait fails.
void SimMount::WaitForExplorerEvent() {
  std::wstring name;
  DWORD ms;
  {
    Guard g(&cs_);
    name = explorerEvent_;
    ms = explorerWaitMs_;
  }
  if (name.empty()) return;
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  if (!event) return;
  // The caller is the dialog's thread: it keeps answering sent messages,
  // so that another process can read its controls meanwhile.
  const DWORD start = ::GetTickCount();
  for (;;) {
    DWORD waited = ::GetTickCount() - start;
    if (waited >= ms) break;
    DWORD r = MsgWaitForMultipleObjects(1, &event, FALSE, ms - waited, QS_SENDMESSAGE);
    // Only a sent-message wake-up continues the wait. PeekMessageW with PM_QS_SENDMESSAGE then
    // dispatches the pending sent messages.
    if (r != WAIT_OBJECT_0 + 1) break;
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
  ::CloseHandle(event);
}

BOOL SimMount::CreateProcessW(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                              BOOL inherit, DWORD flags, LPVOID, LPCWSTR, LPSTARTUPINFOW startup,
                              LPPROCESS_INFORMATION info) {
  // The wait runs before the lock is taken, so other threads can use the simulator during it.
  WaitForExplorerEvent();
  Guard g(&cs_);
  Record(std::wstring(L"CreateProcess ") + (commandLine ? commandLine : L""));
  // Accepts only the plain form: no application name, no inheritance, no creation flags, a
  // STARTUPINFOW of full size, and somewhere to put the result.
  if (application || inherit || flags || !startup || startup->cb != sizeof(STARTUPINFOW) || !info)
    return Error(ERROR_INVALID_PARAMETER);
  if (Failing(kCreateProcess)) return FALSE;
  processes_.push_back(commandLine ? commandLine : L"");
  Handle none = {kNone, 0, 0};
  // The process and thread handles are recorded with no kind so that CloseHandle accepts them. The
  // ids are fixed values.
  info->hProcess = reinterpret_cast<HANDLE>(nextHandle_);
  handles_[info->hProcess] = none;
  nextHandle_ += 4;
  info->hThread = reinterpret_cast<HANDLE>(nextHandle_);
  handles_[info->hThread] = none;
  nextHandle_ += 4;
  info->dwProcessId = 4242;
  info->dwThreadId = 4243;
  return TRUE;
}

// Set-up.

void SimMount::SetDiskCount(DWORD disks) {
  Guard g(&cs_);
  disks_.resize(disks);
}

void SimMount::SetDiskCountValue(const void* bytes, DWORD size, DWORD type) {
  Guard g(&cs_);
  hasCountValue_ = true;
  countValue_.assign(static_cast<const BYTE*>(bytes), static_cast<const BYTE*>(bytes) + size);
  countType_ = type;
}

void SimMount::RemoveDiskCountValue() {
  Guard g(&cs_);
  hasCountValue_ = false;
}

// Grows the disk list as needed, so any index can be set up before use.
SimMount::Disk& SimMount::DiskAt(DWORD i) {
  Guard g(&cs_);
  if (i >= disks_.size()) disks_.resize(i + 1);
  return disks_[i];
}

void SimMount::PlaceMovie(DWORD i, const wchar_t* path, WCHAR letter, bool linkLetter) {
  Guard g(&cs_);
  if (i >= disks_.size()) disks_.resize(i + 1);
  Disk& d = disks_[i];
  d.holds = true;
  memset(&d.record, 0, sizeof(d.record));
  swprintf(reinterpret_cast<wchar_t*>(d.record.Path), 256, L"\\??\\%ls", path);
  d.record.DriveLetter = letter;
  if (linkLetter) {
    wchar_t name[3] = {letter, L':', 0};
    wchar_t target[64];
    swprintf(target, 64, L"%ls%u", kImageDiskStem, i);
    names_[Upper(name)].push_back(target);
    Volume& v = volumes_[letter];
    v = Volume();
    v.status.FrameCount = 100;
    v.status.Files = 100;
  }
  startNames_ = names_;
}

void SimMount::DefineName(const wchar_t* name, const wchar_t* target) {
  Guard g(&cs_);
  names_[Upper(name)].push_back(target);
  startNames_ = names_;
}

void SimMount::SetBuild(const Build& build) {
  Guard g(&cs_);
  build_ = build;
}

// Begins a mount at the given stage, with the Build settings' movie, on the last disk whose image
// has the letter. When no disk holds that letter, disk 0 is used.
void SimMount::StartBuild(WCHAR letter, int stage) {
  Guard g(&cs_);
  DWORD disk = 0;
  for (DWORD i = 0; i < disks_.size(); ++i)
    if (disks_[i].holds && disks_[i].record.DriveLetter == letter) disk = i;
  Mount& mount = mounts_[disk];
  mount = Mount();
  mount.serial = ++mountSerial_;
  mount.active = true;
  mount.disk = disk;
  mount.letter = letter;
  mount.stage = stage;
  mount.movie = BuildMovie();
}

SimMount::Movie SimMount::BuildMovie() const {
  Movie m;
  m.frames = build_.frames;
  m.width = build_.width;
  m.height = build_.height;
  m.frameSize = build_.frameSize;
  memcpy(m.fourcc, build_.fourcc, 4);
  return m;
}

SimMount::Volume& SimMount::VolumeOf(WCHAR letter) {
  Guard g(&cs_);
  return volumes_[letter];
}

void SimMount::Fail(Request kind, int nth, DWORD error) {
  Guard g(&cs_);
  // nth counts from 1, and 0 applies to any call of the kind without its own entry.
  faults_[kind][nth] = std::make_pair(0, error);
}

void SimMount::ClearFaults() {
  Guard g(&cs_);
  for (auto& f : faults_) f.clear();
}

void SimMount::AnswerMessages(std::vector<int> answers) {
  Guard g(&cs_);
  answers_.assign(answers.begin(), answers.end());
}

void SimMount::SetClockSpeed(double factor) {
  Guard g(&cs_);
  clockSpeed_ = factor;
}

// What happened.

std::vector<std::wstring> SimMount::Log() {
  Guard g(&cs_);
  return log_;
}

std::vector<std::wstring> SimMount::LogOf(const wchar_t* prefix) {
  Guard g(&cs_);
  std::vector<std::wstring> out;
  size_t n = wcslen(prefix);
  for (const auto& l : log_)
    if (l.compare(0, n, prefix) == 0) out.push_back(l);
  return out;
}

std::vector<SimMount::Message> SimMount::Messages() {
  Guard g(&cs_);
  return messages_;
}

std::vector<std::wstring> SimMount::Processes() {
  Guard g(&cs_);
  return processes_;
}

std::vector<DWORD> SimMount::Sleeps() {
  Guard g(&cs_);
  return sleeps_;
}

// Gives one line per name whose stack differs from the start snapshot: the name, the old targets,
// an arrow and the new ones. An added name shows an empty old side and a removed one an empty new
// side.
std::wstring SimMount::NameSpaceChanges() {
  Guard g(&cs_);
  std::wstring out;
  auto show = [&](const std::wstring& n, const std::vector<std::wstring>& was, const std::vector<std::wstring>& now) {
    out += n + L" ";
    for (const auto& t : was) out += t + L";";
    out += L" -> ";
    for (const auto& t : now) out += t + L";";
    out += L"\n";
  };
  static const std::vector<std::wstring> none;
  for (const auto& n : names_) {
    auto s = startNames_.find(n.first);
    if (s == startNames_.end() || s->second != n.second) show(n.first, s == startNames_.end() ? none : s->second, n.second);
  }
  for (const auto& s : startNames_)
    if (names_.find(s.first) == names_.end()) show(s.first, s.second, none);
  return out;
}

std::wstring SimMount::Target(const wchar_t* name) {
  Guard g(&cs_);
  auto it = names_.find(Upper(name));
  return it == names_.end() || it->second.empty() ? L"" : it->second.back();
}

int SimMount::OpenHandles() {
  Guard g(&cs_);
  return static_cast<int>(handles_.size());
}

bool SimMount::DiskHolds(DWORD i) {
  Guard g(&cs_);
  return i < disks_.size() && disks_[i].holds;
}

DWORD SimMount::ProgressQueries() {
  Guard g(&cs_);
  return progressQueries_;
}
