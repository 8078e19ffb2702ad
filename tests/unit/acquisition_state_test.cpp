// Which amplifier an acquisition belongs to, across sequences of Init and
// Start; calls from inside the callback and from two host threads; the bound
// on Stop's wait; exceptions on the worker.
#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "acq_fakes.h"
#include "init_fake_sdk.h"

namespace {

using acq_test::Recorder;
using acq_test::WaitFor;

constexpr const char* kStartOp = "GenericDevice::Start";
constexpr const char* kStopOp = "GenericDevice::Stop";
constexpr const char* kThreadOp = "GenericDevice::LiveDataThread";
constexpr const char* kRefused = "Called from inside the data callback (the acquisition's worker thread): refused";

// The SDK's acquisition side for a device opened through the Init fakes: any
// rate, 64 frames, and reads of whole frames of the amplifier that is really
// open, where channel k always carries the raw value k + 1.
std::atomic<int32_t> g_openChannels{0};
std::atomic<int> g_sdkStarts{0};
// An open amplifier of g_openChannels channels, four frames a read.
struct OpenAmplifier {
  static SdkBool BRX_STDCALL SetSignalBuffer(SdkHandle, uint32_t* rate, uint32_t* frames) {
    if (*rate == 0xFFFFFFFFu) *rate = 1000000;
    *frames = 64;
    return 1;
  }
  static SdkBool BRX_STDCALL Start(SdkHandle) {
    ++g_sdkStarts;
    return 1;
  }
  static SdkBool BRX_STDCALL Stop(SdkHandle) { return 1; }
  static int32_t BRX_STDCALL GetSamples(SdkHandle, int32_t* buffer, uint32_t bytes) {
    const int32_t channels = g_openChannels;
    if (channels < 1) return 0;
    const uint32_t frames = std::min<uint32_t>(4, bytes / (4u * static_cast<uint32_t>(channels)));
    for (uint32_t j = 0; j < frames; ++j)
      for (int32_t k = 0; k < channels; ++k) buffer[j * static_cast<uint32_t>(channels) + k] = k + 1;
    return static_cast<int32_t>(frames * 4u * static_cast<uint32_t>(channels));
  }
};

struct Amplifier {
  const char* device;
  uint32_t serial;
  int32_t channels;
  float factor;  // base factor of every channel, type 1, exponent -6: the scale factor itself
};
const Amplifier kA{"Kelsyn 0393000101", 393000101, 6, 0.5f};
// Six digits: the description stops at the front-end type and keeps A's
// name and channel count.
const Amplifier kB{"Telvar 0000123456", 123456, 4, 2.0f};

enum class Fault { None, NothingFound, LibraryInit, Open, FrontEndInfo, SignalFormat, RefCalculation };

struct Step {
  Amplifier amplifier;
  Fault fault = Fault::None;
};

// A device bound to both sets of fakes, with a recording callback.
struct Rig {
  brx_test::ScratchDirectory dir;
  brx_test::FakeSdk sdk;
  brx_test::FakeSdkScope scope{sdk};
  Recorder recorder;
  std::unique_ptr<GenericDevice> device = brx_test::MakeUnboundDevice();
  Rig() {
    brx_test::Attach(*device);
    BindFakeSdk<OpenAmplifier>(*device);
    brx_test::InstallFakeDialog(*device);
    device->os.sleepMs = acq_test::ShortSleep;
    acq_test::g_recorder = &recorder;
    g_openChannels = 0;
    g_sdkStarts = 0;
  }
  ~Rig() {
    if (device->threadHandle != nullptr) device->Stop();
    acq_test::g_recorder = nullptr;
  }
  // Arranges the fakes for one Init and runs it; returns its result.
  int32_t Init(const Step& step) {
    const Amplifier& a = step.amplifier;
    sdk.devices.clear();
    if (step.fault != Fault::NothingFound) sdk.devices[3] = {a.device};
    sdk.libraryInitErrors.clear();
    if (step.fault == Fault::LibraryInit) sdk.libraryInitErrors = {0, 8};
    sdk.openOk = step.fault != Fault::Open;
    sdk.frontEndOk = step.fault != Fault::FrontEndInfo;
    sdk.refOk = step.fault != Fault::RefCalculation;
    sdk.format.reset();
    if (step.fault != Fault::SignalFormat)
      sdk.format = std::make_shared<brx_test::FakeSignalFormat>(
          a.serial, std::vector<brx_test::FakeChannel>(static_cast<size_t>(a.channels), {1, a.factor, -6, u"C"}));
    // From a successful Open on, the SDK streams this amplifier's frames.
    if (step.fault == Fault::None || step.fault == Fault::FrontEndInfo || step.fault == Fault::SignalFormat ||
        step.fault == Fault::RefCalculation)
      g_openChannels = a.channels;
    return device->Init(0, acq_test::RecordFrame, 0);
  }
};

int32_t ExpectedInitResult(Fault fault) {
  switch (fault) {
    case Fault::None:
      return BRX_STATUS_OK;
    case Fault::NothingFound:
    case Fault::LibraryInit:
    case Fault::Open:
      return BRX_STATUS_FAILED;
    default:
      return BRX_STATUS_DEVICE_INFO;
  }
}

struct SequenceCase {
  const char* name;
  std::vector<Step> inits;
  int32_t start;
  const Amplifier* streamed;  // whose channel count and factors the frames carry; null: no start
};

class Sequence : public testing::TestWithParam<SequenceCase> {};

// Frames are always framed and scaled for the amplifier that is open, or no
// acquisition starts at all.
TEST_P(Sequence, StartAndTheFramesBelongToTheAmplifierThatIsOpen) {
  const SequenceCase& c = GetParam();
  Rig rig;
  for (const Step& step : c.inits) ASSERT_EQ(rig.Init(step), ExpectedInitResult(step.fault));
  uint32_t rate = 500;
  ASSERT_EQ(rig.device->Start(&rate), c.start);
  if (c.streamed == nullptr) {
    EXPECT_EQ(rig.device->threadHandle, nullptr);
    EXPECT_EQ(rig.device->signalBuffer, nullptr);
    EXPECT_EQ(g_sdkStarts.load(), 0);
    if (c.start == BRX_STATUS_SIGNAL_BUFFER) {
      // No handle at all (no Init, or its LibraryInit failed) is said as such.
      const std::string line = brx_test::Messages(brx_test::ReadLog(), kStartOp).back();
      EXPECT_TRUE(line == "No amplifier described by a successful Init: nothing to start" ||
                  line == "No device handle: the amplifier is not initialised")
          << line;
    }
    return;
  }
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.count.load() >= 8; }));
  ASSERT_EQ(rig.device->Stop(), BRX_STATUS_OK);
  std::vector<float> expected;
  for (int32_t k = 0; k < c.streamed->channels; ++k) expected.push_back(static_cast<float>(k + 1) * c.streamed->factor);
  for (size_t i = 0; i < rig.recorder.frames.size(); ++i) {
    ASSERT_EQ(rig.recorder.channelCounts[i], c.streamed->channels) << "frame " << i;
    ASSERT_EQ(rig.recorder.frames[i], expected) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Sequence,
    testing::Values(
        SequenceCase{"A", {{kA}}, BRX_STATUS_OK, &kA},
        // The description keeps A's count; the acquisition is B's.
        SequenceCase{"AThenBWithSixDigitsAndFewerChannels", {{kA}, {kB}}, BRX_STATUS_OK, &kB},
        SequenceCase{"AThenBNothingFound", {{kA}, {kB, Fault::NothingFound}}, BRX_STATUS_SIGNAL_BUFFER, nullptr},
        SequenceCase{"AThenBLibraryInitFails", {{kA}, {kB, Fault::LibraryInit}}, BRX_STATUS_SIGNAL_BUFFER, nullptr},
        SequenceCase{"AThenBOpenFails", {{kA}, {kB, Fault::Open}}, BRX_STATUS_SIGNAL_BUFFER, nullptr},
        SequenceCase{"AThenBFrontEndInfoFails", {{kA}, {kB, Fault::FrontEndInfo}}, BRX_STATUS_SIGNAL_BUFFER, nullptr},
        SequenceCase{"AThenBSignalFormatFails", {{kA}, {kB, Fault::SignalFormat}}, BRX_STATUS_SIGNAL_BUFFER, nullptr},
        SequenceCase{"AThenBRefCalculationFails", {{kA}, {kB, Fault::RefCalculation}}, BRX_STATUS_SIGNAL_BUFFER, nullptr},
        // Alone, a failed Init leaves nothing to start either (no zeros streamed).
        SequenceCase{"FirstInitRefCalculationFails", {{kB, Fault::RefCalculation}}, BRX_STATUS_SIGNAL_BUFFER, nullptr},
        SequenceCase{"FirstInitFrontEndInfoFails", {{kB, Fault::FrontEndInfo}}, BRX_STATUS_SIGNAL_BUFFER, nullptr},
        SequenceCase{"NoInit", {}, BRX_STATUS_SIGNAL_BUFFER, nullptr},
        // A failed Init does not stick: the next good one is startable.
        SequenceCase{"AThenBFailsThenB", {{kA}, {kB, Fault::FrontEndInfo}, {kB}}, BRX_STATUS_OK, &kB},
        SequenceCase{"BThenA", {{kB}, {kA}}, BRX_STATUS_OK, &kA}),
    [](const testing::TestParamInfo<SequenceCase>& info) { return std::string(info.param.name); });

// An Init that fails before it touches the handle (mode 3) leaves the earlier
// amplifier startable; the description record keeps what the description gave.
TEST(SequenceEdges, InitThatSearchesNothingKeepsTheEarlierAcquisition) {
  Rig rig;
  ASSERT_EQ(rig.Init({kA}), BRX_STATUS_OK);
  ASSERT_EQ(rig.Init({kB}), BRX_STATUS_OK);
  EXPECT_EQ(rig.device->deviceInfos.at(0).channelCount, 6u);  // A's, as the description leaves it
  EXPECT_EQ(rig.device->Init(3, nullptr, 0), BRX_STATUS_FAILED);
  uint32_t rate = 500;
  ASSERT_EQ(rig.device->Start(&rate), BRX_STATUS_OK);
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.count.load() > 0; }));
  EXPECT_EQ(rig.device->Stop(), BRX_STATUS_OK);
  EXPECT_EQ(rig.recorder.channelCounts.at(0), kB.channels);
}

// ---- calls from inside the callback, and from two host threads

int32_t HostInit(GenericDevice& d) {
  return d.HostControl("GenericDevice::Init", [&] { return d.Init(0, acq_test::RecordFrame, 0); });
}
int32_t HostStart(GenericDevice& d) {
  return d.HostControl("GenericDevice::Start", [&] {
    uint32_t rate = 500;
    return d.Start(&rate);
  });
}
int32_t HostStop(GenericDevice& d) {
  return d.HostControl("GenericDevice::Stop", [&] { return d.Stop(); });
}

struct Reentry {
  GenericDevice* device = nullptr;
  std::atomic<bool> done{false};
  int32_t stop = 99, init = 99, start = 99, query = 99;
} g_reentry;

void BRX_CALL CallingBack(int32_t frameCount, int32_t channelCount, float* values) {
  acq_test::RecordFrame(frameCount, channelCount, values);
  if (g_reentry.done) return;
  GenericDevice& d = *g_reentry.device;
  g_reentry.stop = HostStop(d);
  g_reentry.init = HostInit(d);
  g_reentry.start = HostStart(d);
  g_reentry.query = d.HostQuery("GetChannelInfo", 0, [&] { return d.channelInfos[0].type; });
  g_reentry.done = true;
}

// Stop would wait for its own thread, Init would rewrite what the worker
// reads: both are refused at once, as is Start; the acquisition goes on.
TEST(Reentry, ControlCallsFromTheCallbackAreRefusedAndTheAcquisitionGoesOn) {
  Rig rig;
  ASSERT_EQ(rig.Init({kA}), BRX_STATUS_OK);
  rig.device->channelInfos[0].type = 3;
  g_reentry.device = rig.device.get();
  g_reentry.done = false;
  rig.device->fpCallback = CallingBack;
  ASSERT_EQ(HostStart(*rig.device), BRX_STATUS_OK);
  ASSERT_TRUE(WaitFor([&] { return g_reentry.done.load(); }));
  const int seen = rig.recorder.count.load();
  ASSERT_TRUE(WaitFor([&] { return rig.recorder.count.load() > seen + 8; }));
  EXPECT_EQ(rig.device->threadRunning.load(), 1);
  EXPECT_EQ(HostStop(*rig.device), BRX_STATUS_OK);
  EXPECT_EQ(g_reentry.stop, BRX_STATUS_FAILED);
  EXPECT_EQ(g_reentry.init, BRX_STATUS_FAILED);
  EXPECT_EQ(g_reentry.start, BRX_STATUS_FAILED);
  EXPECT_EQ(g_reentry.query, 3);  // the info reads answer as from the host
  std::vector<brx_test::LogEntry> log = brx_test::ReadLog();
  for (const char* op : {"GenericDevice::Stop", "GenericDevice::Init", "GenericDevice::Start"})
    EXPECT_TRUE(acq_test::Contains(brx_test::Messages(log, op), kRefused)) << op;
  size_t refusals = 0;
  for (const brx_test::LogEntry& e : log) refusals += e.message == kRefused;
  EXPECT_EQ(refusals, 3u);
  // The refused Init reached nothing: one discovery, one open.
  EXPECT_EQ(rig.sdk.opened.size(), 1u);
  for (size_t i = 0; i < rig.recorder.channelCounts.size(); ++i) ASSERT_EQ(rig.recorder.channelCounts[i], kA.channels);
}

// A message handler that the selection dialog's modal loop runs on the host's
// thread, inside Init: the same thread already holds the exports' lock.
class HandlerInDialog : public brx_test::FakeSelectDialog {
 public:
  explicit HandlerInDialog(GenericDevice& d) : device(d) {}
  int DoModal(const DeviceList& devices, int32_t* selectedDeviceIndex) override {
    init = HostInit(device);
    start = HostStart(device);
    stop = HostStop(device);
    query = device.HostQuery("GetChannelInfo", 0, [&] { return device.channelInfos[0].type; });
    return FakeSelectDialog::DoModal(devices, selectedDeviceIndex);
  }
  GenericDevice& device;
  int32_t init = 99, start = 99, stop = 99, query = 99;
};

// Nested on one thread: the info read answers from the records as they stand,
// the control calls are refused at once, the outer Init goes on; afterwards
// the thread is an outermost caller again, also after a body that threw.
TEST(Reentry, CallsNestedInAnExportOnTheSameThreadAnswerOrAreRefused) {
  Rig rig;
  ASSERT_EQ(rig.Init({kA}), BRX_STATUS_OK);
  rig.device->channelInfos[0].type = 3;
  auto* dialog = new HandlerInDialog(*rig.device);
  delete rig.device->selectDialog;
  rig.device->selectDialog = dialog;
  rig.sdk.devices[3] = {kA.device, kB.device};
  g_openChannels = kA.channels;
  // On a thread of its own, so that a deadlock fails the test instead of hanging it.
  std::atomic<int32_t> outer{99};
  std::thread host([&] { outer = HostInit(*rig.device); });
  const bool returned = WaitFor([&] { return outer.load() != 99; }, 10000);
  if (!returned) host.detach();
  ASSERT_TRUE(returned) << "Init with a nested call did not return";
  host.join();
  EXPECT_EQ(outer.load(), BRX_STATUS_OK);
  EXPECT_EQ(dialog->init, BRX_STATUS_FAILED);
  EXPECT_EQ(dialog->start, BRX_STATUS_FAILED);
  EXPECT_EQ(dialog->stop, BRX_STATUS_FAILED);
  EXPECT_EQ(dialog->query, 3);
  const std::string reason = brx::ExportGate::RefusalReason(brx::ExportEntry::Nested);
  std::vector<brx_test::LogEntry> log = brx_test::ReadLog();
  for (const char* op : {"GenericDevice::Stop", "GenericDevice::Init", "GenericDevice::Start"})
    EXPECT_TRUE(acq_test::Contains(brx_test::Messages(log, op), reason)) << op;

  EXPECT_EQ(rig.device->HostControl("GenericDevice::Init", []() -> int32_t { throw std::runtime_error("x"); }),
            BRX_STATUS_FAILED);
  EXPECT_FALSE(brx::ExportGate::InsideExport());
  EXPECT_EQ(HostStart(*rig.device), BRX_STATUS_OK);
  EXPECT_EQ(HostStop(*rig.device), BRX_STATUS_OK);
}

// Two host threads at once behave as one after the other: every result is
// one that a sequence of single calls gives, nothing crashes, and (under
// ThreadSanitizer) nothing races.
TEST(TwoHostThreads, StartStopAndInitHammeredFromTwoThreads) {
  Rig rig;
  ASSERT_EQ(rig.Init({kA}), BRX_STATUS_OK);
  std::atomic<bool> go{true};
  std::atomic<int> calls{0};
  std::mutex seenLock;
  std::set<std::pair<std::string, int32_t>> seen;
  auto note = [&](const char* op, int32_t result) {
    ++calls;
    std::lock_guard<std::mutex> hold(seenLock);
    seen.insert({op, result});
  };
  auto starter = [&] {
    while (go) {
      note("start", HostStart(*rig.device));
      note("stop", HostStop(*rig.device));
    }
  };
  auto initialiser = [&] {
    while (go) {
      note("init", HostInit(*rig.device));
      note("start", HostStart(*rig.device));
      note("stop", HostStop(*rig.device));
    }
  };
  std::thread a(starter), b(initialiser);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  go = false;
  a.join();
  b.join();
  EXPECT_EQ(HostStop(*rig.device), BRX_STATUS_OK);
  EXPECT_EQ(rig.device->threadHandle, nullptr);
  EXPECT_EQ(rig.device->signalBuffer, nullptr);
  EXPECT_GT(calls.load(), 20);
  // Init: opened, or refused while the other thread acquires; Start: started,
  // or refused while acquiring; Stop: always 0.
  const std::set<std::pair<std::string, int32_t>> allowed = {
      {"init", 0}, {"init", -1}, {"start", 0}, {"start", -1}, {"stop", 0}};
  for (const auto& s : seen) EXPECT_TRUE(allowed.count(s)) << s.first << " " << s.second;
  for (size_t i = 0; i < rig.recorder.channelCounts.size(); ++i) ASSERT_EQ(rig.recorder.channelCounts[i], kA.channels);
}

// ---- Stop's wait is bounded; an exception ends the acquisition

// Stop clears the flag while the callback is inside frame 10 of a read of
// `readFrames`: at most 512 more callbacks, the rest of the read counted.
TEST(StopBound, AtMost512CallbacksAfterTheFlagIsCleared) {
  struct Case {
    uint32_t readFrames;
    uint32_t delivered;
    uint64_t notDelivered;
  };
  for (const Case& c : {Case{3000, 522, 2478}, Case{523, 522, 1}, Case{522, 522, 0}, Case{300, 300, 0}}) {
    SCOPED_TRACE(c.readFrames);
    brx_test::ScratchDirectory dir;
    acq_test::FakeSdk sdk;
    acq_test::g_sdk = &sdk;
    static GenericDevice* stopping;
    static std::atomic<uint32_t> calls;
    auto device = brx_test::MakeUnboundDevice();
    stopping = device.get();
    calls = 0;
    device->acquisitionChannelCount = 1;
    device->acquisitionDescribed = true;
    device->channelScale[0] = 1.0f;
    device->fpGetSamples = acq_test::AcqFakes::GetSamples;
    device->fpCallback = [](int32_t, int32_t, float*) {
      if (++calls == 10) stopping->threadRunning.store(0);  // as Stop does from the host's thread
    };
    device->os.sleepMs = acq_test::NoSleep;
    device->signalBufferSize = 4 * 3000;
    device->signalBuffer = static_cast<int32_t*>(std::malloc(4 * 3000));
    sdk.Script({acq_test::Data(std::vector<int32_t>(c.readFrames, 1))});
    device->threadRunning = 1;
    GenericDevice::LiveDataState state;
    device->LiveDataPass(state);
    EXPECT_EQ(calls.load(), c.delivered);
    EXPECT_EQ(device->acquisitionTallies.frames, c.delivered);
    EXPECT_EQ(device->acquisitionTallies.framesNotDelivered, c.notDelivered);
    std::free(device->signalBuffer);
    device->signalBuffer = nullptr;
    acq_test::g_sdk = nullptr;
  }
}

GenericDevice* g_slowDevice = nullptr;
void BRX_CALL SlowUntilStop(int32_t, int32_t, float*) {
  // Slower than the stream: this callback is still busy when Stop comes.
  while (g_slowDevice->threadRunning.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A real worker behind a slow callback: Stop returns after the bound, and its
// summary names the frames it did not wait for.
class StopAfterSlowCallback : public acq_test::AcquisitionTest {};
TEST_F(StopAfterSlowCallback, ReturnsAfterTheBoundAndCountsTheRest) {
  SetChannels(1);
  sdk.maxFrames = 4000;
  std::vector<int32_t> counter(3000);
  for (int32_t j = 0; j < 3000; ++j) counter[static_cast<size_t>(j)] = j;
  sdk.Script({acq_test::Data(counter)});
  device->fpCallback = SlowUntilStop;
  device->os.sleepMs = acq_test::NoSleep;
  g_slowDevice = device.get();
  uint32_t rate = 500;
  ASSERT_EQ(device->Start(&rate), BRX_STATUS_OK);
  ASSERT_TRUE(WaitFor([&] { return sdk.scriptLeft.load() == 0; }));
  EXPECT_EQ(device->Stop(), BRX_STATUS_OK);
  // 512 after the flag was cleared, and the one that was running then, if
  // Stop came while it ran.
  EXPECT_GE(device->acquisitionTallies.frames, 512u);
  EXPECT_LE(device->acquisitionTallies.frames, 513u);
  EXPECT_EQ(device->acquisitionTallies.frames + device->acquisitionTallies.framesNotDelivered, 3000u);
  const std::string summary = "Acquisition summary: " + std::to_string(device->acquisitionTallies.frames) +
                              " frames delivered, 0 counter gaps, 0 failed reads, " +
                              std::to_string(device->acquisitionTallies.framesNotDelivered) +
                              " frames not delivered after the stop";
  EXPECT_EQ(Log(kStopOp).back(), summary);
}

// The host's callback throws: the worker logs it once and ends as after a
// stall; Stop finishes the acquisition, and the process lives on.
class WorkerException : public acq_test::AcquisitionTest {};
TEST_F(WorkerException, EndsTheAcquisitionLikeTheWatchdog) {
  struct Case {
    void (*callback)(int32_t, int32_t, float*);
    const char* line;
  };
  for (const Case& c : {Case{[](int32_t, int32_t, float*) { throw std::bad_alloc(); },
                             "Unexpected failure inside the library: std::bad_alloc"},
                        Case{[](int32_t, int32_t, float*) { throw 7; }, "Unexpected failure inside the library"}}) {
    SCOPED_TRACE(c.line);
    sdk.streamFrames = 2;
    device->fpCallback = c.callback;
    uint32_t rate = 500;
    ASSERT_EQ(device->Start(&rate), BRX_STATUS_OK);
    ASSERT_TRUE(WaitFor([&] { return device->threadRunning.load() == 0; }));
    EXPECT_EQ(device->Stop(), BRX_STATUS_OK);
    EXPECT_EQ(device->threadHandle, nullptr);
    EXPECT_EQ(Log(kThreadOp).back(), c.line);
  }
  EXPECT_EQ(Log(kThreadOp).size(), 2u);
}

}  // namespace
