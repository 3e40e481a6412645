// The card found through real SetupAPI enumeration and CreateFileA under
// Wine, its requests answered by the simulated driver behind the seam.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "CardDevice.h"
#include "CardOutput.h"
#include "CardTestDevices.h"
#include "ImportPatch.h"
#include "SimCard.h"
#include "testing/CardIoSeam.h"

using cardtest::DevicePath;

namespace {

class CardDeviceTest : public ::testing::Test {
 protected:
  // Install comes before the cards so each Attach links its device path to the simulated driver
  // behind the seam. The ASSERT inside the loop ends SetUp at the first path that fails to attach.
  void SetUp() override {
    SimCard::Install();
    for (int n = 0; n < 2; ++n) {
      cards_[n].reset(new SimCard);
      ASSERT_TRUE(cards_[n]->Attach(DevicePath(n).c_str())) << DevicePath(n);
      // 0x100 + n tags each card, so GetCardIndex shows which interface was opened: card 0 answers
      // 0x100 and card 1 answers 0x101.
      cards_[n]->SetCardIndex(0x100 + n);
    }
  }
  // Any device a test left open is closed before the cards and the seam go away, so no handle
  // outlives the simulated driver.
  void TearDown() override {
    if (device_) CloseCardDevice(device_);
    cardtest::RemoveCards();
    SimCard::Uninstall();
  }
  // The device file is closed when it can be opened exclusively again.
  static bool Closed(int n) {
    // Share mode 0 asks for exclusive access, and that fails while the library still holds the
    // device, so success means it was closed. The probe handle is closed at once so it cannot
    // block later opens.
    HANDLE h = CreateFileA(DevicePath(n).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  }
  // Registers count interfaces, then needs OpenCardDevice to report 1 and hand back a non-null
  // device.
  void Open(int count = 1) {
    ASSERT_TRUE(cardtest::RegisterCards(count));
    ASSERT_EQ(1, OpenCardDevice(&device_));
    ASSERT_NE(nullptr, device_);
  }
  SimCard& Card(int n = 0) { return *cards_[n]; }

  std::unique_ptr<SimCard> cards_[2];
  // Set by Open or by the tests themselves. TearDown closes it only when non-null, so a test that
  // closes it itself resets it to nullptr.
  CardDevice* device_ = nullptr;
};

TEST_F(CardDeviceTest, NoCardAnswersZeroAndCardOutputAnswersEPointer) {
  cardtest::RemoveCards();
  // Seeded with a non-null value, so the test proves OpenCardDevice writes nullptr on failure
  // rather than leaving the pointer alone.
  device_ = reinterpret_cast<CardDevice*>(1);
  EXPECT_EQ(0, OpenCardDevice(&device_));
  EXPECT_EQ(nullptr, device_);
  EXPECT_TRUE(Card().Calls().empty());

  // When OpenCard finds no card it reports failure 1. Every request below then answers E_POINTER
  // without reaching any driver.
  CardOutput out;
  uint32_t failure = 0;
  out.OpenCard(&failure);
  EXPECT_EQ(1u, failure);
  FrameFormat f = {};
  f.biWidth = 720;
  f.biHeight = 486;
  // The image size is 720 pixels x 2 bytes x 486 lines = 699840 bytes.
  f.biSizeImage = 720 * 2 * 486;
  uint8_t data[16] = {}, ids[30];
  uint32_t length = 30, position = 0;
  uint64_t time = 0;
  EXPECT_EQ(E_POINTER, out.SetVideoMode(&f, 30000, 1001, 0));
  EXPECT_EQ(E_POINTER, out.StopVideo());
  EXPECT_EQ(E_POINTER, out.StartScheduledPlayback(0, 100));
  EXPECT_EQ(E_POINTER, out.StopScheduledPlayback());
  EXPECT_EQ(E_POINTER, out.ScheduleFrame(1440, &f, data, 0, 100, 0));
  EXPECT_EQ(E_POINTER, out.GetCompletedFrames(ids, &length));
  EXPECT_EQ(E_POINTER, out.GetPosition(&position));
  EXPECT_EQ(E_POINTER, out.ShowStill(1440, &f, data));
  EXPECT_EQ(E_POINTER, out.HdRequiresYuv());
  EXPECT_EQ(E_POINTER, out.NoR210Output());
  EXPECT_EQ(E_POINTER, out.GetFrameTime(&time));
  // HiddenVancLineCount answers 0 rather than an error code when there is no device.
  EXPECT_EQ(0u, out.HiddenVancLineCount());
  CardFrameDescriptor d;
  // Building a descriptor needs no device and succeeds. GetCardPosition on a null device reports
  // 1.
  EXPECT_EQ(0, MakeCardFrameDescriptor(&d, 1440, &f, data));
  EXPECT_EQ(1, GetCardPosition(nullptr, &position));
  EXPECT_TRUE(Card().Calls().empty());
  // If OpenCardDevice had left the seeded fake pointer in place, clearing it keeps TearDown from
  // passing it to CloseCardDevice.
  device_ = nullptr;
}

// With two interfaces registered, OpenCardDevice opens card 1 (index 0x101). OpenCardDeviceByIndex
// with 1 opens card 0 (index 0x100), while 0 and 3 both fail.
TEST_F(CardDeviceTest, OpensTheInterfaceEnumeratedLast) {
  Open(2);
  uint32_t index = 0;
  EXPECT_EQ(0, GetCardIndex(device_, &index));
  EXPECT_EQ(0x101u, index);
  // Card 0 receives no request at all, not even the map request of an open.
  EXPECT_TRUE(Card(0).Calls().empty());
  EXPECT_TRUE(Closed(0));
  EXPECT_FALSE(Closed(1));  // held exclusively while open
  CloseCardDevice(device_);
  device_ = nullptr;
  // Closing the device releases its exclusive handle on card 1.
  EXPECT_TRUE(Closed(1));

  ASSERT_EQ(1, OpenCardDeviceByIndex(&device_, 1));
  EXPECT_EQ(0, GetCardIndex(device_, &index));
  EXPECT_EQ(0x100u, index);
  // Seeded non-null again, to show that each failed open by index writes nullptr.
  CardDevice* other = reinterpret_cast<CardDevice*>(1);
  EXPECT_EQ(0, OpenCardDeviceByIndex(&other, 0));
  EXPECT_EQ(nullptr, other);
  EXPECT_EQ(0, OpenCardDeviceByIndex(&other, 3));
  EXPECT_EQ(nullptr, other);
}

TEST_F(CardDeviceTest, RejectedDeviceIsReallyClosed) {
  ASSERT_TRUE(cardtest::RegisterCards(1));
  // Faults apply to the given call of a request: the first 0x900 is refused and the second answers
  // the wrong kind. Every failed open must close the handle it opened.
  Card().AddFault(0x900, 1, SimCard::kRefuse);
  Card().AddFault(0x900, 2, SimCard::kWrongKind);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(0, OpenCardDevice(&device_));
    EXPECT_EQ(nullptr, device_);
    EXPECT_TRUE(Closed(0));
  }
  // A kind word that is off by one is rejected as well. That makes three opens and three 0x900
  // requests, with the device closed after each.
  Card().SetKindWord(kCardStatusKindWord + 1);
  EXPECT_EQ(0, OpenCardDevice(&device_));
  EXPECT_TRUE(Closed(0));
  EXPECT_EQ(3u, Card().CallsOf(0x900).size());
}

TEST_F(CardDeviceTest, DriverRejectsWrongMethodOrSize) {
  Open();
  uint8_t buffer[64] = {};
  DWORD returned = 0;
  // Goes to the seam directly, past the library. An 11-byte input to 0x901 and a 4-byte output to
  // 0x944, both built with method 3, fail with last error 87.
  EXPECT_FALSE(cardio::g_ioControl(device_->handle, CardControlCode(0x901, 3), buffer, 11, nullptr, 0, &returned,
                                   nullptr));
  EXPECT_EQ(87u, GetLastError());
  EXPECT_FALSE(cardio::g_ioControl(device_->handle, CardControlCode(0x944, 3), nullptr, 0, buffer, 4, &returned,
                                   nullptr));
  EXPECT_EQ(87u, GetLastError());
  // Only the method argument differs from the refused 0x944 call above, so that rejection came
  // from the method and not the buffer size.
  EXPECT_TRUE(cardio::g_ioControl(device_->handle, CardControlCode(0x944, 0), nullptr, 0, buffer, 4, &returned,
                                  nullptr));
}

// The control code and the input and output sizes of one request, as the driver received it.
struct Received {
  uint32_t code, inSize, outSize;
};

TEST_F(CardDeviceTest, ThirteenRequestsAsTheDriverReceivesThem) {
  Open();
  SimCard& card = Card();
  // Type words 7 and 14 and capability bytes 1 to 36 are distinct and nonzero, so a swapped,
  // shifted or truncated copy shows in the answers.
  card.SetCardType(7, 14);
  uint8_t caps[36];
  for (int i = 0; i < 36; ++i) caps[i] = static_cast<uint8_t>(i + 1);
  card.SetCapabilities(caps);
  // The thirteen requests below are compared from this offset onward.
  const size_t first = card.Calls().size();  // the map request of the open

  uint8_t mode[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint8_t descriptor[48] = {};
  uint32_t inTime = 7, length = 30, position = 0, w1 = 0, w2 = 0, index = 0, counter = 0;
  uint8_t ids[30];
  uint64_t time = 0;
  uint8_t gotCaps[36] = {};
  EXPECT_NE(0, MapCardStatusBlock(device_));  // the Windows success value
  EXPECT_EQ(0, SetCardVideoMode(device_, mode));
  EXPECT_EQ(0, StopCardVideo(device_));
  EXPECT_EQ(0, ShowCardStill(device_, descriptor));
  EXPECT_EQ(0, ScheduleCardFrame(device_, descriptor, &inTime));
  EXPECT_EQ(0, StopCardPlayback(device_));
  EXPECT_EQ(0, StartCardPlayback(device_, 500, 100));
  EXPECT_EQ(0, GetCardCompletedFrames(device_, ids, &length));
  EXPECT_EQ(0, GetCardPosition(device_, &position));
  EXPECT_EQ(0, GetCardType(device_, &w1, &w2));
  EXPECT_EQ(0, GetCardCapabilities(device_, gotCaps));
  EXPECT_EQ(0, GetCardIndex(device_, &index));
  EXPECT_EQ(0, GetCardFrameTime(device_, &counter, &time));

  // One entry per call above, in call order, with input and output sizes in bytes. Position, type
  // and capabilities send no output buffer: their answers come back through the input buffer.
  // Index and frame time send no input.
  const Received expected[] = {
      {0x222403, 8, 0}, {0x222407, 12, 0}, {0x22240B, 0, 0}, {0x22240F, 32, 0}, {0x22241B, 48, 4},
      {0x22241F, 4, 0}, {0x222423, 8, 0},  {0x222427, 30, 0}, {0x22242B, 4, 0}, {0x2224C3, 8, 0},
      {0x22250B, 36, 0}, {0x222510, 0, 4}, {0x222514, 0, 8},
  };
  const auto calls = card.Calls();
  ASSERT_EQ(first + 13, calls.size());
  for (size_t i = 0; i < 13; ++i) {
    const auto& c = calls[first + i];
    EXPECT_EQ(expected[i].code, c.code) << i;
    EXPECT_EQ(expected[i].inSize, c.inSize) << std::hex << c.code;
    EXPECT_EQ(expected[i].outSize, c.outSize) << std::hex << c.code;
    EXPECT_EQ(0u, c.error) << std::hex << c.code;
  }
  // SetCardVideoMode passes its 12 mode bytes through unchanged.
  EXPECT_EQ(0, std::memcmp(mode, calls[first + 1].input.data(), 12));
  // StartCardPlayback sends its two arguments as two words in argument order: 500, then 100.
  EXPECT_EQ(500u, *reinterpret_cast<const uint32_t*>(calls[first + 6].input.data()));
  EXPECT_EQ(100u, *reinterpret_cast<const uint32_t*>(calls[first + 6].input.data() + 4));
  EXPECT_EQ(1u, inTime);  // scheduled before playback ran: in time
  // Answers written back into the input buffer.
  EXPECT_EQ(500u, position);
  EXPECT_EQ(7u, w1);
  EXPECT_EQ(14u, w2);
  EXPECT_EQ(0, std::memcmp(caps, gotCaps, 36));
  // 0x100 is the index SetUp gave card 0.
  EXPECT_EQ(0x100u, index);

  // Requests on a missing device fail without a call.
  EXPECT_EQ(0, MapCardStatusBlock(nullptr));
  // The two kinds of request signal failure differently: MapCardStatusBlock reports it as 0, like
  // a Windows BOOL, while StopCardVideo and GetCardIndex report it as 1.
  EXPECT_EQ(1, StopCardVideo(nullptr));
  EXPECT_EQ(1, GetCardIndex(nullptr, &index));
  // The unchanged call count proves none of the three null-device requests reached the driver.
  EXPECT_EQ(first + 13, card.Calls().size());
}

TEST_F(CardDeviceTest, CompletedFramesHandBackTheCountAndClampIt) {
  Open();
  SimCard& card = Card();
  uint8_t frame[64] = {};
  CardScheduleRecord r = {};
  // The record points at a 64-byte frame of 4 lines of 16 bytes, with pitch equal to the row
  // bytes.
  r.frame.address = reinterpret_cast<uintptr_t>(frame);
  r.frame.bytesPerLine = r.frame.pitch = 16;
  r.frame.lines = 4;
  for (uint8_t id = 0; id < 3; ++id) {
    // Three frames with ids 10, 11 and 12, at times 0, 100 and 200, each 100 long.
    r.time = id * 100u;
    r.scaledDuration = r.duration = 100;
    r.frameId = static_cast<uint8_t>(10 + id);
    uint32_t inTime = 0;
    ASSERT_EQ(0, ScheduleCardFrame(device_, &r, &inTime));
  }
  ASSERT_EQ(0, StartCardPlayback(device_, 0, 100));
  card.Advance(SimCard::kTicksPerSecond);  // 30 frames at the default rate
  uint8_t ids[30];
  std::memset(ids, 0xEE, sizeof ids);
  uint32_t length = 30;
  ASSERT_EQ(0, GetCardCompletedFrames(device_, ids, &length));
  // length goes in as the buffer capacity (30) and comes back as the number of ids written. One
  // second covers all three queued frames.
  EXPECT_EQ(3u, length);
  EXPECT_EQ(10, ids[0]);
  EXPECT_EQ(11, ids[1]);
  EXPECT_EQ(12, ids[2]);

  // On its second call, 0x909 claims more completed frames than the caller's buffer holds. The
  // library clamps the count to the 8 passed in.
  card.AddFault(0x909, 2, SimCard::kTooManyCompleted);
  length = 8;
  ASSERT_EQ(0, GetCardCompletedFrames(device_, ids, &length));
  EXPECT_EQ(8u, length);  // the driver claimed 11
}

TEST_F(CardDeviceTest, FrameTimeReadsTheStatusBlock) {
  Open();
  SimCard& card = Card();
  // 1080 lines, a rate of 30 frames per second stored as 30 x 65536, and flags 0.
  CardVideoMode mode = {1080, 30u << 16, 0};
  ASSERT_EQ(0, SetCardVideoMode(device_, &mode));
  // Five frame periods at 30 per second, plus 1000 ticks into the sixth.
  card.Advance(SimCard::kTicksPerSecond / 30 * 5 + 1000);  // five frames and 1000 ticks
  uint32_t counter = 0;
  uint64_t time = 0;
  ASSERT_EQ(0, GetCardFrameTime(device_, &counter, &time));
  EXPECT_EQ(5u, counter);
  // The 1000 ticks past the fifth frame, times 100, give 100000. The tolerance allows for rounding
  // in kTicksPerSecond / 30.
  EXPECT_NEAR(100000.0, static_cast<double>(time), 100.0 * 2);  // (now - frame time) x 100

  // Seeds the status block. GetCardStatusWord reads the first value and GetCardStatusPair reads
  // the other two.
  card.SetStatusWords(0xAB, 3, 4);
  uint32_t word = 0, a = 9, b = 9;
  EXPECT_EQ(0, GetCardStatusWord(device_, &word));
  EXPECT_EQ(0xABu, word);
  EXPECT_EQ(0, GetCardStatusPair(device_, &a, &b));
  EXPECT_EQ(3u, a);
  EXPECT_EQ(4u, b);
  // On a null device the pair is zeroed rather than left at its 9s, and the call reports 1.
  EXPECT_EQ(1, GetCardStatusPair(nullptr, &a, &b));
  EXPECT_EQ(0u, a);
  EXPECT_EQ(0u, b);

  // GetCardFrameTime's first 0x945 request was made above, so refusing the second one makes this
  // call report 1.
  card.AddFault(0x945, 2, SimCard::kRefuse);
  EXPECT_EQ(1, GetCardFrameTime(device_, &counter, &time));
}

TEST_F(CardDeviceTest, OtherRequestsKeepTheirQuirks) {
  Open();
  SimCard& card = Card();
  // lastInput gives the input bytes of the latest call of a request. word reads the 32-bit word at
  // index i in native order.
  auto lastInput = [&](uint32_t fn) { return card.CallsOf(fn).back().input; };
  auto word = [](const std::vector<uint8_t>& v, size_t i) {
    uint32_t w;
    std::memcpy(&w, v.data() + 4 * i, 4);
    return w;
  };
  // Flags: "equal to 1" against "normalised".
  EXPECT_EQ(0, CardRequestSetWord(device_, 0x972, 2));
  // The three requests treat their word differently. 0x972 sends 2 as 0, a flag set only by
  // exactly 1. 0x947 turns any nonzero value into 1. 0x934 keeps only the low 8 bits, so 0x1FF
  // becomes 0xFF.
  EXPECT_EQ(0u, word(lastInput(0x972), 0));
  EXPECT_EQ(0, CardRequestSetWord(device_, 0x947, 2));
  EXPECT_EQ(1u, word(lastInput(0x947), 0));
  EXPECT_EQ(0, CardRequestSetWord(device_, 0x934, 0x1FF));
  EXPECT_EQ(0xFFu, word(lastInput(0x934), 0));
  EXPECT_EQ(1, CardRequestSetWord(device_, 0x946, 1));  // not a one-word-in request
  // A request that is not of the one-word-in kind is refused before anything reaches the driver.
  EXPECT_EQ(0u, card.CallsOf(0x946).size());

  // 0x90d: the 64-bit value high word first.
  EXPECT_EQ(0, CardSetTimed90d(device_, 0x1122334455667788ull, 5, 6));
  const auto v = lastInput(0x90d);
  EXPECT_EQ(0x11223344u, word(v, 0));
  EXPECT_EQ(0x55667788u, word(v, 1));
  // The two remaining arguments follow the 64-bit value as words 2 and 3.
  EXPECT_EQ(5u, word(v, 2));
  EXPECT_EQ(6u, word(v, 3));

  // 0x919 answers by the driver's word, 0x971 clears the flag first.
  uint32_t value = 0;
  // A driver answer of 5 in the first word makes CardRequestGetWord report 1. With a zero answer
  // it reports 0, as the next test shows.
  card.SetAnswer(0x919, {5, 0, 0, 0});
  EXPECT_EQ(1, CardRequestGetWord(device_, 0x919, &value));
  // value starts at 1, so the refused call shows that the library clears it before asking.
  card.AddFault(0x971, 1, SimCard::kRefuse);
  value = 1;
  EXPECT_EQ(1, CardRequestGetWord(device_, 0x971, &value));
  EXPECT_EQ(0u, value);
  // 0x96f turns the answer 9 into 1, while 0x977 passes 9 through unchanged.
  card.SetAnswer(0x96f, {9, 0, 0, 0});
  EXPECT_EQ(0, CardRequestGetWord(device_, 0x96f, &value));
  EXPECT_EQ(1u, value);
  card.SetAnswer(0x977, {9, 0, 0, 0});
  EXPECT_EQ(0, CardRequestGetWord(device_, 0x977, &value));
  EXPECT_EQ(9u, value);

  // 0x941 hands back the count divided by 8.
  std::vector<uint8_t> entries(40, 1);
  card.SetAnswer(0x941, entries);
  uint8_t buffer[64];
  uint32_t count = 0;
  EXPECT_EQ(0, CardReadEntries941(device_, buffer, sizeof buffer, &count));
  EXPECT_EQ(5u, count);

  // Lookup tables: entry i of the tables in bits 20-29, 10-19 and 0-9.
  std::vector<uint16_t> t1(1024), t2(1024), t3(1024);
  // Ascending, descending and i x 7 modulo 1024 values let each table's place in the packed word
  // be told apart.
  for (int i = 0; i < 1024; ++i) {
    t1[i] = static_cast<uint16_t>(i);
    t2[i] = static_cast<uint16_t>(1023 - i);
    t3[i] = static_cast<uint16_t>((i * 7) & 0x3FF);
  }
  EXPECT_EQ(0, CardSetLookupTables(device_, t1.data(), t2.data(), t3.data()));
  // The tables go out on 0x96c as 1024 words of 4 bytes, 4096 bytes in all. Entry 5 packs t1 = 5,
  // t2 = 1018 and t3 = 35.
  const auto packed = lastInput(0x96c);
  ASSERT_EQ(4096u, packed.size());
  EXPECT_EQ((5u << 20) | (1018u << 10) | 35u, word(packed, 5));
  // Feeding the packed bytes back as the 0x96b answer checks that unpacking undoes the packing.
  card.SetAnswer(0x96b, packed);
  std::vector<uint16_t> r1(1024), r2(1024), r3(1024);
  EXPECT_EQ(0, CardGetLookupTables(device_, r1.data(), r2.data(), r3.data()));
  EXPECT_EQ(t1, r1);
  EXPECT_EQ(t2, r2);
  EXPECT_EQ(t3, r3);

  EXPECT_EQ(1, CardReservedRequestA(device_));
  EXPECT_EQ(1, CardReservedRequestB(device_));

  // Every request above passed the driver's method and size checks.
  for (const auto& c : card.Calls())
    if (c.fn != 0x971) {
      EXPECT_EQ(0u, c.error) << std::hex << c.fn;
    }
}

TEST_F(CardDeviceTest, EveryOtherRequestPassesTheDriversChecks) {
  Open();
  uint8_t buffer[128] = {};
  uint32_t a = 0, b = 0, c = 0;
  // One-word-in requests, each sent the value 3. The plain requests carry no data, and the
  // get-word requests answer through the word pointer.
  const uint32_t setWord[] = {0x915, 0x91a, 0x91b, 0x978, 0x970, 0x97a, 0x972, 0x976, 0x947, 0x90b,
                              0x93d, 0x93f, 0x938, 0x936, 0x939, 0x965, 0x967, 0x968, 0x969, 0x934,
                              0x933, 0x935};
  const uint32_t plain[] = {0x850, 0x851, 0x916, 0x918, 0x96d, 0x90c, 0x913, 0x914, 0x91d, 0x966};
  const uint32_t getWord[] = {0x946, 0x96e, 0x977, 0x96f, 0x971, 0x975, 0x979};
  for (uint32_t fn : plain) EXPECT_EQ(0, CardRequestPlain(device_, fn)) << std::hex << fn;
  for (uint32_t fn : setWord) EXPECT_EQ(0, CardRequestSetWord(device_, fn, 3)) << std::hex << fn;
  for (uint32_t fn : getWord) EXPECT_EQ(0, CardRequestGetWord(device_, fn, &a)) << std::hex << fn;
  // 0x919 is tested apart from the other get-word requests because its result follows the driver's
  // answer word.
  EXPECT_EQ(0, CardRequestGetWord(device_, 0x919, &a));  // a zero answer
  for (uint32_t fn : {0x93cu, 0x93eu, 0x940u, 0x943u}) EXPECT_EQ(0, CardRequestInPlace(device_, fn, buffer));
  for (uint32_t fn : {0x961u, 0x931u, 0x932u, 0x91cu, 0x93bu, 0x974u})
    EXPECT_EQ(0, CardRequestSetPair(device_, fn, 1, 0x1FF)) << std::hex << fn;
  EXPECT_EQ(0x1FFu, *reinterpret_cast<const uint32_t*>(Card().CallsOf(0x961).back().input.data() + 4));
  EXPECT_EQ(0xFFu, *reinterpret_cast<const uint32_t*>(Card().CallsOf(0x93b).back().input.data() + 4));
  for (uint32_t fn : {0x948u, 0x973u}) EXPECT_EQ(0, CardRequestGetPair(device_, fn, &a, &b)) << std::hex << fn;
  for (uint32_t fn : {0x93au, 0x937u}) EXPECT_EQ(0, CardRequestSetTriple(device_, fn, 1, 2, 3));
  EXPECT_EQ(0, CardGetOutputState963(device_, &a, &b, &c));
  EXPECT_EQ(0, CardSetWords96a(device_, 1, 2, 3, 4));
  // The answer puts 42 at byte offset 16, the fifth word, which CardSetTimed90e hands back through
  // its last argument.
  Card().SetAnswer(0x90e, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 42, 0, 0, 0});
  EXPECT_EQ(0, CardSetTimed90e(device_, 1, 2, 3, &a));
  EXPECT_EQ(42u, a);
  EXPECT_EQ(0, CardSetRecord90f(device_, buffer));
  const uint32_t record[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(0, CardRequestRecord24(device_, 0x917, record, &a));
  EXPECT_EQ(0, CardRequestRecord24(device_, 0x91e, record, &a));
  EXPECT_EQ(0, CardExchangeWord960(device_, 5, &a));
  // A 3-byte answer to 0x852. CardReadBlock852 reports the byte count through a.
  Card().SetAnswer(0x852, {1, 2, 3});
  EXPECT_EQ(0, CardReadBlock852(device_, buffer, 64, &a));
  EXPECT_EQ(3u, a);
  EXPECT_EQ(0, CardWriteBlock853(device_, buffer, 64));
  EXPECT_EQ(0, CardWriteDirect962(device_, buffer, 64));
  Card().SetAnswer(0x912, {1, 2, 3, 4, 5});
  // a goes in as the capacity (64) and comes back as the 5 bytes answered.
  a = 64;
  EXPECT_EQ(0, CardReadBlock912(device_, buffer, &a));
  EXPECT_EQ(5u, a);
  uint64_t now = 0;
  EXPECT_EQ(0, CardGetDriverTime(device_, &now));
  EXPECT_EQ(0, CardReturnDriverBuffer(device_, 0x123456789ull));
  // The 64-bit value goes in native order, unlike the 0x90d request, which puts the high word
  // first.
  EXPECT_EQ(0x123456789ull, *reinterpret_cast<const uint64_t*>(Card().CallsOf(0x910).back().input.data()));
  for (const auto& call : Card().Calls()) {
    EXPECT_EQ(0u, call.error) << std::hex << call.fn;
  }
}

TEST_F(CardDeviceTest, SimulatorAnswersThroughAPatchedImport) {
  SimCard::Uninstall();  // no seam: the library calls DeviceIoControl itself
  ASSERT_TRUE(cardtest::RegisterCards(1));
  // Without the simulator Wine's driver-less device refuses the map request.
  EXPECT_EQ(0, OpenCardDevice(&device_));
  // Redirects this module's import of DeviceIoControl to the simulator's entry point. The previous
  // entry is returned so it can be restored.
  void* previous = PatchModuleImport(GetModuleHandleA(nullptr), "kernel32.dll", "DeviceIoControl",
                                     reinterpret_cast<void*>(SimCard::DriverEntry()));
  ASSERT_NE(nullptr, previous);
  // The same open now succeeds and reaches card 0, the only card registered.
  EXPECT_EQ(1, OpenCardDevice(&device_));
  uint32_t index = 0;
  EXPECT_EQ(0, GetCardIndex(device_, &index));
  EXPECT_EQ(0x100u, index);
  // Puts the original import back so later tests in this process call DeviceIoControl itself.
  PatchModuleImport(GetModuleHandleA(nullptr), "kernel32.dll", "DeviceIoControl", previous);
}

}  // namespace
