// Processor detection: injected CPUID results, the instruction guard, the
// processor count, and this machine's own processor.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "CpuInfo.h"
#include "PixelLib.h"

namespace {

// Scripted processor state that the seam functions read through g_fake. Each leaves entry holds
// EAX, EBX, ECX and EDX for one CPUID leaf number.
struct FakeCpu {
  std::map<uint32_t, std::array<uint32_t, 4>> leaves;
  uint32_t failProbes = 0;  // feature bits whose instruction "faults"
  uint32_t processors = 4;
  // getAffinity reports these two masks. current follows the last setAffinity mask and starts at
  // all four processors, so a test can check that the original mask was put back.
  uintptr_t processMask = 0xF, systemMask = 0xF;
  uintptr_t current = 0xF;
  // APIC id to report in leaf 1 EBX bits 24 to 31 while the affinity equals the key mask. For an
  // unlisted mask, the stored EBX top byte is kept.
  std::map<uintptr_t, uint8_t> apicByMask;
  int setCalls = 0;
};
// The seams are plain function pointers, so the fakes reach the fixture's FakeCpu through this
// pointer. It is valid only between SetUp and TearDown.
FakeCpu* g_fake = nullptr;

void FakeCpuid(uint32_t leaf, uint32_t regs[4]) {
  auto it = g_fake->leaves.find(leaf);
  // An unlisted leaf reads as all zeros, like a processor that lacks it.
  for (int i = 0; i < 4; ++i) regs[i] = it == g_fake->leaves.end() ? 0 : it->second[i];
  // With current = 2 and apicByMask {2, 1}, EBX's top byte becomes 1. The code under test
  // therefore sees the id that belongs to the processor it pinned itself to.
  if (leaf == 1 && g_fake->apicByMask.count(g_fake->current))
    regs[1] = (regs[1] & 0x00FFFFFFu) | uint32_t(g_fake->apicByMask[g_fake->current]) << 24;
}
// A probe faults when any of its bits is in failProbes.
int FakeProbe(uint32_t f) { return (g_fake->failProbes & f) ? 0 : 1; }
int FakeAvailable() { return 1; }
uint32_t FakeCount() { return g_fake->processors; }
int FakeGetAffinity(uintptr_t* p, uintptr_t* s) {
  *p = g_fake->processMask;
  *s = g_fake->systemMask;
  return 1;
}
int FakeSetAffinity(uintptr_t m) {
  // The call count lets the restricted-process case show that no affinity change was attempted.
  ++g_fake->setCalls;
  g_fake->current = m;
  return 1;
}
void FakeYield() {}

// Vendor registers in EBX, EDX, ECX order.
std::array<uint32_t, 4> Leaf0(const char* vendor) {
  // EAX = 1 makes leaf 1 the highest standard leaf.
  std::array<uint32_t, 4> r = {1, 0, 0, 0};
  // "GenuineIntel" puts "Genu" in EBX, "ineI" in EDX and "ntel" in ECX.
  memcpy(&r[1], vendor, 4);
  memcpy(&r[3], vendor + 4, 4);
  memcpy(&r[2], vendor + 8, 4);
  return r;
}

class CpuFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every seam is replaced, so no real CPUID, probe or affinity call runs during these tests.
    g_fake = &fake;
    CpuSeams s = {};
    s.cpuidAvailable = FakeAvailable;
    s.cpuid = FakeCpuid;
    s.probe = FakeProbe;
    s.processorCount = FakeCount;
    s.getAffinity = FakeGetAffinity;
    s.setAffinity = FakeSetAffinity;
    s.yield = FakeYield;
    SetCpuSeams(&s);
  }
  void TearDown() override {
    SetCpuSeams(nullptr);
    g_fake = nullptr;
  }
  void Processor(const char* vendor, uint32_t signature, uint32_t edx, uint32_t ebx = 0,
                 uint32_t extEdx = 0) {
    // Leaf 1 EAX is the signature: stepping in bits 0-3, model in 4-7, family in 8-11, extended
    // model in 16-19 and extended family in 20-27. The extended range reaches 0x80000001, whose
    // EDX is extEdx.
    fake.leaves[0] = Leaf0(vendor);
    fake.leaves[1] = {signature, ebx, 0, edx};
    fake.leaves[0x80000000u] = {0x80000001u, 0, 0, 0};
    fake.leaves[0x80000001u] = {0, 0, 0, extEdx};
  }
  FakeCpu fake;
};

// Leaf 1 EDX bits 23, 25 and 26 are MMX, SSE and SSE2.
const uint32_t kEdxMmxSseSse2 = (1u << 23) | (1u << 25) | (1u << 26);

TEST_F(CpuFake, FeaturesAndProvenSupport) {
  // Signature 0x00000F0A gives family 15, model 0 and stepping 10. The extended EDX bit 31
  // supplies the fourth feature bit, which makes 15.
  Processor("GenuineIntel", 0x00000F0A, kEdxMmxSseSse2, 0, 1u << 31);
  fake.failProbes = kCpuSse2;
  CpuInfo info;
  // Filling with 0xCC exposes any field that GetCpuInfo leaves unwritten.
  memset(&info, 0xCC, sizeof(info));
  EXPECT_EQ(15u, GetCpuInfo(&info));
  EXPECT_EQ(15u, info.features);
  // 11 is 15 with the one bit cleared whose probe faults.
  EXPECT_EQ(11u, info.osSupport);
  EXPECT_EQ(15u, info.validBits);
  EXPECT_STREQ("GenuineIntel", info.vendor);
  EXPECT_STREQ("INTEL Pentium-4", info.modelName);
  EXPECT_EQ(15, info.family);
  EXPECT_EQ(0, info.model);
  EXPECT_EQ(10, info.stepping);
  EXPECT_EQ(15u, GetCpuInfo(nullptr));

  // A reported SSE2 whose instruction faults leaves the flag off.
  InitPixelLibrary();
  EXPECT_EQ(0, Sse2Flag);
  fake.failProbes = 0;
  InitPixelLibrary();
  EXPECT_EQ(4, Sse2Flag);
  // Sse2Flag is recomputed after the fakes are dropped, so the value set under them does not carry
  // into later tests.
  SetCpuSeams(nullptr);
  InitPixelLibrary();
}

TEST_F(CpuFake, NoCpuidLeavesRecordUntouched) {
  CpuSeams s = {};
  // Without CPUID, GetCpuInfo returns 0 and writes nothing, so features keeps its 0x5A fill.
  s.cpuidAvailable = [] { return 0; };
  s.cpuid = FakeCpuid;
  SetCpuSeams(&s);
  CpuInfo info;
  memset(&info, 0x5A, sizeof(info));
  EXPECT_EQ(0u, GetCpuInfo(&info));
  EXPECT_EQ(0x5A5A5A5Au, info.features);
  InitPixelLibrary();
  EXPECT_EQ(0, Sse2Flag);
  SetCpuSeams(nullptr);
  InitPixelLibrary();
}

TEST_F(CpuFake, FamilyAndModelNames) {
  struct Case {
    const char* vendor;
    uint32_t signature;
    int family;
    const char* name;
  } cases[] = {
      {"GenuineIntel", 0x00000F0A, 15, "INTEL Pentium-4"},
      {"GenuineIntel", 0x00000F29, 15, "Unknown"},
      {"GenuineIntel", 0x00100F42, 31, "Unknown"},
      {"GenuineIntel", 0x00000683, 6, "INTEL Pentium-III"},
      {"GenuineIntel", 0x000006A0, 6, "INTEL Pentium-III"},
      {"GenuineIntel", 0x00000690, 6, "Unknown"},
      {"GenuineIntel", 0x00000480, 4, "INTEL 486DX4"},
      {"GenuineIntel", 0x00000543, 5, "INTEL Pentium-MMX"},
      {"GenuineIntel", 0x00000700, 7, "Unknown"},
      {"AuthenticAMD", 0x00000580, 5, "AMD K6-2"},
      {"AuthenticAMD", 0x00000540, 5, "Unknown"},
      {"AuthenticAMD", 0x00000622, 6, "AMD ATHLON"},
      {"AuthenticAMD", 0x00B00F20, 191, "Unknown"},
      {"CyrixInstead", 0x00000F00, 15, "Cyrix"},
      {"CentaurHauls", 0x00000100, 1, "Centaur"},
      {"HygonGenuine", 0x00000600, 6, "Unknown"},
  };
  // Family 15 adds sixteen times the extended family, so 0x00100F42 gives 31 and 0x00B00F20 gives
  // 15 + 16 x 11 = 191. A name is given only to listed vendor, family and model combinations;
  // Intel family 15 model 2 stays "Unknown".
  for (const Case& c : cases) {
    Processor(c.vendor, c.signature, 0);
    CpuInfo info;
    GetCpuInfo(&info);
    EXPECT_EQ(c.family, info.family) << c.vendor << " " << std::hex << c.signature;
    EXPECT_STREQ(c.name, info.modelName) << c.vendor << " " << std::hex << c.signature;
  }
}

TEST_F(CpuFake, HyperThreadingRules) {
  // EBX bits 16-23 hold 2 logical processors per package, and EDX bit 28 is the hyper-threading
  // bit. Family 15 qualifies, and so does family 6 with extended family bits. Plain family 6 does
  // not, and then the count is 1 and the APIC id is 255.
  Processor("GenuineIntel", 0x00000F29, 1u << 28, 0x02020000);  // family 15
  EXPECT_NE(0u, IntelHyperThreadingCapable());
  EXPECT_EQ(2, LogicalProcessorsPerPackage());
  Processor("GenuineIntel", 0x00100676, 1u << 28, 0x02020000);  // extended family bits
  EXPECT_NE(0u, IntelHyperThreadingCapable());
  Processor("GenuineIntel", 0x00000686, 1u << 28, 0x02020000);
  EXPECT_EQ(0u, IntelHyperThreadingCapable());
  EXPECT_EQ(1, LogicalProcessorsPerPackage());
  EXPECT_EQ(255, ApicIdOfCurrentProcessor());
  Processor("AuthenticAMD", 0x00000F29, 1u << 28, 0x02020000);
  EXPECT_EQ(0u, IntelHyperThreadingCapable());
}

TEST_F(CpuFake, CountProcessorsStatuses) {
  uint8_t logical = 0, physical = 0;
  // Not capable.
  Processor("AuthenticAMD", 0x00000F29, 1u << 28, 0x02000000);
  EXPECT_EQ(0, CountProcessors(&logical, &physical));
  EXPECT_EQ(1, logical);
  EXPECT_EQ(4, physical);

  // Two logical per package, odd APIC ids seen: two packages.
  Processor("GenuineIntel", 0x00000F29, 1u << 28, 0x00020000);
  fake.apicByMask = {{1, 0}, {2, 1}, {4, 2}, {8, 3}};
  EXPECT_EQ(1, CountProcessors(&logical, &physical));
  EXPECT_EQ(2, logical);
  EXPECT_EQ(2, physical);
  EXPECT_EQ(0xFu, fake.current);  // restored

  // Logical processors disabled: only even APIC ids.
  fake.apicByMask = {{1, 0}, {2, 2}, {4, 4}, {8, 6}};
  EXPECT_EQ(3, CountProcessors(&logical, &physical));

  // One logical per package.
  Processor("GenuineIntel", 0x00000F29, 1u << 28, 0x00010000);
  EXPECT_EQ(2, CountProcessors(&logical, &physical));

  // Restricted process: no affinity change at all.
  Processor("GenuineIntel", 0x00000F29, 1u << 28, 0x00020000);
  // A process mask narrower than the system mask gives status 4 and physical 255 without pinning.
  fake.processMask = 0x3;
  fake.setCalls = 0;
  EXPECT_EQ(4, CountProcessors(&logical, &physical));
  EXPECT_EQ(255, physical);
  EXPECT_EQ(0, fake.setCalls);
}

TEST_F(CpuFake, CountProcessorsEndsAbove128Logical) {
  // 200 logical processors per package: the doubling counter wraps to 0.
  Processor("GenuineIntel", 0x00000F29, 1u << 28, 200u << 16);
  // Two processors, with ids 0 and 1.
  fake.apicByMask = {{1, 0}, {2, 1}};
  fake.processMask = fake.systemMask = 0x3;
  uint8_t logical = 0, physical = 0;
  // Every id bit names a logical processor once the mask is exhausted.
  EXPECT_EQ(1, CountProcessors(&logical, &physical));
  EXPECT_EQ(200, logical);
  EXPECT_EQ(0, physical);
}

TEST(CpuGuard, FaultInsideProbeIsCaught) {
  // A second call shows that the guard still works after the first fault was handled.
  EXPECT_EQ(0, ProbeInvalidInstruction());
  EXPECT_EQ(0, ProbeInvalidInstruction());  // the guard is removed and re-armed each time
}

TEST(CpuGuard, ForeignFaultsArePassedOn) {
  EXCEPTION_RECORD rec = {};
  CONTEXT ctx = {};
  rec.ExceptionCode = EXCEPTION_ILLEGAL_INSTRUCTION;
  // No probe is running when the handler is called directly, so even an illegal-instruction code
  // at a probe address goes to the next handler.
  rec.ExceptionAddress = reinterpret_cast<void*>(&ProbeInstruction);
  EXCEPTION_POINTERS ep = {&rec, &ctx};
  EXPECT_EQ(EXCEPTION_CONTINUE_SEARCH, CpuProbeExceptionHandler(&ep));
}

TEST(CpuGuard, ProbesWithoutInstructionReportSupport) {
  // Values that are not a single probed feature report support without executing anything. On this
  // machine the MMX, SSE and SSE2 probes succeed as well.
  for (uint32_t f : {0u, 3u, 5u, 6u, 7u, 9u, 16u}) EXPECT_EQ(1, ProbeInstruction(f)) << f;
  EXPECT_EQ(1, ProbeInstruction(kCpuMmx));
  EXPECT_EQ(1, ProbeInstruction(kCpuSse));
  EXPECT_EQ(1, ProbeInstruction(kCpuSse2));
}

// This processor, read through the host's own description of it.
std::string CpuinfoField(const char* key) {
  FILE* f = fopen("Z:\\proc\\cpuinfo", "r");
  // A missing file yields an empty string, which makes the real-processor test skip its
  // comparisons.
  if (!f) return "";
  char line[512];
  std::string out;
  while (fgets(line, sizeof line, f)) {
    // Keys match as prefixes and the first matching line wins. That is why the model key carries a
    // tab: it keeps "model name" from matching.
    if (strncmp(line, key, strlen(key)) == 0) {
      const char* colon = strchr(line, ':');
      // colon + 2 skips ": ", and the value ends at the line break.
      if (colon) out = std::string(colon + 2, strcspn(colon + 2, "\r\n"));
      break;
    }
  }
  fclose(f);
  return out;
}

TEST(CpuReal, ThisProcessor) {
  CpuInfo info;
  const uint32_t features = GetCpuInfo(&info);
  EXPECT_EQ(1, CpuidAvailable());
  EXPECT_TRUE(features & kCpuSse2);
  EXPECT_TRUE(info.osSupport & kCpuSse2);
  // OS support is always a subset of the reported features. MMX needs no OS state, so its two bits
  // agree.
  EXPECT_EQ(info.osSupport & ~info.features, 0u);
  EXPECT_EQ(info.osSupport & kCpuMmx, info.features & kCpuMmx);
  const std::string vendor = CpuinfoField("vendor_id");
  if (vendor.empty()) GTEST_SKIP() << "no processor description";
  EXPECT_EQ(vendor, info.vendor);
  const int family = atoi(CpuinfoField("cpu family").c_str());
  const int model = atoi(CpuinfoField("model\t").c_str());
  // info.model keeps only the base model nibble.
  EXPECT_EQ(model & 15, info.model);
  // The usual family sum is 15 + extended family; this record keeps 15 + 16 x it.
  EXPECT_EQ(family < 15 ? family : 15 + 16 * (family - 15), info.family);
  std::printf("processor: %s, %s, family %d model %d\n", info.vendor, info.modelName, info.family,
              info.model);
  if (vendor != "GenuineIntel") {
    EXPECT_EQ(0u, IntelHyperThreadingCapable());
  }
  InitPixelLibrary();
  // 4 is the flag value for a processor with SSE2 that runs the SSE2 probe without a fault.
  EXPECT_EQ(4, Sse2Flag);
}

}  // namespace
