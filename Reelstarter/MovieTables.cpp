/*
 * Holds parallel preset tables indexed alike: row i of kMoviePresetTable is shown as
 * kPresetNames[i] and saved as kPresetFileNames[i]. Its rateIndex and formatIndex pick entries in
 * kFrameRateTable and kAviFormatTable. MatchPreset maps typed settings back to a row, and
 * ParseSize reads the typed sizes. BuildHeaderFields, through FormatLayout, turns settings into
 * the byte fields patched into the template copy.
 */
#include "MovieTables.h"

#include <cwctype>

namespace reelstarter {

namespace {
// Packs four characters with the first in the lowest byte, so writing the value low byte first
// gives the characters in their written order.
uint32_t Fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}
}  // namespace

// Each row is width, height, rate index and format index; all-zero rows only split the list into
// groups. Example: row 0, {720, 486, 3, 0}, is 29.97 frames per second in YCbCr 8-Bit.
const MoviePreset kMoviePresetTable[kPresetCount] = {
    {720, 486, 3, 0},   {720, 576, 2, 0},   {0, 0, 0, 0},       {1920, 1080, 0, 0}, {1920, 1080, 1, 0},
    {1920, 1080, 2, 0}, {1920, 1080, 3, 0}, {1920, 1080, 4, 0}, {1280, 720, 6, 0},  {1280, 720, 7, 0},
    {0, 0, 0, 0},       {720, 486, 3, 1},   {720, 576, 2, 1},   {0, 0, 0, 0},       {1920, 1080, 0, 1},
    {1920, 1080, 1, 1}, {1920, 1080, 2, 1}, {1920, 1080, 3, 1}, {1920, 1080, 4, 1}, {1280, 720, 6, 1},
    {1280, 720, 7, 1},  {0, 0, 0, 0},       {1920, 1080, 0, 2}, {1920, 1080, 1, 2}, {1920, 1080, 2, 2},
    {1920, 1080, 3, 2}, {1920, 1080, 4, 2}, {1280, 720, 6, 2},  {1280, 720, 7, 2},  {0, 0, 0, 0},
    {2048, 1556, 0, 2}, {2048, 1556, 1, 2}, {2048, 1536, 0, 2}, {2048, 1536, 1, 2}, {2048, 1157, 0, 2},
    {2048, 1157, 1, 2}, {2048, 1106, 0, 2}, {2048, 1106, 1, 2}, {2048, 1080, 0, 2}, {2048, 1080, 1, 2},
    {0, 0, 0, 0},
};

const wchar_t* const kPresetNames[kPresetCount] = {
    L"NTSC - 8 Bit",
    L"PAL - 8 Bit",
    L"",
    L"HD 1080p 23.976 - 8 Bit",
    L"HD 1080p 24 - 8 Bit",
    L"HD 1080i 50 - 8 Bit",
    L"HD 1080i 59.94 - 8 Bit",
    L"HD 1080i 60 - 8 Bit",
    L"HD 720p 59.94 - 8 Bit",
    L"HD 720p 60 - 8 Bit",
    L"",
    L"NTSC - 10 Bit",
    L"PAL - 10 Bit",
    L"",
    L"HD 1080p 23.976 - 10 Bit",
    L"HD 1080p 24 - 10 Bit",
    L"HD 1080i 50 - 10 Bit",
    L"HD 1080i 59.94 - 10 Bit",
    L"HD 1080i 60 - 10 Bit",
    L"HD 720p 59.94 - 10 Bit",
    L"HD 720p 60 - 10 Bit",
    L"",
    L"HD 1080p 23.976 - RGB 10 Bit",
    L"HD 1080p 24 - RGB 10 Bit",
    L"HD 1080i 50 - RGB 10 Bit",
    L"HD 1080i 59.94 - RGB 10 Bit",
    L"HD 1080i 60 - RGB 10 Bit",
    L"HD 720p 59.94 - RGB 10 Bit",
    L"HD 720p 60 - RGB 10 Bit",
    L"",
    L"2K 1556p 23.976 - RGB 10 Bit",
    L"2K 1556p 24 - RGB 10 Bit",
    L"2K 1536p 23.976 - RGB 10 Bit",
    L"2K 1536p 24 - RGB 10 Bit",
    L"2K 1157p 23.976 - RGB 10 Bit",
    L"2K 1157p 24 - RGB 10 Bit",
    L"2K 1106p 23.976 - RGB 10 Bit",
    L"2K 1106p 24 - RGB 10 Bit",
    L"2K 1080p 23.976 - RGB 10 Bit",
    L"2K 1080p 24 - RGB 10 Bit",
    L"",
};

// Separator rows have empty names and the last row is null. Neither is ever chosen, since
// MatchPreset skips separators.
const wchar_t* const kPresetFileNames[kPresetCount] = {
    L"New Reelgate NTSC 8 Bit Movie.avi",
    L"New Reelgate PAL 8 Bit Movie.avi",
    L"",
    L"New Reelgate HD 1080p23 8 Bit Movie.avi",
    L"New Reelgate HD 1080p24 8 Bit Movie.avi",
    L"New Reelgate HD 1080i50 8 Bit Movie.avi",
    L"New Reelgate HD 1080i59 8 Bit Movie.avi",
    L"New Reelgate HD 1080i60 8 Bit Movie.avi",
    L"New Reelgate HD 720p59 8 Bit Movie.avi",
    L"New Reelgate HD 720p60 8 Bit Movie.avi",
    L"",
    L"New Reelgate NTSC 10 Bit Movie.avi",
    L"New Reelgate PAL 10 Bit Movie.avi",
    L"",
    L"New Reelgate HD 1080p23 10 Bit Movie.avi",
    L"New Reelgate HD 1080p24 10 Bit Movie.avi",
    L"New Reelgate HD 1080i50 10 Bit Movie.avi",
    L"New Reelgate HD 1080i59 10 Bit Movie.avi",
    L"New Reelgate HD 1080i60 10 Bit Movie.avi",
    L"New Reelgate HD 720p59 10 Bit Movie.avi",
    L"New Reelgate HD 720p60 10 Bit Movie.avi",
    L"",
    L"New Reelgate HD 1080p23 RGB 10 Bit Movie.avi",
    L"New Reelgate HD 1080p24 RGB 10 Bit Movie.avi",
    L"New Reelgate HD 1080i50 RGB 10 Bit Movie.avi",
    L"New Reelgate HD 1080i59 RGB 10 Bit Movie.avi",
    L"New Reelgate HD 1080i60 RGB 10 Bit Movie.avi",
    L"New Reelgate HD 720p59 RGB 10 Bit Movie.avi",
    L"New Reelgate HD 720p60 RGB 10 Bit Movie.avi",
    L"",
    L"New Reelgate 2K 1556p23 RGB 10 Bit Movie.avi",
    L"New Reelgate 2K 1556p24 RGB 10 Bit Movie.avi",
    L"New Reelgate 2K 1536p23 RGB 10 Bit Movie.avi",
    L"New Reelgate 2K 1536p24 RGB 10 Bit Movie.avi",
    L"New Reelgate 2K 1157p23 RGB 10 Bit Movie.avi",
    L"New Reelgate 2K 1157p24 RGB 10 Bit Movie.avi",
    L"New Reelgate 2K 1106p23 RGB 10 Bit Movie.avi",
    L"New Reelgate 2K 1106p24 RGB 10 Bit Movie.avi",
    L"New Reelgate 2K 1080p23 RGB 10 Bit Movie.avi",
    L"New Reelgate 2K 1080p24 RGB 10 Bit Movie.avi",
    nullptr,
};

const FrameRate kFrameRateTable[kRateCount] = {
    {L"23.976", 23.976}, {L"24", 24.0}, {L"25", 25.0},       {L"29.97", 29.97},
    {L"30", 30.0},       {L"50", 50.0}, {L"59.94", 59.94}, {L"60", 60.0},
};

const wchar_t* const kAviFormatTable[kFormatCount] = {L"YCbCr 8-Bit", L"YCbCr 10-Bit", L"RGB 10-Bit"};

bool IsSeparator(const MoviePreset& row) {
  return row.width == 0 && row.height == 0 && row.rateIndex == 0 && row.formatIndex == 0;
}

int MatchPreset(const MovieSettings& s) {
  for (int i = 0; i < kPresetCount; ++i) {
    const MoviePreset& r = kMoviePresetTable[i];
    // Skipping separators keeps all-zero settings from matching, so a zero size never selects a
    // separator row.
    if (IsSeparator(r)) continue;
    if (r.width == s.width && r.height == s.height && r.rateIndex == s.rateIndex && r.formatIndex == s.formatIndex)
      return i;
  }
  return -1;
}

long ParseSize(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && std::iswspace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  long long v = 0;
  // Digits stop at the first other character, so "  -12ab" gives -12.
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    v = v * 10 + (text[i] - L'0');
    // Capping at 2^31 keeps v from overflowing on long input, and it is the magnitude of the most
    // negative 32-bit value.
    if (v > 0x80000000LL) v = 0x80000000LL;
  }
  if (negative) return static_cast<long>(-v);
  // Positive values saturate one lower: "99999999999" gives 2147483647, while "-99999999999" gives
  // -2147483648.
  return static_cast<long>(v > 0x7FFFFFFFLL ? 0x7FFFFFFFLL : v);
}

bool FormatLayout(uint8_t formatIndex, uint32_t w, uint32_t h, uint32_t* frameBytes, uint16_t* bits,
                  uint32_t* fourcc) {
  switch (formatIndex) {
    // Two bytes per pixel on a width rounded up to even: 721 x 486 gives 722 * 486 * 2 = 701784
    // bytes. Widths up to 720 get "UYVY" and wider ones "HDYC".
    case 0:
      *bits = 16;
      *frameBytes = ((w + 1) & ~1u) * h * 2;
      *fourcc = w <= 720 ? Fourcc("UYVY") : Fourcc("HDYC");
      return true;
    // 128 bytes for each started group of 48 pixels: width 1920 gives 40 groups, and times 1080
    // rows that is 5529600 bytes.
    case 1:
      *bits = 20;
      *frameBytes = (w + 47) / 48 * h * 128;
      *fourcc = Fourcc("v210");
      return true;
    // 256 bytes for each started group of 64 pixels: width 2048 gives 32 groups, and at height
    // 1556 that is 12746752 bytes.
    case 2:
      *bits = 30;
      *frameBytes = (w + 63) / 64 * h * 256;
      *fourcc = Fourcc("r210");
      return true;
    default:
      return false;
  }
}

bool BuildHeaderFields(const MovieSettings& s, HeaderField out[kHeaderFieldCount]) {
  uint32_t frameBytes = 0, fourcc = 0;
  uint16_t bits = 0;
  if (!FormatLayout(s.formatIndex, s.width, s.height, &frameBytes, &bits, &fourcc)) return false;
  // The rate index is checked here before it indexes the table; the format was already checked by
  // FormatLayout.
  if (s.rateIndex >= kRateCount) return false;
  double fps = kFrameRateTable[s.rateIndex].fps;
  // Both values are truncated, not rounded: 25 fps gives 40000 and 400000, and 23.976 gives 41708
  // and 417083. 10000000 / 417083 is about 23.976.
  uint32_t micro = static_cast<uint32_t>((1.0 / fps) * 1000000.0);
  uint32_t scale = static_cast<uint32_t>((1.0 / fps) * 10000000.0);
  // Offsets count from the file's start and are written in this order. Each field lies inside the
  // 212 bytes that TemplateLayoutOk checks; the last, at 192, ends at 196.
  const HeaderField fields[kHeaderFieldCount] = {
      {32, 4, micro},           {36, 4, 0},         {64, 4, s.width},        {68, 4, s.height},
      {112, 4, fourcc},         {128, 4, scale},    {132, 4, 10000000},      {144, 4, frameBytes + 8},
      {152, 4, 0},              {176, 4, s.width},  {180, 4, s.height},      {186, 2, bits},
      {188, 4, fourcc},         {192, 4, frameBytes},
  };
  // out is filled only on success, so on false the caller's array is left untouched.
  for (int i = 0; i < kHeaderFieldCount; ++i) out[i] = fields[i];
  return true;
}

}  // namespace reelstarter
