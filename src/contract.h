// Facts of the host contract that more than one part of the product must
// agree on: the 32-bit library, the 64-bit bridge and the reference host take
// them from here, so that they cannot drift apart.
#pragma once

#include <cstdint>
#include <cstring>

#include "BrevanixDLL.h"

namespace brx::contract {

// Once Stop is called, at most this many more callbacks run; the frames
// beyond them are counted in Stop's summary, not delivered.
constexpr uint32_t kCallbacksAfterStop = 512;

// The worker gives up after this long without data (the callbacks stop; Stop
// or the next Start finishes the acquisition).
constexpr uint32_t kWatchdogMs = 5000;

// The record of defaults, before anything was described.
inline DeviceInfo DefaultDeviceInfo() {
  DeviceInfo record;
  std::memset(&record, 0, sizeof record);
  std::memcpy(record.name, "Unknown Name", sizeof "Unknown Name");
  std::memcpy(record.serialNumber, "Unknown Serial Number", sizeof "Unknown Serial Number");
  std::memcpy(record.description, "Unknown Description", sizeof "Unknown Description");
  std::memcpy(record.connection, "Unknown Connection", sizeof "Unknown Connection");
  return record;
}

inline ChannelInfo DefaultChannelInfo() {
  ChannelInfo record;
  std::memset(&record, 0, sizeof record);
  std::memcpy(record.name, "Unknown Name", sizeof "Unknown Name");
  return record;
}

// The status codes each control export can return (see the header's table).
inline bool InitStatusKnown(int32_t status) {
  return status == BRX_STATUS_OK || status == BRX_STATUS_FAILED || status == BRX_STATUS_DEVICE_INFO ||
         status == BRX_STATUS_SDK_NOT_LOADED;
}
inline bool StartStatusKnown(int32_t status) {
  return status == BRX_STATUS_OK || status == BRX_STATUS_FAILED || status == BRX_STATUS_NO_MEMORY ||
         status == BRX_STATUS_SIGNAL_BUFFER || status == BRX_STATUS_THREAD || status == BRX_STATUS_SDK_NOT_LOADED;
}
inline bool StopStatusKnown(int32_t status) {
  return status == BRX_STATUS_OK || status == BRX_STATUS_FAILED || status == BRX_STATUS_SDK_NOT_LOADED;
}

// The ranges the records keep: a channel count the library can describe, and
// a channel type of the BRX_CHANNEL_* set.
inline bool DeviceInfoInRange(const DeviceInfo& record) { return record.channelCount <= BRX_MAX_CHANNELS; }
inline bool ChannelInfoInRange(const ChannelInfo& record) {
  return record.type >= BRX_CHANNEL_UNKNOWN && record.type <= BRX_CHANNEL_OTHER;
}

}  // namespace brx::contract
