/*
 * Maps the compression codes found in AVI video formats onto the reader's frame layouts, builds
 * the stream-numbered index chunk codes, and encodes metadata items; each function stands alone
 * and keeps no state.
 */
#include "AviFormat.h"

#include <cstring>

#include "FrameFormat.h"

// Several spellings of a layout, byte-reversed ones included, become one code with its bits per
// pixel; unknown codes pass through with the caller's bit count untouched.
uint32_t AviNormaliseCompression(uint32_t compression, uint16_t* bitCount) {
  switch (compression) {
    case AviCode("UYVY"):
    case AviCode("YVYU"):
    case AviCode("2vuy"):
    case AviCode("yuv2"):
      *bitCount = 16;
      return kFourccUYVY;
    case AviCode("HDYC"):
    case AviCode("CYDH"):
    case AviCode("2Vuy"):
    case AviCode("yuV2"):
      *bitCount = 16;
      return kFourccHDYC;
    case AviCode("v210"):
    case AviCode("012v"):
    case AviCode("V210"):
    case AviCode("012V"):
      *bitCount = 20;
      return kFourccV210;
    case AviCode("r210"):
    case AviCode("012r"):
      *bitCount = 30;
      return kFourccR210;
    case AviCode("b64a"):
      // Its layout is 8 bytes a pixel whatever depth the file states: the
      // conversions read that many.
      *bitCount = 64;
      return kFourccB64A;
    case 0:
    case AviCode("DIB "):
      // Uncompressed data at 64 bits reads as b64a; any other uncompressed depth stays 0.
      return *bitCount == 64 ? kFourccB64A : 0;
    default:
      return compression;
  }
}

uint32_t AviIndexChunkCode(uint32_t stream) {
  // Stream 3 gives "ix03"; only two digits are kept, so stream 123 gives "ix23".
  return 'i' | 'x' << 8 | ('0' + stream / 10 % 10) << 16 | ('0' + stream % 10) << 24;
}

uint32_t AviIndexChunkCodeReversed(uint32_t stream) {
  uint32_t c = AviIndexChunkCode(stream);
  // Reverses the four bytes, so "ix03" becomes "30xi".
  return (c >> 24) | (c >> 8 & 0xFF00) | (c << 8 & 0xFF0000) | c << 24;
}

void AviAppendMetadataItem(std::string* out, uint32_t code, const std::string& text) {
  // A text ends at its first zero byte: the reader keeps the stored zero.
  size_t length = std::strlen(text.c_str());
  // The stored length counts the zero byte: "abc" stores 4.
  uint32_t header[2] = {code, static_cast<uint32_t>(length + 1)};
  out->append(reinterpret_cast<const char*>(header), sizeof header);
  out->append(text.c_str(), length);
  out->push_back('\0');
}
