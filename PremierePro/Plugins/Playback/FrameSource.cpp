/*
 * Sets up a frame source as a still, one file reader, two blended readers or host renders, and
 * picks the routines that bring its frames to a layout the card shows. Each Setup call copies the
 * input format into sourceFormatA (and B) and outputFormat, then the Choose routines reset
 * conversion and firstStep and reshape outputFormat only when a conversion is chosen.
 * RequiredBufferBytes reads the result, so it is meaningful only after a Setup call. The two free
 * functions delete a source once its node reference count is zero or below.
 */
#include "FrameSource.h"

#include <cstring>

#include "MediaReader.h"
#include "PixelLib.h"
#include "ReaderCache.h"

namespace {

// A negative height marks top-down rows; negating in unsigned arithmetic keeps the most negative
// int32 from overflowing.
uint32_t AbsHeight(int32_t h) { return h < 0 ? 0u - uint32_t(h) : uint32_t(h); }

// Divides the image size by the line count, so a zero height gives 0 instead of a division by
// zero; e.g. 4147200 bytes over 1080 lines gives 3840.
uint32_t RowBytesOf(const FrameFormat& f) {
  const uint32_t lines = AbsHeight(f.biHeight);
  return lines ? f.biSizeImage / lines : 0;
}

void CopyFormat(FrameFormatSlot* slot, const FrameFormat& f, uint32_t rowBytes) {
  slot->format = f;
  slot->rowBytes = rowBytes;
}

// The output becomes width x height at bits, with the size and row bytes
// that follow from it.
void Reshape(FrameFormatSlot* out, int32_t width, uint32_t bits, uint32_t compression) {
  // biHeight is left untouched, so the row order of the copied format carries over to the reshaped
  // output.
  out->format.biWidth = width;
  out->format.biBitCount = static_cast<WORD>(bits);
  out->format.biCompression = compression;
  out->format.biSizeImage = FrameBytes(width, out->format.biHeight, bits);
  out->rowBytes = RowBytesOf(out->format);
}

}  // namespace

FrameSource::FrameSource() { Init(nullptr); }
FrameSource::FrameSource(ReaderCache* c) { Init(c); }

void FrameSource::Init(ReaderCache* c) {
  hostTables = nullptr;
  renderSuite = nullptr;
  ppixSuite = nullptr;
  playmodId = 0;
  std::memset(&sourceFormatA, 0, sizeof sourceFormatA);
  std::memset(&sourceFormatB, 0, sizeof sourceFormatB);
  std::memset(&outputFormat, 0, sizeof outputFormat);
  readerA = readerB = nullptr;
  palDv = 0;
  // A fresh source has refCount 0, so DeleteIfUnreferenced deletes it until a node adds a
  // reference.
  param1 = param2 = 0.5f;
  kind = kSourceStill;
  transition = nullptr;
  conversion = nullptr;
  firstStep = nullptr;
  cardHd422 = false;
  cardNoR210 = false;
  stillData = nullptr;
  refCount = 0;
  cache = c;
}

FrameSource::~FrameSource() { ReleaseReaders(); }

void FrameSource::ReleaseReaders() {
  // Without a cache the reader pointers are left as they are.
  if (!cache) return;
  if (readerA) cache->ReleaseReader(readerA);
  if (readerB) cache->ReleaseReader(readerB);
  readerA = readerB = nullptr;
}

DeepLayout ChooseDeepLayout(int32_t width, bool hdNeeds422, bool noR210) {
  // In one step: through 8-bit RGB the frame would be rounded twice.
  if (width > 720 && hdNeeds422) return {nullptr, ConvertB64aToUyvy, kFourccUYVY, 16};
  if (!noR210) return {nullptr, ConvertBgraToR210, kFourccR210, 30};
  return {nullptr, ConvertB64aToBgra, BI_RGB, 32};
}

// Rounds up to a multiple of 64, e.g. 100 bytes gives 128, so the band starts aligned past the
// frame; band rows round up to 16 bytes.
uint32_t BandOffset(uint32_t frameBytes) { return (frameBytes + 63) & ~63u; }
uint32_t BandRowBytes(int32_t width) { return (FrameBytes(width, 1, 32) + 15) & ~15u; }
uint32_t BytesWithBand(uint32_t frameBytes, int32_t width) {
  return BandOffset(frameBytes) + kBandRows * BandRowBytes(width);
}

bool FrameSource::HasCardLayout(const FrameFormat& f) {
  switch (f.biCompression) {
    case BI_RGB:
    case kFourccBGRA:
    case kFourccARGB:
      // RGB tags are accepted only at 24 or 32 bits; any other depth is left to the host.
      return f.biBitCount == 24 || f.biBitCount == 32;
    case kFourccUYVY:
    case kFourccHDYC:
    case kFourccV210:
    case kFourccR210:
    case kFourccB64A:
      return true;
    default:
      return false;
  }
}

void FrameSource::ChooseFileConversion(bool hdNeeds422, bool noR210) {
  cardHd422 = hdNeeds422;
  cardNoR210 = noR210;
  // The caller has already copied the source into outputFormat, so a path that sets no conversion
  // passes frames through unchanged.
  const FrameFormat& in = sourceFormatA.format;
  conversion = nullptr;
  firstStep = nullptr;
  // HD on a card that needs 4:2:2 there takes no RGB layout at all.
  const bool hd422 = in.biWidth > 720 && hdNeeds422;
  uint32_t compression = in.biCompression;
  // Tags that name plain B G R (A) bytes.
  if (compression == kFourccBGRA || (compression == kFourccARGB && in.biBitCount == 24)) compression = BI_RGB;
  switch (compression) {
    case BI_RGB:
      break;
    case kFourccB64A: {
      const DeepLayout d = ChooseDeepLayout(in.biWidth, hdNeeds422, noR210);
      firstStep = d.first;
      conversion = d.routine;
      Reshape(&outputFormat, in.biWidth, d.bits, d.compression);
      return;
    }
    case kFourccR210:
      if (hd422) {
        firstStep = ConvertR210ToBgra;
        conversion = ConvertBgraToUyvy;
        Reshape(&outputFormat, in.biWidth, 16, kFourccUYVY);
      } else if (noR210) {
        conversion = ConvertR210ToBgra;
        Reshape(&outputFormat, in.biWidth, 32, BI_RGB);
      }
      return;
    case kFourccARGB:
      if (hd422) {
        firstStep = ConvertArgbToBgra;
        conversion = ConvertBgraToUyvy;
        Reshape(&outputFormat, in.biWidth, 16, kFourccUYVY);
      }
      return;
    default:
      // The 4:2:2 layouts show on every card; the analyser leaves any other
      // layout to the host.
      return;
  }
  // Reached only from the plain RGB case, after the break.
  if (hd422) {
    // 24-bit rows have their own entry: they must not be read as 32-bit ones.
    conversion = in.biBitCount == 24 ? ConvertRgb24ToUyvy : ConvertBgraToUyvy;
    Reshape(&outputFormat, in.biWidth, 16, kFourccUYVY);
  } else if (in.biBitCount == 32) {
    // 32-bit frames 1440 wide are stretched to 1920; other widths pass through.
    if (in.biWidth == 1440) {
      conversion = Stretch1440To1920;
      Reshape(&outputFormat, 1920, 32, BI_RGB);
    } else if (in.biCompression != BI_RGB) {
      // A 32-bit source tagged BGRA is only relabelled BI_RGB: its bytes already match.
      outputFormat.format.biCompression = BI_RGB;
    }
  } else {
    // Any remaining depth here is 24-bit, widened to 32-bit RGB.
    conversion = ConvertRgb24ToBgra;
    Reshape(&outputFormat, in.biWidth, 32, BI_RGB);
  }
}

HRESULT FrameSource::SetupFile(MediaReader* reader, bool hdNeeds422, bool noR210) {
  if (!reader) return E_POINTER;
  readerA = reader;
  const FrameFormat f = reader->format.format;
  CopyFormat(&sourceFormatA, f, RowBytesOf(f));
  CopyFormat(&outputFormat, f, RowBytesOf(f));
  ChooseFileConversion(hdNeeds422, noR210);
  kind = kSourceFile;
  return 0;
}

HRESULT FrameSource::SetupStill(const void* data, const FrameFormat* format, uint32_t rowBytes, bool hdNeeds422,
                                bool noR210) {
  if (!format) return E_POINTER;
  stillData = data;
  // The row bytes come from the caller instead of being derived from the image size.
  CopyFormat(&sourceFormatA, *format, rowBytes);
  CopyFormat(&outputFormat, *format, rowBytes);
  ChooseFileConversion(hdNeeds422, noR210);
  kind = kSourceStill;
  return 0;
}

HRESULT FrameSource::SetupTransition(MediaReader* a, MediaReader* b, const char* matchName, bool hdNeeds422) {
  if (!a && !b) return E_POINTER;
  readerA = a;
  readerB = b;
  if (a) {
    const FrameFormat f = a->format.format;
    CopyFormat(&sourceFormatA, f, RowBytesOf(f));
    CopyFormat(&outputFormat, f, RowBytesOf(f));
  }
  if (b) {
    const FrameFormat f = b->format.format;
    CopyFormat(&sourceFormatB, f, RowBytesOf(f));
    // With both readers, outputFormat ends as reader B's format, while sourceFormatA is set only
    // when reader A exists.
    CopyFormat(&outputFormat, f, RowBytesOf(f));
  }
  TransitionSupportList support;
  transition = support.FindRoutine(matchName);
  cardHd422 = hdNeeds422;
  conversion = nullptr;
  firstStep = nullptr;
  const FrameFormat& in = outputFormat.format;
  const bool argb = in.biCompression == kFourccARGB;
  // Only an HD RGB or ARGB blend on a card that needs 4:2:2 gets a conversion; cardNoR210 is not
  // touched here.
  if ((in.biCompression == BI_RGB || argb) && in.biWidth > 720 && hdNeeds422) {
    // ARGB blends are turned into BGRA a band at a time before the 4:2:2 step.
    if (argb) firstStep = ConvertArgbToBgra;
    conversion = ConvertBgraToUyvy;
    Reshape(&outputFormat, in.biWidth, 16, kFourccUYVY);
  }
  kind = kSourceTwoInputs;
  return 0;
}

HRESULT FrameSource::SetupHostRender(const HostFunctionTables* tables, const void* render, const void* ppix,
                                     int32_t id, const FrameFormat* format, bool hdNeeds422, bool noR210,
                                     bool palDvFlag) {
  // These fields are stored before the null check, so the source becomes a host render source even
  // when E_POINTER is returned.
  hostTables = tables;
  renderSuite = render;
  ppixSuite = ppix;
  playmodId = id;
  palDv = palDvFlag ? 1 : 0;
  kind = kSourceHostRender;
  if (!format) return E_POINTER;
  CopyFormat(&sourceFormatA, *format, RowBytesOf(*format));
  CopyFormat(&outputFormat, *format, RowBytesOf(*format));
  // The host's frames are taken as 32-bit RGB of unknown size until they arrive, which sends
  // ChooseConversion down its RGB rules.
  sourceFormatA.format.biCompression = BI_RGB;
  sourceFormatA.format.biBitCount = 32;
  sourceFormatA.format.biSizeImage = 0;
  // An SD sequence of at most 486 lines in UYVY.
  const bool sdUyvy = AbsHeight(format->biHeight) <= 486 && format->biCompression == kFourccUYVY;
  ChooseConversion(hdNeeds422, noR210, sdUyvy);
  return 0;
}

void FrameSource::ChooseConversion(bool hdNeeds422, bool noR210, bool sdUyvy) {
  const FrameFormat& in = sourceFormatA.format;
  if (in.biCompression != BI_RGB) {
    ChooseFileConversion(hdNeeds422, noR210);
    return;
  }
  cardHd422 = hdNeeds422;
  cardNoR210 = noR210;
  conversion = nullptr;
  firstStep = nullptr;
  // HD on a 4:2:2 card, or an SD UYVY sequence on a card that does not need HD 4:2:2, goes to
  // UYVY.
  if ((in.biWidth > 720 && hdNeeds422) || (sdUyvy && !hdNeeds422)) {
    conversion = ConvertBgraToUyvy;
    Reshape(&outputFormat, in.biWidth, 16, kFourccUYVY);
  } else if (in.biBitCount != 32) {
    conversion = ConvertRgb24ToBgra;
    Reshape(&outputFormat, in.biWidth, 32, BI_RGB);
  } else if (in.biWidth == 1440) {
    conversion = Stretch1440To1920;
    Reshape(&outputFormat, 1920, 32, BI_RGB);
  }
}

uint32_t FrameSource::RequiredBufferBytes(bool open) const {
  // Two steps, and blends converted after them, pass through a band of rows
  // past the frame in the output buffer.
  const bool banded = firstStep || (kind == kSourceTwoInputs && conversion);
  const uint32_t out = banded ? BytesWithBand(outputFormat.format.biSizeImage, outputFormat.format.biWidth)
                              : outputFormat.format.biSizeImage;
  switch (kind) {
    case kSourceFile:
    case kSourceTwoInputs: {
      uint32_t bytes = out;
      // The result is the largest of the output size and each present reader's read buffer size.
      for (MediaReader* r : {readerA, readerB}) {
        if (!r) continue;
        // Opened first: a file closed for a move reopens on its new volume,
        // whose sector size sets the buffer its reads need.
        if (open) r->OpenFile(false, false);
        if (r->ReadBufferSize() > bytes) bytes = r->ReadBufferSize();
      }
      return bytes;
    }
    case kSourceStill:
      // Converted into an output buffer, which the pools must then offer.
      return conversion ? out : 0;
    case kSourceHostRender: {
      // From table version 7 the host may send deep frames whose layout is unknown at set-up, so
      // the larger of the banded 4:2:2 size (HD on a 4:2:2 card only) and the r210 size is
      // reserved, whatever conversion was chosen.
      if (hostTables && hostTables->version >= 7) {
        // 16-bit frames of any size may come: the band of their two steps too.
        const int32_t w = outputFormat.format.biWidth, h = outputFormat.format.biHeight;
        const uint32_t deep = cardHd422 && w > 720 ? BytesWithBand(FrameBytes(w, h, 16), w) : 0;
        const uint32_t r210 = FrameBytes(w, h, 30);
        return deep > r210 ? deep : r210;
      }
      return conversion ? out : 0;
    }
    default:
      return 0;
  }
}

void DropSourceReference(FrameSource* source) {
  if (!source) return;
  // A count at or below zero after the drop deletes the source, whose destructor releases its
  // readers.
  if (source->DropRef() <= 0) delete source;
}

void DeleteIfUnreferenced(FrameSource* source) {
  if (source && source->refCount <= 0) delete source;
}
