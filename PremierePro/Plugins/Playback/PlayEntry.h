// The playback module's entry and the selectors it answers itself.
#pragma once
#include <cstdint>

#include "host/HostRecords.h"

// Result numbers of the playback entry.
enum : int32_t {
  kPlayOk = 0,
  kPlayFileTypeEnd = 4,
  kPlaySettingsDone = 13,
  kPlayPreviewShown = 15,
  kPlayNoDevice = 19,
  kPlayUnsupported = 9,
  kPlayFailed = 99,
};

typedef int32_t (*SelectorHandler)(HostStdParms* stdParms, void* instanceArg, void* selectorArg);

const uint32_t kSelectorCount = 76;
const uint32_t kModuleClassCode = 0x56595257;  // 'VYRW'

extern "C" {
int32_t HOST_API xPlayEntry(uint32_t selector, HostStdParms* stdParms, void* instanceArg, void* selectorArg);
void* HOST_API getReader(void);
}

class ReaderCache;
// The process-wide reader cache that getReader hands out.
ReaderCache* PlayerReaderCache();

int32_t OnStartup(HostStdParms* stdParms, void* instanceArg, void* selectorArg);
int32_t OnDescribeFileType(HostStdParms* stdParms, void* instanceArg, void* selectorArg);
int32_t OnGetPreferredFormat(HostStdParms* stdParms, void* instanceArg, void* selectorArg);
