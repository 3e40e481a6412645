// The new-movie presets, frame rates and AVI formats, and what each choice
// writes into the copy of the template.
#pragma once
#include <cstdint>
#include <string>

namespace reelstarter {

#pragma pack(push, 1)
struct MoviePreset {
  uint16_t width;
  uint16_t height;
  uint8_t rateIndex;
  uint8_t formatIndex;
};
#pragma pack(pop)
static_assert(sizeof(MoviePreset) == 6, "MoviePreset is 6 bytes");
typedef MoviePreset MovieSettings;

const int kPresetCount = 41;
const int kRateCount = 8;
const int kFormatCount = 3;

struct FrameRate {
  const wchar_t* text;
  double fps;
};

extern const MoviePreset kMoviePresetTable[kPresetCount];
extern const wchar_t* const kPresetNames[kPresetCount];
// Row 40 has no file name (nullptr); separators have "".
extern const wchar_t* const kPresetFileNames[kPresetCount];
extern const FrameRate kFrameRateTable[kRateCount];
extern const wchar_t* const kAviFormatTable[kFormatCount];

// Separator rows are all zero; they are never a match and never applied.
bool IsSeparator(const MoviePreset& row);

// The first preset equal to the settings in all four fields, or -1.
int MatchPreset(const MovieSettings& settings);

// A size as typed: leading blanks and a sign, then digits up to the first
// other character; no digits give 0. Saturates at the 32-bit range.
long ParseSize(const std::wstring& text);

// One little-endian field written into the copy's headers.
struct HeaderField {
  uint32_t offset;
  uint32_t bytes;  // 4, or 2 for the bit count
  uint32_t value;
};
const int kHeaderFieldCount = 14;

// The 14 fields for the settings, in the order they are written. False when
// the format (or the rate) is outside its table.
bool BuildHeaderFields(const MovieSettings& settings, HeaderField out[kHeaderFieldCount]);

// Bytes of one frame, bits per pixel and FourCC ("UYVY" is 0x59565955) of a
// format; false outside the table.
bool FormatLayout(uint8_t formatIndex, uint32_t width, uint32_t height, uint32_t* frameBytes, uint16_t* bits,
                  uint32_t* fourcc);

}  // namespace reelstarter
