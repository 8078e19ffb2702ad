/*
 * Runs GenericDevice's loading and binding of Corvanta_SDK.dll against fakes and checks the
 * resulting pointers, flags and log lines. LoadFake and FindFake are installed in the OsCalls
 * table handed to the constructor, and g_missing decides which names FindFake fails to find, so it
 * has to be set before the device is built. One test records the order of the lookups and compares
 * it with kOrder. The last one plugs two fake functions straight into the device and follows an
 * error code into the log.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "fixtures.h"
#include "log/DebugLog.h"

using namespace brx_test;

namespace {

// A fake library: every name resolves to a distinct address except the ones
// the current case leaves out.
std::set<std::string> g_missing;
// Used for its addresses: entry 0 serves as the library handle, later entries as function
// addresses, so the fakes can tell the two apart.
int g_anchor[64];
int g_loads = 0;

brx::platform::LibraryHandle LoadFake(const char* fileName, uint32_t* error) {
  ++g_loads;
  EXPECT_STREQ(fileName, "Corvanta_SDK.dll");
  *error = 0;
  return &g_anchor[0];
}

void* FindFake(brx::platform::LibraryHandle library, const char* name) {
  EXPECT_EQ(library, &g_anchor[0]);
  if (g_missing.count(name)) return nullptr;
  static std::set<std::string> seen;
  seen.insert(name);
  // The remainder is 0 to 59, so the index is 1 to 60: inside the array and never the handle at
  // entry 0. Two names may share an entry; the cases only compare the pointers with null.
  return &g_anchor[1 + std::hash<std::string>{}(name) % 60];
}

const char* const kOrder[] = {
    "Open", "Close", "Start", "Stop", "SetSignalBuffer", "GetSamples", "GetSignalFormat", "Free", "LibraryInit",
    "LibraryExit", "GetFrontEndInfo", "SetRtcTime", "GetRtcTime", "SetRtcAlarmTime", "GetRtcAlarmTime",
    "GetErrorCode", "GetErrorCodeMessage", "FreeDeviceList", "GetDeviceList", "GetConnectionProperties",
    "SetMeasuringMode", "SetRefCalculation", "StartCardFile", "StopCardFile", "GetCardFileSamples",
    "GetCardFileSignalFormat", "OpenCardFile", "GetCardFileList", "CloseCardFile", "GetRecordingConfiguration",
    "SetRecordingConfiguration", "GetExtFrontEndInfo", "GetOEMSize", "SetOEMData", "GetOEMData"};

std::vector<std::string> g_lookups;
// Finds every name, so no failed lookup can influence the sequence being recorded.
void* RecordLookup(brx::platform::LibraryHandle, const char* name) {
  g_lookups.push_back(name);
  return &g_anchor[2];
}

}  // namespace

struct BindingCase {
  const char* name;
  std::set<std::string> missing;
  // Installs the fake loader and is also the expected state of sdkLibrary. It is separate from
  // sdkLoaded because a library without GetRecordingConfiguration keeps its handle while sdkLoaded
  // stays 0.
  bool loads;
  int32_t sdkLoaded;
  std::vector<std::string> log;
};

class Binding : public testing::TestWithParam<BindingCase> {};

TEST_P(Binding, LogAndBoundFlag) {
  ScratchDirectory dir;
  const BindingCase& c = GetParam();
  g_missing = c.missing;
  brx::platform::OsCalls calls = MissingSdkCalls();
  if (c.loads) {
    calls.loadSdkLibrary = LoadFake;
    calls.findSymbol = FindFake;
  }
  {
    // The constructor does the loading and binding. The inner scope ends the device's life, so the
    // destructor's lines can be read below.
    GenericDevice device(calls);
    EXPECT_EQ(device.sdkLoaded, c.sdkLoaded);
    EXPECT_EQ(device.sdkLibrary != nullptr, c.loads);
    if (c.loads) {
      EXPECT_EQ(device.fpOpen != nullptr, !c.missing.count("Open"));
      EXPECT_EQ(device.fpSetOEMData != nullptr, !c.missing.count("SetOEMData"));
      EXPECT_EQ(device.fpGetRecordingConfiguration != nullptr, !c.missing.count("GetRecordingConfiguration"));
    } else {
      EXPECT_EQ(device.fpOpen, nullptr);
      EXPECT_EQ(device.fpGetRecordingConfiguration, nullptr);
    }
    for (int i : {0, 79}) {
      EXPECT_STREQ(device.channelInfos[i].name, "Unknown Name");
      // The text takes 12 of the 40 bytes; the other 28, terminator included, must be zero.
      char zeros[40 - 12] = {};
      EXPECT_EQ(std::memcmp(device.channelInfos[i].name + 12, zeros, sizeof zeros), 0);
      EXPECT_EQ(device.channelInfos[i].reserved, 0);
      EXPECT_EQ(device.channelInfos[i].type, 0);
    }
    EXPECT_EQ(Messages(ReadLog()), c.log);
  }
  std::vector<LogEntry> after = ReadLog();
  // On a shorter log the unsigned size() - 2 below would wrap around, so the test has to stop
  // here.
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[after.size() - 2].message, "GenericDevice destructor - Start");
  EXPECT_EQ(after[after.size() - 1].message, "GenericDevice destructor - End");
  EXPECT_EQ(after.back().operation, "GenericDevice::~GenericDevice");
  EXPECT_EQ(debugLog, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Binding,
    testing::Values(
        BindingCase{"NotFound", {}, false, 0,
                    {"GenericDevice constructor - Start", "Try to load the library: Corvanta_SDK.dll",
                     "Can not load library, windows errorcode = 126"}},
        BindingCase{"AllFound", {}, true, 1,
                    {"GenericDevice constructor - Start", "Try to load the library: Corvanta_SDK.dll",
                     "Get pointers to the functions in the DLL", "Functionspointers succesfully loaded"}},
        BindingCase{"KeyEntryMissing", {"GetRecordingConfiguration"}, true, 0,
                    {"GenericDevice constructor - Start", "Try to load the library: Corvanta_SDK.dll",
                     "Get pointers to the functions in the DLL", "functions in library not found"}},
        BindingCase{"OtherEntriesMissing", {"SetOEMData", "Open"}, true, 1,
                    {"GenericDevice constructor - Start", "Try to load the library: Corvanta_SDK.dll",
                     "Get pointers to the functions in the DLL", "Functionspointers succesfully loaded"}}),
    [](const testing::TestParamInfo<BindingCase>& info) { return std::string(info.param.name); });

TEST(Binding, LooksUpAll35NamesInOrder) {
  ScratchDirectory dir;
  auto device = MakeUnboundDevice();
  g_lookups.clear();
  device->BindSdkFunctions(&g_anchor[0], RecordLookup);
  // Stops the test on a wrong count, before the loop indexes entries that may not exist.
  ASSERT_EQ(g_lookups.size(), 35u);
  for (size_t i = 0; i < 35; ++i) EXPECT_EQ(g_lookups[i], kOrder[i]);
}

namespace {
int32_t BRX_STDCALL FakeErrorCode(SdkHandle) { return 3; }
// Any code but 3 gives "?", so the expected text also shows that the code from FakeErrorCode was
// passed on.
const char* BRX_STDCALL FakeErrorText(SdkHandle, int32_t code) { return code == 3 ? "Device not responding" : "?"; }
}  // namespace

TEST(GetAndLogError, ContextCodeAndText) {
  ScratchDirectory dir;
  auto device = MakeUnboundDevice();
  device->fpGetErrorCode = FakeErrorCode;
  device->fpGetErrorCodeMessage = FakeErrorText;
  device->GetAndLogError("Frontend NOT available");
  std::vector<LogEntry> log = ReadLog();
  EXPECT_EQ(log.back().operation, "GenericDevice::GetAndLogError");
  EXPECT_EQ(log.back().message, "Frontend NOT available, errorcode = 3 (Device not responding)");
}
