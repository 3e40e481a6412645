/*
 * Loads and saves one card's settings as values under a per-card subkey of HKEY_LOCAL_MACHINE.
 * Loading always starts from the defaults for the card type, and each registry value that reads
 * back valid then overrides its field. Enumerated fields travel as text mapped through the Name
 * tables, plain numbers and flags go through the offset table kNumbers, and three gamma tables are
 * stored as binary. Load and save share the same tables, so every name written is the name read
 * back.
 */
#include "CardSettings.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

// Each card's key sits below this root, named by the card index.
const char kCardSettingsRoot[] = "System\\CurrentControlSet\\Services\\Strando\\Settings";

namespace {

// Pairs a stored field value with the exact text kept in the registry.
struct Name {
  uint32_t value;
  const char* text;
};

const Name kAnalogOutputs[] = {{1, "Component"}, {2, "Composite"}, {3, "SVideo"}};
const Name kInputSources[] = {{0, "SDI"}, {1, "Component"}, {2, "Composite"}, {3, "SVideo"}};
const Name kBlackToDeck[] = {{0, "None"}, {1, "Digital"}, {2, "Analog"}};
const Name kAudioSources[] = {{0, "SDI"}, {1, "AESEBU"}, {2, "Analog"}};
// Load and save use the same table, so a value missing here cannot round-trip: saving it writes
// the fallback text instead.
const Name kDownConversions[] = {{0, "Off"},
                                 {1, "Letterbox 16:9"},
                                 {2, "Anamorphic"},
                                 {1001, "Hardware Letterbox 16:9"},
                                 {1002, "Hardware Anamorphic"},
                                 {1003, "Hardware Center Cut"}};

// A kBool entry reads and writes the single byte at its offset as 0 or 1, and a kWord entry moves
// four bytes.
enum FieldKind { kBool, kWord };

struct NumberValue {
  const char* name;
  FieldKind kind;
  size_t offset;
};

// Records the field's byte offset inside CardSettings, so one loop can load or save every entry.
#define CARD_FIELD(name, kind, field) {name, kind, offsetof(CardSettings, field)}
const NumberValue kNumbers[] = {
    CARD_FIELD("EnableDualLinkOutput", kBool, enableDualLinkOutput),
    CARD_FIELD("EnableVideoDesktop", kBool, enableVideoDesktop),
    CARD_FIELD("EnableVideoOutputInLegacyApplications", kBool, enableVideoOutputInLegacyApplications),
    CARD_FIELD("EnableDownConversionOnAnalogOutput", kBool, enableDownConversionOnAnalogOutput),
    CARD_FIELD("SyncOutputFramesSingleFieldOnly", kBool, syncOutputFramesSingleFieldOnly),
    CARD_FIELD("Enable32PulldownOnHDTVOutput", kBool, enable32PulldownOnHdtvOutput),
    CARD_FIELD("AFrameReference", kWord, aFrameReference),
    CARD_FIELD("GenlockOffset", kWord, genlockOffset),
    CARD_FIELD("StoreVANCLine1", kBool, storeVancLine1),
    CARD_FIELD("StoreVANCLine2", kBool, storeVancLine2),
    CARD_FIELD("StoreVANCLine3", kBool, storeVancLine3),
    CARD_FIELD("VANCLine1", kWord, vancLine1),
    CARD_FIELD("VANCLine2", kWord, vancLine2),
    CARD_FIELD("VANCLine3", kWord, vancLine3),
    CARD_FIELD("HideVANCLine1", kBool, hideVancLine1),
    CARD_FIELD("HideVANCLine2", kBool, hideVancLine2),
    CARD_FIELD("HideVANCLine3", kBool, hideVancLine3),
    CARD_FIELD("AnalogInputVideoCompositeGain", kWord, analogInputVideoCompositeGain),
    CARD_FIELD("AnalogInputVideoGain", kWord, analogInputVideoGain),
    CARD_FIELD("AnalogInputGainCb", kWord, analogInputGainCb),
    CARD_FIELD("AnalogInputGainCr", kWord, analogInputGainCr),
    CARD_FIELD("EnableGammaCorrectionOnInput", kBool, enableGammaCorrectionOnInput),
};
#undef CARD_FIELD

struct GammaValue {
  const char* name;
  size_t offset;
};
// Each gamma table is 1024 uint16_t entries, so 2048 bytes, as the static_assert checks.
const GammaValue kGammas[] = {{"InputRedGammaTableData", offsetof(CardSettings, inputRedGamma)},
                              {"InputGreenGammaTableData", offsetof(CardSettings, inputGreenGamma)},
                              {"InputBlueGammaTableData", offsetof(CardSettings, inputBlueGamma)}};
const DWORD kGammaBytes = 2048;
static_assert(sizeof(CardSettings::inputRedGamma) == kGammaBytes, "gamma table");

// Maps every input to itself (0 to 0, 1023 to 1023), which is the default for each gamma table.
void SetIdentity(uint16_t* table) {
  for (uint16_t i = 0; i < 1024; ++i) table[i] = i;
}

void KeyPath(uint32_t cardIndex, char (&path)[128]) {
  // For example, card index 2 gives the root followed by the subkey "00000002".
  std::snprintf(path, sizeof path, "%s\\%08X", kCardSettingsRoot, cardIndex);
}

// Matching is exact and case-sensitive. A missing value, a value of another type or an unknown
// text leaves the field at its default.
template <size_t N>
void ReadText(HKEY key, const char* name, const Name (&names)[N], uint32_t* field) {
  char text[128];
  DWORD size = sizeof text;
  DWORD type = 0;
  std::memset(text, 0, sizeof text);
  if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return;
  // The count is bounded by the bytes actually returned, because a stored string need not end in a
  // terminator. The buffer was zeroed before the read.
  const size_t length = strnlen(text, size < sizeof text ? size : sizeof text);
  for (const Name& n : names) {
    if (std::strlen(n.text) == length && std::memcmp(n.text, text, length) == 0) {
      *field = n.value;
      return;
    }
  }
}

// Numbers are taken whatever their registry type; a short value leaves
// the rest of the word zero.
bool ReadNumber(HKEY key, const char* name, uint32_t* value) {
  *value = 0;
  // A value larger than four bytes fails the query, so ReadNumber answers false and the field
  // keeps its default.
  DWORD size = sizeof *value;
  return RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS;
}

// Sets or clears only the given bit and leaves the rest of the word alone.
void SetBit(uint32_t* word, uint32_t bit, bool on) { *word = on ? (*word | bit) : (*word & ~bit); }

template <size_t N>
const char* TextOf(const Name (&names)[N], uint32_t value) {
  // Answers nullptr for a value with no entry, and each caller decides on the fallback.
  for (const Name& n : names)
    if (n.value == value) return n.text;
  return nullptr;
}

void WriteText(HKEY key, const char* name, const char* text) {
  // The length includes the terminating zero, as REG_SZ data expects.
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                 static_cast<DWORD>(std::strlen(text) + 1));
}

void WriteNumber(HKEY key, const char* name, uint32_t value) {
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Opens the card's key, creating it when missing. A user who may not
// write the key still reads it (HKLM is read-only to standard users).
LONG OpenKey(uint32_t cardIndex, bool forWriting, HKEY* key) {
  char path[128];
  KeyPath(cardIndex, path);
  // Tries full access first, and creates the subkey when it is missing.
  const LONG created = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, const_cast<char*>(""), REG_OPTION_NON_VOLATILE,
                                       KEY_ALL_ACCESS, nullptr, key, nullptr);
  // A failed create is final when writing. When reading, the code falls back to opening the key
  // read-only.
  if (created == ERROR_SUCCESS || forWriting) return created;
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key);
}

}  // namespace

void SetDefaultCardSettings(uint32_t cardType, CardSettings* out) {
  if (!out) return;
  // Every field not set below starts at zero.
  std::memset(out, 0, sizeof *out);
  out->analogVideoOutput = 1;
  out->outputFlags = kCardLevel75;
  out->videoInputSource = 0;
  out->inputFlags = kCardLevel75;
  out->blackToDeckInCapture = 1;
  out->audioInputSource = 0;
  out->enableVideoDesktop = 1;
  out->vancLine1 = 18;
  out->vancLine2 = 19;
  out->vancLine3 = 20;
  out->hideVancLine1 = out->hideVancLine2 = out->hideVancLine3 = 1;
  SetIdentity(out->inputRedGamma);
  SetIdentity(out->inputGreenGamma);
  SetIdentity(out->inputBlueGamma);
  // Only these card types change the defaults. A blackToDeckInCapture of 0 is "None" and 2 is
  // "Analog" in kBlackToDeck.
  switch (cardType) {
    case 3: case 5: case 14: case 15:
      out->videoInputSource = 1;
      out->blackToDeckInCapture = 2;
      out->audioInputSource = 2;
      break;
    case 9: case 10: case 21: case 22:
      out->blackToDeckInCapture = 0;
      break;
    default:
      break;
  }
}

void LoadCardSettings(uint32_t cardIndex, uint32_t cardType, CardSettings* out) {
  if (!out) return;
  SetDefaultCardSettings(cardType, out);
  HKEY key = nullptr;
  // With no readable key, the defaults are the whole result.
  if (OpenKey(cardIndex, false, &key) != ERROR_SUCCESS) return;

  ReadText(key, "AnalogVideoOutput", kAnalogOutputs, &out->analogVideoOutput);
  ReadText(key, "VideoInputSource", kInputSources, &out->videoInputSource);
  ReadText(key, "BlackToDeckInCapture", kBlackToDeck, &out->blackToDeckInCapture);
  ReadText(key, "AudioInputSource", kAudioSources, &out->audioInputSource);
  ReadText(key, "HDTVDownConversionOnOutput", kDownConversions, &out->hdtvDownConversionOnOutput);

  uint32_t value = 0;
  // The single Level75 value drives the same bit in both the output and the input flags.
  if (ReadNumber(key, "Level75", &value)) {
    SetBit(&out->outputFlags, kCardLevel75, value != 0);
    SetBit(&out->inputFlags, kCardLevel75, value != 0);
  }
  if (ReadNumber(key, "ComponentOutputBetacamLevels", &value))
    SetBit(&out->outputFlags, kCardBetacamLevels, value != 0);
  if (ReadNumber(key, "ComponentInputBetacamLevels", &value))
    SetBit(&out->inputFlags, kCardBetacamLevels, value != 0);
  uint8_t* base = reinterpret_cast<uint8_t*>(out);
  for (const NumberValue& n : kNumbers) {
    if (!ReadNumber(key, n.name, &value)) continue;
    // Any nonzero number becomes a byte of 1.
    if (n.kind == kBool) base[n.offset] = value != 0 ? 1 : 0;
    else std::memcpy(base + n.offset, &value, sizeof value);
  }
  for (const GammaValue& g : kGammas) {
    uint16_t* table = reinterpret_cast<uint16_t*>(base + g.offset);
    DWORD size = kGammaBytes;
    DWORD type = 0;
    const LONG read = RegQueryValueExA(key, g.name, nullptr, &type, reinterpret_cast<BYTE*>(table), &size);
    // A gamma table that is missing, of the wrong type or of any size other than 2048 bytes is
    // reset to identity, so a partial read never survives.
    if (read != ERROR_SUCCESS || type != REG_BINARY || size != kGammaBytes) SetIdentity(table);
  }
  RegCloseKey(key);
}

// The results of individual writes are not checked. The answer is the open error or RegCloseKey's
// result.
LONG SaveCardSettings(uint32_t cardIndex, const CardSettings* settings) {
  if (!settings) return ERROR_INVALID_PARAMETER;
  HKEY key = nullptr;
  const LONG opened = OpenKey(cardIndex, true, &key);
  if (opened != ERROR_SUCCESS) return opened;

  const char* analog = TextOf(kAnalogOutputs, settings->analogVideoOutput);
  // A field value with no text is saved as the first text its table offers, except for
  // AudioInputSource, which is then left unwritten.
  WriteText(key, "AnalogVideoOutput", analog ? analog : "Component");
  const char* input = TextOf(kInputSources, settings->videoInputSource);
  WriteText(key, "VideoInputSource", input ? input : "SDI");
  WriteNumber(key, "Level75", (settings->outputFlags & kCardLevel75) ? 1 : 0);
  WriteNumber(key, "ComponentOutputBetacamLevels", (settings->outputFlags & kCardBetacamLevels) ? 1 : 0);
  WriteNumber(key, "ComponentInputBetacamLevels", (settings->inputFlags & kCardBetacamLevels) ? 1 : 0);
  const char* black = TextOf(kBlackToDeck, settings->blackToDeckInCapture);
  WriteText(key, "BlackToDeckInCapture", black ? black : "None");
  if (const char* audio = TextOf(kAudioSources, settings->audioInputSource))
    WriteText(key, "AudioInputSource", audio);
  const char* down = TextOf(kDownConversions, settings->hdtvDownConversionOnOutput);
  WriteText(key, "HDTVDownConversionOnOutput", down ? down : "Off");

  const uint8_t* base = reinterpret_cast<const uint8_t*>(settings);
  for (const NumberValue& n : kNumbers) {
    uint32_t value = 0;
    // Bools are saved as 0 or 1 whatever byte the field holds.
    if (n.kind == kBool) value = base[n.offset] != 0 ? 1 : 0;
    else std::memcpy(&value, base + n.offset, sizeof value);
    WriteNumber(key, n.name, value);
  }
  for (const GammaValue& g : kGammas)
    RegSetValueExA(key, g.name, 0, REG_BINARY, base + g.offset, kGammaBytes);
  return RegCloseKey(key);
}
