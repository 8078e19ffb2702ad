// Regressions found by the SDK-seam fuzz target (tests/fuzz), as unit tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_sdk_binding.h"
#include "fixtures.h"
#include "log/DebugLog.h"

using namespace brx_test;

namespace {

std::atomic<int> g_reads{0};

// An SDK that accepts everything and reads one frame at a time.
struct Accepting {
  static SdkBool BRX_STDCALL SetSignalBuffer(SdkHandle, uint32_t* rate, uint32_t* frames) {
    if (*rate == 0xFFFFFFFFu) *rate = 1000000;
    *frames = 64;
    return 1;
  }
  static SdkBool BRX_STDCALL Start(SdkHandle) { return 1; }
  static SdkBool BRX_STDCALL Stop(SdkHandle) { return 1; }
  static int32_t BRX_STDCALL GetSamples(SdkHandle, int32_t* buffer, uint32_t) {
    ++g_reads;
    buffer[0] = 1;
    return 4;
  }
};

}  // namespace

// A LibraryInit that reports no error but hands out handle 0 (the contract
// judges success by the error code alone): Stop treats handle 0 as "nothing
// to stop" and returns -1 without ending the worker, so an acquisition
// started on it could never be stopped, and the worker would outlive the
// device object (at unload: code and data gone under a running thread).
TEST(ReliabilityRegression, NoAcquisitionThatStopCannotEnd) {
  ScratchDirectory dir;
  auto device = MakeUnboundDevice();
  BindFakeSdk<Accepting>(*device);
  device->sdkHandle = nullptr;
  device->acquisitionChannelCount = 1;
  device->acquisitionDescribed = true;
  device->channelScale[0] = 1.0f;
  device->os.sleepMs = [](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };

  uint32_t rate = 500;
  int32_t started = device->Start(&rate);
  int32_t stopped = device->Stop();
  bool orphaned = device->threadHandle != nullptr;
  if (orphaned) {
    // Let the test end cleanly whatever the library did.
    device->threadRunning = 0;
    brx::platform::WaitForThread(device->threadHandle);
    brx::platform::CloseThread(device->threadHandle);
    device->threadHandle = nullptr;
  }
  EXPECT_FALSE(orphaned) << "Start " << started << ", Stop " << stopped << ": the worker was left running";
  if (started == BRX_STATUS_OK) {
    EXPECT_EQ(stopped, BRX_STATUS_OK);
  }
  EXPECT_EQ(device->threadRunning.load(), 0);
}
