// The simulated driver on its own: request checks and its clock.
#include <gtest/gtest.h>

#include <cstring>

#include "CardDevice.h"
#include "SimCard.h"

namespace {

// One request shape the card must accept: function number, transfer method and the exact input and
// output sizes.
struct Probe {
  uint32_t fn, method, inSize, outSize;
};

// Each accepted shape is tried as is, then with the method's bit 1 flipped (3 becomes 1, 0 becomes
// 2, 1 becomes 3), with one input byte too many and with one output byte too few; each variant
// must fail with error 87. The test leaves out the longer input for 0x909 and the shorter output
// for 0x962.
TEST(SimCardTest, ChecksMethodAndSizesOfEachRequest) {
  SimCard card;
  uint8_t in[4096] = {}, out[4096] = {};
  DWORD returned = 0;
  const Probe good[] = {{0x900, 3, 8, 0},  {0x906, 3, 48, 4}, {0x909, 3, 30, 0}, {0x944, 0, 0, 4},
                        {0x945, 0, 0, 8},  {0x96b, 0, 0, 4096}, {0x962, 1, 0, 100}, {0x90e, 3, 20, 0},
                        {0x917, 0, 24, 4}, {0x963, 0, 0, 12}};
  for (const Probe& p : good) {
    EXPECT_TRUE(card.Control(CardControlCode(p.fn, p.method), p.inSize ? in : nullptr, p.inSize,
                             p.outSize ? out : nullptr, p.outSize, &returned))
        << std::hex << p.fn;
    // Another method, one byte more in, one byte less out: error 87.
    EXPECT_FALSE(card.Control(CardControlCode(p.fn, p.method ^ 2), p.inSize ? in : nullptr, p.inSize,
                              p.outSize ? out : nullptr, p.outSize, &returned));
    EXPECT_EQ(87u, GetLastError()) << std::hex << p.fn;
    if (p.fn != 0x909) {
      // The buffer is passed even where the good size was 0, so the check meets a one-byte input
      // rather than a null pointer with a length.
      EXPECT_FALSE(card.Control(CardControlCode(p.fn, p.method), in, p.inSize + 1, p.outSize ? out : nullptr,
                                p.outSize, &returned));
      EXPECT_EQ(87u, GetLastError()) << std::hex << p.fn;
    }
    if (p.outSize && p.fn != 0x962) {
      EXPECT_FALSE(card.Control(CardControlCode(p.fn, p.method), p.inSize ? in : nullptr, p.inSize, out,
                                p.outSize - 1, &returned));
      EXPECT_EQ(87u, GetLastError()) << std::hex << p.fn;
    }
  }
  // A buffer length without a buffer.
  EXPECT_FALSE(card.Control(CardControlCode(0x901, 3), nullptr, 12, nullptr, 0, &returned));
  EXPECT_EQ(87u, GetLastError());
  // Unknown function or device type.
  EXPECT_FALSE(card.Control(CardControlCode(0x999, 3), nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(1u, GetLastError());
  // This uses the same function and method as a known request with only bit 16 flipped, and it
  // must still give error 1 rather than 87.
  EXPECT_FALSE(card.Control(CardControlCode(0x902, 3) ^ (1u << 16), nullptr, 0, nullptr, 0, &returned));
  EXPECT_EQ(1u, GetLastError());
  // Calls() lists requests in arrival order, so its first entry is the first good probe.
  EXPECT_EQ(good[0].fn, card.Calls().front().fn);
}

// Builds the 48-byte frame record. Bytes 0 to 7 hold the data address, bytes 8 to 19 hold the
// words 16, 16 and 2, bytes 32 to 43 hold the time followed by two words of 100, and byte 44 holds
// the id. The function returns the card's 4-byte answer: 1 when the frame was taken in time and 0
// when its time had passed.
uint32_t Schedule(SimCard& card, uint32_t time, uint8_t id, const void* data) {
  uint8_t record[48] = {};
  // The address always fills 8 bytes, so a 32-bit build stores zero in the upper half.
  const uint64_t address = reinterpret_cast<uintptr_t>(data);
  const uint32_t words[] = {16, 16, 2};
  std::memcpy(record, &address, 8);
  std::memcpy(record + 8, words, sizeof words);
  const uint32_t times[] = {time, 100, 100};
  std::memcpy(record + 32, times, sizeof times);
  record[44] = id;
  // The answer starts at 0xFF so that an answer the card never wrote cannot pass for 0 or 1.
  uint32_t answer = 0xFF;
  DWORD returned = 0;
  EXPECT_TRUE(card.Control(CardControlCode(0x906, 3), record, 48, &answer, 4, &returned));
  return answer;
}

TEST(SimCardTest, RealTimeClockCompletesFramesInOrder) {
  SimCard card;
  static uint8_t frame[32];
  DWORD returned = 0;
  uint32_t mode[3] = {1080, 30u << 16, 0};
  ASSERT_TRUE(card.Control(CardControlCode(0x901, 3), mode, 12, nullptr, 0, &returned));
  // Ids 0 to 4 get times 400, 300, 200, 100 and 0, the reverse of their arrival order. The
  // expected completion order 4, 3, 2, 1, 0 therefore shows that frames complete by time.
  for (uint8_t id = 0; id < 5; ++id) EXPECT_EQ(1u, Schedule(card, 400u - id * 100u, id, frame));
  card.UseRealTime(50.0);  // 1500 frames a second of real time
  uint32_t start[2] = {0, 100};
  ASSERT_TRUE(card.Control(CardControlCode(0x908, 3), start, 8, nullptr, 0, &returned));
  uint8_t ids[30];
  uint32_t collected = 0;
  uint8_t order[5] = {};
  for (int wait = 0; wait < 5000 && collected < 5; ++wait) {  // bounded: five seconds at most
    Sleep(1);
    // The buffer is cleared before each poll, and only the first `returned` bytes are read as
    // completed ids.
    std::memset(ids, 0, sizeof ids);
    ASSERT_TRUE(card.Control(CardControlCode(0x909, 3), ids, sizeof ids, nullptr, 0, &returned));
    for (DWORD i = 0; i < returned && collected < 5; ++i) order[collected++] = ids[i];
  }
  ASSERT_EQ(5u, collected);
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(4 - i, order[i]);
  // The last frame starts at 400 and lasts 100, so the position has passed 500 once all five are
  // done.
  EXPECT_GE(card.Position(), 500u);
  EXPECT_EQ(0u, Schedule(card, 100, 9, frame));  // its time has passed
  EXPECT_TRUE(card.ScheduledFrames().back().late);
  // Position is read twice only after the manual clock stops time, so both reads must agree.
  card.UseManualClock();
  const uint32_t frozen = card.Position();
  EXPECT_EQ(frozen, card.Position());
}

// The status block runs on its own, as under the driver's frame interrupt:
// its counter and frame time move with no request arriving, and stand still
// on the manual clock.
TEST(SimCardTest, StatusBlockRunsOnTheCardsClock) {
  SimCard card;
  DWORD returned = 0;
  uint32_t mode[3] = {1080, 30u << 16, 0};
  ASSERT_TRUE(card.Control(CardControlCode(0x901, 3), mode, 12, nullptr, 0, &returned));
  const volatile uint8_t* block = static_cast<const volatile uint8_t*>(card.StatusBlock());
  // The counter is the 32-bit word at byte 4 of the status block, and the frame time is the 64-bit
  // word at byte 8.
  auto counter = [&] { return *reinterpret_cast<const volatile uint32_t*>(block + 4); };
  auto frameTime = [&] { return *reinterpret_cast<const volatile uint64_t*>(block + 8); };
  Sleep(50);
  EXPECT_EQ(0u, counter());  // manual: nothing moves
  card.UseRealTime(50.0);    // 1500 frames a second
  // The request count is taken before the wait and compared after it, which shows the ticker alone
  // moved the counter.
  const size_t calls = card.Calls().size();
  uint32_t first = 0;
  for (int wait = 0; wait < 2000 && (first = counter()) == 0; ++wait) Sleep(1);
  ASSERT_GT(first, 0u);
  uint32_t later = first;
  for (int wait = 0; wait < 2000 && later == first; ++wait) {
    Sleep(1);
    later = counter();
  }
  EXPECT_GT(later, first);
  EXPECT_EQ(calls, card.Calls().size());
  EXPECT_GT(card.Ticks(), 1u);
  card.UseManualClock();
  const uint32_t frozen = counter();
  // The frame time is the start of the counted frame.
  const uint64_t period = SimCard::kTicksPerSecond / 30;
  // One period is 10,000,000 / 30 = 333,333 ticks. A frozen counter of 12 should therefore give a
  // frame time near 3,999,996, within one period either way.
  EXPECT_NEAR(double(frameTime()), double(frozen) * double(period), double(period));
  Sleep(30);
  EXPECT_EQ(frozen, counter());
}

}  // namespace
