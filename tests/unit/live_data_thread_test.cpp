// The worker's pass, driven on the test's thread with a recorded clock; one
// real-time watchdog run at the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "acq_fakes.h"

using namespace acq_test;

namespace {

constexpr const char* kThreadOp = "GenericDevice::LiveDataThread";
constexpr const char* kLargeRead = "Read of ";  // a read of more than 512 frames, said once

class LiveData : public AcquisitionTest {
 protected:
  void SetUp() override {
    AcquisitionTest::SetUp();
    device->os.sleepMs = RecordSleep;
    device->threadRunning = 1;
    Buffer(600);
  }
  void TearDown() override {
    device->threadRunning = 0;
    std::free(device->signalBuffer);
    device->signalBuffer = nullptr;
    AcquisitionTest::TearDown();
  }
  void Buffer(uint32_t frames) {
    std::free(device->signalBuffer);
    device->signalBufferSize = static_cast<int32_t>(frames * 4 * device->acquisitionChannelCount);
    device->signalBuffer = static_cast<int32_t*>(std::malloc(device->signalBufferSize));
  }
  // Runs passes until the script is used up.
  void RunScript(std::vector<Read> reads) {
    size_t n = reads.size();
    sdk.Script(std::move(reads));
    for (size_t i = 0; i < n; ++i) device->LiveDataPass(state);
  }
  GenericDevice::LiveDataState state;
};

TEST_F(LiveData, ScalesInDoubleAndDeliversOneCallbackPerFrame) {
  device->channelScale[0] = 0.1f;
  device->channelScale[1] = -2.0f;
  device->channelScale[2] = 1.0f;
  // The product is rounded once, from double: with 0.1f this raw value tells
  // that apart from a float product.
  const int32_t raw = 16777217;
  volatile float asFloat = static_cast<float>(raw);
  volatile float floatProduct = asFloat * 0.1f;
  const float expected0 = static_cast<float>(static_cast<double>(raw) * static_cast<double>(0.1f));
  ASSERT_NE(expected0, floatProduct);

  RunScript({Data({raw, kMissingSample, 7, -5, 3, kMissingSample})});
  ASSERT_EQ(recorder.count.load(), 2);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(recorder.frameCounts[i], 1);
    EXPECT_EQ(recorder.channelCounts[i], 3);
    EXPECT_EQ(recorder.addresses[i], state.frame);  // the worker's own array
    EXPECT_EQ(recorder.threads[i], std::this_thread::get_id());
  }
  EXPECT_EQ(recorder.frames[0], (std::vector<float>{expected0, 0.0f, 7.0f}));
  EXPECT_EQ(recorder.frames[1], (std::vector<float>{-0.5f, -6.0f, 0.0f}));
  // Missing samples are rewritten in the buffer too.
  EXPECT_EQ(device->signalBuffer[1], 0);
  EXPECT_EQ(device->signalBuffer[5], 0);
  EXPECT_EQ(device->signalBuffer[3], -5);
  // The SDK got the handle and the whole buffer, filled with 0xEE.
  EXPECT_EQ(sdk.lastHandle, kHandle);
  EXPECT_EQ(sdk.lastBuffer, device->signalBuffer);
  EXPECT_EQ(sdk.lastBytes, 600u * 12u);
  EXPECT_EQ(sdk.unfilledReads, 0);
  EXPECT_EQ(g_sleeps, std::vector<uint32_t>{10});
  EXPECT_EQ(state.noDataTime, 10u);
  EXPECT_EQ(device->threadRunning.load(), 1);
}

// Whatever the earlier reads did, every read finds the whole buffer filled.
TEST_F(LiveData, EveryReadFindsTheWholeBufferFilled) {
  Read scribbled = Result(-1);
  scribbled.scribble = true;
  std::vector<int32_t> full(600 * 3, kMissingSample);
  RunScript({Data({1, 2, 3, 4, 5, 6}), Result(0), scribbled, Data(full), Result(-2), Data({7, 8, 9}), Result(0)});
  EXPECT_EQ(sdk.reads.load(), 7);
  EXPECT_EQ(sdk.unfilledReads, 0);
  EXPECT_EQ(recorder.count.load(), 2 + 600 + 1);
}

struct FramingCase {
  const char* name;
  uint32_t bufferFrames;
  std::vector<Read> reads;
  int callbacks;
  int largeReadMessages;
  bool oversizeMessage;
};

class Framing : public LiveData, public testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, EveryWholeFrameOfATrustedRead) {
  const FramingCase& c = GetParam();
  Buffer(c.bufferFrames);
  RunScript(c.reads);
  EXPECT_EQ(recorder.count.load(), c.callbacks);
  EXPECT_EQ(sdk.unfilledReads, 0);
  std::vector<std::string> log = Log(kThreadOp);
  size_t large = 0, oversize = 0;
  for (const std::string& line : log) {
    if (line.rfind(kLargeRead, 0) == 0) ++large;
    if (line.rfind("GetSamples reported ", 0) == 0) ++oversize;
  }
  EXPECT_EQ(large, static_cast<size_t>(c.largeReadMessages));
  EXPECT_EQ(oversize, c.oversizeMessage ? 1u : 0u);
  // Each read's frames in order from its first: channel 0 of frame j is 3j.
  std::vector<float> expected;
  uint32_t discarded = 0;
  for (const Read& r : c.reads) {
    // A result beyond the buffer is not trusted: nothing of it is delivered,
    // and it counts as a failed read.
    uint32_t bytes = static_cast<uint32_t>(r.result);
    if (bytes > c.bufferFrames * 12) ++discarded;
    uint32_t whole = bytes > c.bufferFrames * 12 ? 0 : bytes / 12;
    for (uint32_t j = 0; j < whole; ++j) expected.push_back(static_cast<float>(j * 3));
  }
  std::vector<float> got;
  for (const std::vector<float>& f : recorder.frames) got.push_back(f[0]);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(device->acquisitionTallies.failedReads, discarded);
}

Read FramesPlusBytes(uint32_t frames, int32_t extra) {
  std::vector<int32_t> v;
  for (uint32_t j = 0; j < frames; ++j)
    for (int k = 0; k < 3; ++k) v.push_back(static_cast<int32_t>(j * 3 + k));
  Read r = Data(v);
  r.result += extra;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    testing::Values(
        FramingCase{"PartialTrailingFrame", 600, {FramesPlusBytes(2, 5)}, 2, 0, false},
        FramingCase{"LessThanOneFrame", 600, {Result(11)}, 0, 0, false},
        FramingCase{"Exactly512", 600, {FramesPlusBytes(512, 0)}, 512, 0, false},
        // Nothing of a read is dropped; a large read is said once per acquisition.
        FramingCase{"513AllDelivered", 600, {FramesPlusBytes(513, 0)}, 513, 1, false},
        FramingCase{"LargeReadsSaidOnce", 600, {FramesPlusBytes(513, 0), FramesPlusBytes(600, 0)}, 1113, 1, false},
        // The SDK claims more than the buffer holds: the read is discarded, said
        // once; the next good read is delivered.
        FramingCase{"ResultBeyondBuffer", 10,
                    {FramesPlusBytes(10, 4000), FramesPlusBytes(10, 1 << 30), FramesPlusBytes(10, 0)}, 10, 0, true}),
    [](const testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

TEST_F(LiveData, PausesAndWatchdog) {
  struct Case {
    const char* name;
    int32_t result;
    size_t passes;  // until the watchdog fires
    std::vector<uint32_t> sleepsPerPass;
    uint32_t failedReads;
  };
  for (const Case& c : {Case{"empty reads", 0, 167, {20, 10}, 0}, Case{"failed reads", -3, 501, {10}, 501}}) {
    SCOPED_TRACE(c.name);
    GenericDevice::LiveDataState fresh;
    g_sleeps.clear();
    device->threadRunning = 1;
    device->acquisitionTallies.failedReads = 0;
    sdk.idleResult = c.result;
    sdk.reads = 0;
    size_t passes = 0;
    while (device->threadRunning.load() && passes < 1000) {
      device->LiveDataPass(fresh);
      ++passes;
    }
    EXPECT_EQ(passes, c.passes);
    EXPECT_EQ(fresh.noDataTime, 5010u);
    EXPECT_EQ(sdk.reads.load(), static_cast<int>(c.passes));
    EXPECT_EQ(device->acquisitionTallies.failedReads, c.failedReads);
    ASSERT_EQ(g_sleeps.size(), c.passes * c.sleepsPerPass.size());
    for (size_t i = 0; i < g_sleeps.size(); ++i)
      ASSERT_EQ(g_sleeps[i], c.sleepsPerPass[i % c.sleepsPerPass.size()]) << i;
  }
  EXPECT_EQ(Log(kThreadOp), (std::vector<std::string>(2, "No data 5010")));
  EXPECT_EQ(recorder.count.load(), 0);
}

// Data restarts the count: after it, 167 empty passes bring 10 + 167 x 30 ms.
TEST_F(LiveData, DataRestartsTheWatchdog) {
  std::vector<Read> reads(100, Result(0));
  reads.push_back(Data({1, 2, 3}));
  RunScript(std::move(reads));
  EXPECT_EQ(state.noDataTime, 10u);
  size_t passes = 0;
  while (device->threadRunning.load() && passes < 1000) {
    device->LiveDataPass(state);
    ++passes;
  }
  EXPECT_EQ(passes, 167u);
  EXPECT_EQ(Log(kThreadOp), std::vector<std::string>{"No data 5020"});
  EXPECT_EQ(recorder.count.load(), 1);
}

TEST_F(LiveData, ClearFlagAtStartMeansNoRead) {
  device->threadRunning = 0;
  EXPECT_EQ(GenericDevice::LiveDataThread(device.get()), 0u);
  EXPECT_EQ(sdk.reads.load(), 0);
}

// The counter in the last channel: +1 and 16383 -> 0 are continuous; the
// first frame only sets it; the first five gaps are logged, all are counted.
TEST_F(LiveData, CounterContinuity) {
  auto frames = [](std::vector<int32_t> counters) {
    std::vector<int32_t> v;
    for (int32_t c : counters) v.insert(v.end(), {0, 0, c});
    return Data(v);
  };
  RunScript({frames({100, 101, 103}), frames({16383, 0, 1}), Result(-1), frames({2, 2, 10, 20, 30, 40})});
  EXPECT_EQ(recorder.count.load(), 12);
  EXPECT_EQ(device->acquisitionTallies.counterGaps, 7u);  // 103, 16383, 2, 10, 20, 30, 40
  EXPECT_EQ(device->acquisitionTallies.failedReads, 1u);
  EXPECT_EQ(device->acquisitionTallies.frames, 12u);
  EXPECT_EQ(Log(kThreadOp),
            (std::vector<std::string>{"DIFF 103=101 (2) samplecounter (2)", "DIFF 16383=103 (16280) samplecounter (0)",
                                      "DIFF 2=2 (0) samplecounter (1)", "DIFF 10=2 (8) samplecounter (2)",
                                      "DIFF 20=10 (10) samplecounter (3)"}));
}

TEST_F(LiveData, CounterIsTheScaledValueTruncatedTowardZero) {
  device->channelScale[2] = 0.5f;
  // 100.5 -> 100, 101.5 -> 101, -1.5 -> -1 = 0xFFFF (a gap), 0 (one step on
  // from 0xFFFF, so continuous; rounding down would have made it a gap too).
  RunScript({Data({0, 0, 201, 0, 0, 203, 0, 0, -3, 0, 0, 0})});
  EXPECT_EQ(device->acquisitionTallies.counterGaps, 1u);
  // A value that no integer holds counts as 0, without an undefined conversion.
  device->channelScale[2] = 3.0e30f;
  RunScript({Data({0, 0, 5})});
  EXPECT_EQ(device->acquisitionTallies.counterGaps, 2u);
  EXPECT_EQ(Log(kThreadOp),
            (std::vector<std::string>{"DIFF 65535=101 (65434) samplecounter (2)", "DIFF 0=0 (0) samplecounter (0)"}));
}

// The counter is read back from the frame array after the host's callback,
// which may have written it. The callback writes each case's value into the
// counter channel of the first frame and, in the second, a value 100 steps
// on: the gap line then names the first frame's counter. Values that no
// integer holds count as 0.
std::vector<float> g_counterWrites;
size_t g_counterCalls = 0;
void BRX_CALL WriteCounter(int32_t, int32_t channels, float* values) {
  values[channels - 1] = g_counterWrites.at(g_counterCalls++);
}

TEST_F(LiveData, CounterIsReadBackAfterTheCallback) {
  struct Case {
    float value;
    int32_t counter;
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& c : {Case{100.9f, 100}, Case{-1.5f, 0xFFFF}, Case{65543.0f, 7}, Case{1e-40f, 0},
                        Case{std::numeric_limits<float>::quiet_NaN(), 0}, Case{inf, 0}, Case{-inf, 0},
                        Case{2147483648.0f, 0}, Case{-2147483648.0f, 0}, Case{2147483520.0f, 0xFF80},
                        Case{-2147483520.0f, 0x80}}) {
    SCOPED_TRACE(c.value);
    const int32_t next = (c.counter + 100) & 0xFFFF;
    g_counterWrites = {c.value, static_cast<float>(next)};
    g_counterCalls = 0;
    device->fpCallback = WriteCounter;
    state = GenericDevice::LiveDataState{};
    device->acquisitionTallies = {};
    RunScript({Data({0, 0, 1, 0, 0, 2})});
    EXPECT_EQ(g_counterCalls, 2u);
    ASSERT_EQ(device->acquisitionTallies.counterGaps, 1u);
    EXPECT_EQ(Log(kThreadOp).back(), "DIFF " + std::to_string(next) + "=" + std::to_string(c.counter) + " (" +
                                         std::to_string(next - c.counter) + ") samplecounter (1)");
    EXPECT_EQ(state.previousCounter, next);
  }
}

// A callback that throws ends the read there: the frames whose callback
// returned are counted, and the counter carries the last of them.
void BRX_CALL ThrowOnThirdFrame(int32_t, int32_t, float*) {
  if (++g_counterCalls == 3) throw 7;
}

TEST_F(LiveData, ThrowingCallbackLeavesTheTalliesOfTheFramesBeforeIt) {
  g_counterCalls = 0;
  device->fpCallback = ThrowOnThirdFrame;
  sdk.Script({Data({0, 0, 41, 0, 0, 42, 0, 0, 43, 0, 0, 44})});
  EXPECT_THROW(device->LiveDataPass(state), int);
  EXPECT_EQ(g_counterCalls, 3u);
  EXPECT_EQ(device->acquisitionTallies.frames, 2u);
  EXPECT_EQ(device->acquisitionTallies.counterGaps, 0u);
  EXPECT_TRUE(state.counterSeen);
  EXPECT_EQ(state.previousCounter, 42);
}

// One real run of the thread: empty reads end it after about five seconds.
TEST_F(LiveData, WatchdogInRealTime) {
  device->os.sleepMs = brx::platform::SleepMs;
  device->threadRunning = 0;
  std::free(device->signalBuffer);
  device->signalBuffer = nullptr;
  device->signalBufferSize = 0;
  uint32_t rate = 500;
  ASSERT_EQ(device->Start(&rate), BRX_STATUS_OK);
  ASSERT_TRUE(WaitFor([&] { return device->threadRunning.load() == 0; }, 120000));
  EXPECT_EQ(Log(kThreadOp), std::vector<std::string>{"No data 5010"});
  // The handle is still recorded; Stop finishes the acquisition.
  EXPECT_NE(device->threadHandle, nullptr);
  EXPECT_EQ(device->Stop(), BRX_STATUS_OK);
  EXPECT_EQ(device->threadHandle, nullptr);
  EXPECT_EQ(device->signalBuffer, nullptr);
  EXPECT_GE(sdk.reads.load(), 167);
}

}  // namespace
