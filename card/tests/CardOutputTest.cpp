// CardOutput against the simulated driver: the bytes the driver receives.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CardDevice.h"
#include "CardOutput.h"
#include "CardSettings.h"
#include "CardTestDevices.h"
#include "SimCard.h"

using cardtest::DevicePath;

namespace {

// Reads a native 32-bit word at a byte offset. memcpy avoids reading a misaligned pointer.
uint32_t WordAt(const std::vector<uint8_t>& v, size_t offset) {
  uint32_t w;
  std::memcpy(&w, v.data() + offset, 4);
  return w;
}

// Zeroes every field, then fills the size, dimensions, bit count, compression and image size. A
// negative height describes a top-down image.
FrameFormat Format(int32_t width, int32_t height, uint32_t bits, uint32_t compression, uint32_t sizeImage) {
  FrameFormat f = {};
  f.biSize = sizeof f;
  f.biWidth = width;
  f.biHeight = height;
  f.biBitCount = static_cast<WORD>(bits);
  f.biCompression = compression;
  f.biSizeImage = sizeImage;
  return f;
}

// Fixture: one card with kCardCapHdNeedsYuv, opened through CardOutput. failure starts at 9 so the
// assertion proves OpenCard writes 0.
class CardOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimCard::Install();
    card_.reset(new SimCard);
    ASSERT_TRUE(card_->Attach(DevicePath(0).c_str()));
    card_->SetCapabilityFlags(kCardCapHdNeedsYuv);
    ASSERT_TRUE(cardtest::RegisterCards(1));
    uint32_t failure = 9;
    out_.OpenCard(&failure);
    ASSERT_EQ(0u, failure);
    ASSERT_NE(nullptr, out_.Device());
  }
  void TearDown() override {
    out_.CloseCard();
    cardtest::RemoveCards();
    SimCard::Uninstall();
  }
  // 1280x720 at 24000/1001 with the VariCam flag set, which gives a time scale of 2.5025.
  void VariCam() {
    FrameFormat f = Format(1280, 720, 16, kFourccUYVY, 1280 * 2 * 720);
    ASSERT_EQ(0, out_.SetVideoMode(&f, 24000, 1001, 1));
  }

  std::unique_ptr<SimCard> card_;
  CardOutput out_;
  // Four lines of 1280 pixels at 4 bytes each, large enough for every frame these tests describe.
  uint8_t frame_[1280 * 4 * 4] = {};
};

TEST_F(CardOutputTest, CapabilitiesChooseTheOutputFormats) {
  EXPECT_EQ(1, out_.HdRequiresYuv());
  EXPECT_EQ(1, out_.NoR210Output());
  // Capability flags take effect only on the next open, so the card is closed and reopened before
  // they are checked.
  card_->SetCapabilityFlags(kCardCapR210);
  uint32_t failure = 9;
  out_.CloseCard();
  out_.OpenCard(&failure);
  EXPECT_EQ(0, out_.HdRequiresYuv());
  EXPECT_EQ(0, out_.NoR210Output());
  out_.CloseCard();
  // A refused 0x942 on this open sets failure to 1 but still leaves a device.
  card_->AddFault(0x942, 3, SimCard::kRefuse);  // the third open
  out_.OpenCard(&failure);
  EXPECT_EQ(1u, failure);  // the card stays open
  EXPECT_NE(nullptr, out_.Device());
}

// One SetVideoMode call, the three words of the 12-byte mode the driver should receive, and the
// TimeScale that should follow.
struct ModeCase {
  int32_t width, height;
  uint32_t num, den;
  uint8_t variCam;
  uint32_t lines, rate, flags;
  double scale;
};

TEST_F(CardOutputTest, VideoModeAsTheDriverReceivesIt) {
  // Rates go out as frames per second x 65536, so 24 gives 1572864 and 24000/1001 gives 1571291.
  // Standard-definition modes go out as 486 lines at 30000/1001 (1964114), with flag 4 for
  // 24000/1001. 2048x1080 goes out as 1556 lines. VariCam 720p sends 60 (3932160) and scales times
  // by 60 / (24000/1001) = 2.5025. At 1080 lines the VariCam flag changes nothing, and 12/1 sends
  // rate 0.
  const ModeCase cases[] = {
      {720, 480, 24000, 1001, 0, 486, 1964114, 4, 1.0},
      {720, 480, 30000, 1001, 0, 486, 1964114, 0, 1.0},
      {720, 486, 24000, 1001, 0, 486, 1964114, 4, 1.0},
      {2048, 1556, 24, 1, 0, 1556, 1572864, 0, 1.0},
      {2048, 1080, 24000, 1001, 0, 1556, 1571291, 0, 1.0},
      {1280, 720, 24000, 1001, 1, 720, 3932160, 0, 2.5025},
      {1280, 720, 24000, 1001, 0, 720, 1571291, 0, 1.0},
      {1920, 1080, 12, 1, 0, 1080, 0, 0, 1.0},
      {1920, 1080, 25, 1, 1, 1080, 1638400, 0, 1.0},
  };
  for (const ModeCase& c : cases) {
    FrameFormat f = Format(c.width, c.height, 16, kFourccUYVY, 0);
    ASSERT_EQ(0, out_.SetVideoMode(&f, c.num, c.den, c.variCam));
    const auto mode = card_->VideoModes().back();
    ASSERT_EQ(12u, mode.size());
    EXPECT_EQ(c.lines, WordAt(mode, 0)) << c.width << "x" << c.height;
    EXPECT_EQ(c.rate, WordAt(mode, 4)) << c.width << "x" << c.height << " " << c.num;
    EXPECT_EQ(c.flags, WordAt(mode, 8)) << c.width << "x" << c.height;
    EXPECT_DOUBLE_EQ(c.scale, out_.TimeScale());
  }
  // A null format answers E_POINTER. The fault is aimed at the next 0x901 call, so a refused mode
  // request answers E_FAIL.
  EXPECT_EQ(E_POINTER, out_.SetVideoMode(nullptr, 24, 1, 0));
  card_->AddFault(0x901, static_cast<uint32_t>(card_->CallsOf(0x901).size() + 1), SimCard::kRefuse);
  FrameFormat f = Format(1920, 1080, 16, kFourccUYVY, 0);
  EXPECT_EQ(E_FAIL, out_.SetVideoMode(&f, 25, 1, 0));
}

struct DescriptorCase {
  FrameFormat format;
  uint32_t pitch;
  uint32_t bytesPerLine, lines, flags;
};

TEST_F(CardOutputTest, FrameDescriptorsAsTheDriverReceivesThem) {
  // bytesPerLine is the row bytes (8 pixels x 4 bytes = 32), clamped to the pitch when the pitch
  // is smaller (UYVY rows of 16 bytes with pitch 12 give 12). Flag 2 appears only for RGB with a
  // positive height.
  const DescriptorCase cases[] = {
      {Format(8, 4, 32, BI_RGB, 8 * 4 * 4), 64, 32, 4, 2},      // bottom-up RGB
      {Format(8, -4, 32, BI_RGB, 8 * 4 * 4), 64, 32, 4, 0},     // top-down RGB
      {Format(48, 4, 20, kFourccV210, 128 * 4), 128, 128, 4, 0}, // v210 never flagged
      {Format(8, 4, 16, kFourccUYVY, 16 * 4), 12, 12, 4, 0},    // pitch below the row bytes
      {Format(8, 4, 32, kFourccARGB, 32 * 4), 64, 32, 4, 0},
  };
  for (const DescriptorCase& c : cases) {
    ASSERT_EQ(0, out_.ShowStill(c.pitch, &c.format, frame_));
    const auto d = card_->Stills().back();
    // A 32-byte descriptor: an 8-byte address, then bytesPerLine, pitch, lines, a zero word, pixel
    // format and flags.
    ASSERT_EQ(32u, d.size());
    uint64_t address;
    std::memcpy(&address, d.data(), 8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(frame_), address);
    EXPECT_EQ(c.bytesPerLine, WordAt(d, 8));
    EXPECT_EQ(c.pitch, WordAt(d, 12));
    EXPECT_EQ(c.lines, WordAt(d, 16));
    EXPECT_EQ(0u, WordAt(d, 20));
    EXPECT_EQ(DriverPixelFormat(c.format.biCompression), WordAt(d, 24));
    EXPECT_EQ(c.flags, WordAt(d, 28));
  }
}

TEST_F(CardOutputTest, FrameAddressIsZeroExtended) {
  // A buffer as high as the process allows (above 2 GiB in a large-address-aware 32-bit host).
  void* high = VirtualAlloc(nullptr, 65536, MEM_COMMIT | MEM_RESERVE | MEM_TOP_DOWN, PAGE_READWRITE);
  ASSERT_NE(nullptr, high);
  FrameFormat f = Format(8, 4, 16, kFourccUYVY, 64);
  ASSERT_EQ(0, out_.ShowStill(16, &f, high));
  uint64_t address;
  std::memcpy(&address, card_->Stills().back().data(), 8);
  EXPECT_EQ(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(high)), address);
  VirtualFree(high, 0, MEM_RELEASE);

  CardFrameDescriptor d;
  // An address with its top bit set checks that widening to 64 bits does not sign-extend. The test
  // never touches memory at this address.
  const void* above2g = reinterpret_cast<const void*>(static_cast<uintptr_t>(0x80001000u));
  ASSERT_EQ(0, MakeCardFrameDescriptor(&d, 16, &f, above2g));
  EXPECT_EQ(0x80001000ull, d.address);
}

TEST_F(CardOutputTest, FrameOfNoLinesIsRefusedAndNothingSent) {
  // A zero height is refused with E_INVALIDARG, and a null format or null data with E_POINTER.
  // None of these sends a request.
  FrameFormat f = Format(8, 0, 16, kFourccUYVY, 64);
  CardFrameDescriptor d;
  EXPECT_EQ(E_INVALIDARG, MakeCardFrameDescriptor(&d, 16, &f, frame_));
  const size_t calls = card_->Calls().size();
  EXPECT_EQ(E_INVALIDARG, out_.ShowStill(16, &f, frame_));
  EXPECT_EQ(E_INVALIDARG, out_.ScheduleFrame(16, &f, frame_, 0, 100, 1));
  EXPECT_EQ(E_POINTER, out_.ScheduleFrame(16, nullptr, frame_, 0, 100, 1));
  EXPECT_EQ(E_POINTER, out_.ScheduleFrame(16, &f, nullptr, 0, 100, 1));
  EXPECT_EQ(calls, card_->Calls().size());
}

TEST_F(CardOutputTest, VariCamScalesTimesButNotRateOrDuration) {
  VariCam();
  FrameFormat f = Format(1280, 4, 16, kFourccUYVY, 1280 * 2 * 4);
  // Time 100 and duration 100, each times 2.5025, give 250 after truncation. The unscaled duration
  // stays 100.
  ASSERT_EQ(0, out_.ScheduleFrame(2560, &f, frame_, 100, 100, 7));
  const auto s = card_->ScheduledFrames().back();
  EXPECT_EQ(250u, s.time);
  EXPECT_EQ(250u, s.scaledDuration);
  EXPECT_EQ(100u, s.duration);
  EXPECT_EQ(7, s.id);
  ASSERT_EQ(0, out_.StartScheduledPlayback(100, 100));
  // The start time is scaled to 250, while the rate of 100 goes out unscaled.
  const auto start = card_->CallsOf(0x908).back().input;
  EXPECT_EQ(250u, WordAt(start, 0));
  EXPECT_EQ(100u, WordAt(start, 4));
  uint32_t position = 0;
  ASSERT_EQ(0, out_.GetPosition(&position));
  EXPECT_EQ(99u, position);  // 250 / 2.5025, truncated
  // Refused: the caller's word is rescaled all the same.
  card_->AddFault(0x90a, 2, SimCard::kRefuse);
  position = 1000;
  EXPECT_EQ(E_FAIL, out_.GetPosition(&position));
  // Even though the request fails, 1000 / 2.5025 = 399.6 truncates to 399.
  EXPECT_EQ(399u, position);
}

TEST_F(CardOutputTest, ScheduleAnswersInTimeLateOrRefused) {
  FrameFormat f = Format(8, 4, 16, kFourccUYVY, 64);
  // ScheduleFrame answers 0 when the frame is in time, 1 when it is late and E_FAIL when the
  // driver refuses it.
  EXPECT_EQ(0, out_.ScheduleFrame(16, &f, frame_, 0, 100, 0));
  card_->AddFault(0x906, 2, SimCard::kLate);
  EXPECT_EQ(1, out_.ScheduleFrame(16, &f, frame_, 100, 100, 1));
  card_->AddFault(0x906, 3, SimCard::kRefuse);
  EXPECT_EQ(E_FAIL, out_.ScheduleFrame(16, &f, frame_, 200, 100, 2));
  // Past its time once the card runs: late.
  ASSERT_EQ(0, out_.StartScheduledPlayback(0, 100));
  // After 30 frames of 100 the position is 3000. Time 1000 has already passed and is late, while
  // 5000 is still ahead.
  card_->Advance(SimCard::kTicksPerSecond);  // 30 frames
  EXPECT_EQ(1, out_.ScheduleFrame(16, &f, frame_, 1000, 100, 3));
  EXPECT_EQ(0, out_.ScheduleFrame(16, &f, frame_, 5000, 100, 4));
}

TEST_F(CardOutputTest, CompletedFramesZeroTheBufferAndCountOnlySuccess) {
  FrameFormat f = Format(8, 4, 16, kFourccUYVY, 64);
  for (uint8_t id = 0; id < 4; ++id) ASSERT_EQ(0, out_.ScheduleFrame(16, &f, frame_, id * 100u, 100, id + 20));
  ASSERT_EQ(0, out_.StartScheduledPlayback(0, 100));
  // Two frame periods plus one tick, so frames 20 and 21 have been shown.
  card_->Advance(SimCard::kTicksPerSecond / 30 * 2 + 1);  // two frames shown
  uint8_t ids[30];
  std::memset(ids, 0xEE, sizeof ids);
  uint32_t length = 30;
  ASSERT_EQ(0, out_.GetCompletedFrames(ids, &length));
  ASSERT_EQ(2u, length);
  EXPECT_EQ(20, ids[0]);
  EXPECT_EQ(21, ids[1]);
  // Entries past the reported count are zeroed, overwriting the 0xEE fill.
  for (int i = 2; i < 30; ++i) EXPECT_EQ(0, ids[i]) << i;
  // CompletedTotal accumulates the ids reported across calls.
  EXPECT_EQ(2u, out_.CompletedTotal());

  card_->Advance(SimCard::kTicksPerSecond);
  // A refused request adds nothing to the total.
  card_->AddFault(0x909, 2, SimCard::kRefuse);
  length = 30;
  EXPECT_EQ(E_FAIL, out_.GetCompletedFrames(ids, &length));
  EXPECT_EQ(2u, out_.CompletedTotal());
  // The driver claims too many frames. length 1 clamps the result, and the total rises by the
  // clamped count, not the claimed one.
  card_->AddFault(0x909, 3, SimCard::kTooManyCompleted);
  length = 1;
  ASSERT_EQ(0, out_.GetCompletedFrames(ids, &length));
  EXPECT_EQ(1u, length);
  EXPECT_EQ(3u, out_.CompletedTotal());
  ASSERT_EQ(0, out_.StartScheduledPlayback(0, 100));
  // Starting playback resets the total to 0.
  EXPECT_EQ(0u, out_.CompletedTotal());
  EXPECT_EQ(E_POINTER, out_.GetCompletedFrames(nullptr, &length));
}

TEST_F(CardOutputTest, SimulatedCardShowsFramesInTimeOrderAndSeesReusedBuffers) {
  FrameFormat f = Format(8, 4, 16, kFourccUYVY, 64);
  static uint8_t buffers[3][64];
  // Scheduled out of order; shown in time order.
  ASSERT_EQ(0, out_.ScheduleFrame(16, &f, buffers[2], 200, 100, 2));
  ASSERT_EQ(0, out_.ScheduleFrame(16, &f, buffers[0], 0, 100, 0));
  ASSERT_EQ(0, out_.ScheduleFrame(16, &f, buffers[1], 100, 100, 1));
  ASSERT_EQ(0, out_.StartScheduledPlayback(0, 100));
  buffers[2][5] = 0x55;  // written while still on the card
  card_->Advance(SimCard::kTicksPerSecond / 10);  // three frames at 30 per second
  uint8_t ids[30];
  uint32_t length = 30;
  ASSERT_EQ(0, out_.GetCompletedFrames(ids, &length));
  ASSERT_EQ(3u, length);
  EXPECT_EQ(0, ids[0]);
  EXPECT_EQ(1, ids[1]);
  EXPECT_EQ(2, ids[2]);
  // The write to buffers[2] while it was queued is the one reuse the simulator counted.
  EXPECT_EQ(1u, card_->ReusedBuffers());
  uint32_t position = 0;
  ASSERT_EQ(0, out_.GetPosition(&position));
  // Three frames of 100 each give a position of 300.
  EXPECT_EQ(300u, position);
  // Stopping hands back what is still queued.
  ASSERT_EQ(0, out_.ScheduleFrame(16, &f, buffers[0], 900, 100, 9));
  ASSERT_EQ(0, out_.StopScheduledPlayback());
  // StopScheduledPlayback sends 0 as its first word. The frame still queued, id 9, is then
  // reported as completed.
  EXPECT_EQ(0u, WordAt(card_->CallsOf(0x907).back().input, 0));
  length = 30;
  ASSERT_EQ(0, out_.GetCompletedFrames(ids, &length));
  ASSERT_EQ(1u, length);
  EXPECT_EQ(9, ids[0]);
}

TEST_F(CardOutputTest, CloseStopsVideoFirstAndReleasesTheDevice) {
  const size_t calls = card_->Calls().size();
  ASSERT_EQ(0, out_.CloseCard());
  const auto all = card_->Calls();
  // CloseCard makes exactly one request, 0x902, and then releases the device, which can be opened
  // exclusively afterwards.
  ASSERT_EQ(calls + 1, all.size());
  EXPECT_EQ(0x902u, all.back().fn);
  EXPECT_EQ(nullptr, out_.Device());
  HANDLE h = CreateFileA(DevicePath(0).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(INVALID_HANDLE_VALUE, h);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // A second CloseCard answers 0 and sends nothing.
  EXPECT_EQ(0, out_.CloseCard());
  EXPECT_EQ(calls + 1, card_->Calls().size());
}

struct VancCase {
  uint32_t store[3], hide[3];
  uint32_t expected;
};

TEST_F(CardOutputTest, HiddenVancLineCountFromTheCardsSettings) {
  card_->SetCardIndex(0xABC);
  card_->SetCardType(1, 14);
  // The key is kCardSettingsRoot plus the card index as eight hexadecimal digits: 0xABC becomes
  // 00000ABC.
  const std::string key = std::string(kCardSettingsRoot) + "\\00000ABC";
  const VancCase cases[] = {
      {{1, 0, 1}, {1, 1, 1}, 3},
      {{0, 1, 1}, {1, 1, 0}, 2},
      {{1, 0, 0}, {1, 1, 1}, 1},
      {{1, 1, 1}, {0, 0, 0}, 0},
      {{0, 0, 0}, {1, 1, 1}, 0},
  };
  for (const VancCase& c : cases) {
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i + 1);
      ASSERT_TRUE(cardtest::SetDword(key, ("StoreVANCLine" + n).c_str(), c.store[i]));
      ASSERT_TRUE(cardtest::SetDword(key, ("HideVANCLine" + n).c_str(), c.hide[i]));
    }
    // Each case's registry values show up without reopening the card, so the settings are read on
    // every call.
    EXPECT_EQ(c.expected, out_.HiddenVancLineCount());
  }
  // Refusing the next 0x944 request makes the count 0.
  card_->AddFault(0x944, static_cast<uint32_t>(card_->CallsOf(0x944).size() + 1), SimCard::kRefuse);
  EXPECT_EQ(0u, out_.HiddenVancLineCount());
  // Deletes the key so later runs start without these values.
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
}

}  // namespace
