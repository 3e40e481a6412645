// The test environment of the importer tests that convert pixels.
#pragma once
#include "ImportTestSupport.h"
#include "PixelLib.h"

namespace imptest {

// The player loaded and the importer's pixel library started, as after the
// host's start-up selector.
class PlayerAndPixels : public PlayerLoaded {
 public:
  void SetUp() override {
    PlayerLoaded::SetUp();
    InitPixelLibrary();
  }
};

}  // namespace imptest
