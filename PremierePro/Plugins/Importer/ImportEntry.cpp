/*
 * Routes each host selector call through a fixed table of handlers to the importer's functions,
 * casting the two untyped parameters to the record each handler expects. The table is built once
 * as a constant; xImportEntry rejects out-of-range selectors, answers unsupported for empty slots
 * and maps any escaping exception to a result number. The player module's reader cache is looked
 * up on demand, checked by its guard words before use, and the player is pinned the first time a
 * cache is handed out.
 */
#include "ImportEntry.h"

#include <windows.h>

#include <cstring>
#include <new>

#include "AviReader.h"
#include "PixelLib.h"
#include "ReaderCache.h"

namespace {

// Goes through memcpy so that a word at any offset of the untyped record is written without an
// unaligned access; the value is stored in the machine's byte order.
void Put32(void* record, uint32_t offset, uint32_t value) {
  std::memcpy(static_cast<char*>(record) + offset, &value, 4);
}

// Readers this module made sit in the player's cache and the player's
// readers run in this module's calls: once bound, the player stays loaded
// for the life of the process (this module pins itself when it first
// inserts a reader).
void PinPlayer() {
  static volatile LONG pinned = 0;
  // The compare-exchange lets only the first caller attempt the pin; every later caller returns at
  // once while the flag is 1.
  if (InterlockedCompareExchange(&pinned, 1, 0) != 0) return;
  HMODULE module = nullptr;
  // With the pin flag the module stays loaded until the process ends; if the call fails the flag
  // is cleared, so a later bind tries again.
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_PIN, "VYRPlayer.prm", &module)) pinned = 0;
}

int32_t OnInit(HostStdParms*, void* p1, void*) { return InitImporter(p1); }

int32_t OnSelector2(HostStdParms*, void*, void* p2) {
  // The word at offset 4 is set only when the byte at offset 8 is nonzero; a null record is still
  // answered as success.
  if (p2 && static_cast<const uint8_t*>(p2)[8] != 0) Put32(p2, 4, 24);
  return kImpOk;
}

int32_t AnswerZero(HostStdParms*, void*, void*) { return kImpOk; }
// Selector 28 is answered with the result 100, which the header names kImpSelector28.
int32_t Answer100(HostStdParms*, void*, void*) { return kImpSelector28; }

int32_t OnImportFrame(HostStdParms*, void* p1, void* p2) {
  return ImportFrame(p1, static_cast<ImpImageRequest*>(p2));
}
int32_t OnOpen(HostStdParms*, void* p1, void* p2) {
  return OpenImportFile(static_cast<void**>(p1), static_cast<ImpFileRecord*>(p2));
}
int32_t OnRelease(HostStdParms*, void* p1, void*) { return ReleaseImportFile(static_cast<void**>(p1)); }
int32_t OnClose(HostStdParms* s, void* p1, void* p2) {
  return CloseImportFile(s, static_cast<void**>(p1), static_cast<HostHandle>(p2));
}
int32_t OnGetMetadata(HostStdParms*, void* p1, void* p2) {
  return GetMetadataStrings(p1, static_cast<ImpTimeInfo*>(p2));
}
int32_t OnSetMetadata(HostStdParms*, void* p1, void* p2) {
  return SetMetadataStrings(p1, static_cast<ImpTimeInfo*>(p2));
}
int32_t OnDetails(HostStdParms*, void* p1, void* p2) {
  return WriteFileDetails(p1, static_cast<ImpTextRecord*>(p2));
}
int32_t OnDataRate(HostStdParms*, void* p1, void* p2) {
  return FillDataRateTable(p1, static_cast<ImpDataRateRecord*>(p2));
}
int32_t OnFileType(HostStdParms*, void* p1, void* p2) {
  // The first parameter carries an enumeration index rather than a pointer, so it is reinterpreted
  // as an integer.
  return DescribeAviFileType(reinterpret_cast<intptr_t>(p1), static_cast<ImpFileTypeRecord*>(p2));
}
int32_t OnRawFrame(HostStdParms*, void* p1, void* p2) {
  return GetRawFrame(static_cast<ImpRawFrameRequest*>(p1), static_cast<void**>(p2));
}
int32_t OnFreeRawFrame(HostStdParms*, void* p1, void*) { return FreeRawFrame(p1); }
int32_t OnSave(HostStdParms*, void* p1, void*) { return SaveImportFile(static_cast<ImpSaveRecord*>(p1)); }
int32_t OnDelete(HostStdParms*, void* p1, void*) { return DeleteImportFile(static_cast<ImpDeleteRecord*>(p1)); }
int32_t OnRange(HostStdParms*, void* p1, void* p2) {
  return CheckFrameRange(p1, static_cast<ImpRangeRecord*>(p2));
}
int32_t OnAudio(HostStdParms* s, void* p1, void* p2) {
  return ImportAudio(s, p1, static_cast<ImpAudioRequest*>(p2));
}
int32_t OnFileInfo(HostStdParms* s, void* p1, void* p2) {
  return FillFileInfo(s, static_cast<ImpFileRecord*>(p1), static_cast<ImpFileInfo*>(p2));
}
int32_t OnPixelFormat(HostStdParms*, void* p1, void* p2) {
  // As for the file type, the first parameter is an index, not a pointer.
  return EnumPixelFormat(reinterpret_cast<intptr_t>(p1), static_cast<ImpPixelFormatRecord*>(p2));
}
int32_t OnTrim(HostStdParms* s, void* p1, void* p2) {
  return TrimFile(s, static_cast<ImpFileRecord*>(p1), p2);
}

// Selector -> handler; a null entry answers "unsupported".
struct SelectorTable {
  // Value-initialized to all null, so every selector not assigned in the constructor is answered
  // as unsupported.
  ImportHandler handlers[kImportSelectorCount] = {};
  SelectorTable() {
    handlers[0] = OnInit;
    handlers[2] = OnSelector2;
    // Selectors 4, 6, 22 and 34 are accepted and do nothing.
    handlers[4] = handlers[6] = handlers[22] = handlers[34] = AnswerZero;
    handlers[5] = OnImportFrame;
    handlers[7] = OnOpen;
    handlers[8] = OnRelease;
    handlers[9] = OnClose;
    handlers[10] = OnGetMetadata;
    handlers[11] = OnSetMetadata;
    handlers[12] = OnDetails;
    handlers[13] = OnDataRate;
    handlers[14] = OnFileType;
    handlers[17] = OnRawFrame;
    handlers[18] = OnFreeRawFrame;
    handlers[19] = OnSave;
    handlers[20] = OnDelete;
    handlers[21] = OnRange;
    handlers[25] = OnAudio;
    handlers[26] = OnFileInfo;
    handlers[27] = OnPixelFormat;
    handlers[28] = Answer100;
    handlers[35] = OnTrim;
  }
};

// A namespace-scope constant: the table is filled during static initialization and only read by
// the entry afterwards.
const SelectorTable kTable;

}  // namespace

ReaderCache* BindReaderCache() {
  // Only a player the host loaded itself: the importer never loads it.
  HMODULE player = GetModuleHandleA("VYRPlayer.prm");
  if (!player) return nullptr;
  typedef void*(HOST_API * GetReaderFn)(void);
  GetReaderFn getReader =
      reinterpret_cast<GetReaderFn>(reinterpret_cast<void*>(GetProcAddress(player, "getReader")));
  if (!getReader) return nullptr;
  void* cache = getReader();
  // A getReader whose object lacks the expected guard words is not used, and the player is then
  // not pinned.
  if (!ReaderCache::HasValidGuards(cache)) return nullptr;
  PinPlayer();
  return static_cast<ReaderCache*>(cache);
}

bool ForgetOverwrittenFile(const std::string& path) {
  ReaderCache* cache = BindReaderCache();
  // With no cache there is no stale reader to forget, which counts as success; otherwise success
  // only when DeletedFile answers zero.
  return !cache || cache->DeletedFile(path) == 0;
}

AviReader* AsAviReader(void* reader) {
  if (!reader) return nullptr;
  // The host holds the reader as void*, so it is first restored to its MediaReader base; a reader
  // of another kind gives null.
  return dynamic_cast<AviReader*>(static_cast<MediaReader*>(reader));
}

int32_t InitImporter(void* record) {
  if (record) {
    Put32(record, 0x04, 1);
    for (uint32_t offset : {0x08u, 0x0cu, 0x18u, 0x1cu, 0x20u, 0x24u, 0x28u, 0x2cu, 0x30u, 0x40u, 0x48u,
                            0x4cu, 0x50u})
      Put32(record, offset, 0);
    Put32(record, 0x34, 100);
    Put32(record, 0x38, 1);
    Put32(record, 0x44, 1);
  }
  // The pixel library is initialized even for a null record, which is still answered as failed.
  InitPixelLibrary();
  return record ? kImpOk : kImpFailed;
}

extern "C" int32_t HOST_API xImportEntry(int32_t selector, HostStdParms* stdParms, void* param1, void* param2) {
  // Nothing may unwind into the host: the handlers map their own
  // exceptions, this is the last line.
  try {
    // A negative selector, or one of 36 or more, is refused before it can index the table.
    if (selector < 0 || selector >= static_cast<int32_t>(kImportSelectorCount)) return kImpUnsupported;
    ImportHandler handler = kTable.handlers[selector];
    if (!handler) return kImpUnsupported;
    return handler(stdParms, param1, param2);
  } catch (const std::bad_alloc&) {
    return kImpOutOfMemory;
  } catch (...) {
    return kImpFailed;
  }
}
