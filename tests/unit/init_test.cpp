// Init: search modes, the choice, the opening steps, failures and scale factors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "fixtures.h"
#include "init_fake_sdk.h"
#include "log/DebugLog.h"

using namespace brx_test;

namespace {

// Operation names as they stand in the log. They let a test look at one operation's messages, or
// at the order in which several operations wrote theirs.
constexpr const char* kInit = "GenericDevice::Init";
constexpr const char* kDisc = "GenericDevice::StartDeviceSessionInit";
constexpr const char* kDesc = "GenericDevice::GetDeviceAndChannelInfo";
constexpr const char* kErr = "GenericDevice::GetAndLogError";

// Two empty callbacks told apart by address: a test passes one and then looks at which pointer the
// device holds. Nothing here calls them.
void BRX_CALL CallbackA(int32_t, int32_t, float*) {}
void BRX_CALL CallbackB(int32_t, int32_t, float*) {}

// Each entry is type, base factor, exponent and name. Neither channel needs a decimal step,
// because exponent -6 for type 1 and -3 for type 3 equal the unit powers that the InitScale rows
// show for these types.
std::vector<FakeChannel> TwoChannels() { return {{1, 0.5f, -6, u"Fp1"}, {3, 2.0f, -3, u"Acc"}}; }

// A bound device on the fake with one default amplifier description.
struct Rig {
  // Member order matters. The directory comes first, so that the device is built inside it and is
  // gone before it is removed. The fake and its scope precede the device, so that the fake is
  // still installed while the device is destroyed.
  ScratchDirectory dir;
  FakeSdk sdk;
  FakeSdkScope scope{sdk};
  std::unique_ptr<GenericDevice> device = MakeUnboundDevice();
  // The device owns the fake dialog; this pointer is borrowed and valid as long as the device
  // lives.
  FakeSelectDialog* dialog = InstallFakeDialog(*device);
  Rig() {
    Attach(*device);
    // This format stays the same whatever device string a test lists, unless the test replaces it.
    sdk.format = std::make_shared<FakeSignalFormat>(938000123, TwoChannels());
  }
  // Drops anything logged before Init's first line, for instance while the device was built. From
  // there on the lines of other operations are kept too, because the flag stays set.
  std::vector<std::pair<std::string, std::string>> Log() const {
    std::vector<std::pair<std::string, std::string>> out;
    bool started = false;  // from Init's first line on
    for (const LogEntry& e : ReadLog()) {
      started = started || e.operation == kInit;
      if (started) out.emplace_back(e.operation, e.message);
    }
    return out;
  }
};

using Lines = std::vector<std::pair<std::string, std::string>>;

// Follows one Init from start to end. LibraryInit runs twice for type 3, once to search and once
// to open the device found, and the format handed out is freed once, through the same pointer. The
// stale Bluetooth entry has to be cleared first, as two entries would bring up the dialog.
TEST(InitSearch, ModeZeroWithOneUsbAmplifierLogsTheWholeSequence) {
  Rig rig;
  rig.sdk.devices[3] = {"Telvar-10 MKII 0938000123"};
  rig.device->globalDeviceList.push_back({2, "stale 0000000001", 1});

  EXPECT_EQ(rig.device->Init(0, CallbackA, 0), 0);

  // The address is known only at run time, so the expected line is built here. The cast cuts the
  // address to an unsigned int, which is what %x prints.
  char stored[80];
  std::snprintf(stored, sizeof stored, "Callback function address %x - stored ",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(&CallbackA)));
  EXPECT_EQ(rig.Log(), (Lines{
                           {kInit, stored},
                           {kInit, "Clearing Global Device List"},
                           {kInit, "Device Search mode = USB"},
                           {kDisc, "Found 1 Devices"},
                           {kDisc, "0 = [Telvar-10 MKII 0938000123] Added"},
                           {kDisc, "free devicelist"},
                           {kDisc, "IDevice initialized OK"},
                           {kInit, "Execute Init Library for USB"},
                           {kInit, "Try to connect to the frontend using [Telvar-10 MKII 0938000123]"},
                           {kInit, "Frontend has Serial 938000123"},
                           {kInit, "Frontend has HwVersion 0x102"},
                           {kInit, "Frontend has SwVersion 0xa0b"},
                           {kDesc, "Start"},
                           {"GenericDevice::InitDeviceInfo", "Initializing the DeviceInfo"},
                           {kInit, "SetRefCalculation set"},
                           {kInit, "Initialization succesfull"},
                       }));
  EXPECT_EQ(rig.device->fpCallback, &CallbackA);
  // A single entry is opened without asking.
  EXPECT_TRUE(rig.dialog->shownSizes.empty());
  EXPECT_EQ(rig.sdk.libraryInitCalls, (std::vector<int32_t>{3, 3}));
  EXPECT_EQ(rig.sdk.opened, (std::vector<std::string>{"Telvar-10 MKII 0938000123"}));
  EXPECT_EQ(rig.sdk.refCalls, (std::vector<int32_t>{1}));
  ASSERT_EQ(rig.sdk.freed.size(), 1u);
  EXPECT_EQ(rig.sdk.freed[0], rig.sdk.format->data());
  // The pointer is reset after the free, so the device does not hold on to memory it has given
  // back.
  EXPECT_EQ(rig.device->signalFormat, nullptr);
  EXPECT_EQ(rig.device->sdkHandle, FakeSdk::HandleFor(3));
  EXPECT_STREQ(rig.device->deviceInfos.at(0).name, "Telvar-10 MKII");
  EXPECT_STREQ(rig.device->deviceInfos.at(0).connection, "USB");
  EXPECT_EQ(rig.device->channelCount, 2);
  // The entry opened stays readable after Init (the description copied it).
  EXPECT_STREQ(rig.device->frontendName, "Telvar-10 MKII 0938000123");
}

// USB lists nothing, so the list is cleared again and Bluetooth is searched. LibraryInit sees 3
// for the USB search, then 2 for the Bluetooth search and 2 again for the opening. The stale entry
// has type 3 and would show up beside the new one if the list were not emptied.
TEST(InitSearch, ModeZeroFallsBackToBluetoothAfterEmptyingTheListTwice) {
  Rig rig;
  rig.sdk.devices[2] = {"Telvar-4 0934000001"};
  rig.device->globalDeviceList.push_back({3, "stale 0000000001", 1});

  EXPECT_EQ(rig.device->Init(0, nullptr, 0), 0);

  std::vector<std::string> init = Messages(ReadLog(), kInit);
  // Guards the range below, which would run past the end of a shorter log.
  ASSERT_GE(init.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(init.begin(), init.begin() + 5),
            (std::vector<std::string>{"Clearing Global Device List", "Device Search mode = USB",
                                      "Clearing Global Device List", "Device Search mode = Bluetooth",
                                      "Execute Init Library for Bluetooth"}));
  EXPECT_EQ(rig.sdk.libraryInitCalls, (std::vector<int32_t>{3, 2, 2}));
  ASSERT_EQ(rig.device->globalDeviceList.size(), 1u);
  EXPECT_EQ(rig.device->globalDeviceList.front().connectionType, 2);
  EXPECT_STREQ(rig.device->deviceInfos.at(0).connection, "Bluetooth");
}

// The first queued code, 0, lets the USB search run and find nothing; the second goes to the
// Bluetooth search. With 0 there is again no device, which gives -1; with 6 the library cannot be
// initialized, which gives -7.
TEST(InitSearch, ModeZeroWithNoAmplifierGivesTheBluetoothResult) {
  for (auto [bluetoothInitError, expected] : {std::pair{0, -1}, std::pair{6, -7}}) {
    // A new Rig per pass starts with an empty device list, a fresh log directory and unused call
    // records.
    Rig rig;
    rig.sdk.libraryInitErrors = {0, bluetoothInitError};
    EXPECT_EQ(rig.device->Init(0, nullptr, 0), expected);
    EXPECT_EQ(rig.sdk.libraryInitCalls, (std::vector<int32_t>{3, 2}));
    EXPECT_TRUE(rig.sdk.opened.empty());
  }
}

// Modes 1 and 2 do not clear the list, unlike mode 0. The first call finds one entry and opens it;
// the second appends another, so two are offered and the answer 1 opens the newer one. Mode 1 goes
// with connection type 2, and mode 2 with type 3.
TEST(InitSearch, ModesOneAndTwoAccumulateSoTheSecondCallAsks) {
  for (auto [mode, type] : {std::pair{1, 2}, std::pair{2, 3}}) {
    Rig rig;
    rig.sdk.devices[type] = {"Telvar-16 0208000001"};
    EXPECT_EQ(rig.device->Init(mode, nullptr, 0), 0);
    EXPECT_TRUE(rig.dialog->shownSizes.empty());
    rig.sdk.devices[type] = {"Telvar-16 0208000002"};
    rig.dialog->confirm = {1};
    EXPECT_EQ(rig.device->Init(mode, nullptr, 0), 0);
    EXPECT_EQ(rig.dialog->shownSizes, (std::vector<size_t>{2}));
    EXPECT_EQ(rig.device->globalDeviceList.size(), 2u);
    EXPECT_EQ(rig.sdk.opened, (std::vector<std::string>{"Telvar-16 0208000001", "Telvar-16 0208000002"}));
    // Two calls to Init, each with one LibraryInit to search and one to open.
    EXPECT_EQ(rig.sdk.libraryInitCalls, (std::vector<int32_t>{type, type, type, type}));
    EXPECT_EQ(Messages(ReadLog(), kInit)[0], mode == 1 ? "Device Search mode = Bluetooth" : "Device Search mode = USB");
  }
}

// The callback is stored before the mode is judged, so it changes even though Init returns -1. The
// entry from before is not cleared, and no library is initialized.
TEST(InitSearch, ModeThreeAndUnknownModesSearchNothing) {
  for (auto [mode, line] :
       {std::pair{3, "Device Search mode = COM"}, std::pair{4, "Device Search mode = 4 is not supported"},
        std::pair{-1, "Device Search mode = -1 is not supported"}}) {
    Rig rig;
    rig.device->globalDeviceList.push_back({3, "kept 0000000001", 1});
    EXPECT_EQ(rig.device->Init(mode, CallbackB, 0), -1);
    EXPECT_EQ(rig.device->fpCallback, &CallbackB);
    EXPECT_EQ(Messages(ReadLog(), kInit).back(), line);
    EXPECT_EQ(rig.device->globalDeviceList.size(), 1u);
    EXPECT_TRUE(rig.sdk.libraryInitCalls.empty());
  }
}

TEST(InitSearch, NullCallbackKeepsTheEarlierOne) {
  Rig rig;
  rig.sdk.devices[3] = {"Telvar-4 0934000001"};
  EXPECT_EQ(rig.device->Init(2, CallbackA, 0), 0);
  // Without this the second search would add to the first one's entry, and the dialog would be
  // shown for two.
  rig.device->globalDeviceList.clear();
  EXPECT_EQ(rig.device->Init(2, nullptr, 0), 0);
  EXPECT_EQ(rig.device->fpCallback, &CallbackA);
  int stored = 0;
  // With start position 0, rfind can match only at the beginning, so this counts the messages with
  // that prefix. The second Init, with a null callback, must not add one.
  for (const std::string& m : Messages(ReadLog(), kInit)) stored += m.rfind("Callback function address", 0) == 0;
  EXPECT_EQ(stored, 1);
}

// A non-null threadHandle marks a running acquisition. Init has to refuse before its first change:
// even the callback, which it otherwise stores before the mode is looked at, stays CallbackA.
TEST(InitSearch, RefusedWhileAnAcquisitionRunsTouchingNothing) {
  Rig rig;
  rig.sdk.devices[3] = {"Telvar-4 0934000001"};
  ASSERT_EQ(rig.device->Init(2, CallbackA, 0), 0);
  // The values are taken after a successful Init, so the comparisons below run against a device in
  // use and not against defaults.
  const SdkHandle handle = rig.device->sdkHandle;
  const int32_t channels = rig.device->channelCount;
  const size_t listed = rig.device->globalDeviceList.size();
  const size_t inits = rig.sdk.libraryInitCalls.size();
  int worker = 0;  // stands for the running worker's handle
  rig.device->threadHandle = &worker;
  EXPECT_EQ(rig.device->Init(2, CallbackB, 0), -1);
  // Reset before the rig goes out of scope, so that the device is not destroyed while holding the
  // address of a local variable that is no thread handle.
  rig.device->threadHandle = nullptr;
  EXPECT_EQ(rig.device->fpCallback, &CallbackA);
  EXPECT_EQ(rig.device->sdkHandle, handle);
  EXPECT_EQ(rig.device->channelCount, channels);
  EXPECT_EQ(rig.device->globalDeviceList.size(), listed);
  EXPECT_EQ(rig.sdk.libraryInitCalls.size(), inits);
  EXPECT_EQ(Messages(ReadLog(), kInit).back(), "An acquisition is running; stop it before initialising");
}

// Serial 555555 does not begin with 1234 and must be refused in both searches. If the filter did
// not reach USB, that device would end the search there; if it did not reach Bluetooth, two
// entries would bring up the dialog.
TEST(InitSearch, SerialFilterReachesEveryDiscovery) {
  Rig rig;
  rig.sdk.devices[3] = {"Telvar 0000555555"};
  rig.sdk.devices[2] = {"Telvar 0000555555", "Telvar 0001234567"};
  EXPECT_EQ(rig.device->Init(0, nullptr, 1234), 0);
  EXPECT_EQ(rig.sdk.opened, (std::vector<std::string>{"Telvar 0001234567"}));
}

// Searches 1 and 2 keep the entries of earlier searches; a later call's
// serial filter decides which of them may be offered or opened.
struct KeptCase {
  const char* name;
  // Filter of the first Init, which searches USB and has to succeed; the kept entry comes from it.
  int64_t firstFilter;
  int64_t secondFilter;
  const char* bluetoothDevice;
  // Result of the second Init, which searches Bluetooth with secondFilter.
  int32_t result;
  std::vector<size_t> shown;  // lists the dialog showed (it closes without a choice)
  // The strings opened over both calls, so the first one is the device that the first Init opened.
  std::vector<std::string> opened;
};

class InitKeptEntries : public testing::TestWithParam<KeptCase> {};

TEST_P(InitKeptEntries, SecondFilterHoldsForKeptEntries) {
  const KeptCase& c = GetParam();
  Rig rig;
  rig.sdk.devices[3] = {"Telvar-4 0934000101"};
  ASSERT_EQ(rig.device->Init(2, nullptr, c.firstFilter), 0);
  rig.sdk.devices[2] = {c.bluetoothDevice};
  // Closing without a choice leaves the stored position at 0, so when both entries are offered the
  // head of the list, the kept one, is opened.
  rig.dialog->confirm = {-1};

  EXPECT_EQ(rig.device->Init(1, nullptr, c.secondFilter), c.result);

  EXPECT_EQ(rig.dialog->shownSizes, c.shown);
  EXPECT_EQ(rig.sdk.opened, c.opened);
  // The kept entry remains in either case. A second one is there when the new device passed the
  // filter, which in these rows coincides with success.
  EXPECT_EQ(rig.device->globalDeviceList.size(), c.result == 0 ? 2u : 1u);
}

// In the first row 934000101 does not satisfy filter 123456, so one candidate is left and is
// opened without a dialog although it stands second in the list. Filter 934 in the third row
// admits both 934000101 and 934000202, so both are offered. In the last row neither 934000101 nor
// 777777 begins with 123456, so Init returns -1 and opens nothing more.
INSTANTIATE_TEST_SUITE_P(
    Rows, InitKeptEntries,
    testing::Values(
        KeptCase{"OtherSerialKeptIsNeitherOfferedNorOpened", 934000101, 123456, "Telvar-10 0000123456", 0, {},
                 {"Telvar-4 0934000101", "Telvar-10 0000123456"}},
        KeptCase{"FilterZeroOffersKeptEntries", 934000101, 0, "Telvar-10 0000123456", 0, {2},
                 {"Telvar-4 0934000101", "Telvar-4 0934000101"}},
        KeptCase{"KeptEntryTheFilterAdmitsIsOffered", 934, 934, "Telvar-10 0934000202", 0, {2},
                 {"Telvar-4 0934000101", "Telvar-4 0934000101"}},
        KeptCase{"NothingOfThisSerialFails", 934000101, 123456, "Telvar-10 0000777777", -1, {},
                 {"Telvar-4 0934000101"}}),
    [](const testing::TestParamInfo<KeptCase>& info) { return std::string(info.param.name); });

// ---- the choice among several ----

struct ChoiceCase {
  const char* name;
  // Value of selectedDeviceIndex before Init; it stands when the dialog is closed without a
  // choice.
  int32_t storedBefore;
  int32_t dialogAnswer;  // -1 closes without a choice
  const char* opened;
  const char* logLine;
};

class InitChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(InitChoice, OpensTheEntryAtThePosition) {
  const ChoiceCase& c = GetParam();
  Rig rig;
  rig.sdk.devices[3] = {"Telvar-4 0934000001", "Telvar-10 0928000002"};
  rig.device->selectedDeviceIndex = c.storedBefore;
  rig.dialog->confirm = {c.dialogAnswer};

  EXPECT_EQ(rig.device->Init(2, nullptr, 0), 0);

  EXPECT_EQ(rig.dialog->shownSizes, (std::vector<size_t>{2}));
  EXPECT_EQ(rig.sdk.opened, (std::vector<std::string>{c.opened}));
  std::vector<std::string> init = Messages(ReadLog(), kInit);
  ASSERT_GE(init.size(), 2u);
  // Index 0 holds the search mode line, since a null callback logs nothing and mode 2 does not
  // clear the list.
  EXPECT_EQ(init[1], c.logLine);
  EXPECT_EQ(rig.device->globalDeviceList.size(), 2u);  // the choice does not change the list
}

// A confirmed 1 replaces the stored position, while Escape keeps it. Position 5 lies outside a
// list of two, so the head is taken and the log names the refused number as well as the one used.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitChoice,
    testing::Values(
        ChoiceCase{"Confirmed", 0, 1, "Telvar-10 0928000002", "User selected device number 1"},
        ChoiceCase{"EscapeAtFirstRunTakesTheHead", 0, -1, "Telvar-4 0934000001", "User selected device number 0"},
        ChoiceCase{"EscapeKeepsAnEarlierChoice", 1, -1, "Telvar-10 0928000002", "User selected device number 1"},
        ChoiceCase{"StalePositionBeyondTheList", 5, -1, "Telvar-4 0934000001",
                   "Selected device number 5 is not in the list of 2 devices, taking device number 0"}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

// ---- failures ----

struct FailureCase {
  const char* name;
  // Runs after the default device and error code are set, so a row changes just what its failure
  // needs. Lambdas without captures convert to this plain function pointer.
  void (*arrange)(Rig&);
  int32_t result;
  // The end of the log across operations. Lines before it are not compared, so a row lists just
  // those that identify its failure.
  std::vector<std::pair<std::string, std::string>> lastLines;
  // Looks at the state Init leaves behind, which depends on how far it got.
  void (*survives)(Rig&);
};

class InitFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(InitFailure, ResultLogAndWhatSurvives) {
  const FailureCase& c = GetParam();
  Rig rig;
  rig.sdk.devices[3] = {"Telvar-10 0928000002"};
  rig.sdk.lastErrorCode = 12;
  c.arrange(rig);

  EXPECT_EQ(rig.device->Init(2, CallbackA, 0), c.result);

  EXPECT_EQ(rig.device->fpCallback, &CallbackA);  // stored before every test
  Lines log = rig.Log();
  // With a log shorter than expected, the range below would start before begin().
  ASSERT_GE(log.size(), c.lastLines.size());
  EXPECT_EQ(Lines(log.end() - static_cast<long>(c.lastLines.size()), log.end()), c.lastLines);
  c.survives(rig);
}

// The result follows the stage reached: -7 when the SDK is not bound or the search cannot
// initialize the library, -1 when no device is found or opened, and -3 from the front-end
// information onward. A failing LibraryInit for the chosen device gives -1, not the -7 of the
// search.
INSTANTIATE_TEST_SUITE_P(
    Rows, InitFailure,
    testing::Values(FailureCase{"NotBound",
                                [](Rig& r) { r.device->sdkLoaded = 0; },
                                -7,
                                {{kInit, "Error in loading CorvantaSDK.dll"}},
                                [](Rig& r) {
                                  EXPECT_TRUE(r.sdk.libraryInitCalls.empty());
                                  EXPECT_TRUE(r.device->globalDeviceList.empty());
                                }},
                    FailureCase{"DiscoveryLibraryInitFails",
                                [](Rig& r) { r.sdk.libraryInitErrors = {5}; },
                                -7,
                                {{kDisc, "Can not initialize library, errorcode = 5 for Connectiontype = 3"}},
                                [](Rig& r) {
                                  // The fake returns 0xBAD together with an error, so a null here
                                  // shows that the returned value was not taken over.
                                  EXPECT_EQ(r.device->sdkHandle, nullptr);
                                  EXPECT_EQ(r.sdk.libraryInitCalls.size(), 1u);
                                }},
                    FailureCase{"NothingFound",
                                [](Rig& r) { r.sdk.devices.clear(); },
                                -1,
                                {{kDisc, "Frontend list NOT available, errorcode = 12"}},
                                [](Rig& r) {
                                  // The search itself initialized the library, so its handle stays
                                  // although no device was listed.
                                  EXPECT_EQ(r.device->sdkHandle, FakeSdk::HandleFor(3));
                                  EXPECT_TRUE(r.sdk.opened.empty());
                                }},
                    FailureCase{"LibraryInitForTheChosenFails",
                                [](Rig& r) {
                                  // Success for the search, then error 8 for the LibraryInit that
                                  // precedes the opening.
                                  r.sdk.libraryInitErrors = {0, 8};
                                },
                                -1,
                                {{kInit, "Execute Init Library for USB"},
                                 {kInit, "Can not initialize library, errorcode = 8 for Connectiontype = 3"}},
                                [](Rig& r) {
                                  // The search had left a valid handle here; the failed second
                                  // call replaces it with null instead of leaving the older one.
                                  EXPECT_EQ(r.device->sdkHandle, nullptr);
                                  EXPECT_TRUE(r.sdk.opened.empty());
                                }},
                    FailureCase{"OpenFails",
                                [](Rig& r) { r.sdk.openOk = false; },
                                -1,
                                {{kInit, "Try to connect to the frontend using [Telvar-10 0928000002]"},
                                 {kErr, "Frontend NOT available, errorcode = 12 (fake error)"}},
                                [](Rig& r) {
                                  // The library was initialized before the opening failed, so the
                                  // handle stays, but no description is stored.
                                  EXPECT_EQ(r.device->sdkHandle, FakeSdk::HandleFor(3));
                                  EXPECT_TRUE(r.device->deviceInfos.empty());
                                }},
                    FailureCase{"FrontEndInfoFails",
                                [](Rig& r) { r.sdk.frontEndOk = false; },
                                -3,
                                {{kErr, "FrontendInfo NOT available, errorcode = 12 (fake error)"}},
                                [](Rig& r) {
                                  // The device was already open when this failed. Without the
                                  // front-end information no description is stored and
                                  // SetRefCalculation is not called.
                                  EXPECT_EQ(r.sdk.opened.size(), 1u);
                                  EXPECT_EQ(r.device->sdkHandle, FakeSdk::HandleFor(3));
                                  EXPECT_TRUE(r.device->deviceInfos.empty());
                                  EXPECT_TRUE(r.sdk.refCalls.empty());
                                }},
                    FailureCase{"RefCalculationFails",
                                [](Rig& r) { r.sdk.refOk = false; },
                                -3,
                                {{"GenericDevice::InitDeviceInfo", "Initializing the DeviceInfo"},
                                 {kErr, "SetRefCalculation NOT set, errorcode = 12 (fake error)"}},
                                [](Rig& r) {
                                  // The description is finished before SetRefCalculation is
                                  // called, so it outlives that failure. Its name is not a copy of
                                  // the device string, which has no MKII in it.
                                  EXPECT_STREQ(r.device->deviceInfos.at(0).name, "Telvar-10 MKII");
                                  EXPECT_EQ(r.device->channelCount, 2);
                                  // The format is handed back even on this path.
                                  EXPECT_EQ(r.sdk.freed.size(), 1u);
                                  EXPECT_EQ(r.device->signalFormat, nullptr);
                                }},
                    FailureCase{"NoSignalFormat",
                                [](Rig& r) { r.sdk.format.reset(); },
                                -3,
                                {{kErr, "SignalFormat NOT available, errorcode = 12 (fake error)"}},
                                [](Rig& r) {
                                  EXPECT_TRUE(r.device->deviceInfos.empty());
                                  EXPECT_TRUE(r.sdk.refCalls.empty());
                                  // No format was handed out, so Free must not be called, not even
                                  // with null.
                                  EXPECT_TRUE(r.sdk.freed.empty());
                                }},
                    FailureCase{"MoreThan80Channels",
                                [](Rig& r) {
                                  // One channel above the limit of 80; the default type, factor
                                  // and name serve, as the count alone decides.
                                  r.sdk.format =
                                      std::make_shared<FakeSignalFormat>(938000123, std::vector<FakeChannel>(81));
                                },
                                -3,
                                {{kInit, "Frontend reports 81 channels, at most 80 are supported"}},
                                [](Rig& r) {
                                  // The count is refused before anything is described, so the new
                                  // device keeps a channel count of 0. The format was handed out
                                  // all the same and has to be freed.
                                  EXPECT_TRUE(r.device->deviceInfos.empty());
                                  EXPECT_EQ(r.device->channelCount, 0);
                                  EXPECT_EQ(r.sdk.freed.size(), 1u);
                                  EXPECT_EQ(r.device->signalFormat, nullptr);
                                }}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Entries that binding left null are failures of their call, never called.
TEST(InitFailure, MissingEntriesFailTheirCall) {
  struct Case {
    // Clears one fp entry after the rig has bound them all to the fake.
    void (*remove)(GenericDevice&);
    int32_t result;
    // The expected log message, also printed when an expectation fails so that the row can be
    // told.
    const char* missing;
  };
  // An absent entry gives the same result as a failing call: -1 for Open and -3 for the next
  // three. Free is the exception: its absence is logged, but Init still returns 0.
  const Case cases[] = {
      {[](GenericDevice& d) { d.fpOpen = nullptr; }, -1, "Function Open not found in the SDK library"},
      {[](GenericDevice& d) { d.fpGetFrontEndInfo = nullptr; }, -3,
       "Function GetFrontEndInfo not found in the SDK library"},
      {[](GenericDevice& d) { d.fpGetSignalFormat = nullptr; }, -3,
       "Function GetSignalFormat not found in the SDK library"},
      {[](GenericDevice& d) { d.fpSetRefCalculation = nullptr; }, -3,
       "Function SetRefCalculation not found in the SDK library"},
      {[](GenericDevice& d) { d.fpFree = nullptr; }, 0, "Function Free not found in the SDK library"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.sdk.devices[3] = {"Telvar-10 0928000002"};
    c.remove(*rig.device);
    EXPECT_EQ(rig.device->Init(2, nullptr, 0), c.result) << c.missing;
    std::vector<std::string> init = Messages(ReadLog(), kInit);
    // The line is looked for anywhere in Init's messages, because Init goes on after the absent
    // Free and may log more behind it.
    EXPECT_NE(std::find(init.begin(), init.end(), c.missing), init.end()) << c.missing;
  }
}

// ---- scale factors ----

float Tenfold(float f, int times) {
  // Each product is stored back in a float, so rounding happens once per step and the order of the
  // steps shows in the last bits.
  for (int i = 0; i < times; ++i) f = f * 10.0f;
  return f;
}
// Divides by 10, which a float holds exactly, instead of multiplying by 0.1, which it can only
// approximate.
float Tenth(float f, int times) {
  for (int i = 0; i < times; ++i) f = f / 10.0f;
  return f;
}

TEST(InitScale, RepeatedSinglePrecisionSteps) {
  // A factor whose repeated steps differ from one multiplication by 1000 or
  // 0.001, so a shortcut shows.
  const float base = 0.100000031f;
  // Ends the test if both ways of computing agree for this base, since the rows below could then
  // not tell them apart.
  ASSERT_NE(Tenth(base, 3), base / 1000.0f);
  ASSERT_NE(Tenfold(base, 3), base * 1000.0f);
  struct Case {
    uint32_t type;
    int32_t exponent;
    float expected;
  };
  // The number of steps is the exponent minus the unit power of the type: -6 for types 1 and 2, -3
  // for type 3, 0 for types 0 and 5. Type 2 with exponent 2 gives 2 - (-6) = 8 multiplications,
  // and type 0 with exponent -5 gives five divisions. In the last row 2147483647 + 6 does not fit
  // in an int32_t, so the difference cannot be taken in that type.
  const Case cases[] = {
      {1, -6, base},             // unit power -6, no step
      {1, -9, Tenth(base, 3)},   // a thousandth
      {3, 0, Tenfold(base, 3)},  // a thousand times
      {5, -3, Tenth(base, 3)},   // other types: unit power 0
      {3, -3, base},             // unit power -3, no step
      {2, 2, Tenfold(base, 8)},
      {0, 4, Tenfold(base, 4)},
      {0, -5, Tenth(base, 5)},
      {1, INT32_MIN, 0.0f},  // absurd exponents end at 0 or infinity, quickly
      {1, INT32_MAX, INFINITY},
  };
  std::vector<FakeChannel> channels;
  // The base factor is the same throughout, so differences between channels come from type and
  // exponent alone.
  for (const Case& c : cases) channels.push_back({c.type, base, c.exponent, u"X"});
  Rig rig;
  rig.sdk.devices[3] = {"Telvar-10 0928000002"};
  rig.sdk.format = std::make_shared<FakeSignalFormat>(928000002, channels);
  // A marker just past the last channel; it must survive Init, which shows that scaling stops at
  // the reported count.
  rig.device->channelScale[std::size(cases)] = 42.0f;

  ASSERT_EQ(rig.device->Init(2, nullptr, 0), 0);

  // Compared exactly and not within a tolerance, because a shortcut would differ only in the last
  // bits.
  for (size_t k = 0; k < std::size(cases); ++k)
    EXPECT_EQ(rig.device->channelScale[k], cases[k].expected) << "channel " << k;
  EXPECT_EQ(rig.device->channelScale[std::size(cases)], 42.0f);
}

TEST(InitScale, NoChannelsNoFactorsAndTheFormatIsReleased) {
  Rig rig;
  rig.sdk.devices[3] = {"Telvar-10 0928000002"};
  // Even without channels the fake holds one record, because the channel count and the serial
  // number are stored there.
  rig.sdk.format = std::make_shared<FakeSignalFormat>(928000002, std::vector<FakeChannel>{});
  // Fills the whole table beforehand, so that a write to any factor would show.
  for (float& f : rig.device->channelScale) f = 7.0f;
  EXPECT_EQ(rig.device->Init(2, nullptr, 0), 0);
  EXPECT_EQ(rig.device->channelCount, 0);
  for (float f : rig.device->channelScale) EXPECT_EQ(f, 7.0f);
  EXPECT_EQ(rig.sdk.freed.size(), 1u);
}

// A description that stops early keeps an earlier amplifier's channel count;
// the acquisition's count and factors are this amplifier's alone.
TEST(InitScale, EarlyStoppedDescriptionReadsOnlyThisFormat) {
  Rig rig;
  rig.sdk.devices[3] = {"Telvar-10 0928000002"};
  // Eight channels with factor 3 now and two with factor 5 later: the value tells which Init wrote
  // a factor.
  std::vector<FakeChannel> eight(8, FakeChannel{1, 3.0f, -6, u"E"});
  rig.sdk.format = std::make_shared<FakeSignalFormat>(928000002, eight);
  ASSERT_EQ(rig.device->Init(2, nullptr, 0), 0);
  // Leaves one candidate for the second Init, so that no dialog is involved.
  rig.device->globalDeviceList.clear();
  rig.sdk.format =
      std::make_shared<FakeSignalFormat>(123456, std::vector<FakeChannel>(2, FakeChannel{1, 5.0f, -6, u"S"}));
  ASSERT_EQ(rig.device->Init(2, nullptr, 0), 0);
  // Still the eight of the first format: the description of the second one, with serial 123456,
  // ended before it set the count.
  EXPECT_EQ(rig.device->channelCount, 8);
  // The acquisition is the open amplifier's: its own count and factors.
  EXPECT_EQ(rig.device->acquisitionChannelCount, 2);
  EXPECT_EQ(rig.device->channelScale[1], 5.0f);
  // Left over from the first Init, since the second one wrote just the factors 0 and 1. Code that
  // reads channelScale for an acquisition must stay below acquisitionChannelCount, here 2, and not
  // go by channelCount.
  EXPECT_EQ(rig.device->channelScale[2], 3.0f);
}

}  // namespace
