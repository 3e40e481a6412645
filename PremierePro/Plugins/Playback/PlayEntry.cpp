/*
 * Routes each host selector to a handler through a table indexed by selector minus one, and
 * answers the startup, file-type and preferred-format selectors itself. xPlayEntry checks the
 * selector range, looks the handler up in a table built on first use, and turns any C++ exception
 * into kPlayFailed. The module's single reader cache lives here too, handed to the host by
 * getReader and to the module's own code by PlayerReaderCache.
 */
#include "PlayEntry.h"

#include <windows.h>

#include <cstring>
#include <new>

#include "PixelLib.h"
#include "PlaybackInstance.h"
#include "ReaderCache.h"
#include "SettingsDialog.h"

// The cache is the first static object of the module, so it exists before the
// host can reach any entry and is destroyed (with its readers) at unload.
__attribute__((init_priority(101))) static ReaderCache g_readerCache;

namespace {

const char kModuleGuid[] = "C893439D-8565-45ba-9E33-0B033E38B7A1";

// Copies through memcpy so the host's record need not be aligned; the 4 bytes go in the machine's
// byte order at the given offset.
void Put32(void* record, uint32_t offset, uint32_t value) {
  std::memcpy(static_cast<char*>(record) + offset, &value, 4);
}

int32_t AnswerZero(HostStdParms*, void*, void*) { return kPlayOk; }
int32_t AnswerNoDevice(HostStdParms*, void*, void*) { return kPlayNoDevice; }

struct FileTypeRow {
  uint32_t fileType;
  uint32_t subtype;
};

// Thirteen rows, indexed 0 to 12 by OnDescribeFileType, whose upper bound of 12 must change with
// this count.
const FileTypeRow kFileTypes[] = {
    {0x41564956, 0},          {0x41564956, 0x55595659}, {0x41564956, 0x48445943},
    {0x41564956, 0x76323130}, {0x41564956, 0x56323130}, {0x41564956, 0x72323130},
    {0x4D6F6F56, 0},          {0x4D6F6F56, 0x55595659}, {0x4D6F6F56, 0x76323130},
    {0x4D6F6F56, 0x56323130}, {0x4D6F6F56, 0x72323130}, {0x424D5066, 0},
    {0x54504943, 0},
};

// Selector -> handler; a null entry answers "unsupported".
struct SelectorTable {
  // Slot selector-1 holds the handler for that selector; all slots start null, so any selector not
  // set below answers kPlayUnsupported.
  SelectorHandler handlers[kSelectorCount] = {};
  SelectorTable() {
    Set(1, OnStartup);
    Set(2, AnswerZero);
    Set(3, OnCreateClipInstance);
    Set(4, OnSetStillParameters);
    Set(5, OnSetPreviewWindow);
    Set(6, OnRefreshStill);
    Set(10, OnStopPlayback);
    Set(11, OnCheckPlayRange);
    Set(49, OnShowHostFrame);
    Set(54, OnSetSpeed);
    Set(55, OnPlay);
    Set(56, OnSeekTo);
    Set(57, OnGetStatus);
    Set(59, OnStep);
    Set(60, OnPreroll);
    Set(61, OnSetOverlay);
    Set(62, OnSetCardOutput);
    Set(63, OnScrubStart);
    Set(64, OnScrubStop);
    Set(65, OnSetPreviewSource);
    Set(66, OnEnablePreview);
    Set(76, OnSetRenderFlags);
    Set(12, OnDisposeInstance);
    Set(21, OnCreateTimelineInstance);
    Set(31, OnSetSegment);
    Set(32, OnGetSegmentInfo);
    Set(35, OnFileChanging);
    Set(45, OnWalkTimeline);
    Set(46, OnReanalyseSegments);
    Set(47, OnUpdateTimebase);
    Set(53, OnSetSegmentStates);
    Set(14, OnDescribeFileType);
    Set(25, AnswerZero);
    Set(26, AnswerZero);
    Set(34, OnSettingsDialog);
    Set(67, OnGetPreferredFormat);
    Set(68, AnswerNoDevice);
  }
  // No range check: every selector set in the constructor lies within 1..kSelectorCount, 76 being
  // the largest.
  void Set(uint32_t selector, SelectorHandler h) { handlers[selector - 1] = h; }
};

// A function-local static, so the table is built on the first entry call and C++ makes that
// initialisation thread-safe.
const SelectorTable& Table() {
  static const SelectorTable table;
  return table;
}

}  // namespace

// From host version 800 the instance argument receives the identifier string with its terminating
// NUL, since sizeof counts it; older hosts get nothing written. A null instance argument on a
// newer host fails the call, yet the pixel library is still initialised.
int32_t OnStartup(HostStdParms* stdParms, void* instanceArg, void*) {
  int32_t result = kPlayOk;
  if (!stdParms) {
    result = kPlayFailed;
  } else if (stdParms->version >= 800) {
    if (instanceArg)
      std::memcpy(instanceArg, kModuleGuid, sizeof kModuleGuid);
    else
      result = kPlayFailed;
  }
  // Every start, whatever the host: proves SSE2 and builds the colour tables.
  InitPixelLibrary();
  return result;
}

// The host passes the row index itself as selectorArg. Any index outside 0..12, negatives
// included, answers kPlayFileTypeEnd, and that check comes before the null record check, so the
// end answer needs no record.
int32_t OnDescribeFileType(HostStdParms*, void* instanceArg, void* selectorArg) {
  const int32_t index = static_cast<int32_t>(reinterpret_cast<intptr_t>(selectorArg));
  if (index < 0 || index > 12) return kPlayFileTypeEnd;
  if (!instanceArg) return kPlayFailed;
  // Record layout: file type, subtype and module class code, then four constant fields at 0x0c to
  // 0x18.
  Put32(instanceArg, 0x00, kFileTypes[index].fileType);
  Put32(instanceArg, 0x04, kFileTypes[index].subtype);
  Put32(instanceArg, 0x08, kModuleClassCode);
  Put32(instanceArg, 0x0c, 4);
  Put32(instanceArg, 0x10, 1);
  Put32(instanceArg, 0x14, 96384);
  Put32(instanceArg, 0x18, 700);
  return kPlayOk;
}

// Takes host query numbers 1 and 2 into 0x0c and 0x10, then writes a four-character format tag at
// 0x14 and a 1 at 0x114.
int32_t OnGetPreferredFormat(HostStdParms* stdParms, void*, void* selectorArg) {
  if (!stdParms || !stdParms->funcs || !stdParms->funcs->utility || !stdParms->funcs->utility->query ||
      !selectorArg)
    return kPlayFailed;
  HostUtilityFuncs* utility = stdParms->funcs->utility;
  const uint32_t width = utility->query(1);
  const uint32_t height = utility->query(2);
  Put32(selectorArg, 0x0c, width);
  Put32(selectorArg, 0x10, height);
  std::memcpy(static_cast<char*>(selectorArg) + 0x14, "bgra", 4);
  Put32(selectorArg, 0x114, 1);
  return kPlayOk;
}

extern "C" int32_t HOST_API xPlayEntry(uint32_t selector, HostStdParms* stdParms, void* instanceArg,
                                       void* selectorArg) {
  // Nothing may unwind into the host: it would end the host with the
  // user's unsaved project.
  try {
    // Checked before indexing: for example selector 55 reads handlers[54], which is OnPlay, while
    // selector 0 or 77 answers unsupported.
    if (selector < 1 || selector > kSelectorCount) return kPlayUnsupported;
    SelectorHandler handler = Table().handlers[selector - 1];
    if (!handler) return kPlayUnsupported;
    return handler(stdParms, instanceArg, selectorArg);
  } catch (...) {
    return kPlayFailed;
  }
}

// The cache is a static object, so the pointer stays valid until the module unloads.
extern "C" void* HOST_API getReader(void) { return &g_readerCache; }

ReaderCache* PlayerReaderCache() { return &g_readerCache; }
