/*
 * Maps a file type code and still flag to a new, unopened reader: BMP, DIB and Targa become a
 * single-image reader when still is set, and an image-sequence reader otherwise.
 */
#include "ReaderFactory.h"

#include "AviReader.h"
#include "BmpReader.h"
#include "ImageSequenceReader.h"
#include "QuickTimeMovieReader.h"
#include "TgaReader.h"

MediaReader* NewMediaReader(const char* path, uint32_t fileType, bool still) {
  HRESULT ignored = 0;  // the cache goes by Open's answer alone
  switch (fileType) {
    case kFileTypeAvi:
      return new AviReader(path);
    case kFileTypeQuickTime:
      return new QuickTimeMovieReader(path, &ignored);
    case kFileTypeBmp:
    case kFileTypeDib:
      if (still) return new BmpReader(path, &ignored);
      return new ImageSequenceReader(path, fileType, &ignored);
    case kFileTypeTarga:
      if (still) return new TgaReader(path, &ignored);
      return new ImageSequenceReader(path, fileType, &ignored);
    // OpenReader answers a null reader with E_OUTOFMEMORY.
    default:
      return nullptr;
  }
}
