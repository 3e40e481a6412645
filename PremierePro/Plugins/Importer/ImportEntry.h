// The importer's entry, its result numbers and its selector handlers.
#pragma once
#include <cstdint>
#include <new>
#include <string>

#include "host/ImporterRecords.h"

class ReaderCache;
class AviReader;
class MediaReader;

// Result numbers of the importer entry.
enum : int32_t {
  kImpOk = 0,
  kImpBadFile = 2,
  kImpUnsupported = 3,
  kImpOutOfMemory = 4,
  kImpFailed = 5,
  kImpBadDepth = 8,
  kImpBadCodec = 9,
  kImpBadAudio = 11,
  kImpSaveFailed = 14,
  kImpWriteFailed = 22,
  kImpSelector28 = 100,
  kImpNoMoreEntries = 301,
};

const uint32_t kImportSelectorCount = 36;
const uint32_t kFileTypeAviv = 0x41564956;  // 'AVIV'

// The block of the private-data handle the importer keeps per file.
struct ImporterPrivateData {
  MediaReader* reader;
  uint32_t unused;
  int64_t audioPosition;  // next sample frame
  int64_t audioTotal;     // sample frames in the file
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(ImporterPrivateData) == 24, "private data");
#endif

extern "C" int32_t HOST_API xImportEntry(int32_t selector, HostStdParms* stdParms, void* param1, void* param2);

// Runs a handler body with its exceptions mapped to the host's numbers:
// out of memory 4, anything else 5.
template <class Fn>
int32_t ImportGuarded(Fn fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return 4;
  } catch (...) {
    return 5;
  }
}

typedef int32_t (*ImportHandler)(HostStdParms* stdParms, void* param1, void* param2);

// VYRPlayer's reader cache when that module is loaded and its object has
// both guard words; null otherwise. Never kept between calls.
ReaderCache* BindReaderCache();
// After the importer made a new file at path: a reader still cached under
// it parsed the file that was there before and leaves the path, so that the
// next open reads the new one. False when it could not (out of memory).
bool ForgetOverwrittenFile(const std::string& path);
// The AVI reader behind a host's file reference, or null.
AviReader* AsAviReader(void* reader);

int32_t InitImporter(void* record);

// File description, metadata and file operations.
int32_t OpenImportFile(void** fileRef, ImpFileRecord* file);
int32_t ReleaseImportFile(void** fileRef);
int32_t CloseImportFile(HostStdParms* stdParms, void** fileRef, HostHandle privateData);
int32_t FillFileInfo(HostStdParms* stdParms, ImpFileRecord* file, ImpFileInfo* info);
int32_t EnumPixelFormat(intptr_t index, ImpPixelFormatRecord* record);
int32_t DescribeAviFileType(intptr_t index, ImpFileTypeRecord* record);
int32_t GetMetadataStrings(void* reader, ImpTimeInfo* info);
int32_t SetMetadataStrings(void* reader, ImpTimeInfo* info);
int32_t WriteFileDetails(void* reader, ImpTextRecord* text);
void FormatByteSize(int64_t value, uint32_t size, char* buffer);
int32_t FillDataRateTable(void* reader, ImpDataRateRecord* record);
int32_t CheckFrameRange(void* reader, ImpRangeRecord* range);
int32_t SaveImportFile(ImpSaveRecord* record);
int32_t DeleteImportFile(ImpDeleteRecord* record);

// Frames and sound.
int32_t ImportFrame(void* reader, ImpImageRequest* request);
// Converts a frame into a host buffer. The host's "bgra" and "Bgra" buffers
// are bottom-up (first row in memory is the bottom of the picture), its
// "v210", "v211", "uyvy" and "uyv7" buffers top-down. Sources of the 4:2:2
// and r210 layouts are top-down whatever the sign of height; RGB sources,
// b64a among them, are bottom-up for a positive height, top-down for a
// negative one.
// False for a pair that has no conversion (nothing written).
bool ConvertFrameFormat(int32_t height, int32_t srcRowBytes, uint32_t width, int32_t dstRowBytes,
                        const void* src, void* dst, uint32_t compression, uint32_t bitCount,
                        uint32_t hostFormat);
// Fills |height| rows of a destination from its last row upwards; a positive
// height keeps the rows' order, a negative one turns them upside down.
void CopyRows(void* dst, int32_t srcRowBytes, int32_t height, const void* src, int32_t dstRowBytes);
int32_t GetRawFrame(ImpRawFrameRequest* request, void** data);
int32_t FreeRawFrame(void* data);
int32_t ImportAudio(HostStdParms* stdParms, void* reader, ImpAudioRequest* request);

// Selector 35: the kept range of a movie into a new OpenDML movie.
int32_t TrimFile(HostStdParms* stdParms, ImpFileRecord* file, void* request);
