#include <gtest/gtest.h>

#include <cstdlib>

#include "acq_fakes.h"

using namespace acq_test;

namespace {

constexpr const char* kStopOp = "GenericDevice::Stop";
constexpr const char* kRefusal = "Unable to stop the device, errorcode = 7 (fake error)";

class Stop : public AcquisitionTest {
 protected:
  void StartStreaming(int framesPerRead = 2) {
    sdk.streamFrames = framesPerRead;
    uint32_t rate = 500;
    ASSERT_EQ(device->Start(&rate), BRX_STATUS_OK);
  }
  void ExpectIdle() {
    EXPECT_EQ(device->threadRunning.load(), 0);
    EXPECT_EQ(device->threadHandle, nullptr);
    EXPECT_EQ(device->signalBuffer, nullptr);
    EXPECT_EQ(device->signalBufferSize, 0);
  }
};

TEST_F(Stop, NotBound) {
  device->sdkLoaded = 0;
  EXPECT_EQ(device->Stop(), BRX_STATUS_SDK_NOT_LOADED);
  EXPECT_EQ(sdk.stopCalls, 0);
  EXPECT_EQ(Log(kStopOp), (std::vector<std::string>{"Stopping the GenericDevice", "Error in loading CorvantaSDK.dll"}));
}

// No device handle: one message, and nothing of the acquisition is touched.
TEST_F(Stop, BeforeInitialisation) {
  device->sdkHandle = nullptr;
  int32_t held[4];
  device->signalBuffer = held;
  device->signalBufferSize = sizeof held;
  device->threadRunning = 1;
  EXPECT_EQ(device->Stop(), BRX_STATUS_FAILED);
  EXPECT_EQ(sdk.stopCalls, 0);
  EXPECT_EQ(device->signalBuffer, held);
  EXPECT_EQ(device->signalBufferSize, static_cast<int32_t>(sizeof held));
  EXPECT_EQ(device->threadRunning.load(), 1);
  EXPECT_EQ(Log(kStopOp), std::vector<std::string>{"Stopping the GenericDevice"});
  device->signalBuffer = nullptr;
  device->threadRunning = 0;
}

// Without a start, and twice: the SDK is asked each time, a refusal is only
// logged, a missing entry counts as a refusal, and nothing is released.
TEST_F(Stop, WithoutStartAndTwice) {
  struct Case {
    const char* name;
    uint8_t stopResult;
    bool nullEntry;
    int sdkCalls;
    std::vector<std::string> log;
  };
  for (const Case& c :
       {Case{"accepted", 1, false, 2, {"Stopping the GenericDevice", "Stopping the GenericDevice"}},
        Case{"refused", 0, false, 2, {"Stopping the GenericDevice", kRefusal, "Stopping the GenericDevice", kRefusal}},
        Case{"no Stop entry",
             1,
             true,
             0,
             {"Stopping the GenericDevice", "Function Stop not found in the SDK library", kRefusal,
              "Stopping the GenericDevice", "Function Stop not found in the SDK library", kRefusal}}}) {
    SCOPED_TRACE(c.name);
    const size_t earlier = Log(kStopOp).size();
    sdk.stopCalls = 0;
    sdk.stopResult = c.stopResult;
    device->fpStop = c.nullEntry ? nullptr : AcqFakes::Stop;
    EXPECT_EQ(device->Stop(), BRX_STATUS_OK);
    EXPECT_EQ(device->Stop(), BRX_STATUS_OK);
    EXPECT_EQ(sdk.stopCalls, c.sdkCalls);
    ExpectIdle();
    std::vector<std::string> log = Log(kStopOp);
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(earlier), log.end()), c.log);
  }
}

// After -1 and -5 there is neither a buffer (the failed start released it)
// nor a thread: Stop still succeeds and leaves the device idle.
TEST_F(Stop, AfterFailedStarts) {
  for (int32_t code : {BRX_STATUS_FAILED, BRX_STATUS_THREAD}) {
    SCOPED_TRACE(code);
    sdk.startResult = code == BRX_STATUS_FAILED ? 0 : 1;
    device->os.startThread = code == BRX_STATUS_THREAD ? FailThread : brx::platform::StartThread;
    uint32_t rate = 500;
    ASSERT_EQ(device->Start(&rate), code);
    ASSERT_EQ(device->signalBuffer, nullptr);
    EXPECT_EQ(device->Stop(), BRX_STATUS_OK);
    ExpectIdle();
  }
  // Nothing was delivered or counted: no summary.
  for (const std::string& line : Log(kStopOp)) EXPECT_EQ(line.rfind("Acquisition summary", 0), std::string::npos);
}

TEST_F(Stop, NoCallbackAfterStopReturned) {
  StartStreaming();
  ASSERT_TRUE(WaitFor([&] { return recorder.count.load() >= 20; }));
  // A refusing SDK must not keep the thread alive either.
  sdk.stopResult = 0;
  EXPECT_EQ(device->Stop(), BRX_STATUS_OK);
  recorder.stopped = true;
  int delivered = recorder.count.load();
  brx::platform::SleepMs(50);
  EXPECT_EQ(recorder.afterStop.load(), 0);
  EXPECT_EQ(recorder.count.load(), delivered);
  ExpectIdle();
  EXPECT_TRUE(Contains(Log(kStopOp), kRefusal));
  // Every callback ran on the worker, with the channel count.
  for (size_t i = 0; i < recorder.threads.size(); ++i) {
    ASSERT_NE(recorder.threads[i], std::this_thread::get_id());
    ASSERT_EQ(recorder.channelCounts[i], 3);
  }
}

// Gaps and failed reads are counted by the worker and reported once, at Stop.
TEST_F(Stop, SummaryOfGapsAndFailedReads) {
  sdk.Script({Data({0, 0, 1, 0, 0, 2}), Result(-2), Data({0, 0, 5}), Result(-1), Data({0, 0, 6})});
  sdk.streamFrames = 0;
  uint32_t rate = 500;
  ASSERT_EQ(device->Start(&rate), BRX_STATUS_OK);
  ASSERT_TRUE(WaitFor([&] { return sdk.scriptLeft.load() == 0; }));
  EXPECT_EQ(device->Stop(), BRX_STATUS_OK);
  std::vector<std::string> log = Log(kStopOp);
  EXPECT_EQ(log.back(), "Acquisition summary: 4 frames delivered, 1 counter gaps, 2 failed reads");
  EXPECT_TRUE(Contains(Log("GenericDevice::LiveDataThread"), "DIFF 5=2 (3) samplecounter (0)"));
}

// A hundred acquisitions on one initialisation, each delivering, each ended.
TEST_F(Stop, HundredStartStopCycles) {
  sdk.streamFrames = 4;
  for (int cycle = 0; cycle < 100; ++cycle) {
    int before = recorder.count.load();
    uint32_t rate = 500;
    ASSERT_EQ(device->Start(&rate), BRX_STATUS_OK) << cycle;
    ASSERT_EQ(rate, 500u);
    ASSERT_TRUE(WaitFor([&] { return recorder.count.load() > before; })) << cycle;
    ASSERT_EQ(device->Stop(), BRX_STATUS_OK) << cycle;
    ASSERT_EQ(device->threadHandle, nullptr);
    ASSERT_EQ(device->signalBuffer, nullptr);
  }
  recorder.stopped = true;
  brx::platform::SleepMs(30);
  EXPECT_EQ(recorder.afterStop.load(), 0);
  EXPECT_EQ(sdk.startCalls, 100);
  EXPECT_EQ(sdk.stopCalls, 100);
  // The stream's counter runs on across acquisitions; each worker starts its
  // own count, so no gaps are reported.
  for (const std::string& line : Log(kStopOp)) EXPECT_EQ(line.rfind("Acquisition summary", 0), std::string::npos);
}

}  // namespace
