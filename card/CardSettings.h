// Per-card user settings kept in the registry under the driver's service
// key, one key per card named by its index.
#pragma once
#include <windows.h>

#include <cstdint>

struct CardSettings {
  uint32_t analogVideoOutput;  // 1 Component, 2 Composite, 3 SVideo
  uint32_t outputFlags;        // kCardLevel75, kCardBetacamLevels
  uint32_t videoInputSource;   // 0 SDI, 1 Component, 2 Composite, 3 SVideo
  uint32_t inputFlags;         // kCardLevel75, kCardBetacamLevels
  uint8_t enableDualLinkOutput;
  uint32_t blackToDeckInCapture;  // 0 None, 1 Digital, 2 Analog
  uint32_t audioInputSource;      // 0 SDI, 1 AESEBU, 2 Analog
  uint8_t enableVideoDesktop;
  uint8_t enableVideoOutputInLegacyApplications;
  uint32_t hdtvDownConversionOnOutput;  // 0, 1, 2, 1001, 1002, 1003
  uint8_t enableDownConversionOnAnalogOutput;
  uint8_t syncOutputFramesSingleFieldOnly;
  uint8_t enable32PulldownOnHdtvOutput;
  uint32_t aFrameReference;
  int32_t genlockOffset;
  uint8_t storeVancLine1, storeVancLine2, storeVancLine3;
  uint32_t vancLine1, vancLine2, vancLine3;
  uint8_t hideVancLine1, hideVancLine2, hideVancLine3;
  uint32_t analogInputVideoCompositeGain;
  uint32_t analogInputVideoGain;
  uint32_t analogInputGainCb;
  uint32_t analogInputGainCr;
  uint8_t enableGammaCorrectionOnInput;
  uint16_t inputRedGamma[1024];
  uint16_t inputGreenGamma[1024];
  uint16_t inputBlueGamma[1024];
};

const uint32_t kCardLevel75 = 1;
const uint32_t kCardBetacamLevels = 2;

extern const char kCardSettingsRoot[];  // under HKEY_LOCAL_MACHINE

void SetDefaultCardSettings(uint32_t cardType, CardSettings* out);
void LoadCardSettings(uint32_t cardIndex, uint32_t cardType, CardSettings* out);
LONG SaveCardSettings(uint32_t cardIndex, const CardSettings* settings);
