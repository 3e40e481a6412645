// Processor detection. Each probe runs its instruction in a small function
// whose code range and fail label are exported from the asm; a vectored
// handler installed only around the probes moves the instruction pointer of
// a fault inside such a range to the matching fail label, and passes every
// other exception on.
#include "CpuInfo.h"

#include <cpuid.h>
#include <string.h>
#include <windows.h>

namespace {

// Zero-initialised at namespace scope, so every seam starts null and each function below uses the
// real processor and system until SetCpuSeams installs something else.
CpuSeams g_seams;

// Binds C++ names to the exact assembler labels that PROBE_BODY emits, without mangling. The
// handler can then compare a fault address against each probe's addresses.
#define PROBE_SYMBOLS(name)                                                       \
  extern "C" char vyrpixel_probe_##name##_begin[] __asm__("vyrpixel_probe_" #name "_begin"); \
  extern "C" char vyrpixel_probe_##name##_end[] __asm__("vyrpixel_probe_" #name "_end");     \
  extern "C" char vyrpixel_probe_##name##_fail[] __asm__("vyrpixel_probe_" #name "_fail");

// The template is the same for both instruction sets; nothing but the
// instruction under test lies inside the range.
#define PROBE_BODY(name, insns, ...)                                                  \
  asm goto(".globl vyrpixel_probe_" #name "_begin\nvyrpixel_probe_" #name "_begin:\n\t" insns \
           "\n.globl vyrpixel_probe_" #name "_end\nvyrpixel_probe_" #name "_end:\n"           \
           ".globl vyrpixel_probe_" #name "_fail\n.set vyrpixel_probe_" #name "_fail, %l[fail]\n" \
           :                                                                                  \
           :                                                                                  \
           : __VA_ARGS__                                                                      \
           : fail);                                                                           \
  return 1;                                                                                   \
  fail:                                                                                       \
  return 0;

// Each probe function needs its begin, end and fail labels declared here, or kRanges cannot refer
// to them.
PROBE_SYMBOLS(cpuid)
PROBE_SYMBOLS(mmx)
PROBE_SYMBOLS(sse)
PROBE_SYMBOLS(sse2)
PROBE_SYMBOLS(3dnow)
PROBE_SYMBOLS(ud2)

__attribute__((noinline, noclone)) int RunCpuid() {
  // Leaf 0 of CPUID writes all four registers, so all four are listed as clobbered. If the
  // instruction faults, the handler resumes at the fail label and the function returns 0.
  PROBE_BODY(cpuid, "xorl %%eax, %%eax\n\tcpuid", "eax", "ebx", "ecx", "edx", "memory")
}
__attribute__((noinline, noclone)) int RunMmx() {
  // The emms after the MMX instruction clears the MMX state so later x87 floating-point code still
  // works; Run3dNow ends the same way.
  PROBE_BODY(mmx, "pxor %%mm0, %%mm0\n\temms", "memory")
}
__attribute__((noinline, noclone)) int RunSse() {
  PROBE_BODY(sse, "xorps %%xmm0, %%xmm0", "memory")
}
__attribute__((noinline, noclone)) int RunSse2() {
  PROBE_BODY(sse2, "xorpd %%xmm0, %%xmm0", "memory")
}
__attribute__((noinline, noclone)) int Run3dNow() {
  PROBE_BODY(3dnow, "pfrcp %%mm0, %%mm0\n\temms", "memory")
}
__attribute__((noinline, noclone)) int RunUd2() {
  // ud2 always raises an invalid-opcode fault, so this probe reaching the fail label shows the
  // guard works.
  PROBE_BODY(ud2, "ud2", "memory")
}

// The range is half-open, [begin, end); fail lies in the same function, after the instruction.
struct ProbeRange {
  const char* begin;
  const char* end;
  const char* fail;
};

// The handler scans every entry, so a fault inside any probe's range is redirected wherever it
// happens.
const ProbeRange kRanges[] = {
    {vyrpixel_probe_cpuid_begin, vyrpixel_probe_cpuid_end, vyrpixel_probe_cpuid_fail},
    {vyrpixel_probe_mmx_begin, vyrpixel_probe_mmx_end, vyrpixel_probe_mmx_fail},
    {vyrpixel_probe_sse_begin, vyrpixel_probe_sse_end, vyrpixel_probe_sse_fail},
    {vyrpixel_probe_sse2_begin, vyrpixel_probe_sse2_end, vyrpixel_probe_sse2_fail},
    {vyrpixel_probe_3dnow_begin, vyrpixel_probe_3dnow_end, vyrpixel_probe_3dnow_fail},
    {vyrpixel_probe_ud2_begin, vyrpixel_probe_ud2_end, vyrpixel_probe_ud2_fail},
};

// Runs one probe with the guard installed for exactly its duration.
int Guarded(int (*probe)()) {
  // A first argument of 1 puts the handler at the head of the vectored chain, so it sees the fault
  // before other handlers. If registration fails, handle is null and the probe runs without the
  // guard.
  PVOID handle = AddVectoredExceptionHandler(1, CpuProbeExceptionHandler);
  int ok = probe();
  if (handle) RemoveVectoredExceptionHandler(handle);
  return ok;
}

// An installed cpuid seam replaces the instruction entirely, which lets tests present any vendor,
// signature or feature bits.
void Cpuid(uint32_t leaf, uint32_t regs[4]) {
  if (g_seams.cpuid) {
    g_seams.cpuid(leaf, regs);
    return;
  }
  unsigned a, b, c, d;
  __cpuid(leaf, a, b, c, d);
  regs[0] = a;
  regs[1] = b;
  regs[2] = c;
  regs[3] = d;
}

// CPUID leaf 0 returns the vendor text in EBX, EDX, ECX order, which is regs[1], regs[3], regs[2].
bool IsGenuineIntel(const uint32_t leaf0[4]) {
  char v[12];
  memcpy(v, &leaf0[1], 4);
  memcpy(v + 4, &leaf0[3], 4);
  memcpy(v + 8, &leaf0[2], 4);
  return memcmp(v, "GenuineIntel", 12) == 0;
}

// Without hyper-threading support, this returns 1 for shift 16 (one logical processor per package)
// and 255 for any other shift. Otherwise it returns bits shift..shift+7 of leaf 1 EBX.
uint8_t Leaf1EbxByte(int shift) {
  if (!IntelHyperThreadingCapable()) return shift == 16 ? 1 : 255;
  uint32_t r[4];
  Cpuid(1, r);
  return static_cast<uint8_t>(r[1] >> shift);
}

}  // namespace

long __stdcall CpuProbeExceptionHandler(struct _EXCEPTION_POINTERS* info) {
  // Any missing record means there is nothing to redirect, so the fault is passed on.
  if (!info || !info->ExceptionRecord || !info->ContextRecord) return EXCEPTION_CONTINUE_SEARCH;
  const char* at = static_cast<const char*>(info->ExceptionRecord->ExceptionAddress);
  for (const ProbeRange& r : kRanges) {
    if (at >= r.begin && at < r.end) {
#ifdef _WIN64
      // Moving the instruction pointer to the fail label and continuing execution makes the
      // faulting probe return 0 instead of crashing.
      info->ContextRecord->Rip = reinterpret_cast<DWORD64>(r.fail);
#else
      info->ContextRecord->Eip = reinterpret_cast<DWORD>(r.fail);
#endif
      return EXCEPTION_CONTINUE_EXECUTION;
    }
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

// The seams are copied, so the caller's struct need not outlive the call.
void SetCpuSeams(const CpuSeams* seams) {
  if (seams)
    g_seams = *seams;
  else
    g_seams = CpuSeams();
}

int CpuidAvailable() {
  if (g_seams.cpuidAvailable) return g_seams.cpuidAvailable();
  return Guarded(RunCpuid);
}

int ProbeInstruction(uint32_t feature) {
  if (g_seams.probe) return g_seams.probe(feature);
  switch (feature) {
    case kCpuMmx:
      return Guarded(RunMmx);
    case kCpuSse:
      return Guarded(RunSse);
    case kCpuSse2:
      return Guarded(RunSse2);
    case kCpu3dNow:
      return Guarded(Run3dNow);
    default:
      // A value with no probe instruction counts as running.
      return 1;
  }
}

int ProbeInvalidInstruction() { return Guarded(RunUd2); }

uint32_t GetCpuInfo(CpuInfo* info) {
  if (!CpuidAvailable()) return 0;
  uint32_t leaf0[4], leaf1[4], ext[4];
  Cpuid(0, leaf0);
  Cpuid(1, leaf1);
  // EAX of leaf 0x80000000 gives the highest extended leaf. Leaf 0x80000001 is read only when that
  // value is at least 0x80000000; otherwise extEdx stays 0 and 3DNow is never reported.
  Cpuid(0x80000000u, ext);
  uint32_t extEdx = 0;
  if (ext[0] >= 0x80000000u) {
    Cpuid(0x80000001u, ext);
    extEdx = ext[3];
  }
  const uint32_t edx = leaf1[3];
  struct {
    uint32_t bit;
    bool reported;
  } const order[] = {
      {kCpuMmx, (edx & (1u << 23)) != 0},
      {kCpu3dNow, (extEdx & (1u << 31)) != 0},
      {kCpuSse, (edx & (1u << 25)) != 0},
      {kCpuSse2, (edx & (1u << 26)) != 0},
  };
  // A feature is probed only when CPUID reports it, so os is always a subset of features. The
  // probes run in the order MMX, 3DNow, SSE, SSE2.
  uint32_t features = 0, os = 0;
  for (const auto& f : order) {
    if (!f.reported) continue;
    features |= f.bit;
    if (ProbeInstruction(f.bit) == 1) os |= f.bit;
  }
  if (!info) return features;

  memset(info, 0, sizeof(*info));
  const uint32_t sig = leaf1[0];
  info->features = features;
  info->osSupport = os;
  int32_t family = (sig >> 8) & 15;
  // For example, signature 0x00100F00 gives base family 15 and extended byte 1, so family = 15 +
  // 16 * 1 = 31; with extended byte 0 the family stays 15.
  if (family == 15) family = 15 + 16 * static_cast<int32_t>((sig >> 20) & 0xFF);
  info->family = family;
  // The model is taken from bits 4 to 7 only.
  info->model = (sig >> 4) & 15;
  info->stepping = sig & 15;
  memcpy(info->vendor, &leaf0[1], 4);
  memcpy(info->vendor + 4, &leaf0[3], 4);
  memcpy(info->vendor + 8, &leaf0[2], 4);
  info->vendor[12] = 0;
  GetCpuModelName(info->family, info->model, info->vendor, info->modelName);
  // 15 is kCpuMmx | kCpuSse | kCpuSse2 | kCpu3dNow, meaning all four feature bits were examined.
  info->validBits = 15;
  return features;
}

// Exactly 12 vendor bytes are compared, so no terminator is needed. Any unmatched vendor, family
// or model gives "Unknown". The longest name is 17 characters, which fits modelName.
void GetCpuModelName(int32_t family, int32_t model, const char* vendor, char* name) {
  const char* n = "";
  if (memcmp(vendor, "AuthenticAMD", 12) == 0) {
    if (family == 4) n = "AMD Am486";
    else if (family == 5) {
      if (model >= 0 && model <= 3) n = "AMD K5";
      else if (model == 6 || model == 7) n = "AMD K6";
      else if (model == 8) n = "AMD K6-2";
      else if (model >= 9 && model <= 15) n = "AMD K6-3";
    } else if (family == 6) n = "AMD ATHLON";
  } else if (memcmp(vendor, "GenuineIntel", 12) == 0) {
    if (family == 4) {
      switch (model) {
        case 0: case 1: n = "INTEL 486DX"; break;
        case 2: n = "INTEL 486SX"; break;
        case 3: n = "INTEL 486DX2"; break;
        case 4: n = "INTEL 486SL"; break;
        case 5: n = "INTEL 486SX2"; break;
        case 7: n = "INTEL 486DX2E"; break;
        case 8: n = "INTEL 486DX4"; break;
      }
    } else if (family == 5) {
      if (model >= 1 && model <= 3) n = "INTEL Pentium";
      else if (model == 4) n = "INTEL Pentium-MMX";
    } else if (family == 6) {
      switch (model) {
        case 1: n = "INTEL Pentium-Pro"; break;
        case 3: case 5: n = "INTEL Pentium-II"; break;
        case 6: n = "INTEL Celeron"; break;
        case 7: case 8: case 10: n = "INTEL Pentium-III"; break;
      }
    } else if (family == 15 && model == 0) {
      n = "INTEL Pentium-4";
    }
  } else if (memcmp(vendor, "CyrixInstead", 12) == 0) {
    n = "Cyrix";
  } else if (memcmp(vendor, "CentaurHauls", 12) == 0) {
    n = "Centaur";
  }
  if (!*n) n = "Unknown";
  strcpy(name, n);
}

uint32_t IntelHyperThreadingCapable() {
  if (!CpuidAvailable()) return 0;
  uint32_t leaf0[4], leaf1[4];
  Cpuid(0, leaf0);
  Cpuid(1, leaf1);
  if (!IsGenuineIntel(leaf0)) return 0;
  const uint32_t sig = leaf1[0];
  // This returns EDX bit 28 itself (0x10000000), not 1. The bit is read only when the base family
  // is 15 or the extended family field is nonzero.
  if (((sig >> 8) & 15) == 15 || ((sig >> 20) & 15) != 0) return leaf1[3] & 0x10000000u;
  return 0;
}

uint8_t LogicalProcessorsPerPackage() { return Leaf1EbxByte(16); }

uint8_t ApicIdOfCurrentProcessor() { return Leaf1EbxByte(24); }

int CountProcessors(uint8_t* logicalPerPackage, uint8_t* physicalCount) {
  *logicalPerPackage = 0;
  *physicalCount = 0;
  uint32_t count;
  if (g_seams.processorCount) {
    count = g_seams.processorCount();
  } else {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    count = si.dwNumberOfProcessors;
  }
  *physicalCount = static_cast<uint8_t>(count);
  if (!IntelHyperThreadingCapable()) {
    *logicalPerPackage = 1;
    return 0;
  }
  *logicalPerPackage = LogicalProcessorsPerPackage();
  // Status 0 covers both a processor without hyper-threading and a reported count of zero.
  if (*logicalPerPackage == 0) return 0;

  // Stop when the counter wraps: counts above 128 would never end the loop.
  uint8_t mask = 0xFF;
  // For 2 logical processors, counter 1 < 2 shifts mask once to 0xFE and counter 2 stops the loop.
  // The lowest APIC id bit then selects the logical processor; for 4, mask becomes 0xFC.
  for (uint8_t counter = 1; counter != 0 && counter < *logicalPerPackage;
       counter = static_cast<uint8_t>(counter << 1))
    mask = static_cast<uint8_t>(mask << 1);

  uintptr_t processMask = 0, systemMask = 0;
  if (g_seams.getAffinity) {
    g_seams.getAffinity(&processMask, &systemMask);
  } else {
    DWORD_PTR p = 0, s = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &p, &s);
    processMask = p;
    systemMask = s;
  }
  // A process already restricted to some processors cannot be moved over all of them, so status 4
  // reports the count as unknown (255).
  if (processMask != systemMask) {
    *physicalCount = 255;
    return 4;
  }
  auto setAffinity = [](uintptr_t m) -> int {
    if (g_seams.setAffinity) return g_seams.setAffinity(m);
    return SetProcessAffinityMask(GetCurrentProcess(), m) ? 1 : 0;
  };
  bool logicalSeen = false;
  // Only bits 0 to 31 are tried, and none above the highest set bit of the mask. Processors whose
  // affinity cannot be set are skipped.
  for (uint64_t bit = 1; bit <= 0x80000000u && bit <= processMask; bit <<= 1) {
    if (!(processMask & bit)) continue;
    if (!setAffinity(static_cast<uintptr_t>(bit))) continue;
    // Yielding lets the scheduler move the thread onto the newly allowed processor before CPUID
    // reads its APIC id.
    if (g_seams.yield)
      g_seams.yield();
    else
      Sleep(0);
    if (static_cast<uint8_t>(ApicIdOfCurrentProcessor() & ~mask) != 0) logicalSeen = true;
  }
  // Restores the process to all of its original processors.
  setAffinity(processMask);

  // Status 2 is one logical processor per package; status 3 is no APIC id with nonzero logical
  // bits seen.
  if (*logicalPerPackage == 1) return 2;
  if (!logicalSeen) return 3;
  *physicalCount = static_cast<uint8_t>(*physicalCount / *logicalPerPackage);
  return 1;
}
