// A new movie made from the template: a free name in the target folder, a
// copy of the template, and the chosen settings written into its headers.
#pragma once
#include <windows.h>

#include <string>

#include "MovieTables.h"

namespace reelstarter {

extern const wchar_t kTemplateName[];      // "Generic Template.avi"
extern const wchar_t kCustomMovieName[];   // the name when no preset matches
// Longest movie path the shell extension can mount: its image record holds
// "\??\" and the path in 256 units with the terminator.
const size_t kMaxMoviePath = 251;

enum class CreateResult { kCreated, kTooManyMovies, kOpenFailed, kUnknownCodec, kWriteFailed };

// The user's text for a failed creation ("" for kCreated).
const wchar_t* CreateResultText(CreateResult r);

// "folder\name".
std::wstring JoinPath(const std::wstring& folder, const wchar_t* name);
// The n-th name tried after the base name: "base without its extension n.avi".
std::wstring NumberedName(const std::wstring& base, int n);

// Whether the first 212 bytes of a template have its three headers where the
// patched fields expect them.
bool TemplateLayoutOk(const unsigned char* head, DWORD bytes);

// The file calls that open and patch the copy. Tests fail single ones.
class MovieFileCalls {
 public:
  virtual ~MovieFileCalls() = default;
  // Read and write, no sharing; INVALID_HANDLE_VALUE on failure.
  virtual HANDLE OpenCopy(const wchar_t* path);
  // From the file's start.
  virtual BOOL Seek(HANDLE file, LONGLONG offset);
  virtual BOOL Write(HANDLE file, const void* data, DWORD bytes, DWORD* done);

  static MovieFileCalls& Real();
};

// Copies the template to the first free name from base (base, then numbered
// names 1 to 1023) and writes the settings' header fields into the copy.
// *created receives the copy's path once the copy exists, even when the
// patching then fails (the copy stays as far as it was written).
CreateResult CreateMovie(const std::wstring& templatePath, const std::wstring& baseName,
                         const MovieSettings& settings, std::wstring* created,
                         MovieFileCalls& calls = MovieFileCalls::Real());

}  // namespace reelstarter
