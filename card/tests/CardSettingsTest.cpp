// Per-card settings in Wine's registry; written values are read back with
// RegGetValueA, not only with our own reader.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "CardSettings.h"

namespace {

// The card index every test works on; all values go under KeyOf(kIndex), which the fixture deletes
// before and after each test.
const uint32_t kIndex = 0x5E7A00C1;

// Names a card's key as kCardSettingsRoot, then a backslash, then the index in eight upper-case
// hex digits, so index 0x2A gives a key ending in 0000002A. The 16-char buffer holds the eight
// digits and the NUL.
std::string KeyOf(uint32_t index) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X", index);
  return std::string(kCardSettingsRoot) + "\\" + name;
}

// Replaces the DACL of a key under HKEY_LOCAL_MACHINE with one given as SDDL text, opening the key
// for WRITE_DAC only. Returns false when the key cannot be opened, the text does not convert or
// the set fails.
bool SetDacl(const std::string& key, const char* sddl) {
  HKEY k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, WRITE_DAC, &k)) return false;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The && keeps RegSetKeySecurity from running when the conversion failed.
  bool ok = ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &sd, nullptr) &&
            RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, sd) == ERROR_SUCCESS;
  // The converted descriptor is allocated for the caller, and LocalFree releases it.
  LocalFree(sd);
  RegCloseKey(k);
  return ok;
}

// Each test starts and ends with no card key, so values from one test never reach another.
class CardSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { Remove(); }
  void TearDown() override { Remove(); }
  static void Remove() {
    // Grants everyone full key access first, because a test leaves the key read-only and the
    // delete would otherwise be refused. When the key is missing, the SetDacl failure is ignored.
    SetDacl(KeyOf(kIndex), "D:P(A;;KA;;;WD)");
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, KeyOf(kIndex).c_str());
  }
  // Writes one value with an exact type and byte size, so tests can store text without its NUL,
  // short tables or mismatched types. A failed ASSERT ends only this helper, not the test.
  static void Put(const char* name, DWORD type, const void* data, DWORD size) {
    HKEY k;
    ASSERT_EQ(0, RegCreateKeyExA(HKEY_LOCAL_MACHINE, KeyOf(kIndex).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                 &k, nullptr));
    ASSERT_EQ(0, RegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(k);
  }
  static void PutText(const char* name, const char* text) {
    // The size counts the terminating NUL.
    Put(name, REG_SZ, text, static_cast<DWORD>(std::strlen(text) + 1));
  }
  static void PutDword(const char* name, DWORD value) { Put(name, REG_DWORD, &value, sizeof value); }
  // Returns 0xFFFFFFFF when the key cannot be opened, so 0 means the key exists but holds no
  // values.
  static DWORD ValueCount() {
    HKEY k;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyOf(kIndex).c_str(), 0, KEY_READ, &k)) return 0xFFFFFFFF;
    DWORD values = 0;
    RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                     nullptr);
    RegCloseKey(k);
    return values;
  }
};

// True when each of the 1024 entries equals its index, which is the default table the tests
// expect.
bool Identity(const uint16_t* table) {
  for (int i = 0; i < 1024; ++i)
    if (table[i] != i) return false;
  return true;
}

// The expected videoInputSource, blackToDeckInCapture and audioInputSource for one card type.
struct TypeCase {
  uint32_t type, input, black, audio;
};

TEST_F(CardSettingsTest, DefaultsByCardType) {
  // Types 3, 5, 14 and 15 expect 1, 2, 2; types 9, 10, 21 and 22 expect all zeros; types 0 and 4
  // expect only blackToDeckInCapture set, to 1.
  const TypeCase cases[] = {{0, 0, 1, 0},  {3, 1, 2, 2},  {5, 1, 2, 2},  {14, 1, 2, 2}, {15, 1, 2, 2},
                            {9, 0, 0, 0},  {10, 0, 0, 0}, {21, 0, 0, 0}, {22, 0, 0, 0}, {4, 0, 1, 0}};
  for (const TypeCase& c : cases) {
    CardSettings s;
    // Filling the record with 0xAB first makes a field the defaults leave unset fail, instead of
    // passing as zero by chance.
    std::memset(&s, 0xAB, sizeof s);
    SetDefaultCardSettings(c.type, &s);
    EXPECT_EQ(c.input, s.videoInputSource) << c.type;
    EXPECT_EQ(c.black, s.blackToDeckInCapture) << c.type;
    EXPECT_EQ(c.audio, s.audioInputSource) << c.type;
    // The checks from here on are the same for every card type.
    EXPECT_EQ(1u, s.analogVideoOutput);
    EXPECT_EQ(kCardLevel75, s.outputFlags);
    EXPECT_EQ(kCardLevel75, s.inputFlags);
    EXPECT_EQ(1, s.enableVideoDesktop);
    EXPECT_EQ(0, s.enableVideoOutputInLegacyApplications);
    EXPECT_EQ(0u, s.hdtvDownConversionOnOutput);
    // The OR is 0 only when all three store flags are 0.
    EXPECT_EQ(0, s.storeVancLine1 | s.storeVancLine2 | s.storeVancLine3);
    EXPECT_EQ(18u, s.vancLine1);
    EXPECT_EQ(19u, s.vancLine2);
    EXPECT_EQ(20u, s.vancLine3);
    // The AND is 1 only when each hide flag has its low bit set.
    EXPECT_EQ(1, s.hideVancLine1 & s.hideVancLine2 & s.hideVancLine3);
    EXPECT_EQ(0, s.genlockOffset);
    EXPECT_TRUE(Identity(s.inputRedGamma) && Identity(s.inputGreenGamma) && Identity(s.inputBlueGamma));
  }
}

// Expects the type-14 defaults. A ValueCount of 0, not 0xFFFFFFFF, shows the load created the key
// but wrote no values into it.
TEST_F(CardSettingsTest, MissingKeyGivesDefaultsAndLeavesAnEmptyKey) {
  CardSettings s;
  LoadCardSettings(kIndex, 14, &s);
  EXPECT_EQ(1u, s.videoInputSource);
  EXPECT_EQ(2u, s.blackToDeckInCapture);
  EXPECT_EQ(2u, s.audioInputSource);
  EXPECT_EQ(0u, ValueCount());
}

// One stored value and a predicate on the record loaded afterwards; what names the case in failure
// messages.
struct ValueCase {
  const char* what;
  std::function<void()> put;
  std::function<bool(const CardSettings&)> check;
};

TEST_F(CardSettingsTest, RegistryValuesIncludingWrongTypesAndSizes) {
  // table holds entry i as 1023 - i in little-endian byte pairs, so entry 0 is bytes 0xFF 0x03 and
  // entry 1023 is 0x00 0x00. shortTable is 2046 zero bytes, one entry short.
  std::vector<uint8_t> table(2048), shortTable(2046);
  for (size_t i = 0; i < 1024; ++i) {
    table[2 * i] = static_cast<uint8_t>(1023 - i);
    table[2 * i + 1] = static_cast<uint8_t>((1023 - i) >> 8);
  }
  const std::string longText(200, 'C');
  // Where a case expects the type-14 default (1 for the input source and the analog output,
  // identity gamma), the stored value was refused: REG_EXPAND_SZ text, 200-char text, a 2046-byte
  // table and a table stored as REG_SZ. The text "7" for VANCLine2 expects 0x37, the code of the
  // character '7', not 7.
  const ValueCase cases[] = {
      {"lower-case text", [] { PutText("VideoInputSource", "sdi"); },
       [](const CardSettings& s) { return s.videoInputSource == 1; }},
      {"text", [] { PutText("VideoInputSource", "Composite"); },
       [](const CardSettings& s) { return s.videoInputSource == 2; }},
      {"text of another type", [] { Put("VideoInputSource", REG_EXPAND_SZ, "Composite", 10); },
       [](const CardSettings& s) { return s.videoInputSource == 1; }},
      {"text without its NUL", [] { Put("AnalogVideoOutput", REG_SZ, "SVideo", 6); },
       [](const CardSettings& s) { return s.analogVideoOutput == 3; }},
      {"text too long", [&] { PutText("AnalogVideoOutput", longText.c_str()); },
       [](const CardSettings& s) { return s.analogVideoOutput == 1; }},
      {"down conversion", [] { PutText("HDTVDownConversionOnOutput", "Hardware Center Cut"); },
       [](const CardSettings& s) { return s.hdtvDownConversionOnOutput == 1003; }},
      {"audio", [] { PutText("AudioInputSource", "AESEBU"); },
       [](const CardSettings& s) { return s.audioInputSource == 1; }},
      {"Level75 0", [] { PutDword("Level75", 0); },
       [](const CardSettings& s) { return s.outputFlags == 0 && s.inputFlags == 0; }},
      {"input Betacam 5", [] { PutDword("ComponentInputBetacamLevels", 5); },
       [](const CardSettings& s) { return s.inputFlags == 3 && s.outputFlags == 1; }},
      {"output Betacam", [] { PutDword("ComponentOutputBetacamLevels", 1); },
       [](const CardSettings& s) { return s.inputFlags == 1 && s.outputFlags == 3; }},
      {"bool from one binary byte", [] { Put("EnableVideoDesktop", REG_BINARY, "\0", 1); },
       [](const CardSettings& s) { return s.enableVideoDesktop == 0; }},
      {"bool any non-zero", [] { PutDword("EnableDualLinkOutput", 0x100); },
       [](const CardSettings& s) { return s.enableDualLinkOutput == 1; }},
      {"number from a text", [] { PutText("VANCLine2", "7"); },
       [](const CardSettings& s) { return s.vancLine2 == 0x37; }},
      {"number too wide", [] { uint64_t q = 1; Put("StoreVANCLine1", REG_QWORD, &q, 8); },
       [](const CardSettings& s) { return s.storeVancLine1 == 0; }},
      {"signed genlock", [] { PutDword("GenlockOffset", 0xFFFFFFFE); },
       [](const CardSettings& s) { return s.genlockOffset == -2; }},
      {"gamma table", [&] { Put("InputRedGammaTableData", REG_BINARY, table.data(), 2048); },
       [](const CardSettings& s) { return s.inputRedGamma[0] == 1023 && s.inputRedGamma[1023] == 0; }},
      {"gamma table of 2046 bytes",
       [&] {
         // Storing red at full size shows the load still reads a good table when the green table
         // beside it is refused.
         Put("InputRedGammaTableData", REG_BINARY, table.data(), 2048);
         Put("InputGreenGammaTableData", REG_BINARY, shortTable.data(), 2046);
       },
       [](const CardSettings& s) { return s.inputRedGamma[0] == 1023 && Identity(s.inputGreenGamma); }},
      {"gamma table of another type", [&] { Put("InputBlueGammaTableData", REG_SZ, table.data(), 2048); },
       [](const CardSettings& s) { return Identity(s.inputBlueGamma); }},
  };
  // Calling Remove before each case keeps earlier cases' values out, and card type 14 fixes the
  // defaults the checks compare against.
  for (const ValueCase& c : cases) {
    Remove();
    c.put();
    CardSettings s;
    LoadCardSettings(kIndex, 14, &s);
    EXPECT_TRUE(c.check(s)) << c.what;
  }
}

// Builds a record that differs for each seed but is the same on every run: type-0 defaults, with
// each listed field drawn from a small linear congruential generator.
CardSettings SampleRecord(uint32_t seed) {
  CardSettings s;
  SetDefaultCardSettings(0, &s);
  // Advances seed modulo 2^32 through unsigned wrap and returns its top 24 bits; from seed 1 the
  // new seed is 1103527590 and next() returns 4310654.
  auto next = [&seed]() { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  // The down-conversion codes a record may hold; a later test expects 1002 to be stored as
  // "Hardware Anamorphic", and an earlier one loads "Hardware Center Cut" as 1003.
  static const uint32_t kDown[] = {0, 1, 2, 1001, 1002, 1003};
  s.analogVideoOutput = 1 + next() % 3;
  // Both flag words share one level bit because the registry keeps a single Level75 value, while
  // each Betacam bit has a value of its own.
  const uint32_t level = next() % 2;
  s.outputFlags = level | (next() % 2) * kCardBetacamLevels;
  s.inputFlags = level | (next() % 2) * kCardBetacamLevels;
  s.videoInputSource = next() % 4;
  s.enableDualLinkOutput = next() % 2;
  s.blackToDeckInCapture = next() % 3;
  s.audioInputSource = next() % 3;
  s.enableVideoDesktop = next() % 2;
  s.enableVideoOutputInLegacyApplications = next() % 2;
  s.hdtvDownConversionOnOutput = kDown[next() % 6];
  s.enableDownConversionOnAnalogOutput = next() % 2;
  s.syncOutputFramesSingleFieldOnly = next() % 2;
  s.enable32PulldownOnHdtvOutput = next() % 2;
  s.aFrameReference = next();
  // The 24-bit draw minus 0x400000 spans -4194304 to 12582911, so negative offsets are saved too.
  s.genlockOffset = static_cast<int32_t>(next()) - 0x400000;
  s.storeVancLine1 = next() % 2;
  s.storeVancLine2 = next() % 2;
  s.storeVancLine3 = next() % 2;
  s.vancLine1 = next() % 30;
  s.vancLine2 = next() % 30;
  s.vancLine3 = next() % 30;
  s.hideVancLine1 = next() % 2;
  s.hideVancLine2 = next() % 2;
  s.hideVancLine3 = next() % 2;
  s.analogInputVideoCompositeGain = next();
  s.analogInputVideoGain = next();
  s.analogInputGainCb = next();
  s.analogInputGainCr = next();
  s.enableGammaCorrectionOnInput = next() % 2;
  // Three draws per index, each masked to 10 bits, keep every gamma entry in 0..1023.
  for (int i = 0; i < 1024; ++i) {
    s.inputRedGamma[i] = static_cast<uint16_t>(next() & 0x3FF);
    s.inputGreenGamma[i] = static_cast<uint16_t>(next() & 0x3FF);
    s.inputBlueGamma[i] = static_cast<uint16_t>(next() & 0x3FF);
  }
  return s;
}

TEST_F(CardSettingsTest, SaveThenLoadGivesTheSameRecord) {
  // Odd seeds load as type 14 and even seeds as type 9, so the saved values must override both
  // types' defaults. 33 is the number of values a full save writes.
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    const CardSettings saved = SampleRecord(seed);
    ASSERT_EQ(0, SaveCardSettings(kIndex, &saved));
    EXPECT_EQ(33u, ValueCount());
    CardSettings loaded;
    LoadCardSettings(kIndex, seed % 2 ? 14 : 9, &loaded);
    EXPECT_EQ(0, std::memcmp(&saved, &loaded, sizeof saved)) << seed;
  }
}

// Reads the stored values through RegGetValueA with a type filter, so a value stored with the
// wrong registry type shows as an error instead of a match.
TEST_F(CardSettingsTest, SavedValuesAsTheRegistryHoldsThem) {
  CardSettings s;
  SetDefaultCardSettings(0, &s);
  s.analogVideoOutput = 9;  // unlisted: written as Component
  s.videoInputSource = 3;
  s.audioInputSource = 7;   // unlisted: not written
  // 1002 is expected back as "Hardware Anamorphic", enableVideoDesktop 5 as the DWORD 1, and
  // genlock -3 as 0xFFFFFFFD.
  s.hdtvDownConversionOnOutput = 1002;
  s.outputFlags = kCardBetacamLevels;
  s.enableVideoDesktop = 5;
  s.genlockOffset = -3;
  // Entry 10 lands at bytes 20 and 21 of the stored table.
  s.inputGreenGamma[10] = 77;
  ASSERT_EQ(0, SaveCardSettings(kIndex, &s));
  const std::string key = KeyOf(kIndex);
  auto text = [&](const char* name) {
    char buffer[128] = {};
    DWORD size = sizeof buffer;
    // size comes back in bytes including the NUL, so "Component" reads as "Component/10" and
    // "Hardware Anamorphic" ends in "/20".
    const LONG e = RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer, &size);
    return e == 0 ? std::string(buffer) + "/" + std::to_string(size) : "error " + std::to_string(e);
  };
  auto dword = [&](const char* name) {
    // Errors come back negated, so no stored DWORD, which fits in int64_t unchanged, can be
    // mistaken for one.
    DWORD value = 0xDEAD, size = sizeof value;
    const LONG e = RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size);
    return e == 0 ? static_cast<int64_t>(value) : -static_cast<int64_t>(e);
  };
  EXPECT_EQ("Component/10", text("AnalogVideoOutput"));
  EXPECT_EQ("SVideo/7", text("VideoInputSource"));
  EXPECT_EQ("Digital/8", text("BlackToDeckInCapture"));
  // Error 2 is ERROR_FILE_NOT_FOUND: the unlisted audio source was not written.
  EXPECT_EQ("error 2", text("AudioInputSource"));
  EXPECT_EQ("Hardware Anamorphic/20", text("HDTVDownConversionOnOutput"));
  EXPECT_EQ(0, dword("Level75"));
  EXPECT_EQ(1, dword("ComponentOutputBetacamLevels"));
  EXPECT_EQ(0, dword("ComponentInputBetacamLevels"));
  EXPECT_EQ(1, dword("EnableVideoDesktop"));
  EXPECT_EQ(0xFFFFFFFD, dword("GenlockOffset"));
  EXPECT_EQ(19, dword("VANCLine2"));
  EXPECT_EQ(1, dword("HideVANCLine3"));
  // The buffer is twice the table's size, so a longer stored value would show up in size instead
  // of failing the read.
  std::vector<uint8_t> table(4096);
  DWORD size = static_cast<DWORD>(table.size());
  ASSERT_EQ(0, RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), "InputGreenGammaTableData", RRF_RT_REG_BINARY, nullptr,
                            table.data(), &size));
  EXPECT_EQ(2048u, size);
  EXPECT_EQ(77, table[20] | table[21] << 8);
  // Entry 11 keeps its identity value of 11.
  EXPECT_EQ(11, table[22] | table[23] << 8);
  EXPECT_EQ(32u, ValueCount());  // all 33 but the audio source
}

TEST_F(CardSettingsTest, ReadOnlyKeyIsStillLoadedButNotSaved) {
  PutText("VideoInputSource", "Composite");
  PutDword("StoreVANCLine2", 1);
  // The protected DACL grants everyone read access (KR) and nothing more.
  ASSERT_TRUE(SetDacl(KeyOf(kIndex), "D:P(A;;KR;;;WD)"));
  // Full access is refused, as for a standard user under HKLM.
  HKEY k;
  // Confirms the DACL has taken effect before the load and save are tried.
  ASSERT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExA(HKEY_LOCAL_MACHINE, KeyOf(kIndex).c_str(), 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &k, nullptr));
  CardSettings s;
  // Type 0 would default videoInputSource to 0, so a result of 2 shows the Composite value was
  // read.
  LoadCardSettings(kIndex, 0, &s);
  EXPECT_EQ(2u, s.videoInputSource);
  EXPECT_EQ(1, s.storeVancLine2);
  EXPECT_EQ(ERROR_ACCESS_DENIED, SaveCardSettings(kIndex, &s));
}

}  // namespace
