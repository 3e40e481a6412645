// Processor detection: CPUID identification, instruction probes run under a
// fault guard, model names and a processor count.
#pragma once
#include <stdint.h>

// Feature bits of both masks.
enum : uint32_t {
  kCpuMmx = 1,
  kCpuSse = 2,
  kCpuSse2 = 4,
  kCpu3dNow = 8,
};

struct CpuInfo {
  char vendor[13];     // CPUID leaf 0 vendor text, zero-terminated
  char modelName[31];  // up to 30 characters, zero-terminated
  int32_t family;
  int32_t model;
  int32_t stepping;
  uint32_t features;   // what the processor reports
  uint32_t osSupport;  // what actually ran; a subset of features
  uint32_t validBits;  // bits examined, always 15
};
static_assert(sizeof(CpuInfo) == 68, "CpuInfo is a 68-byte record");

// Fills info (when not null) and returns the features mask; 0 and the record
// untouched when the processor has no CPUID.
uint32_t GetCpuInfo(CpuInfo* info);
int CpuidAvailable();
// 1 when the feature's instruction runs (or the value has none), 0 on a fault.
int ProbeInstruction(uint32_t feature);
void GetCpuModelName(int32_t family, int32_t model, const char* vendor, char* name);
uint32_t IntelHyperThreadingCapable();
uint8_t LogicalProcessorsPerPackage();
uint8_t ApicIdOfCurrentProcessor();
// Moves the whole process over the processors one at a time: never call it
// while playing. Returns status 0 to 4.
int CountProcessors(uint8_t* logicalPerPackage, uint8_t* physicalCount);

// Test seams. Null members use the real processor and system.
struct CpuSeams {
  int (*cpuidAvailable)();
  void (*cpuid)(uint32_t leaf, uint32_t regs[4]);  // EAX, EBX, ECX, EDX
  int (*probe)(uint32_t feature);
  uint32_t (*processorCount)();
  int (*getAffinity)(uintptr_t* processMask, uintptr_t* systemMask);
  int (*setAffinity)(uintptr_t processMask);
  void (*yield)();
};
// Installs seams (copied); null restores the real ones. Not thread-safe:
// for tests only.
void SetCpuSeams(const CpuSeams* seams);

// Runs an always-invalid instruction under the same guard: returns 0 when
// the guard caught the fault.
int ProbeInvalidInstruction();
// The guard's vectored handler, exposed so tests can hand it foreign faults.
struct _EXCEPTION_POINTERS;
long __stdcall CpuProbeExceptionHandler(struct _EXCEPTION_POINTERS* info);
