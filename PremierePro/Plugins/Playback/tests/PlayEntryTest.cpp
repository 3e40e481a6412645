/*
 * Tests the loaded player module's entry function against a simulated host. Each test gets a fresh
 * host and module from the fixture. Answers and records are checked byte by byte, using buffers
 * filled with kPoisonByte so that any byte the module writes shows up. The module's PiPL and CLSS
 * resources are compared with bytes rebuilt here from their field layout, both in the loaded
 * module and in the 32-bit build read as data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ReaderCache.h"
#include "SimHost.h"

namespace {

// Signature used to call the getReader export, which takes no arguments and returns the cache
// pointer.
typedef void*(HOST_API* GetReaderFn)(void);

const uint8_t kPoisonByte = 0xA5;

class PlayEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ASSERT in SetUp stops the test when the module or its entry cannot be loaded; queries 1
    // and 2 answer 1920 and 1080, the width and height PreferredFormat expects back at 0x0c and
    // 0x10.
    ASSERT_TRUE(plugin.Load(PathBesideProgram("VYRPlayer.prm").c_str(), "xPlayEntry"));
    host.SetQuery(1, 1920);
    host.SetQuery(2, 1080);
  }
  // Every call passes the host's standard parameters, so a test only chooses the selector and the
  // two records.
  int32_t Call(uint32_t selector, void* instanceArg, void* selectorArg) {
    return plugin.entry(selector, host.StdParms(), instanceArg, selectorArg);
  }
  SimHost host;
  LoadedPlugin plugin;
};

// Checks the half-open range [from, to), clipped to the buffer's size, so an empty range passes;
// AllPoison(reply, 37) on a 64-byte reply checks bytes 37 to 63.
bool AllPoison(const std::vector<uint8_t>& b, size_t from = 0, size_t to = SIZE_MAX) {
  for (size_t i = from; i < b.size() && i < to; ++i)
    if (b[i] != kPoisonByte) return false;
  return true;
}

// Reads a 32-bit word in the machine's byte order through memcpy, so offsets need no alignment;
// offset + 4 must not pass the end of the buffer.
uint32_t Word(const std::vector<uint8_t>& b, size_t offset) {
  uint32_t v;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

TEST_F(PlayEntry, ExportsByNameAndOrdinal) {
  // The entry must be exported at ordinal 2 as well as by name, and getReader at ordinal 1, with
  // both lookups giving the same address.
  FARPROC byName = GetProcAddress(plugin.module, "xPlayEntry");
  FARPROC byOrdinal = GetProcAddress(plugin.module, MAKEINTRESOURCEA(2));
  EXPECT_NE(byName, nullptr);
  EXPECT_EQ(byName, byOrdinal);
  FARPROC readerByName = GetProcAddress(plugin.module, "getReader");
  EXPECT_NE(readerByName, nullptr);
  EXPECT_EQ(readerByName, GetProcAddress(plugin.module, MAKEINTRESOURCEA(1)));
}

TEST_F(PlayEntry, GetReaderIsOneGuardedCache) {
  GetReaderFn getReader =
      reinterpret_cast<GetReaderFn>(reinterpret_cast<void*>(GetProcAddress(plugin.module, "getReader")));
  ASSERT_NE(getReader, nullptr);
  void* cache = getReader();
  ASSERT_NE(cache, nullptr);
  EXPECT_TRUE(ReaderCache::HasValidGuards(cache));
  char reply[64];
  // A startup call comes between the two getReader calls, and the cache pointer must not change
  // across it.
  Call(1, reply, nullptr);
  EXPECT_EQ(getReader(), cache);
}

// Every selector with poison-filled records: what has no handler answers 9
// and touches nothing.
TEST_F(PlayEntry, SelectorSweep) {
  // Instance selectors refuse a record that is not one of our instances.
  const std::map<uint32_t, int32_t> handled = {{1, 0},  {2, 0},  {3, 99},  {12, 99}, {14, 4},  {21, 99},
                                               {25, 0}, {26, 0}, {31, 99}, {32, 99}, {35, 0},  {45, 0},
                                               {46, 99}, {47, 99}, {53, 99}, {67, 0}, {68, 19},
                                               {4, 99}, {5, 99}, {6, 99}, {10, 99}, {11, 99}, {49, 99}, {54, 99}, {55, 99}, {56, 99}, {57, 99}, {59, 99}, {60, 99}, {61, 99}, {62, 99}, {63, 99}, {64, 99}, {65, 99}, {66, 99}, {76, 99}};
  // Selectors 0 to 80 plus the largest 32-bit value, so the top of the range is tried as well.
  std::vector<uint32_t> selectors;
  for (uint32_t s = 0; s <= 80; ++s) selectors.push_back(s);
  selectors.push_back(0xFFFFFFFFu);
  for (uint32_t s : selectors) {
    if (s == 34) continue;  // opens the settings dialog: tested with it
    // New buffers for each selector, so bytes written by one selector cannot pass or fail the
    // next.
    std::vector<uint8_t> inst(0x400, kPoisonByte), arg(0x400, kPoisonByte);
    // Snapshot of the standard parameters; the memcmp at the end of the loop requires that no
    // selector writes them.
    HostStdParms before = *host.StdParms();
    // Selector 14's argument is an index; a poisoned one is out of range.
    void* selectorArg = s == 14 ? reinterpret_cast<void*>(intptr_t(-0x5A5A5A5B)) : arg.data();
    const int32_t r = Call(s, inst.data(), selectorArg);
    auto it = handled.find(s);
    // Unhandled selectors must answer 9 and leave both records untouched; handled ones are only
    // checked for their result, since they may write.
    if (it == handled.end()) {
      EXPECT_EQ(r, 9) << "selector " << s;
      EXPECT_TRUE(AllPoison(inst)) << "selector " << s;
      EXPECT_TRUE(AllPoison(arg)) << "selector " << s;
    } else {
      EXPECT_EQ(r, it->second) << "selector " << s;
    }
    EXPECT_EQ(std::memcmp(&before, host.StdParms(), sizeof before), 0) << "selector " << s;
  }
}

// Missing pointers answer 99 where a handler would dereference them; the
// fixed answers stay whatever the pointers.
TEST_F(PlayEntry, NullPointersNeverCrash) {
  const std::map<uint32_t, int32_t> expect = {{1, 99},  {2, 0},   {3, 99},  {12, 99}, {14, 99}, {21, 99},
                                              {25, 0},  {26, 0},  {31, 99}, {32, 99}, {35, 0},  {45, 0},
                                              {46, 99}, {47, 99}, {53, 99}, {67, 99}, {68, 19}, {7, 9},
                                              {4, 99}, {5, 99}, {6, 99}, {10, 99}, {11, 99}, {49, 99}, {54, 99}, {55, 99}, {56, 99}, {57, 99}, {59, 99}, {60, 99}, {61, 99}, {62, 99}, {63, 99}, {64, 99}, {65, 99}, {66, 99}, {76, 99}};
  for (const auto& e : expect) {
    // Each selector is run twice, first with no standard parameters at all and then with the
    // host's parameters but no records.
    EXPECT_EQ(plugin.entry(e.first, nullptr, nullptr, nullptr), e.first == 14 ? 99 : e.second) << e.first;
    EXPECT_EQ(Call(e.first, nullptr, nullptr), e.second) << e.first;
  }
  // Version 799 needs no reply buffer.
  host.SetVersion(799);
  EXPECT_EQ(Call(1, nullptr, nullptr), 0);
  // A copy of the parameters with the function tables removed; selector 67 must refuse it with 99
  // before it writes into rec.
  HostStdParms noTables = *host.StdParms();
  noTables.funcs = nullptr;
  std::vector<uint8_t> rec(0x200, kPoisonByte);
  EXPECT_EQ(plugin.entry(67, &noTables, nullptr, rec.data()), 99);
  EXPECT_TRUE(AllPoison(rec));
}

TEST_F(PlayEntry, StartupReplyByHostVersion) {
  const char guid[] = "C893439D-8565-45ba-9E33-0B033E38B7A1";
  // The 36 characters plus the terminator are the 37 bytes the reply must hold.
  ASSERT_EQ(std::strlen(guid), 36u);
  std::vector<uint8_t> reply(64, kPoisonByte);
  // At version 799 the module must leave the reply untouched; from 800 it writes exactly 37 bytes.
  host.SetVersion(799);
  EXPECT_EQ(Call(1, reply.data(), nullptr), 0);
  EXPECT_TRUE(AllPoison(reply));
  host.SetVersion(800);
  EXPECT_EQ(Call(1, reply.data(), nullptr), 0);
  EXPECT_EQ(std::memcmp(reply.data(), guid, 37), 0);
  EXPECT_TRUE(AllPoison(reply, 37));
}

TEST_F(PlayEntry, FileTypes) {
  // Codes with their first character most significant, as the check after the loop shows for UYVY.
  const uint32_t AVIV = 0x41564956, MooV = 0x4D6F6F56, BMPf = 0x424D5066, TPIC = 0x54504943;
  const uint32_t UYVY = 0x55595659, HDYC = 0x48445943, v210 = 0x76323130, V210 = 0x56323130, r210 = 0x72323130;
  const uint32_t table[13][2] = {{AVIV, 0},    {AVIV, UYVY}, {AVIV, HDYC}, {AVIV, v210}, {AVIV, V210},
                                 {AVIV, r210}, {MooV, 0},    {MooV, UYVY}, {MooV, v210}, {MooV, V210},
                                 {MooV, r210}, {BMPf, 0},    {TPIC, 0}};
  for (int32_t i = 0; i < 13; ++i) {
    std::vector<uint8_t> rec(0x40, kPoisonByte);
    // The selector argument carries the row index itself as a pointer value rather than pointing
    // at a record.
    ASSERT_EQ(Call(14, rec.data(), reinterpret_cast<void*>(intptr_t(i))), 0) << i;
    EXPECT_EQ(Word(rec, 0x00), table[i][0]) << i;
    EXPECT_EQ(Word(rec, 0x04), table[i][1]) << i;
    // The fields from 0x08 to 0x18 are the same for every row, and nothing is written from 0x1c
    // on.
    EXPECT_EQ(Word(rec, 0x08), 0x56595257u);  // 'VYRW'
    EXPECT_EQ(Word(rec, 0x0c), 4u);
    EXPECT_EQ(Word(rec, 0x10), 1u);
    EXPECT_EQ(Word(rec, 0x14), 96384u);
    EXPECT_EQ(Word(rec, 0x18), 700u);
    EXPECT_TRUE(AllPoison(rec, 0x1c));
  }
  // 'UYVY' with the first character most significant.
  EXPECT_EQ(UYVY, uint32_t('U') << 24 | uint32_t('Y') << 16 | uint32_t('V') << 8 | 'Y');
  // 13 is one past the last row and -1 is negative; both must answer 4 and write nothing.
  for (intptr_t bad : {intptr_t(13), intptr_t(-1)}) {
    std::vector<uint8_t> rec(0x40, kPoisonByte);
    EXPECT_EQ(Call(14, rec.data(), reinterpret_cast<void*>(bad)), 4);
    EXPECT_TRUE(AllPoison(rec));
  }
}

TEST_F(PlayEntry, PreferredFormat) {
  std::vector<uint8_t> rec(0x200, kPoisonByte);
  // No instance record is needed; the width and height come from the host queries set in SetUp.
  EXPECT_EQ(Call(67, nullptr, rec.data()), 0);
  EXPECT_EQ(Word(rec, 0x0c), 1920u);
  EXPECT_EQ(Word(rec, 0x10), 1080u);
  // The four bytes at 0x14 are compared as characters rather than as a word, so byte order does
  // not matter here.
  EXPECT_EQ(std::memcmp(rec.data() + 0x14, "bgra", 4), 0);
  EXPECT_EQ(Word(rec, 0x114), 1u);
  EXPECT_TRUE(AllPoison(rec, 0, 0x0c));
  EXPECT_TRUE(AllPoison(rec, 0x18, 0x114));
  EXPECT_TRUE(AllPoison(rec, 0x118));
}

// Resources rebuilt byte by byte from their description.
struct Bytes {
  std::vector<uint8_t> b;
  // Both writers put the low byte first, whatever the byte order of the machine running the test.
  void u16(uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
  void u32(uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
  // A code written 'abcd' (first character most significant), stored low byte first.
  void code(const char* c) { u32(uint32_t(uint8_t(c[0])) << 24 | uint8_t(c[1]) << 16 | uint8_t(c[2]) << 8 | uint8_t(c[3])); }
  void raw(const std::vector<uint8_t>& v) { b.insert(b.end(), v.begin(), v.end()); }
  // One property: signature, key, a zero word, the padded length, then the data; a 16-character
  // name gives 17 Pascal bytes, padded to 20, with a length of 20.
  void prop(const char* key, std::vector<uint8_t> data) {
    code("8BIM");
    code(key);
    u32(0);
    while (data.size() % 4) data.push_back(0);
    u32(uint32_t(data.size()));  // the length counts the padding
    raw(data);
  }
};

// A length byte followed by the characters, with no terminator; the length is kept to 8 bits.
std::vector<uint8_t> Pascal(const char* s) {
  std::vector<uint8_t> v(1, uint8_t(std::strlen(s)));
  v.insert(v.end(), s, s + std::strlen(s));
  return v;
}

std::vector<uint8_t> ExpectedPipl() {
  Bytes p;
  p.u16(1);
  p.u32(0);
  // 6 is the number of properties added below.
  p.u32(6);
  Bytes kind;
  kind.code("PLYM");
  p.prop("kind", kind.b);
  p.prop("name", Pascal("Veyrand Playback"));
  p.prop("eMNA", Pascal("Veyrand Playback"));
  p.prop("ePVR", {2, 0, 1, 0});
  Bytes one;
  one.u32(1);
  p.prop("eSVR", one.b);
  p.prop("eVER", {0, 0, 0x30, 0});
  return p.b;
}

std::vector<uint8_t> ExpectedClss() {
  Bytes c;
  c.u16(0);
  c.code("AVIV");
  c.code("VYRW");
  const char name[] = "Strando Playback";
  // sizeof name includes the terminating zero, so the expected bytes end with it.
  c.b.insert(c.b.end(), name, name + sizeof name);
  return c.b;
}

std::vector<uint8_t> ResourceBytes(HMODULE m, const char* type, int id) {
  // Only the English (Australia) language entry is looked up; a missing resource gives an empty
  // vector, so the comparison fails instead of crashing.
  HRSRC r = FindResourceExA(m, type, MAKEINTRESOURCEA(id), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_AUS));
  if (!r) return {};
  HGLOBAL g = LoadResource(m, r);
  const uint8_t* p = static_cast<const uint8_t*>(LockResource(g));
  // The bytes are copied out of the module's image, which stays mapped only while the module is
  // loaded.
  return std::vector<uint8_t>(p, p + SizeofResource(m, r));
}

void CheckIdentity(HMODULE m) {
  EXPECT_EQ(ResourceBytes(m, "PiPL", 16000), ExpectedPipl());
  EXPECT_EQ(ResourceBytes(m, "CLSS", 1000), ExpectedClss());
}

TEST_F(PlayEntry, IdentityResources) { CheckIdentity(plugin.module); }

// The 32-bit module as it ships, read as data (this process may be 64-bit).
TEST(ShippedPlayer, IdentityResources) {
  const char* bin = std::getenv("VYR_BINARY_DIR");
  if (!bin) GTEST_SKIP() << "no build folder given";
  // The path is built from the build folder with "Z:" in front, and forward slashes are turned
  // into backslashes.
  std::string path = std::string("Z:") + bin + "/../i686/bin/VYRPlayer.prm";
  for (char& c : path)
    if (c == '/') c = '\\';
  // When the environment variable is missing or the module does not load, the test is skipped
  // rather than failed.
  HMODULE m = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!m) GTEST_SKIP() << "no 32-bit build at " << path;
  CheckIdentity(m);
  FreeLibrary(m);
}

}  // namespace
