// Discovery over one connection type: the serial filter, the list, the log.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "init_fake_sdk.h"

using namespace brx_test;

namespace {

// Messages() picks out log lines by this operation name, so entries that other operations write to
// the same log stay out of the comparisons.
constexpr const char* kOp = "GenericDevice::StartDeviceSessionInit";

// One device string is matched against one filter. The rows show the rule: the serial number is
// read from the last ten characters of the string, and a non-zero filter must equal its leading
// digits. Filter 1234 admits 1234567 and 12345 but not 123, and 12345678 does not admit 1234567.
// Filter 0 admits both strings it is tried on, even the one with letters in its tail, whose serial
// becomes 0.
struct FilterCase {
  const char* name;
  // 64 bits wide, because a filter may exceed what a 32-bit serial can hold, as 12345678901 does
  // in the eleven-digit row.
  int64_t filter;
  const char* device;
  bool added;
  int32_t serial;       // when added
  const char* matched;  // tail in "Serial number %s matched", or null
};

class DiscoveryFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(DiscoveryFilter, AcceptsOrRejectsWithItsLog) {
  const FilterCase& c = GetParam();
  ScratchDirectory dir;
  FakeSdk sdk;
  FakeSdkScope scope(sdk);
  auto device = MakeUnboundDevice();
  Attach(*device);
  // The fake keys its strings by connection type, and its GetDeviceList recovers the type from the
  // handle. The string is therefore found only if the handle made for type 3 is passed on.
  sdk.devices[3] = {c.device};

  int32_t result = device->StartDeviceSessionInit(3, c.filter);

  // The log is built in the order in which discovery works: the count, the optional match, the
  // verdict, the release of the list, the outcome. The match line is absent for filter 0 even
  // though the device is added.
  std::vector<std::string> expected = {"Found 1 Devices"};
  if (c.matched) expected.push_back(std::string("Serial number ") + c.matched + " matched");
  expected.push_back(std::string("0 = [") + c.device + (c.added ? "] Added" : "] Rejected (No Serial Match)"));
  expected.push_back("free devicelist");
  expected.push_back(c.added ? "IDevice initialized OK" : "All Devices rejected, non selected");
  EXPECT_EQ(Messages(ReadLog(), kOp), expected);
  EXPECT_EQ(result, c.added ? 0 : -1);
  // A wrong size ends the test here, since front() on an empty list is undefined.
  ASSERT_EQ(device->globalDeviceList.size(), c.added ? 1u : 0u);
  if (c.added) {
    const sTLDeviceList& e = device->globalDeviceList.front();
    EXPECT_EQ(e.connectionType, 3);
    EXPECT_EQ(e.deviceName, c.device);
    EXPECT_EQ(e.serial, c.serial);
  }
  // The list goes back once, with the pointer and count that GetDeviceList gave, whether or not
  // its device was accepted.
  EXPECT_EQ(sdk.freeDeviceListCalls, 1);
  EXPECT_TRUE(sdk.freedListMatches);
  // Rejecting the device does not undo the library initialization: the handle for type 3, 0x1003
  // in the fake, stays in both outcomes.
  EXPECT_EQ(device->sdkHandle, FakeSdk::HandleFor(3));
}

// In the third row the last ten characters are two blanks and 00001234, which gives serial 1234
// while the log shows the tail unchanged. In the last row 3000000000 does not fit a signed 32-bit
// integer and is stored as 3000000000 - 4294967296 = -1294967296, yet the filter still matches the
// unsigned digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryFilter,
    testing::Values(
        FilterCase{"PrefixOfSerial", 1234, "Telvar-10 MKII 0001234567", true, 1234567, "0001234567"},
        FilterCase{"PrefixOfShorterSerial", 1234, "Telvar 0000012345", true, 12345, "0000012345"},
        FilterCase{"LeadingBlanksAndZeros", 1234, "Telvar   00001234", true, 1234, "  00001234"},
        FilterCase{"SerialShorterThanFilter", 1234, "Telvar 0000000123", false, 0, nullptr},
        FilterCase{"OtherDigits", 1234, "Telvar 0000567890", false, 0, nullptr},
        FilterCase{"LongerFilterThanKey", 12345678, "Telvar 0001234567", false, 0, nullptr},
        FilterCase{"ShortStringIsItsOwnTail", 42, "42", true, 42, "42"},
        FilterCase{"LettersInTailAcceptedByZero", 0, "AB12345678", true, 0, nullptr},
        FilterCase{"LettersInTailRejected", 12345678, "AB12345678", false, 0, nullptr},
        FilterCase{"ZeroNeverLogsMatched", 0, "Telvar 0001234567", true, 1234567, nullptr},
        // Ten digits are a whole serial number: compared over all ten.
        FilterCase{"TenDigitFilterMatches", 1234567890, "Telvar 1234567890", true, 1234567890, "1234567890"},
        FilterCase{"TenDigitFilterDiffersInLastDigit", 1234567891, "Telvar 1234567890", false, 0, nullptr},
        FilterCase{"ElevenDigitFilterNeverMatches", 12345678901, "Telvar 1234567890", false, 0, nullptr},
        // Beyond the signed range the 32 bits of the unsigned serial are kept.
        FilterCase{"TailAboveSignedRange", 3000000000, "Telvar 3000000000", true, -1294967296, "3000000000"}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

// Blanks count towards the ten-character tail: the second string ends in a blank and nine digits
// and still gives 393000002. The list and the log index follow the order in which the SDK gave the
// strings.
TEST(Discovery, FilterZeroAppendsAllInTheSdkOrder) {
  ScratchDirectory dir;
  FakeSdk sdk;
  FakeSdkScope scope(sdk);
  auto device = MakeUnboundDevice();
  Attach(*device);
  sdk.devices[2] = {"Telvar-4  0934000001", "Kelsyn 393000002", "Ambrel    0207000003"};

  EXPECT_EQ(device->StartDeviceSessionInit(2, 0), 0);

  std::vector<std::string> names, expectedNames = sdk.devices[2];
  std::vector<int32_t> serials;
  for (const sTLDeviceList& e : device->globalDeviceList) {
    EXPECT_EQ(e.connectionType, 2);
    names.push_back(e.deviceName);
    serials.push_back(e.serial);
  }
  EXPECT_EQ(names, expectedNames);
  EXPECT_EQ(serials, (std::vector<int32_t>{934000001, 393000002, 207000003}));
  EXPECT_EQ(
      Messages(ReadLog(), kOp),
      (std::vector<std::string>{"Found 3 Devices", "0 = [Telvar-4  0934000001] Added", "1 = [Kelsyn 393000002] Added",
                                "2 = [Ambrel    0207000003] Added", "free devicelist", "IDevice initialized OK"}));
  // One LibraryInit call serves all three devices.
  EXPECT_EQ(sdk.libraryInitCalls, (std::vector<int32_t>{2}));
}

// A device string that looks like a format must come out as text.
TEST(Discovery, DeviceStringIsNeverAFormat) {
  ScratchDirectory dir;
  FakeSdk sdk;
  FakeSdkScope scope(sdk);
  auto device = MakeUnboundDevice();
  Attach(*device);
  // If this were used as a printf format, %s and %d would read arguments that do not exist and %n
  // would write through one.
  sdk.devices[3] = {"%s%n%d 0000000001"};
  EXPECT_EQ(device->StartDeviceSessionInit(3, 0), 0);
  std::vector<std::string> log = Messages(ReadLog(), kOp);
  ASSERT_GE(log.size(), 2u);
  // With filter 0 no match line is written, so the entry line follows the count directly, at index
  // 1.
  EXPECT_EQ(log[1], "0 = [%s%n%d 0000000001] Added");
}

// Describes a discovery that ends with nothing in the list. The earlier fields arrange the fake;
// the last three state what must result.
struct FailureCase {
  const char* name;
  // Zero leaves the fake's error queue empty, and the fake then reports success.
  int32_t libraryInitError;
  bool devicesListed;  // the SDK lists one device
  bool removeEntry;    // this entry of the fp table is null
  // A pointer to member, so that a row can name the entry to clear. It is used only when
  // removeEntry is set and is null in the other rows.
  FpLibraryInit GenericDevice::*missingInit;
  std::vector<std::string> log;
  int32_t result;
  // True where LibraryInit succeeded: the handle for type 3 then stays although discovery failed.
  // Otherwise the handle must end up null.
  bool handleKept;
};

class DiscoveryFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(DiscoveryFailure, ResultLogAndWhatSurvives) {
  const FailureCase& c = GetParam();
  ScratchDirectory dir;
  FakeSdk sdk;
  FakeSdkScope scope(sdk);
  auto device = MakeUnboundDevice();
  Attach(*device);
  // Has to come after Attach(), which points the fp entries at the fake and would put this one
  // back.
  if (c.removeEntry) (*device).*c.missingInit = nullptr;
  if (c.libraryInitError) sdk.libraryInitErrors = {c.libraryInitError};
  if (c.devicesListed) sdk.devices[3] = {"Telvar 0000000042"};
  // Code 9 differs from the 5 and 0 expected in the LibraryInit rows, so their log lines show that
  // the code came from LibraryInit itself and not from GetErrorCode.
  sdk.lastErrorCode = 9;
  // A leftover handle, so that a null afterwards proves discovery reset it. The fake also returns
  // a non-null 0xBAD along with an error, and that value must not be kept either.
  device->sdkHandle = reinterpret_cast<SdkHandle>(0x77);

  EXPECT_EQ(device->StartDeviceSessionInit(3, 1234), c.result);

  EXPECT_EQ(Messages(ReadLog(), kOp), c.log);
  EXPECT_TRUE(device->globalDeviceList.empty());
  EXPECT_EQ(device->sdkHandle, c.handleKept ? FakeSdk::HandleFor(3) : nullptr);
  // The list goes back to the SDK only when it was handed out.
  EXPECT_EQ(sdk.freeDeviceListCalls, c.result == -1 && c.devicesListed ? 1 : 0);
}

// The result is -7 when the library cannot be initialized and -1 when it can but no device
// remains. An absent LibraryInit entry logs two lines, its own and then the general failure, with
// errorcode 0 because no call supplied a code.
INSTANTIATE_TEST_SUITE_P(
    Rows, DiscoveryFailure,
    testing::Values(
        FailureCase{"LibraryInitError",
                    5,
                    true,
                    false,
                    nullptr,
                    {"Can not initialize library, errorcode = 5 for Connectiontype = 3"},
                    -7,
                    false},
        FailureCase{"LibraryInitMissing",
                    0,
                    true,
                    true,
                    &GenericDevice::fpLibraryInit,
                    {"Function LibraryInit not found in the SDK library",
                     "Can not initialize library, errorcode = 0 for Connectiontype = 3"},
                    -7,
                    false},
        FailureCase{"NoDevices", 0, false, false, nullptr, {"Frontend list NOT available, errorcode = 9"}, -1, true},
        FailureCase{"AllRejected",
                    0,
                    true,
                    false,
                    nullptr,
                    {"Found 1 Devices", "0 = [Telvar 0000000042] Rejected (No Serial Match)", "free devicelist",
                     "All Devices rejected, non selected"},
                    -1,
                    true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The single queued error 4 is used up by the first call, so the second one initializes the
// library, finds no devices and fails with -1 instead. Neither failure clears the list, because
// discovery appends to what is already there.
TEST(Discovery, FailuresLeaveAnEarlierListAlone) {
  ScratchDirectory dir;
  FakeSdk sdk;
  FakeSdkScope scope(sdk);
  auto device = MakeUnboundDevice();
  Attach(*device);
  device->globalDeviceList.push_back({2, "Earlier 0000000001", 1});
  sdk.libraryInitErrors = {4};
  EXPECT_EQ(device->StartDeviceSessionInit(3, 0), -7);
  EXPECT_EQ(device->globalDeviceList.size(), 1u);
  EXPECT_EQ(device->StartDeviceSessionInit(3, 0), -1);  // nothing listed
  EXPECT_EQ(device->globalDeviceList.size(), 1u);
}

// Success means that the list is not empty afterwards, not that this run added something: serial
// 99999 is refused, but the two entries from before remain and give 0. Both of those begin with
// 1234, so they satisfy the filter as well.
TEST(Discovery, EarlierEntriesMakeAFullyRejectedDiscoverySucceed) {
  ScratchDirectory dir;
  FakeSdk sdk;
  FakeSdkScope scope(sdk);
  auto device = MakeUnboundDevice();
  Attach(*device);
  device->globalDeviceList.push_back({3, "First 0012340001", 12340001});
  device->globalDeviceList.push_back({3, "Second 0012340002", 12340002});
  sdk.devices[3] = {"Other 0000099999"};

  EXPECT_EQ(device->StartDeviceSessionInit(3, 1234), 0);

  EXPECT_EQ(device->globalDeviceList.size(), 2u);
  std::vector<std::string> log = Messages(ReadLog(), kOp);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[1], "0 = [Other 0000099999] Rejected (No Serial Match)");
  EXPECT_EQ(log.back(), "IDevice initialized OK");
}

}  // namespace
