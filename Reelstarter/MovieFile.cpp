/*
 * Makes a new movie file. CreateMovie first refuses a readable template whose three headers are
 * misplaced, then copies the template under the first free name, clears a read-only attribute, and
 * patches in the fields that BuildHeaderFields derives from the settings. Opening, seeking and
 * writing the copy all go through a MovieFileCalls object, so a replacement can fail any single
 * step. The template check, the copy and the attribute change call the system directly.
 */
#include "MovieFile.h"

#include <cstring>
#include <cwchar>

namespace reelstarter {

const wchar_t kTemplateName[] = L"Generic Template.avi";
const wchar_t kCustomMovieName[] = L"Veyrand Reelgate Custom Movie.avi";

namespace {

const int kMaxNames = 1024;
const DWORD kTemplateHead = 212;

// Owns one file handle and closes it on destruction. INVALID_HANDLE_VALUE, which CreateFileW
// returns on failure, marks it empty, so Close may run twice.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  void Close() {
    if (ok()) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

// A template we can read but whose headers are elsewhere would be patched at
// the wrong places: refuse it. One we cannot read is left to the copy.
bool TemplateReadableButWrong(const std::wstring& path) {
  Handle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return false;
  unsigned char head[kTemplateHead];
  DWORD got = 0;
  // A failed read counts as wrong. A file shorter than 212 bytes fails the layout test through
  // got.
  if (!ReadFile(f.get(), head, kTemplateHead, &got, nullptr)) return true;
  return !TemplateLayoutOk(head, got);
}

bool WriteField(MovieFileCalls& calls, HANDLE f, const HeaderField& field) {
  if (!calls.Seek(f, field.offset)) return false;
  // Little-endian: the value 0x12345678 gives the bytes 78 56 34 12, and a 2-byte field writes
  // only the low two.
  unsigned char bytes[4] = {static_cast<unsigned char>(field.value), static_cast<unsigned char>(field.value >> 8),
                            static_cast<unsigned char>(field.value >> 16),
                            static_cast<unsigned char>(field.value >> 24)};
  DWORD done = 0;
  // A short write counts as a failure just as a failed call does.
  return calls.Write(f, bytes, field.bytes, &done) && done == field.bytes;
}

}  // namespace

HANDLE MovieFileCalls::OpenCopy(const wchar_t* path) {
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

BOOL MovieFileCalls::Seek(HANDLE file, LONGLONG offset) {
  LARGE_INTEGER at;
  at.QuadPart = offset;
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
}

BOOL MovieFileCalls::Write(HANDLE file, const void* data, DWORD bytes, DWORD* done) {
  return WriteFile(file, data, bytes, done, nullptr);
}

MovieFileCalls& MovieFileCalls::Real() {
  static MovieFileCalls real;
  return real;
}

const wchar_t* CreateResultText(CreateResult r) {
  switch (r) {
    case CreateResult::kCreated: return L"";
    case CreateResult::kTooManyMovies:
      return L"There are too many movies in this directory, try removing some before creating a new one.";
    case CreateResult::kOpenFailed: return L"An error occurred, the custom movie cannot be created.";
    case CreateResult::kUnknownCodec: return L"An unknown codec is being used, the custom movie cannot be created.";
    case CreateResult::kWriteFailed: return L"An error occurred while creating the custom movie.";
  }
  // Reached only for a value outside the enumerators.
  return L"";
}

std::wstring JoinPath(const std::wstring& folder, const wchar_t* name) { return folder + L"\\" + name; }

std::wstring NumberedName(const std::wstring& base, int n) {
  size_t dot = base.rfind(L'.');
  std::wstring stem = dot == std::wstring::npos ? base : base.substr(0, dot);
  wchar_t number[16];
  // Example: base "D:\m\New Reelgate PAL 8 Bit Movie.avi" with n 2 gives "D:\m\New Reelgate PAL 8
  // Bit Movie 2.avi". With no dot in base, the whole base is kept and " 2.avi" is appended.
  swprintf(number, 16, L" %d.avi", n);
  return stem + number;
}

bool TemplateLayoutOk(const unsigned char* head, DWORD bytes) {
  // Fewer than 212 bytes fail before any memcmp, so the compares never read past what was read.
  return bytes >= kTemplateHead && std::memcmp(head + 24, "avih", 4) == 0 && std::memcmp(head + 100, "strh", 4) == 0 &&
         std::memcmp(head + 164, "strf", 4) == 0;
}

CreateResult CreateMovie(const std::wstring& templatePath, const std::wstring& baseName,
                         const MovieSettings& settings, std::wstring* created, MovieFileCalls& calls) {
  created->clear();
  if (TemplateReadableButWrong(templatePath)) return CreateResult::kOpenFailed;

  // Any failed copy, a missing template included, moves on to the next name.
  std::wstring dest = baseName;
  for (int n = 0;; ++n) {
    // n counts failed copies, so base and then names 1 to 1023 are tried before kTooManyMovies is
    // returned.
    if (n >= kMaxNames) return CreateResult::kTooManyMovies;
    // A copy the shell extension cannot mount is not made at all.
    if (dest.size() > kMaxMoviePath) return CreateResult::kOpenFailed;
    // TRUE makes the copy fail when the name already exists, so an existing movie is never
    // overwritten.
    if (CopyFileW(templatePath.c_str(), dest.c_str(), TRUE)) break;
    dest = NumberedName(baseName, n + 1);
  }
  *created = dest;

  // CopyFile keeps the template's attributes: a read-only template must not
  // give a read-only movie.
  DWORD attributes = GetFileAttributesW(dest.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    SetFileAttributesW(dest.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);

  Handle f(calls.OpenCopy(dest.c_str()));
  if (!f.ok()) return CreateResult::kOpenFailed;
  HeaderField fields[kHeaderFieldCount];
  // The fields are built only after the copy is opened, so an unknown format leaves an unpatched
  // copy whose path is already in *created.
  if (!BuildHeaderFields(settings, fields)) return CreateResult::kUnknownCodec;
  for (const HeaderField& field : fields)
    if (!WriteField(calls, f.get(), field)) return CreateResult::kWriteFailed;
  return CreateResult::kCreated;
}

}  // namespace reelstarter
