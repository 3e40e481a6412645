// A host stand-in with a simulated card for in-process playback tests.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "CardContext.h"
#include "CardTestDevices.h"
#include "PlayEntry.h"
#include "PlaybackInstance.h"
#include "SimCard.h"
#include "SimPlayback.h"

// The bytes of one of ffmpeg's reference files.
inline std::vector<uint8_t> ReadRefFile(const char* name) {
  const char* dir = std::getenv("VYR_PLAYBACK_REFS");
  std::ifstream in(std::string(dir ? dir : "") + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Whether a card with these capability bits shows a frame of this driver
// pixel code at this width: 4:2:2 always, RGB unless HD must be 4:2:2,
// r210 only on a card that says it takes it.
inline bool CardShows(uint32_t code, int32_t width, uint32_t caps) {
  const bool hd422 = width > 720 && (caps & kCardCapHdNeedsYuv);
  switch (code) {
    case 0x32767579:  // '2vuy'
    case 0x76323130:  // 'v210'
      return true;
    case 0x42475241:  // 'BGRA'
    case 32:          // ARGB
      return !hd422;
    case 0x72323130:  // 'r210'
      return !hd422 && (caps & kCardCapR210);
    default:
      return false;
  }
}

// The frame descriptor at the head of a schedule record the card received.
struct CardFrame {
  const uint8_t* data;
  uint32_t lineBytes, pitch, lines, format, flags;
  explicit CardFrame(const uint8_t* rec) {
    uint64_t address;
    std::memcpy(&address, rec, 8);
    data = reinterpret_cast<const uint8_t*>(uintptr_t(address));
    std::memcpy(&lineBytes, rec + 8, 4);
    std::memcpy(&pitch, rec + 12, 4);
    std::memcpy(&lines, rec + 16, 4);
    std::memcpy(&format, rec + 24, 4);
    std::memcpy(&flags, rec + 28, 4);
  }
};

class PlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimCard::Install();
    card.reset(new SimCard);
    ASSERT_TRUE(card->Attach(cardtest::DevicePath(0).c_str()));
    ASSERT_TRUE(cardtest::RegisterCards(1));
    sim.reset(new SimPlaybackHost(host));
    sim->SetSequence(720, 486, 30000, 1001, 0x59565955);
    sim->SetTimebase(30000, 1001);
    // The host starts the module before it makes any instance.
    ASSERT_EQ(0, host.StartUp(xPlayEntry));
  }
  void TearDown() override {
    EXPECT_EQ(CardContextUsers(), 0);
    EXPECT_EQ(SimHost::LiveBlocks(), 0);
    EXPECT_TRUE(SimHost::GuardsIntact());
    cardtest::RemoveCards();
    SimCard::Uninstall();
  }
  int32_t Call(uint32_t selector, void* instanceArg, void* selectorArg) {
    return xPlayEntry(selector, host.StdParms(), instanceArg, selectorArg);
  }
  int32_t CreateTimeline(PlaybackInstance** slot, int32_t playmodId = 7, int32_t timelineId = 3) {
    std::vector<uint8_t> rec = sim->TimelineRecord(30000, 1001, 100, playmodId, timelineId);
    return Call(21, slot, rec.data());
  }
  int32_t Dispose(PlaybackInstance* instance) { return Call(12, instance, nullptr); }
  // Prerolls from 0 to out and answers the frames that put on the card.
  std::vector<SimCard::Scheduled> ScheduleFromStart(PlaybackInstance* instance, int64_t out) {
    const size_t before = card->ScheduledFrames().size();
    SimPreroll p = {0, out, 0, 0, 1.0f, 0, 0, 0};
    EXPECT_EQ(0, Call(60, instance, &p));
    const std::vector<SimCard::Scheduled> all = card->ScheduledFrames();
    return std::vector<SimCard::Scheduled>(all.begin() + std::min(before, all.size()), all.end());
  }
  int32_t Segment(PlaybackInstance* instance, int64_t start, int64_t end, const void* node) {
    std::vector<uint8_t> rec = sim->SegmentRecord(start, end, node);
    return Call(31, instance, rec.data());
  }

  SimHost host{800};
  std::unique_ptr<SimPlaybackHost> sim;
  std::unique_ptr<SimCard> card;
};
