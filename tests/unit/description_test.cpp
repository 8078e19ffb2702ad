// The description of an opened amplifier: DeviceInfo and the channel table.
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "init_fake_sdk.h"

using namespace brx_test;

namespace {

constexpr const char* kDesc = "GenericDevice::GetDeviceAndChannelInfo";

// A device together with the data its description is made from. Members are built in the order
// declared, so the scratch directory exists before the device and outlives it.
struct Described {
  ScratchDirectory dir;
  std::unique_ptr<GenericDevice> device = MakeUnboundDevice();
  std::shared_ptr<FakeSignalFormat> format;
  std::string name = "Telvar-X 0001234567";

  // Builds a new signal format, then describes it. The format member keeps the array alive, since
  // the device is given a bare pointer into it.
  int32_t Describe(uint32_t serial, const std::vector<FakeChannel>& channels, int32_t connection = 3) {
    format = std::make_shared<FakeSignalFormat>(serial, channels);
    return Describe(connection);
  }
  // As Init hands it over: the array, its fields read once, the device name.
  int32_t Describe(int32_t connection) {
    device->signalFormat = format->data();
    device->parsedFormat = ParseSignalFormat(format->data(), BRX_MAX_CHANNELS);
    // Taken afresh on each call, because assigning a new value to name can move its characters and
    // leave the old pointer dangling.
    device->frontendName = name.c_str();
    return device->GetDeviceAndChannelInfo(connection);
  }
  // at() throws when no record exists yet, so a test that asks too early fails instead of reading
  // past the end.
  const DeviceInfo& info() const { return device->deviceInfos.at(0); }
};

// Checks that no stale bytes follow the text. The field must hold a terminator, or strlen would
// run past it; the array reference makes the compiler reject any size but 40.
bool ZeroAfterText(const char (&field)[40]) {
  size_t n = std::strlen(field);
  for (size_t i = n; i < 40; ++i)
    if (field[i] != 0) return false;
  return true;
}

struct ModelCase {
  uint32_t serial;
  const char* serialText;
  // The serial without its last six digits: 208123456 gives 208. As a signed 32-bit number
  // 3000000000 is -1294967296, which gives -1294.
  int32_t frontEndType;
  const char* name;
  const char* description;
};

class DescriptionModel : public testing::TestWithParam<ModelCase> {};

TEST_P(DescriptionModel, SerialGivesTypeAndModel) {
  const ModelCase& c = GetParam();
  Described d;
  EXPECT_EQ(d.Describe(c.serial, {{1, 1.0f, -6, u"C3"}}), 1);
  EXPECT_STREQ(d.info().serialNumber, c.serialText);
  EXPECT_EQ(d.info().frontEndType, c.frontEndType);
  EXPECT_STREQ(d.info().name, c.name);
  EXPECT_STREQ(d.info().description, c.description);
  EXPECT_STREQ(d.info().connection, "USB");
  EXPECT_EQ(d.info().channelCount, 1u);
  EXPECT_EQ(d.info().reserved, 0u);
  EXPECT_EQ(d.device->channelCount, 1);
  // A successful description logs nothing under this operation beyond its first line.
  EXPECT_EQ(Messages(ReadLog(), kDesc), (std::vector<std::string>{"Start"}));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DescriptionModel,
    testing::Values(ModelCase{207000001, "207000001", 207, "Ambrel-32", "Ambrel-32 Device"},
                    ModelCase{208123456, "208123456", 208, "Telvar-16/32", "Telvar-16/32 Device"},
                    ModelCase{342999999, "342999999", 342, "Telvar-16/32", "Telvar-16/32 Device"},
                    ModelCase{393000000, "393000000", 393, "Kelsyn", "Kelsyn Device"},
                    ModelCase{928000042, "928000042", 928, "Telvar-10", "Telvar-10 Device"},
                    ModelCase{934000042, "934000042", 934, "Telvar-4", "Telvar-4 Device"},
                    ModelCase{938000042, "938000042", 938, "Telvar-10 MKII", "Telvar-10 MKII Device"},
                    // Unknown codes take the device string.
                    ModelCase{1234567, "1234567", 1, "Telvar-X 0001234567", "Telvar-X 0001234567 Device"},
                    // Above the signed range: unsigned text, negative code from the signed text.
                    ModelCase{3000000000u, "3000000000", -1294, "Telvar-X 0001234567", "Telvar-X 0001234567 Device"}));

// With six digits nothing is left for the type, so it is 0 and the call returns 0. Serial and type
// are already written by then, while the other fields and the channel table keep their defaults.
TEST(Description, SixDigitSerialStopsAfterSerialAndType) {
  Described d;
  EXPECT_EQ(d.Describe(123456, {{1, 1.0f, -6, u"C3"}}), 0);
  EXPECT_STREQ(d.info().serialNumber, "123456");
  EXPECT_EQ(d.info().frontEndType, 0);
  EXPECT_STREQ(d.info().name, "Unknown Name");
  EXPECT_STREQ(d.info().description, "Unknown Description");
  EXPECT_STREQ(d.info().connection, "Unknown Connection");
  EXPECT_EQ(d.info().channelCount, 0u);
  EXPECT_EQ(d.device->channelCount, 0);
  EXPECT_STREQ(d.device->channelInfos[0].name, "Unknown Name");
}

// An unlisted connection type is not an error: the call still returns 1 and the text falls back to
// "Unknown".
TEST(Description, ConnectionTexts) {
  for (auto [type, text] :
       {std::pair{1, "Unknown"}, std::pair{2, "Bluetooth"}, std::pair{3, "USB"}, std::pair{0, "Unknown"}}) {
    Described d;
    EXPECT_EQ(d.Describe(938000001, {}, type), 1);
    EXPECT_STREQ(d.info().connection, text);
  }
}

TEST(Description, ChannelTypesAndNames) {
  const uint32_t types[] = {0, 1, 2, 3, 4, 7, 11, 12, 0xFFFFFFFFu};
  // Types 0 to 3 map to themselves, the samples 4, 7 and 11 all become 4, and 12 and the largest
  // value fall back to 0.
  const int32_t expected[] = {0, 1, 2, 3, 4, 4, 4, 0, 0};
  std::vector<FakeChannel> channels;
  // The name ends in the type's last decimal digit, so type 11 is "Ch1" and 0xFFFFFFFF, which is
  // 4294967295, is "Ch5".
  for (uint32_t t : types) channels.push_back({t, 1.0f, 0, u"Ch" + std::u16string(1, u'0' + char16_t(t % 10))});
  // A name that fills all 40 characters without a terminator, and one that no
  // "C" locale can represent.
  channels.push_back({1, 1.0f, 0, std::u16string(40, u'x')});
  channels.push_back({1, 1.0f, 0, u"EEG \u4E2D"});
  Described d;
  EXPECT_EQ(d.Describe(938000001, channels), 1);
  ASSERT_EQ(d.device->channelCount, static_cast<int32_t>(channels.size()));
  for (size_t i = 0; i < std::size(types); ++i) {
    EXPECT_EQ(d.device->channelInfos[i].type, expected[i]) << "signal type " << types[i];
    EXPECT_EQ(d.device->channelInfos[i].name, "Ch" + std::string(1, char('0' + types[i] % 10)));
    EXPECT_TRUE(ZeroAfterText(d.device->channelInfos[i].name));
  }
  // The nine types fill entries 0 to 8, so the two special names are at 9 and 10. Of the 40
  // characters 39 are kept, leaving room for the terminator.
  EXPECT_EQ(std::string(d.device->channelInfos[9].name), std::string(39, 'x'));
  // A name that cannot be converted ends up empty; the convertible start "EEG " is not kept.
  EXPECT_STREQ(d.device->channelInfos[10].name, "");
  EXPECT_STREQ(d.device->channelInfos[11].name, "Unknown Name");  // not reached
}

// Zero channels is a valid description: the call returns 1 and the table keeps its defaults.
TEST(Description, NoChannelsTouchesNoEntry) {
  Described d;
  EXPECT_EQ(d.Describe(928000001, {}), 1);
  EXPECT_EQ(d.device->channelCount, 0);
  EXPECT_EQ(d.info().channelCount, 0u);
  EXPECT_STREQ(d.device->channelInfos[0].name, "Unknown Name");
  EXPECT_EQ(d.device->channelInfos[0].type, 0);
}

TEST(Description, SecondDeviceOverwritesFieldByField) {
  Described d;
  ASSERT_EQ(d.Describe(938000001, {{1, 1, 0, u"A0"}, {2, 1, 0, u"A1"}, {3, 1, 0, u"A2"}}, 2), 1);
  // Fewer channels: the entries past its count still describe the first.
  ASSERT_EQ(d.Describe(934000002, {{5, 1, 0, u"B0"}}, 3), 1);
  // The record is reused, not appended, so info() shows the latest device.
  ASSERT_EQ(d.device->deviceInfos.size(), 1u);
  EXPECT_STREQ(d.info().name, "Telvar-4");
  EXPECT_EQ(d.device->channelCount, 1);
  EXPECT_STREQ(d.device->channelInfos[0].name, "B0");
  EXPECT_EQ(d.device->channelInfos[0].type, 4);
  // Readers must go by channelCount: entries 1 and 2 are left over from the three-channel device.
  EXPECT_STREQ(d.device->channelInfos[1].name, "A1");
  EXPECT_EQ(d.device->channelInfos[2].type, 3);
  // A third that stops early keeps everything but serial and type.
  EXPECT_EQ(d.Describe(999, {{1, 1, 0, u"C0"}}, 2), 0);
  EXPECT_STREQ(d.info().serialNumber, "999");
  EXPECT_EQ(d.info().frontEndType, 0);
  EXPECT_STREQ(d.info().name, "Telvar-4");
  EXPECT_STREQ(d.info().description, "Telvar-4 Device");
  EXPECT_STREQ(d.info().connection, "USB");
  EXPECT_EQ(d.info().channelCount, 1u);
  EXPECT_STREQ(d.device->channelInfos[0].name, "B0");
  // Only the first call set up the record.
  EXPECT_EQ(Messages(ReadLog(), "GenericDevice::InitDeviceInfo").size(), 1u);
}

TEST(Description, LongDeviceNameIsCutToTheField) {
  Described d;
  d.name = std::string(45, 'N');
  // Serial 5000000 gives type 5, which has no model name, so the device string is used and its
  // length matters.
  EXPECT_EQ(d.Describe(5000000, {}), 1);
  EXPECT_EQ(std::string(d.info().name), std::string(39, 'N'));
  // 39 characters already fill the field, so nothing of " Device" fits.
  EXPECT_EQ(std::string(d.info().description), std::string(39, 'N'));
  d.name = std::string(33, 'M');
  EXPECT_EQ(d.Describe(5000000, {}), 1);
  // 33 characters leave room for 6 more before the terminator, so " Device" loses its last letter.
  EXPECT_EQ(std::string(d.info().description), std::string(33, 'M') + " Devic");
}

// The call fails without a format but still sets up the record, which is why info() can be read
// afterwards.
TEST(Description, WithoutSignalFormatKeepsTheDefaults) {
  Described d;
  d.device->signalFormat = nullptr;
  EXPECT_EQ(d.device->GetDeviceAndChannelInfo(3), 0);
  EXPECT_STREQ(d.info().serialNumber, "Unknown Serial Number");
}

// The table has 80 entries, and 81 channels are refused as a whole instead of being cut to the
// first 80. Entry 79, the last one, shows that nothing was filled in.
TEST(Description, MoreThan80ChannelsWritesNoEntry) {
  Described d;
  d.format = std::make_shared<FakeSignalFormat>(938000001, std::vector<FakeChannel>(81, FakeChannel{2, 1, 0, u"Z"}));
  EXPECT_EQ(d.Describe(3), 0);
  EXPECT_EQ(d.device->channelCount, 0);
  EXPECT_STREQ(d.device->channelInfos[79].name, "Unknown Name");
}

TEST(InitDeviceInfo, DefaultsWithZeroTails) {
  ScratchDirectory dir;
  auto device = MakeUnboundDevice();
  DeviceInfo info;
  // The pattern makes any byte that InitDeviceInfo leaves unwritten show up in the checks for zero
  // tails.
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_TRUE(device->InitDeviceInfo(&info));
  EXPECT_STREQ(info.name, "Unknown Name");
  EXPECT_STREQ(info.serialNumber, "Unknown Serial Number");
  EXPECT_STREQ(info.description, "Unknown Description");
  EXPECT_STREQ(info.connection, "Unknown Connection");
  EXPECT_TRUE(ZeroAfterText(info.name) && ZeroAfterText(info.serialNumber) && ZeroAfterText(info.description) &&
              ZeroAfterText(info.connection));
  EXPECT_EQ(info.frontEndType, 0);
  EXPECT_EQ(info.channelCount, 0u);
  EXPECT_EQ(info.reserved, 0u);
  EXPECT_FALSE(device->InitDeviceInfo(nullptr));
  // The call with null returns false but logs its line too, hence two entries.
  EXPECT_EQ(Messages(ReadLog(), "GenericDevice::InitDeviceInfo"),
            (std::vector<std::string>{"Initializing the DeviceInfo", "Initializing the DeviceInfo"}));
}

}  // namespace

// What the host copies out: the defaults before any description (with no log
// line of InitDeviceInfo), the record after it; nothing for a null or an
// index outside the table.
TEST(CopyOut, DefaultsThenTheDescribedRecord) {
  Described d;
  DeviceInfo info;
  std::memset(&info, 0x5A, sizeof info);
  EXPECT_EQ(d.device->CopyDeviceInfo(&info), 1);
  EXPECT_STREQ(info.name, "Unknown Name");
  EXPECT_STREQ(info.serialNumber, "Unknown Serial Number");
  EXPECT_STREQ(info.description, "Unknown Description");
  EXPECT_STREQ(info.connection, "Unknown Connection");
  EXPECT_TRUE(ZeroAfterText(info.name) && ZeroAfterText(info.connection));
  EXPECT_EQ(info.frontEndType, 0);
  EXPECT_EQ(info.channelCount, 0u);
  EXPECT_EQ(info.reserved, 0u);
  EXPECT_TRUE(Messages(ReadLog(), "GenericDevice::InitDeviceInfo").empty());

  ASSERT_EQ(d.Describe(938000042, {{1, 1.0f, -6, u"C3"}}), 1);
  EXPECT_EQ(d.device->CopyDeviceInfo(&info), 1);
  // Compares whole records, so the bytes behind each text have to match as well.
  EXPECT_EQ(std::memcmp(&info, &d.info(), sizeof info), 0);
  EXPECT_EQ(d.device->CopyDeviceInfo(nullptr), 0);

  ChannelInfo channel;
  EXPECT_EQ(d.device->CopyChannelInfo(0, &channel), 1);
  EXPECT_STREQ(channel.name, "C3");
  // The limit is the table size, not channelCount: with one channel described, index 79 is still
  // valid and yields the defaults.
  EXPECT_EQ(d.device->CopyChannelInfo(79, &channel), 1);
  EXPECT_STREQ(channel.name, "Unknown Name");
  EXPECT_EQ(channel.type, 0);
  // Refilled so that a write by one of the refused calls would be noticed; four bytes of 0x5A read
  // back as 0x5A5A5A5A.
  std::memset(&channel, 0x5A, sizeof channel);
  // The nearest indexes outside the table on either side.
  for (int32_t index : {-1, 80}) EXPECT_EQ(d.device->CopyChannelInfo(index, &channel), 0) << index;
  EXPECT_EQ(channel.reserved, 0x5A5A5A5A) << "nothing written";
  EXPECT_EQ(d.device->CopyChannelInfo(0, nullptr), 0);
}
