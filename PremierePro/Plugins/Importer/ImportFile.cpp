// File description, metadata and file operations of the importer.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "AviReader.h"
#include "FileIo.h"
#include "ImportEntry.h"
#include "ReaderCache.h"

namespace {

// AcceptedFormat treats this code like uncompressed RGB, with the same bit-count rule.
const uint32_t kFourccDib = 0x20424944;  // "DIB "

// A text field of a host record: never read past the field.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// A text as the reader keeps it may end in the zero byte the file stores:
// the text is what comes before its first zero.
std::string Text(const std::string& stored) { return std::string(stored.c_str()); }

// Copies at most size characters, with a NUL when the text is shorter.
void PutField(char* field, size_t size, const std::string& stored) {
  // Text stops at the first NUL, so a stored trailing zero is never copied; a text that exactly
  // fills the field gets no terminator, which FieldText accepts on the way back in.
  const std::string text = Text(stored);
  size_t n = std::min(text.size(), size);
  std::memcpy(field, text.data(), n);
  if (n < size) field[n] = '\0';
}

bool AcceptedFormat(const FrameFormat& f) {
  // The packed 4:2:2, r210 and b64a layouts are taken at any bit count; uncompressed, DIB, ARGB
  // and BGRA only at 24, 32 or 64 bits, so an 8-bit DIB is refused.
  switch (f.biCompression) {
    case kFourccUYVY:
    case kFourccHDYC:
    case kFourccV210:
    case kFourccR210:
    case kFourccB64A:
      return true;
    case 0:
    case kFourccDib:
    case kFourccARGB:
    case kFourccBGRA:
      return f.biBitCount == 24 || f.biBitCount == 32 || f.biBitCount == 64;
    default:
      return false;
  }
}

ImporterPrivateData* PrivateOf(HostHandle handle) {
  // Null both for a null handle and for a handle whose block was never allocated.
  return handle && *handle ? reinterpret_cast<ImporterPrivateData*>(*handle) : nullptr;
}

HostMemoryFuncs* MemoryOf(HostStdParms* stdParms) {
  return stdParms && stdParms->funcs ? stdParms->funcs->memory : nullptr;
}

// Negating as unsigned keeps the most negative height defined: -2147483648 gives 2147483648
// instead of overflowing.
uint32_t Rows(int32_t height) { return height < 0 ? 0u - static_cast<uint32_t>(height) : static_cast<uint32_t>(height); }

}  // namespace

int32_t OpenImportFile(void** fileRef, ImpFileRecord* file) {
  return ImportGuarded([&]() -> int32_t {
    ReaderCache* cache = BindReaderCache();
    // Without the player's cache there is nothing to open readers with, so the open fails before
    // the arguments are even checked.
    if (!cache) return kImpFailed;
    if (!fileRef || !file) return kImpFailed;
    std::string path = FieldText(file->path, sizeof file->path);
    // A path filling the whole field had no terminator and may have been cut, so it is refused
    // rather than opened under a wrong name.
    if (path.empty() || path.size() == sizeof file->path) return kImpBadFile;
    MediaReader* reader = nullptr;
    // A negative result and a missing reader both count as a file that could not be read.
    if (cache->OpenReader(path.c_str(), kFileTypeAviv, false, &reader) < 0 || !reader) return kImpBadFile;
    AviReader* avi = AsAviReader(reader);
    if (!avi || !avi->videoStreams || !AcceptedFormat(avi->format.format)) {
      // The reader goes back to the cache before refusing, so a refused open keeps no cache
      // reference.
      cache->ReleaseReader(reader);
      return kImpBadCodec;
    }
    *fileRef = reader;
    file->reader = reader;
    file->fileType = kFileTypeAviv;
    return kImpOk;
  });
}

int32_t ReleaseImportFile(void** fileRef) {
  // An empty reference is a no-op, so repeating the call after the reference was cleared does
  // nothing.
  if (!fileRef || !*fileRef) return kImpOk;
  try {
    // Exceptions from the release are dropped: the reference is cleared regardless, so the host is
    // never handed the same reader twice.
    if (ReaderCache* cache = BindReaderCache()) cache->ReleaseReader(static_cast<MediaReader*>(*fileRef));
  } catch (...) {
  }
  *fileRef = nullptr;
  return kImpOk;
}

int32_t CloseImportFile(HostStdParms* stdParms, void** fileRef, HostHandle privateData) {
  if (fileRef && *fileRef) ReleaseImportFile(fileRef);
  HostMemoryFuncs* memory = MemoryOf(stdParms);
  // The private block is disposed through the host's own memory functions, and only when
  // disposeHandle is provided.
  if (privateData && memory && memory->disposeHandle) memory->disposeHandle(privateData);
  return kImpOk;
}

int32_t FillFileInfo(HostStdParms* stdParms, ImpFileRecord* file, ImpFileInfo* info) {
  return ImportGuarded([&]() -> int32_t {
    HostMemoryFuncs* memory = MemoryOf(stdParms);
    if (!file || !info || !memory || !memory->allocateHandle) return kImpFailed;
    // These two fields are set before any type check, so a file of another type receives them too.
    info->zero194 = 0;
    info->one206 = 1;
    HostHandle handle = info->privateData;
    // A handle the host already holds is reused; a new one is zeroed so the reader pointer,
    // position and total all start empty.
    if (!handle) {
      handle = memory->allocateHandle(sizeof(ImporterPrivateData));
      if (!handle || !*handle) return kImpOutOfMemory;
      std::memset(*handle, 0, sizeof(ImporterPrivateData));
    }
    // The before and after hooks bracket every fill of the handle, whether or not the file is
    // ours.
    if (memory->beforeHandleFill) memory->beforeHandleFill(handle);
    int32_t result = kImpOk;
    AviReader* avi = AsAviReader(file->reader);
    if (file->fileType != kFileTypeAviv) {
      // Not ours: nothing to describe.
    } else if (!avi) {
      result = kImpFailed;
    } else {
      ImporterPrivateData* priv = reinterpret_cast<ImporterPrivateData*>(*handle);
      priv->reader = avi;
      // Audio reading restarts from the first sample frame each time the info is filled.
      priv->audioPosition = 0;
      const FrameFormat& f = avi->format.format;
      const int32_t rows = static_cast<int32_t>(Rows(f.biHeight));
      info->hasVideo = avi->videoStreams ? 1 : 0;
      info->width = f.biWidth;
      // The host sizes its buffers by a positive height; the sign only says
      // how the file stores its rows, which the frame import handles.
      info->height = rows;
      info->depth = 32;
      info->codec = f.biCompression;
      // Packed 4:2:2 and r210 report class 5 at depth 32, b64a depth 64 class 1, other RGB 24-bit
      // class 5 or 32-bit class 1; any other bit count sets kImpBadDepth but the remaining fields
      // are still filled.
      switch (f.biCompression) {
        case kFourccR210:
        case kFourccV210:
        case kFourccHDYC:
        case kFourccUYVY:
          info->layoutClass = 5;
          break;
        case kFourccB64A:
          info->depth = 64;
          info->layoutClass = 1;
          break;
        default:
          if (f.biBitCount == 24) {
            info->depth = 24;
            info->layoutClass = 5;
          } else if (f.biBitCount == 32) {
            info->layoutClass = 1;
          } else {
            result = kImpBadDepth;
          }
      }
      info->still = avi->frameCount == 1 ? 1 : 0;
      info->zero32 = 0;
      // Field order follows the row count alone: 486 rows give 2, 576 rows give 1.
      info->fieldOrder = rows <= 486 ? 2 : 1;
      info->aspectNumerator = static_cast<int32_t>(avi->aspectNumerator);
      info->aspectDenominator = static_cast<int32_t>(avi->aspectDenominator);
      const AviStreamHeader* video = avi->StreamHeader(avi->videoStream);
      info->rate = static_cast<int32_t>(video->dwRate);
      info->scale = static_cast<int32_t>(video->dwScale);
      // Duration is in the stream's scale units: a scale of 1001 and 300 frames give 300300.
      info->duration = static_cast<int32_t>(video->dwScale * avi->frameCount);
      if (avi->audioStreams) {
        // Audio that IsPlainPcm16 refuses reports kImpBadAudio and leaves hasAudio and the totals
        // unset, while the video fields stay filled.
        if (!IsPlainPcm16(avi->audioFormat)) {
          result = kImpBadAudio;
        } else {
          info->hasAudio = 1;
          info->channels = avi->audioFormat.nChannels;
          info->sampleRate = static_cast<float>(avi->audioFormat.nSamplesPerSec);
          info->sampleKind = 3;
          info->sampleFrames = static_cast<int64_t>(avi->GetAudioSampleCount());
          // The total is kept in the private block next to audioPosition.
          priv->audioTotal = info->sampleFrames;
        }
      }
    }
    // The handle goes back to the host even with a failing result, so a later call reuses it
    // instead of allocating again.
    info->privateData = handle;
    if (memory->afterHandleFill) memory->afterHandleFill(handle);
    return result;
  });
}

// Index 0 is always 32-bit BGRA, index 1 depends on the codec and index 2 exists only for v210;
// frames 1000 or more pixels wide take the v211 and uyv7 variants, so a 1920-wide v210 file lists
// bgra, v211, uyv7, and an uncompressed RGB file lists only bgra.
int32_t EnumPixelFormat(intptr_t index, ImpPixelFormatRecord* record) {
  if (!record) return kImpFailed;
  ImporterPrivateData* priv = PrivateOf(record->privateData);
  // With no private block or no reader only index 0 is answered.
  MediaReader* reader = priv ? priv->reader : nullptr;
  const uint32_t compression = reader ? reader->format.format.biCompression : 0;
  const bool hd = reader && reader->format.format.biWidth >= 1000;
  uint32_t answer = 0;
  if (index == 0) {
    answer = kHostPixBgra;
  } else if (index == 1 && reader) {
    if (compression == kFourccR210 || compression == kFourccB64A)
      answer = kHostPixBgra16;
    else if (compression == kFourccV210)
      answer = hd ? kHostPixV211 : kHostPixV210;
    else if (compression == kFourccHDYC || compression == kFourccUYVY)
      answer = hd ? kHostPixUyv7 : kHostPixUyvy;
  } else if (index == 2 && reader && compression == kFourccV210) {
    answer = hd ? kHostPixUyv7 : kHostPixUyvy;
  }
  if (!answer) return kImpNoMoreEntries;
  record->format = answer;
  return kImpOk;
}

int32_t DescribeAviFileType(intptr_t index, ImpFileTypeRecord* record) {
  // Any index past the single file type ends the enumeration, checked before the record, so a null
  // record past the end is still answered as the end.
  if (index != 0) return kImpNoMoreEntries;
  if (!record) return kImpFailed;
  record->fileType = kFileTypeAviv;
  record->one = 1;
  // lstrcpynA counts the terminator in its size, so a name is cut one short of the field and stays
  // terminated.
  lstrcpynA(record->formatName, "AVI Movie", sizeof record->formatName);
  lstrcpynA(record->shortName, "AVI", sizeof record->shortName);
  lstrcpynA(record->extension, "avi", sizeof record->extension);
  return kImpOk;
}

int32_t GetMetadataStrings(void* reader, ImpTimeInfo* info) {
  return ImportGuarded([&]() -> int32_t {
    AviReader* avi = AsAviReader(reader);
    if (!avi || !info) return kImpFailed;
    // Copied as one set: a write on another thread replaces them.
    std::string tc, userTc, reel, userReel, text;
    avi->GetMetadata(&tc, &userTc, &reel, &userReel, &text);
    PutField(info->timecode, sizeof info->timecode, tc);
    PutField(info->userTimecode, sizeof info->userTimecode, userTc);
    PutField(info->reelName, sizeof info->reelName, reel);
    PutField(info->userReelName, sizeof info->userReelName, userReel);
    PutField(info->comment, sizeof info->comment, text);
    return kImpOk;
  });
}

int32_t SetMetadataStrings(void* reader, ImpTimeInfo* info) {
  return ImportGuarded([&]() -> int32_t {
    AviReader* avi = AsAviReader(reader);
    if (!avi || !info) return kImpFailed;
    // A field the host filled to its end has no NUL: it ends with the field.
    HRESULT hr = avi->WriteMetadata(FieldText(info->timecode, sizeof info->timecode),
                                    FieldText(info->userTimecode, sizeof info->userTimecode),
                                    FieldText(info->reelName, sizeof info->reelName),
                                    FieldText(info->userReelName, sizeof info->userReelName),
                                    FieldText(info->comment, sizeof info->comment));
    // Out of memory keeps its own number; any other failing HRESULT becomes kImpWriteFailed.
    if (hr == E_OUTOFMEMORY) return kImpOutOfMemory;
    return hr < 0 ? kImpWriteFailed : kImpOk;
  });
}

void FormatByteSize(int64_t value, uint32_t size, char* buffer) {
  // Values under 1024 print as whole numbers, larger ones to two decimals with a binary suffix:
  // 1536 gives 1.50Ki, 3145728 gives 3.00Mi; snprintf cuts to size and always terminates.
  if (!buffer || size == 0) return;
  if (value < 1024)
    std::snprintf(buffer, size, "%ld", static_cast<long>(static_cast<int32_t>(value)));
  else if (value < 1048576)
    std::snprintf(buffer, size, "%.2fKi", static_cast<double>(value) / 1024);
  else if (value < 1073741824)
    std::snprintf(buffer, size, "%.2fMi", static_cast<double>(value) / 1048576);
  else
    std::snprintf(buffer, size, "%.2fGi", static_cast<double>(value) / 1073741824);
}

int32_t WriteFileDetails(void* reader, ImpTextRecord* text) {
  return ImportGuarded([&]() -> int32_t {
    AviReader* avi = AsAviReader(reader);
    if (!avi || !text || !text->buffer) return kImpFailed;
    // A zero-size buffer has no room even for a terminator, so it is left untouched and answered
    // as success.
    if (text->size == 0) return kImpOk;
    auto bytes = [](int64_t v) {
      char b[16];
      FormatByteSize(v, sizeof b, b);
      return std::string(b);
    };
    auto number = [](uint64_t v) { return std::to_string(v); };
    std::string s = "\n";
    // Stored texts are cut at their first NUL, so a text holding only its stored zero counts as
    // empty.
    const std::string creator = Text(avi->creatorText), project = Text(avi->projectText);
    std::string storedTc, storedUserTc, storedReel, storedUserReel, storedComment;
    avi->GetMetadata(&storedTc, &storedUserTc, &storedReel, &storedUserReel, &storedComment);
    const std::string timecode = Text(storedTc), reel = Text(storedReel);
    const std::string userTimecode = Text(storedUserTc), userReel = Text(storedUserReel);
    if (!creator.empty()) {
      s += "Created with: " + creator + "\n";
      // The project line appears only when a creator is known.
      if (!project.empty()) s += "Project: " + project + "\n";
      s += "\n";
    }
    s += "AVI File Details:\n";
    if (!timecode.empty()) s += "Timecode: " + timecode + "\n";
    if (!reel.empty()) s += "Reel name: '" + reel + "'\n";
    if (!userTimecode.empty()) {
      s += "User Timecode: " + userTimecode + "\n";
      // The user reel line is printed only together with a user timecode.
      if (!userReel.empty()) s += "Reel name: '" + userReel + "'\n";
    }
    s += "Contains " + number(avi->videoStreams) + " video track(s) and " + number(avi->audioStreams) +
         " audio track(s).\n";
    s += "Interleave:\n";
    const FrameFormat& f = avi->format.format;
    // Tracks are listed side by side, video i next to audio i, up to the larger count; every video
    // track reports the one stream header and format the reader keeps.
    const uint32_t tracks = std::max(avi->videoStreams, avi->audioStreams);
    for (uint32_t i = 1; i <= tracks; ++i) {
      if (i <= avi->videoStreams) {
        const AviStreamHeader* video = avi->StreamHeader(avi->videoStream);
        s += "\nVideo Track " + number(i) + ":\n";
        // The frame count is widened to 64 bits before multiplying, so many large frames do not
        // wrap at 32 bits.
        s += "Size is " + bytes(static_cast<int64_t>(uint64_t(avi->frameCount) * f.biSizeImage)) +
             " bytes (average frame = " + bytes(f.biSizeImage) + " bytes)\n";
        // The keyframe count printed is the total frame count.
        s += "There are " + number(avi->frameCount) + " keyframes.\n";
        // A zero scale prints a rate of 0 instead of dividing by zero; 30000 over 1001 prints
        // 29.97.
        float rate = video->dwScale ? static_cast<float>(video->dwRate) / static_cast<float>(video->dwScale) : 0.0f;
        char fps[32];
        std::snprintf(fps, sizeof fps, "%#.4g", static_cast<double>(rate));
        s += std::string("Frame rate is: ") + fps + " fps\n";
        // The height is printed as its magnitude, so a top-down file shows a positive size.
        s += "Frame size is: " + std::to_string(f.biWidth) + " x " + number(Rows(f.biHeight)) + "\n";
        switch (f.biCompression) {
          case 0:
          case kFourccB64A:
            s += "Depth is: " + number(f.biBitCount) + " bits.\n";
            s += "Compressor: none.\n";
            break;
          case kFourccR210:
            s += "Video format is 'r210' 444 10-bit\n";
            break;
          case kFourccV210:
            // Below 1000 pixels wide v210 is named 601, from 1000 up 709, the same width cut
            // EnumPixelFormat uses.
            s += std::string("Video format is 'v210' 422 10-bit ITU-R ") + (f.biWidth < 1000 ? "601" : "709") + "\n";
            break;
          case kFourccHDYC:
            s += "Video format is 'HDYC' 422 8-bit ITU-R 709\n";
            break;
          case kFourccUYVY:
            s += "Video format is 'UYVY' 422 8-bit ITU-R 601\n";
            break;
          default:
            break;
        }
      }
      if (i <= avi->audioStreams) {
        s += "\nAudio Track " + number(i) + ":\n";
        s += "Size is: " + bytes(static_cast<int64_t>(avi->GetAudioSampleCount() * avi->audioFormat.nBlockAlign)) +
             " bytes\n";
        s += "Rate is: " + number(avi->audioFormat.nSamplesPerSec) + " samples/sec\n";
        s += "Sample size is: " + number(avi->audioFormat.wBitsPerSample) + " samples/sec\n";
      }
    }
    // Append after the host's text, cut to stay terminated inside the buffer.
    size_t used = strnlen(text->buffer, text->size);
    if (used >= text->size) used = text->size - 1;
    // Room leaves one byte for the NUL: with size 100 and 90 used, 9 bytes of the details fit and
    // byte 99 gets the terminator.
    size_t room = text->size - 1 - used;
    size_t n = std::min(room, s.size());
    std::memcpy(text->buffer + used, s.data(), n);
    text->buffer[used + n] = '\0';
    return kImpOk;
  });
}

int32_t FillDataRateTable(void* reader, ImpDataRateRecord* record) {
  AviReader* avi = AsAviReader(reader);
  if (!avi || !record) return kImpFailed;
  if (!record->table) {
    // With no table the host only asks for the size, 8 bytes per frame: 250 frames ask for 2000
    // bytes.
    record->size = avi->frameCount * 8;
    return kImpOk;
  }
  record->zero = 0;
  const uint32_t scale = avi->StreamHeader(avi->videoStream)->dwScale - 0x80000000u;
  // Every entry carries the same byte count, the reader's read buffer size, not a per-frame size.
  const uint32_t bytes = avi->ReadBufferSize();
  // Never more entries than the table the host sized.
  const uint32_t entries = std::min(avi->frameCount, record->size / 8);
  for (uint32_t i = 0; i < entries; ++i) {
    record->table[2 * i] = scale;
    record->table[2 * i + 1] = bytes;
  }
  return kImpOk;
}

int32_t CheckFrameRange(void* reader, ImpRangeRecord* range) {
  MediaReader* r = static_cast<MediaReader*>(reader);
  if (!r || !range) return kImpBadFile;
  // A bound equal to frameCount is accepted; only one past the count is refused, and the order of
  // the two bounds is not checked.
  return range->first > r->frameCount || range->second > r->frameCount ? kImpBadFile : kImpOk;
}

int32_t SaveImportFile(ImpSaveRecord* record) {
  return ImportGuarded([&]() -> int32_t {
    if (!record) return kImpSaveFailed;
    std::string source = FieldText(record->source, sizeof record->source);
    std::string destination = FieldText(record->destination, sizeof record->destination);
    // Either path filling its whole field may have been cut, so the save is refused.
    if (source.empty() || destination.empty() || source.size() == sizeof record->source ||
        destination.size() == sizeof record->destination)
      return kImpSaveFailed;
    BOOL done;
    if (record->move) {
      // The cached reader holds the file open; once the file has moved it
      // follows it, and reopens at the new path on its next read. The key
      // is the file's own, taken while it is still at the source.
      ReaderCache* cache = BindReaderCache();
      const std::string key = cache ? ReaderCache::KeyOf(source) : std::string();
      // The cached file handle is closed before the move, so the reader no longer holds the source
      // open.
      if (cache) cache->CloseFileForPath(source);
      done = g_fileIo->moveFile(source.c_str(), destination.c_str());
      if (done && cache && cache->MovedFile(source, destination, key) != 0) {
        // The reader cannot follow its file (out of memory): the move is
        // undone, so that no reader serves a path whose file has gone.
        if (g_fileIo->moveFile(destination.c_str(), source.c_str())) return kImpSaveFailed;
        // The movie stays at the destination: its reader leaves the cache
        // (with the key given, that cannot fail), and so does any reader
        // still cached for the destination; the move is answered as failed
        // all the same, as the host's clip still names the source.
        cache->DeletedFile(source, key);
        cache->DeletedFile(destination, key);
        cache->DeletedFile(destination);
        return kImpSaveFailed;
      }
    } else {
      // With TRUE, CopyFileA fails when the destination already exists instead of replacing it.
      done = CopyFileA(source.c_str(), destination.c_str(), TRUE);
      // A reader still cached under the destination parsed a file that is
      // gone: the copy is read as itself.
      if (done && !ForgetOverwrittenFile(destination)) {
        // A copy whose stale reader could not be dropped is removed again and the save answered as
        // failed.
        DeleteFileA(destination.c_str());
        done = FALSE;
      }
    }
    return done ? kImpOk : kImpSaveFailed;
  });
}

int32_t DeleteImportFile(ImpDeleteRecord* record) {
  return ImportGuarded([&]() -> int32_t {
    if (!record) return kImpFailed;
    std::string path = FieldText(record->path, sizeof record->path);
    if (path.empty() || path.size() == sizeof record->path) return kImpFailed;
    ReaderCache* cache = BindReaderCache();
    // The file's own key, taken while it is there to be asked.
    const std::string key = cache ? ReaderCache::KeyOf(path) : std::string();
    // The cached file handle is closed before deleting, so the reader no longer holds the file
    // open.
    if (cache) cache->CloseFileForPath(path);
    // When the delete fails the reader stays cached, with only its file handle closed.
    if (!DeleteFileA(path.c_str())) return kImpFailed;
    // A file made at this path later is not the one the reader parsed: a
    // reader that cannot leave the cache fails the answer.
    if (cache && cache->DeletedFile(path, key) != 0) return kImpFailed;
    return kImpOk;
  });
}
