// The public host header against the library's own boundary records: same
// sizes, offsets, field types, callback type and codes. Both declare
// DeviceInfo and ChannelInfo at global scope, so the public one is read into
// a namespace of its own.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "host/boundary.h"

namespace pub {
#include "../../include/BrevanixDLL.h"
}

namespace {

// Takes the bare record name and puts pub:: and :: before it, so one line compares both
// declarations. The type check catches what offset and size miss, such as int32_t against
// uint32_t. Its extra parentheses keep the comma between the template arguments from splitting the
// macro's argument.
#define EXPECT_SAME_FIELD(Record, field)                                                  \
  do {                                                                                    \
    EXPECT_EQ(offsetof(pub::Record, field), offsetof(::Record, field)) << #field;         \
    EXPECT_EQ(sizeof(pub::Record::field), sizeof(::Record::field)) << #field;             \
    EXPECT_TRUE((std::is_same_v<decltype(pub::Record::field), decltype(::Record::field)>)) \
        << #field;                                                                        \
  } while (0)

// The field list is kept by hand: a field added to a record needs its own line here. Whole size
// and alignment are compared as well, because padding after the last field shows in no field's
// offset or size.
TEST(PublicHeader, RecordsMatchTheLibrary) {
  EXPECT_EQ(sizeof(pub::DeviceInfo), sizeof(::DeviceInfo));
  EXPECT_EQ(alignof(pub::DeviceInfo), alignof(::DeviceInfo));
  EXPECT_SAME_FIELD(DeviceInfo, name);
  EXPECT_SAME_FIELD(DeviceInfo, serialNumber);
  EXPECT_SAME_FIELD(DeviceInfo, description);
  EXPECT_SAME_FIELD(DeviceInfo, connection);
  EXPECT_SAME_FIELD(DeviceInfo, frontEndType);
  EXPECT_SAME_FIELD(DeviceInfo, channelCount);
  EXPECT_SAME_FIELD(DeviceInfo, reserved);

  EXPECT_EQ(sizeof(pub::ChannelInfo), sizeof(::ChannelInfo));
  EXPECT_EQ(alignof(pub::ChannelInfo), alignof(::ChannelInfo));
  EXPECT_SAME_FIELD(ChannelInfo, name);
  EXPECT_SAME_FIELD(ChannelInfo, reserved);
  EXPECT_SAME_FIELD(ChannelInfo, type);
}

TEST(PublicHeader, CallbackCodesAndLimitsMatchTheLibrary) {
  // Same pointer type, calling convention included.
  EXPECT_TRUE((std::is_same_v<pub::DataCallback, ::DataCallback>));
  EXPECT_EQ(sizeof(pub::BrxBool), 1u);
  // invoke_result_t takes the return type out of the function pointer type, so nothing is called.
  // A return type of int in place of uint8_t would fail here.
  EXPECT_TRUE((std::is_same_v<std::invoke_result_t<pub::PFN_GetDeviceInfo, pub::DeviceInfo*>, uint8_t>));
  EXPECT_TRUE((std::is_same_v<std::invoke_result_t<pub::PFN_GetChannelInfo, int32_t, pub::ChannelInfo*>, uint8_t>));

  EXPECT_EQ(BRX_INTERFACE_VERSION, kInterfaceVersion);
  EXPECT_EQ(BRX_TEXT_SIZE, kTextFieldSize);
  EXPECT_EQ(BRX_MAX_CHANNELS, kMaxChannels);
  const struct {
    int pub, lib;
  } codes[] = {
      {BRX_STATUS_OK, kStatusOk},
      {BRX_STATUS_FAILED, kStatusFailed},
      {BRX_STATUS_NO_MEMORY, kStatusNoMemory},
      {BRX_STATUS_DEVICE_INFO, kStatusDeviceInfo},
      {BRX_STATUS_SIGNAL_BUFFER, kStatusSignalBuffer},
      {BRX_STATUS_THREAD, kStatusThread},
      {BRX_STATUS_SDK_NOT_LOADED, kStatusSdkNotLoaded},
  };
  // A failure prints the two values but not the constant's name; find the row by its value.
  for (const auto& c : codes) EXPECT_EQ(c.pub, c.lib);
}

}  // namespace
