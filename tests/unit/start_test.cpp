/*
 * Runs the device's Start against a fake SDK and checks four things each time: the returned code,
 * the rate left at the host's address, what the device still holds, and the log. A successful
 * start queries the SDK's maxima, sets rate and buffer size, allocates, starts the SDK and then
 * creates the worker thread; the failure table breaks this chain at one step after another.
 * Device, fake and callback recorder come from the shared fixture. The worker runs beside the
 * test, so the tests wait on its counters before they judge its work, and end a running
 * acquisition with Stop.
 */
#include <gtest/gtest.h>

#include "acq_fakes.h"

using namespace acq_test;

namespace {

// Log takes one of these names and returns only the messages logged under it. Without a name it
// returns the constructor's messages too.
constexpr const char* kStartOp = "GenericDevice::Start";
constexpr const char* kErrorOp = "GenericDevice::GetAndLogError";
constexpr const char* kStopOp = "GenericDevice::Stop";

class Start : public AcquisitionTest {};

// The binding is checked before the rate is converted or the SDK is asked, so the host's 500 must
// still be 500 and no fake entry may have been called.
TEST_F(Start, NotBoundTouchesNothing) {
  device->sdkLoaded = 0;
  uint32_t rate = 500;
  EXPECT_EQ(device->Start(&rate), BRX_STATUS_SDK_NOT_LOADED);
  EXPECT_EQ(rate, 500u);
  EXPECT_TRUE(sdk.signalBufferCalls.empty());
  EXPECT_EQ(sdk.startCalls + sdk.stopCalls, 0);
  EXPECT_EQ(device->signalBuffer, nullptr);
  EXPECT_EQ(device->threadHandle, nullptr);
  EXPECT_EQ(Log(),
            (std::vector<std::string>{"GenericDevice constructor - Start", "Try to load the library: Corvanta_SDK.dll",
                                      "Can not load library, windows errorcode = 126", "Starting the GenericDevice",
                                      "Error in loading CorvantaSDK.dll"}));
}

// The host speaks hertz and the SDK millihertz. The expected values follow from asked =
// min(request x 1000, maxRate) and hostGets = the rate set / 1000, rounded down. For 5000 Hz with
// a maximum of 2048000, the product 5000000 is capped to 2048000 and the host reads 2048.
struct RateCase {
  const char* name;
  uint32_t request;   // Hz, from the host
  uint32_t maxRate;   // mHz, the SDK's maximum
  uint32_t sdkSets;   // mHz the SDK sets instead of the request; 0 = as asked
  uint32_t asked;     // mHz passed to the second SetSignalBuffer
  uint32_t hostGets;  // Hz at the host's address afterwards
};

// The fixture carries no parameter of its own, so WithParamInterface adds GetParam to it.
class RateNegotiation : public AcquisitionTest, public testing::WithParamInterface<RateCase> {};

TEST_P(RateNegotiation, AsksCappedMillihertzAndReturnsHertz) {
  const RateCase& c = GetParam();
  SetChannels(8);
  sdk.maxRate = c.maxRate;
  sdk.maxFrames = 100;
  sdk.setRate = c.sdkSets;
  uint32_t rate = c.request;
  ASSERT_EQ(device->Start(&rate), BRX_STATUS_OK);
  EXPECT_EQ(rate, c.hostGets);
  // Must be an ASSERT: the lines below index both entries.
  ASSERT_EQ(sdk.signalBufferCalls.size(), 2u);
  // All bits set in both arguments is the query: the fake answers with its maxima instead of
  // setting anything.
  EXPECT_EQ(sdk.signalBufferCalls[0], std::make_pair(0xFFFFFFFFu, 0xFFFFFFFFu));
  // The second call asks for the largest buffer the query reported.
  EXPECT_EQ(sdk.signalBufferCalls[1], std::make_pair(c.asked, 100u));
  // 8 channels x 100 frames x 4 bytes; the worker reads into all of it.
  EXPECT_EQ(device->signalBufferSize, 3200);
  EXPECT_NE(device->signalBuffer, nullptr);
  EXPECT_EQ(sdk.startCalls, 1);
  EXPECT_EQ(device->threadRunning.load(), 1);
  EXPECT_NE(device->threadHandle, nullptr);
  // At least one read must have happened before Stop, or lastBytes and lastHandle below would have
  // nothing to show.
  ASSERT_TRUE(WaitFor([&] { return sdk.reads.load() > 0; }));
  EXPECT_EQ(device->Stop(), BRX_STATUS_OK);
  // Looked at only after Stop has ended the worker, which writes these fields while it reads.
  EXPECT_EQ(sdk.lastBytes, 3200u);
  EXPECT_EQ(sdk.lastHandle, kHandle);

  std::vector<std::string> log = Log(kStartOp);
  // The maximum is logged in whole hertz too, so 4096500 mHz appears as 4096 Hz. The two current
  // lines show what the second call set, not what the host requested.
  std::vector<std::string> expected = {"Starting the GenericDevice",
                                       "Find the maximal samplerate",
                                       "Maximum sample rate = " + std::to_string(c.maxRate / 1000) + " Hz",
                                       "Maximum Buffer size = 100 Samples",
                                       "Current sample rate = " + std::to_string(c.hostGets) + " Hz",
                                       "Current Buffer size = 100 Samples",
                                       "Telvar start session"};
  EXPECT_EQ(log, expected);
}

// The request of 4294968 Hz guards the order of widening and capping. Multiplied in 32 bits,
// 4294968000 would wrap to 704 mHz, which lies below the maximum and would pass as a valid rate.
// The names become part of the test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, RateNegotiation,
                         testing::Values(RateCase{"AboveMaximum", 5000, 2048000, 0, 2048000, 2048},
                                         RateCase{"AtMaximum", 2048, 2048000, 0, 2048000, 2048},
                                         RateCase{"BelowMaximum", 500, 2048000, 0, 500000, 500},
                                         RateCase{"Zero", 0, 2048000, 0, 0, 0},
                                         // The SDK rounds; hertz drop the remainder.
                                         RateCase{"SdkRounds", 1000, 2048000, 999999, 1000000, 999},
                                         // 4294968 Hz in millihertz does not fit 32 bits; it is above any maximum.
                                         RateCase{"RequestBeyond32BitMillihertz", 4294968, 2048000, 0, 2048000, 2048},
                                         RateCase{"OddMaximumDropsRemainder", 9000, 4096500, 0, 4096500, 4096}),
                         [](const testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

// Failures: the code, the host's value, and what is held afterwards.
struct FailureCase {
  // Becomes the test's name, so letters and digits only.
  const char* name;
  // Runs on the ready fixture just before Start, and spoils either the device (a missing entry, a
  // channel count, an OS hook) or the fake's answers.
  void (*arrange)(GenericDevice&, FakeSdk&);
  int32_t code;
  uint32_t rateAfter;  // request 500 Hz, maximum 2048 Hz
  int startCalls;
  // 1 where Start cleans up through Stop, which holds for failures up to and including the buffer
  // allocation. 0 for a missing Start or GetSamples entry, a refused start and a thread that was
  // not created.
  int stopCalls;
  // Only the end of the log is compared, so a case need not repeat the lines that lead up to its
  // failure.
  std::vector<std::string> startLogTail;  // the last messages under Start
  std::string errorLog;                   // under GetAndLogError, "" for none
};

class StartFailure : public AcquisitionTest, public testing::WithParamInterface<FailureCase> {};

// The counts are compared before the closing Stop, which calls the SDK once more and would shift
// stopCalls and the Stop log.
TEST_P(StartFailure, CodeStateAndRate) {
  const FailureCase& c = GetParam();
  c.arrange(*device, sdk);
  uint32_t rate = 500;
  EXPECT_EQ(device->Start(&rate), c.code);
  EXPECT_EQ(rate, c.rateAfter);
  // Nothing stays allocated: the remedies (Init again, unloading) call no Stop.
  EXPECT_EQ(device->signalBuffer, nullptr);
  EXPECT_EQ(device->signalBufferSize, 0);
  EXPECT_EQ(device->threadHandle, nullptr);
  EXPECT_EQ(device->threadRunning.load(), 0);
  EXPECT_EQ(sdk.startCalls, c.startCalls);
  EXPECT_EQ(sdk.stopCalls, c.stopCalls);
  // No read at all shows that no worker ever ran, not even for a moment.
  EXPECT_EQ(sdk.reads.load(), 0);

  std::vector<std::string> start = Log(kStartOp);
  // Must be an ASSERT: with fewer messages than the tail holds, the iterator below would point
  // before the beginning.
  ASSERT_GE(start.size(), c.startLogTail.size());
  EXPECT_EQ(std::vector<std::string>(start.end() - static_cast<long>(c.startLogTail.size()), start.end()),
            c.startLogTail);
  std::vector<std::string> errors = Log(kErrorOp);
  if (c.errorLog.empty())
    EXPECT_TRUE(errors.empty());
  else
    EXPECT_EQ(errors, std::vector<std::string>{c.errorLog});
  // Where Stop ran, it ran as a whole: its line, and no refusal to report.
  EXPECT_EQ(Log(kStopOp).size(), static_cast<size_t>(c.stopCalls));

  // Nothing is left that a later stop could trip over.
  EXPECT_EQ(device->Stop(), BRX_STATUS_OK);
  EXPECT_EQ(device->signalBuffer, nullptr);
}

// queryResult is the fake's answer to the first SetSignalBuffer call, setResult its answer to the
// second, so each can fail alone.
void QueryRefused(GenericDevice&, FakeSdk& s) { s.queryResult = 0; }
void QueryAnswersTwo(GenericDevice&, FakeSdk& s) { s.queryResult = 2; }  // only 1 is success
void SettingRefused(GenericDevice&, FakeSdk& s) { s.setResult = 0; }
void NoSetSignalBuffer(GenericDevice& d, FakeSdk&) { d.fpSetSignalBuffer = nullptr; }
// 80 channels pass the channel check, so this case reaches the size check. The true product is
// 1374389534400 bytes; in 32 bits it would become 4294966976, or -320 when signed.
void HugeBuffer(GenericDevice& d, FakeSdk& s) {
  d.acquisitionChannelCount = 80;
  s.maxFrames = 0xFFFFFFFFu;  // 80 x 4294967295 x 4 would wrap in 32 bits
}
// setFrames replaces the frame count in the second call's answer, so this also shows that the size
// is computed from that answer and not from the query's. With the fixture's 3 channels, 268435456
// x 3 x 4 = 3221225472, above the signed limit of 2147483647 that signalBufferSize has to respect.
void BeyondSigned32(GenericDevice&, FakeSdk& s) { s.setFrames = 1u << 28; }  // x3x4 fits 32 bits unsigned only
// A product of 0 is refused as such; it must not reach the worker as an empty buffer.
void NoFrames(GenericDevice&, FakeSdk& s) { s.maxFrames = 0; }
void NoChannels(GenericDevice& d, FakeSdk&) { d.acquisitionChannelCount = 0; }
// 81 is the first count refused, as HugeBuffer gets past this check with 80.
void TooManyChannels(GenericDevice& d, FakeSdk&) { d.acquisitionChannelCount = 81; }
void StartRefused(GenericDevice&, FakeSdk& s) { s.startResult = 0; }
void NoStart(GenericDevice& d, FakeSdk&) { d.fpStart = nullptr; }
void NoGetSamples(GenericDevice& d, FakeSdk&) { d.fpGetSamples = nullptr; }
// Fails the OS hook and not the SDK. The table expects one SDK start here, because the thread is
// created after the amplifier was started.
void ThreadFails(GenericDevice& d, FakeSdk&) { d.os.startThread = FailThread; }

// The last lines under Start once both SetSignalBuffer calls succeeded. A refused start and a
// failed thread add nothing after them, so those cases use the list as it is.
const std::vector<std::string> kSet = {"Current sample rate = 500 Hz", "Current Buffer size = 100 Samples"};
// Takes the list by value, so the shared kSet stays unchanged.
std::vector<std::string> Plus(std::vector<std::string> lines, const std::string& line) {
  lines.push_back(line);
  return lines;
}

// The rows follow the order of Start's steps. The rate column shows how far the conversion got:
// 500 while the query fails, since the host's value is not yet touched, 500000 when the setting is
// refused, and 500 again once the set rate has been turned back into hertz. Only a failed
// SetSignalBuffer, or its missing entry, also writes an SDK error under GetAndLogError.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    testing::Values(FailureCase{"QueryRefused",
                                QueryRefused,
                                BRX_STATUS_SIGNAL_BUFFER,
                                500,
                                0,
                                1,
                                {"Find the maximal samplerate"},
                                "SetSignalBuffer 1st attempt failed, errorcode = 7 (fake error)"},
                    FailureCase{"QueryAnswersTwo",
                                QueryAnswersTwo,
                                BRX_STATUS_SIGNAL_BUFFER,
                                500,
                                0,
                                1,
                                {"Find the maximal samplerate"},
                                "SetSignalBuffer 1st attempt failed, errorcode = 7 (fake error)"},
                    FailureCase{
                        "NoSetSignalBufferEntry",
                        NoSetSignalBuffer,
                        BRX_STATUS_SIGNAL_BUFFER,
                        500,
                        0,
                        1,
                        {"Find the maximal samplerate", "Function SetSignalBuffer not found in the SDK library"},
                        "SetSignalBuffer 1st attempt failed, errorcode = 7 (fake error)"},
                    // The millihertz value that the refused setting left at the host's address.
                    FailureCase{"SettingRefused",
                                SettingRefused,
                                BRX_STATUS_SIGNAL_BUFFER,
                                500000,
                                0,
                                1,
                                {"Maximum sample rate = 2048 Hz", "Maximum Buffer size = 100 Samples"},
                                "SetSignalBuffer 2nd attempt failed, errorcode = 7 (fake error)"},
                    FailureCase{"BufferSizeWrapsIn32Bits",
                                HugeBuffer,
                                BRX_STATUS_NO_MEMORY,
                                500,
                                0,
                                1,
                                {"Current sample rate = 500 Hz", "Current Buffer size = 4294967295 Samples",
                                 "Can not allocate 1374389534400 bytes of memory for SignalBuffer"},
                                ""},
                    FailureCase{"BufferBeyondSigned32Bits",
                                BeyondSigned32,
                                BRX_STATUS_NO_MEMORY,
                                500,
                                0,
                                1,
                                {"Current sample rate = 500 Hz", "Current Buffer size = 268435456 Samples",
                                 "Can not allocate 3221225472 bytes of memory for SignalBuffer"},
                                ""},
                    FailureCase{"NoFrames",
                                NoFrames,
                                BRX_STATUS_NO_MEMORY,
                                500,
                                0,
                                1,
                                {"Current sample rate = 500 Hz", "Current Buffer size = 0 Samples",
                                 "Can not allocate 0 bytes of memory for SignalBuffer"},
                                ""},
                    FailureCase{"NoChannels",
                                NoChannels,
                                BRX_STATUS_NO_MEMORY,
                                500,
                                0,
                                1,
                                {"Current sample rate = 500 Hz", "Current Buffer size = 100 Samples",
                                 "No acquisition with 0 channels"},
                                ""},
                    FailureCase{"MoreChannelsThanAFrameHolds",
                                TooManyChannels,
                                BRX_STATUS_NO_MEMORY,
                                500,
                                0,
                                1,
                                {"Current sample rate = 500 Hz", "Current Buffer size = 100 Samples",
                                 "No acquisition with 81 channels"},
                                ""},
                    FailureCase{"StartRefused", StartRefused, BRX_STATUS_FAILED, 500, 1, 0, kSet, ""},
                    FailureCase{"NoStartEntry", NoStart, BRX_STATUS_FAILED, 500, 0, 0,
                                Plus(kSet, "Function Start not found in the SDK library"), ""},
                    // The worker could read nothing: the amplifier is not started.
                    FailureCase{"NoGetSamplesEntry", NoGetSamples, BRX_STATUS_FAILED, 500, 0, 0,
                                Plus(kSet, "Function GetSamples not found in the SDK library"), ""},
                    FailureCase{"ThreadNotCreated", ThreadFails, BRX_STATUS_THREAD, 500, 1, 0, kSet, ""}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Same code as a refused query, but without the clean-up Stop: nothing has been begun at this
// point.
TEST_F(Start, NullRateAddressIsRefusedBeforeAnySdkCall) {
  EXPECT_EQ(device->Start(nullptr), BRX_STATUS_SIGNAL_BUFFER);
  EXPECT_TRUE(sdk.signalBufferCalls.empty());
  EXPECT_EQ(sdk.stopCalls, 0);
  EXPECT_EQ(device->signalBuffer, nullptr);
  EXPECT_EQ(Log(kStartOp),
            (std::vector<std::string>{"Starting the GenericDevice", "No sample rate given (null address)"}));
}

TEST_F(Start, SecondStartWhileRunningIsRefusedAndLeavesTheAcquisitionAlone) {
  // Keeps data coming, so that continued delivery can be seen after the refusal.
  sdk.streamFrames = 2;
  uint32_t rate = 500;
  ASSERT_EQ(device->Start(&rate), BRX_STATUS_OK);
  // Remembered to show that the refused start neither replaces the buffer the worker is reading
  // into nor the handle that Stop needs to wait for it.
  int32_t* buffer = device->signalBuffer;
  brx::platform::ThreadHandle thread = device->threadHandle;
  uint32_t again = 1000;
  EXPECT_EQ(device->Start(&again), BRX_STATUS_FAILED);
  // Still the host's own 1000, not 1000000: the refusal comes before any conversion.
  EXPECT_EQ(again, 1000u);
  EXPECT_EQ(device->signalBuffer, buffer);
  EXPECT_EQ(device->threadHandle, thread);
  EXPECT_EQ(device->threadRunning.load(), 1);
  EXPECT_EQ(sdk.signalBufferCalls.size(), 2u);
  EXPECT_EQ(sdk.stopCalls, 0);
  // Still delivering.
  int seen = recorder.count.load();
  // Counts from a value taken after the refusal, since earlier deliveries would prove nothing.
  ASSERT_TRUE(WaitFor([&] { return recorder.count.load() > seen; }));
  EXPECT_EQ(device->Stop(), BRX_STATUS_OK);
  EXPECT_TRUE(Contains(Log(kStartOp), "An acquisition is already running; stop it before starting another"));
}

// After -1 or -5 the host may start again without a stop: the failed start
// released its buffer (LeakSanitizer would report it otherwise) and the start works.
TEST_F(Start, RestartAfterFailedStartReplacesTheBuffer) {
  uint32_t rate = 500;
  sdk.startResult = 0;
  ASSERT_EQ(device->Start(&rate), BRX_STATUS_FAILED);
  ASSERT_EQ(device->signalBuffer, nullptr);
  device->os.startThread = FailThread;
  sdk.startResult = 1;
  rate = 500;
  ASSERT_EQ(device->Start(&rate), BRX_STATUS_THREAD);
  ASSERT_EQ(device->signalBuffer, nullptr);
  // The real thread function has to be back before the last start, and the fake must stream, or no
  // callback would arrive to wait for.
  device->os.startThread = brx::platform::StartThread;
  sdk.streamFrames = 1;
  rate = 500;
  ASSERT_EQ(device->Start(&rate), BRX_STATUS_OK);
  ASSERT_TRUE(WaitFor([&] { return recorder.count.load() > 0; }));
  EXPECT_EQ(device->Stop(), BRX_STATUS_OK);
  EXPECT_EQ(device->signalBuffer, nullptr);
}

// The watchdog ended the thread on its own; a new start finishes that
// acquisition (stop, join, release) and begins the next.
TEST_F(Start, StartAfterWatchdogEndedTheThread) {
  device->os.sleepMs = NoSleep;  // the watchdog's 5 s pass at once
  uint32_t rate = 500;
  ASSERT_EQ(device->Start(&rate), BRX_STATUS_OK);
  // The fake streams nothing yet, so the worker gives up by itself. The flag is then 0, but the
  // host has called no Stop.
  ASSERT_TRUE(WaitFor([&] { return device->threadRunning.load() == 0; }));
  // Real pauses again before the next start; without them the new worker's watchdog could also run
  // out at once.
  device->os.sleepMs = ShortSleep;
  sdk.streamFrames = 1;
  rate = 500;
  ASSERT_EQ(device->Start(&rate), BRX_STATUS_OK);
  // This one call was made by the second Start while it finished the old acquisition; the host's
  // own Stop comes only below.
  EXPECT_EQ(sdk.stopCalls, 1);
  ASSERT_TRUE(WaitFor([&] { return recorder.count.load() > 0; }));
  EXPECT_EQ(device->Stop(), BRX_STATUS_OK);
  EXPECT_TRUE(Contains(Log("GenericDevice::LiveDataThread"), "No data 5010"));
}

// Without a callback the acquisition runs and nothing is called.
TEST_F(Start, NoCallbackReadsWithoutDelivering) {
  device->fpCallback = nullptr;
  sdk.streamFrames = 3;
  uint32_t rate = 500;
  ASSERT_EQ(device->Start(&rate), BRX_STATUS_OK);
  ASSERT_TRUE(WaitFor([&] { return sdk.reads.load() >= 3; }));
  EXPECT_EQ(device->Stop(), BRX_STATUS_OK);
  EXPECT_EQ(recorder.count.load(), 0);
  // Three reads of 3 frames make 9, and the worker may read more before Stop takes effect, hence
  // at least. Frames are tallied even though no callback receives them.
  EXPECT_GE(device->acquisitionTallies.frames, 9u);
  EXPECT_TRUE(Contains(Log(kStartOp), "No data callback registered: samples are read but not delivered"));
}

}  // namespace
