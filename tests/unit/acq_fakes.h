// Fakes for the acquisition tests: the SDK's rate, start, stop and sample
// entry points, a recording data callback, clocks, and a device set up the
// way a successful initialisation leaves it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/GenericDevice.h"
#include "fake_sdk_binding.h"
#include "fixtures.h"

namespace acq_test {

inline SdkHandle const kHandle = reinterpret_cast<SdkHandle>(static_cast<uintptr_t>(0x5ca1ab1e));
constexpr int32_t kErrorCode = 7;
constexpr const char* kErrorText = "fake error";

// One scripted GetSamples answer: the values written from the buffer's start
// (never more than the buffer holds) and the result returned.
struct Read {
  std::vector<int32_t> values;
  int32_t result;
  bool scribble = false;  // first overwrite the whole buffer, as a failing SDK might
};
inline Read Data(std::vector<int32_t> values) {
  int32_t bytes = static_cast<int32_t>(values.size() * 4);
  return Read{std::move(values), bytes};
}
inline Read Result(int32_t result) { return Read{{}, result}; }

struct FakeSdk {
  // SetSignalBuffer: the query (all bits set) answers the maxima; the setting
  // keeps the request unless setRate/setFrames say otherwise.
  uint32_t maxRate = 2048000;
  uint32_t maxFrames = 100;
  uint8_t queryResult = 1;
  uint8_t setResult = 1;
  uint32_t setRate = 0;  // 0: as asked
  uint32_t setFrames = 0;
  std::vector<std::pair<uint32_t, uint32_t>> signalBufferCalls;  // values on entry
  uint8_t startResult = 1;
  uint8_t stopResult = 1;
  int startCalls = 0;
  int stopCalls = 0;

  // GetSamples: the script first; then `streamFrames` frames per read with a
  // running counter in the last channel, or `idleResult`.
  std::deque<Read> script;
  int streamFrames = 0;
  int32_t streamChannels = 0;
  int32_t streamCounter = 0;
  int32_t idleResult = 0;
  std::atomic<int> reads{0};
  std::atomic<int> scriptLeft{0};
  int unfilledReads = 0;  // reads whose buffer did not hold the 0xEE fill
  uint32_t lastBytes = 0;
  int32_t* lastBuffer = nullptr;
  SdkHandle lastHandle = nullptr;

  void Script(std::vector<Read> reads_) {
    for (Read& r : reads_) script.push_back(std::move(r));
    scriptLeft = static_cast<int>(script.size());
  }
};
inline FakeSdk* g_sdk = nullptr;

// The entry points of g_sdk, under the SDK's names (see BindFakeSdk).
struct AcqFakes {
  static SdkBool BRX_STDCALL SetSignalBuffer(SdkHandle handle, uint32_t* rate, uint32_t* frames) {
    FakeSdk& s = *g_sdk;
    EXPECT_EQ(handle, kHandle);
    s.signalBufferCalls.emplace_back(*rate, *frames);
    if (*rate == 0xFFFFFFFFu && *frames == 0xFFFFFFFFu) {
      if (s.queryResult != 1) return s.queryResult;
      *rate = s.maxRate;
      *frames = s.maxFrames;
      return 1;
    }
    if (s.setResult != 1) return s.setResult;
    if (s.setRate != 0) *rate = s.setRate;
    if (s.setFrames != 0) *frames = s.setFrames;
    return 1;
  }

  static SdkBool BRX_STDCALL Start(SdkHandle handle) {
    EXPECT_EQ(handle, kHandle);
    ++g_sdk->startCalls;
    return g_sdk->startResult;
  }

  static SdkBool BRX_STDCALL Stop(SdkHandle handle) {
    EXPECT_EQ(handle, kHandle);
    ++g_sdk->stopCalls;
    return g_sdk->stopResult;
  }

  static int32_t BRX_STDCALL GetErrorCode(SdkHandle) { return kErrorCode; }
  static const char* BRX_STDCALL GetErrorCodeMessage(SdkHandle, int32_t code) {
    return code == kErrorCode ? kErrorText : "wrong code";
  }

  static int32_t BRX_STDCALL GetSamples(SdkHandle handle, int32_t* buffer, uint32_t bytes) {
    FakeSdk& s = *g_sdk;
    s.lastHandle = handle;
    s.lastBuffer = buffer;
    s.lastBytes = bytes;
    const auto* raw = reinterpret_cast<const unsigned char*>(buffer);
    for (uint32_t i = 0; i < bytes; ++i)
      if (raw[i] != 0xEE) {
        ++s.unfilledReads;
        break;
      }
    int32_t result = s.idleResult;
    if (!s.script.empty()) {
      Read r = std::move(s.script.front());
      s.script.pop_front();
      if (r.scribble) std::memset(buffer, 0x11, bytes);
      size_t n = std::min<size_t>(r.values.size() * 4, bytes);
      if (n != 0) std::memcpy(buffer, r.values.data(), n);
      result = r.result;
      --s.scriptLeft;
    } else if (s.streamFrames > 0) {
      int32_t* p = buffer;
      int frames = std::min<int>(s.streamFrames, static_cast<int>(bytes / (4u * s.streamChannels)));
      for (int j = 0; j < frames; ++j) {
        for (int k = 0; k + 1 < s.streamChannels; ++k) *p++ = j * 10 + k;
        *p++ = s.streamCounter;
        s.streamCounter = (s.streamCounter + 1) % 16384;
      }
      result = frames * 4 * s.streamChannels;
    }
    ++s.reads;  // last: a test that saw the count may look at the rest
    return result;
  }
};

// Data callback: keeps every frame and its arguments.
struct Recorder {
  std::mutex lock;
  std::vector<std::vector<float>> frames;
  std::vector<const float*> addresses;
  std::vector<int32_t> frameCounts;
  std::vector<int32_t> channelCounts;
  std::vector<std::thread::id> threads;
  std::atomic<int> count{0};
  std::atomic<bool> stopped{false};  // set by a test once Stop has returned
  std::atomic<int> afterStop{0};
};
inline Recorder* g_recorder = nullptr;

inline void BRX_CALL RecordFrame(int32_t frameCount, int32_t channelCount, float* values) {
  Recorder& r = *g_recorder;
  if (r.stopped) ++r.afterStop;
  std::lock_guard<std::mutex> hold(r.lock);
  r.frameCounts.push_back(frameCount);
  r.channelCounts.push_back(channelCount);
  r.addresses.push_back(values);
  r.threads.push_back(std::this_thread::get_id());
  r.frames.emplace_back(values, values + (channelCount > 0 && channelCount <= 80 ? channelCount : 0));
  ++r.count;
}

// Clocks: a recorded one for passes run on the test's thread, a real short
// one for real worker threads, and none at all.
inline std::vector<uint32_t> g_sleeps;
inline void RecordSleep(uint32_t ms) { g_sleeps.push_back(ms); }
inline void ShortSleep(uint32_t) { brx::platform::SleepMs(1); }
inline void NoSleep(uint32_t) {}

inline brx::platform::ThreadHandle FailThread(brx::platform::ThreadRoutine, void*) { return nullptr; }

// Waits (without a time limit that could fail a slow run) until `done`.
template <typename F>
bool WaitFor(F done, int limitMs = 60000) {
  for (int waited = 0; waited < limitMs; ++waited) {
    if (done()) return true;
    brx::platform::SleepMs(1);
  }
  return done();
}

// A device in the state a successful initialisation leaves behind, in a
// scratch directory of its own, with the fakes above.
class AcquisitionTest : public testing::Test {
 protected:
  void SetUp() override {
    dir = std::make_unique<brx_test::ScratchDirectory>();
    g_sdk = &sdk;
    g_recorder = &recorder;
    g_sleeps.clear();
    device = brx_test::MakeUnboundDevice();
    GenericDevice& d = *device;
    BindFakeSdk<AcqFakes>(d);
    d.sdkHandle = kHandle;
    SetChannels(3);
    d.fpCallback = RecordFrame;
    d.os.sleepMs = ShortSleep;
  }
  void TearDown() override {
    // A failed check must not leave a thread behind the device.
    if (device->threadHandle != nullptr) {
      device->sdkLoaded = 1;
      device->sdkHandle = kHandle;
      device->Stop();
    }
    device.reset();
    dir.reset();
    g_sdk = nullptr;
    g_recorder = nullptr;
  }
  void SetChannels(int32_t channels) {
    device->acquisitionChannelCount = channels;
    device->acquisitionDescribed = true;
    sdk.streamChannels = channels;
    for (int k = 0; k < BRX_MAX_CHANNELS; ++k) device->channelScale[k] = 1.0f;
  }
  std::vector<std::string> Log(const std::string& operation = "") {
    return brx_test::Messages(brx_test::ReadLog(), operation);
  }

  std::unique_ptr<brx_test::ScratchDirectory> dir;
  FakeSdk sdk;
  Recorder recorder;
  std::unique_ptr<GenericDevice> device;
};

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

}  // namespace acq_test
