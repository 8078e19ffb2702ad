// The frame ring and the checks on what comes from the other process, natively
// (under ASan/UBSan and TSan in their presets).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include "channel.h"
#include "ring.h"

namespace brx::bridge {
namespace {

std::unique_ptr<RingShared> FreshRing() {
  auto ring = std::make_unique<RingShared>();
  std::memset(ring.get(), 0, sizeof(RingShared));
  return ring;
}

// Frame k: channelCount 1 + k % 80, value i = k * 100 + i.
void MakeFrame(uint32_t k, int32_t* channels, float* values) {
  *channels = static_cast<int32_t>(1 + k % kRingChannels);
  for (int32_t i = 0; i < *channels; ++i) values[i] = static_cast<float>(k % 100000) * 100.0f + static_cast<float>(i);
}

bool SameFrame(uint32_t k, const RingSlot& slot) {
  int32_t channels;
  float values[kRingChannels];
  MakeFrame(k, &channels, values);
  return slot.channelCount == channels && std::memcmp(slot.values, values, sizeof(float) * channels) == 0;
}

// One producer thread, one consumer thread that sleeps the way the DLL's
// delivery thread does (announce, recheck, wait for the wake). Every frame
// arrives once, whole and in order; a lost wake-up shows as a consumer that
// waits while frames are in the ring.
TEST(Ring, ProducerAndSleepingConsumerLoseNothing) {
  auto ring = FreshRing();
  constexpr uint32_t kFrames = 60000;
  std::counting_semaphore<1 << 20> wake(0);
  uint32_t refused = 0;
  std::thread producer([&] {
    RingWriter writer(*ring);
    int32_t channels;
    float values[kRingChannels];
    for (uint32_t k = 0; k < kFrames; ++k) {
      MakeFrame(k, &channels, values);
      RingWriter::Push p;
      while ((p = writer.Write(channels, values)) == RingWriter::Push::kFull) {
        ++refused;
        std::this_thread::yield();
      }
      if (p == RingWriter::Push::kStoredWake) wake.release();
      if (k % 4096 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  RingReader reader(*ring);
  RingSlot slot;
  uint32_t next = 0, lostWakes = 0, wrong = 0;
  while (next < kFrames) {
    RingReader::Pop pop = reader.Read(&slot);
    if (pop == RingReader::Pop::kFrame) {
      if (!SameFrame(next, slot)) ++wrong;
      ++next;
      continue;
    }
    ASSERT_EQ(pop, RingReader::Pop::kEmpty);
    if (!reader.PrepareToWait()) continue;
    if (!wake.try_acquire_for(std::chrono::seconds(5))) {
      ++lostWakes;
      break;
    }
  }
  producer.join();
  EXPECT_EQ(next, kFrames);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(lostWakes, 0u);
  EXPECT_EQ(reader.Dropped(), refused);
}

TEST(Ring, FullRingRefusesAndCountsUntilTheConsumerTakesOne) {
  auto ring = FreshRing();
  RingWriter writer(*ring);
  RingReader reader(*ring);
  float values[kRingChannels] = {};
  for (uint32_t k = 0; k < kRingSlots; ++k) ASSERT_NE(writer.Write(3, values), RingWriter::Push::kFull) << k;
  EXPECT_EQ(writer.Write(3, values), RingWriter::Push::kFull);
  EXPECT_EQ(writer.Write(3, values), RingWriter::Push::kFull);
  EXPECT_EQ(reader.Dropped(), 2u);
  RingSlot slot;
  ASSERT_EQ(reader.Read(&slot), RingReader::Pop::kFrame);
  EXPECT_NE(writer.Write(3, values), RingWriter::Push::kFull);
  writer.ResetDropped();
  EXPECT_EQ(reader.Dropped(), 0u);
}

TEST(Ring, PositionsWrapAroundThirtyTwoBits) {
  auto ring = FreshRing();
  ring->write = ring->read = 0xFFFFFFF0u;
  RingWriter writer(*ring);
  RingReader reader(*ring);
  int32_t channels;
  float values[kRingChannels];
  RingSlot slot;
  for (uint32_t k = 0; k < 64; ++k) {
    MakeFrame(k, &channels, values);
    ASSERT_NE(writer.Write(channels, values, 1000 + k), RingWriter::Push::kFull);
    ASSERT_EQ(reader.Read(&slot), RingReader::Pop::kFrame);
    EXPECT_TRUE(SameFrame(k, slot)) << k;
    EXPECT_EQ(slot.stampUs, 1000 + static_cast<int64_t>(k));
  }
  EXPECT_EQ(ring->write, 0x30u);
}

// What a corrupted or hostile mapping can hold: positions the producer cannot
// have written, and slots with impossible channel counts. Nothing is read
// outside the ring, nothing impossible is delivered.
TEST(Ring, ConsumerRefusesWhatTheProducerCannotHaveWritten) {
  struct Case {
    const char* what;
    uint32_t write;  // with read at 100
    int32_t channels;
    RingReader::Pop expected;
  };
  const Case cases[] = {
      {"write more than a ring ahead", 100 + kRingSlots + 1, 5, RingReader::Pop::kCorrupt},
      {"write behind read", 99, 5, RingReader::Pop::kCorrupt},
      {"a whole ring ahead is still possible", 100 + kRingSlots, 5, RingReader::Pop::kFrame},
      {"zero channels", 101, 0, RingReader::Pop::kBadFrame},
      {"negative channels", 101, -7, RingReader::Pop::kBadFrame},
      {"81 channels", 101, 81, RingReader::Pop::kBadFrame},
      {"80 channels", 101, 80, RingReader::Pop::kFrame},
  };
  for (const Case& c : cases) {
    auto ring = FreshRing();
    ring->read = 100;
    ring->write = c.write;
    for (RingSlot& s : ring->slots) s.channelCount = c.channels;
    RingReader reader(*ring);
    RingSlot slot;
    EXPECT_EQ(reader.Read(&slot), c.expected) << c.what;
    EXPECT_EQ(ring->read, c.expected == RingReader::Pop::kCorrupt ? 100u : 101u) << c.what;
  }
}

TEST(Ring, WriterKeepsAnOversizedFrameInsideItsSlot) {
  auto ring = FreshRing();
  RingWriter writer(*ring);
  std::vector<float> big(200, 1.5f);
  ASSERT_NE(writer.Write(200, big.data()), RingWriter::Push::kFull);
  EXPECT_EQ(ring->slots[1].channelCount, 0) << "the next slot is untouched";
  RingReader reader(*ring);
  RingSlot slot;
  EXPECT_EQ(reader.Read(&slot), RingReader::Pop::kBadFrame);
  // A read position ahead of the writer's: no room that can be trusted.
  ring->read = ring->write + 5;
  EXPECT_EQ(writer.Write(3, big.data()), RingWriter::Push::kFull);
}

TEST(Ring, SkipTakesEverythingAtOnceAndRefusesImpossiblePositions) {
  auto ring = FreshRing();
  RingWriter writer(*ring);
  RingReader reader(*ring);
  float values[4] = {1, 2, 3, 4};
  writer.SetAcquisition(7);
  for (int i = 0; i < 3; ++i) writer.Write(4, values);
  uint32_t skipped = 99;
  ASSERT_TRUE(reader.Skip(&skipped));
  EXPECT_EQ(skipped, 3u);
  EXPECT_EQ(ring->read, ring->write);
  RingSlot slot;
  EXPECT_EQ(reader.Read(&slot), RingReader::Pop::kEmpty);
  // Every frame carries the acquisition it was written in.
  writer.SetAcquisition(8);
  writer.Write(4, values);
  ASSERT_EQ(reader.Read(&slot), RingReader::Pop::kFrame);
  EXPECT_EQ(slot.acquisition, 8u);
  // A full ring is one skip; a write position beyond it is not trusted and nothing moves.
  for (uint32_t i = 0; i < kRingSlots; ++i) writer.Write(4, values);
  ASSERT_TRUE(reader.Skip(&skipped));
  EXPECT_EQ(skipped, kRingSlots);
  uint32_t read = ring->read;
  ring->write = read + kRingSlots + 1;
  EXPECT_FALSE(reader.Skip(&skipped));
  EXPECT_EQ(ring->read, read);
}

TEST(DelayHistogram, MedianAndTailInFiftyMicrosecondSteps) {
  DelayHistogram h;
  EXPECT_EQ(h.QuantileUs(0.5), 0);
  // 98 delays of 1 ms, one of 7 ms, one beyond the last step; a stamp from a
  // clock ahead of ours counts as no delay.
  for (int i = 0; i < 97; ++i) h.Add(1000);
  h.Add(-5);
  h.Add(7000);
  h.Add(3600LL * 1000000);
  EXPECT_EQ(h.Count(), 100u);
  EXPECT_EQ(h.QuantileUs(0.5), 1050);
  EXPECT_EQ(h.QuantileUs(0.99), 7050);
  EXPECT_EQ(h.QuantileUs(1.0), 100050);
  // The steps end at 100 ms; the largest delay is kept whole.
  EXPECT_EQ(h.LargestUs(), 3600LL * 1000000);
  h.Clear();
  EXPECT_EQ(h.Count(), 0u);
  EXPECT_EQ(h.LargestUs(), 0);
  EXPECT_EQ(h.QuantileUs(0.99), 0);
}

TEST(Channel, HandleValuesAndStatusCodesFromTheOtherSide) {
  uint32_t value = 0;
  EXPECT_TRUE(ParseHandleValue(L"4294967295", &value));
  EXPECT_EQ(value, 0xFFFFFFFFu);
  EXPECT_TRUE(ParseHandleValue(L"124", &value));
  EXPECT_EQ(value, 124u);
  for (const wchar_t* bad : {L"", L"0", L"4294967296", L"99999999999999999999999", L"-4", L"+4", L"0x10", L"12 ",
                             L"1\\..\\2"})
    EXPECT_FALSE(ParseHandleValue(bad, &value)) << static_cast<const void*>(bad);
  EXPECT_FALSE(ParseHandleValue(nullptr, &value));
  EXPECT_TRUE(KnownStatus(kOpInit, -3));
  EXPECT_FALSE(KnownStatus(kOpInit, -4));
  EXPECT_TRUE(KnownStatus(kOpStart, -5));
  EXPECT_FALSE(KnownStatus(kOpStart, -3));
  EXPECT_FALSE(KnownStatus(kOpStop, 7));
  EXPECT_FALSE(KnownStatus(kOpChannelInfo, 2));
  EXPECT_FALSE(KnownStatus(kOpQuit, 0));
}

TEST(Channel, RecordsOutOfRangeBecomeTheDefaults) {
  struct Case {
    uint32_t channels;
    bool kept;
  };
  for (Case c : {Case{0, true}, Case{80, true}, Case{81, false}, Case{2141816598u, false}}) {
    DeviceInfo device;
    std::memset(&device, 'A', sizeof device);
    device.channelCount = c.channels;
    EXPECT_EQ(CheckRecord(&device), c.kept) << c.channels;
    EXPECT_EQ(std::strlen(device.name), c.kept ? 39u : std::strlen("Unknown Name")) << c.channels;
    EXPECT_EQ(device.channelCount, c.kept ? c.channels : 0u);
  }
  for (int32_t type : {-1, 0, 4, 5, INT32_MIN}) {
    ChannelInfo channel;
    std::memset(&channel, 'B', sizeof channel);
    channel.type = type;
    bool kept = type >= 0 && type <= 4;
    EXPECT_EQ(CheckRecord(&channel), kept) << type;
    EXPECT_EQ(std::string(channel.name), kept ? std::string(39, 'B') : std::string("Unknown Name")) << type;
    EXPECT_EQ(channel.type, kept ? type : 0);
  }
}

TEST(Channel, DelaysOfHostileStampsDoNotOverflow) {
  struct Case {
    int64_t now, stamp, delay;
  };
  for (Case c : {Case{1000, 400, 600}, Case{1000, 1000, 0}, Case{1000, 5000, 0}, Case{1000, INT64_MAX, 0},
                 Case{INT64_MAX, INT64_MIN, INT64_MAX}, Case{0, INT64_MIN + 1, INT64_MAX},
                 Case{-5, INT64_MIN, INT64_MAX - 4}})
    EXPECT_EQ(DelayUs(c.now, c.stamp), c.delay) << c.now << " " << c.stamp;
}

TEST(Channel, TextFieldsAreBoundedWhateverTheOtherSideWrote) {
  DeviceInfo device;
  std::memset(&device, 'A', sizeof device);
  BoundTexts(&device);
  EXPECT_EQ(std::strlen(device.name), 39u);
  EXPECT_EQ(std::strlen(device.serialNumber), 39u);
  EXPECT_EQ(std::strlen(device.description), 39u);
  EXPECT_EQ(std::strlen(device.connection), 39u);
  ChannelInfo channel;
  std::memset(&channel, 'B', sizeof channel);
  BoundTexts(&channel);
  EXPECT_EQ(std::strlen(channel.name), 39u);
}

}  // namespace
}  // namespace brx::bridge
