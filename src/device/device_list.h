// One discovered amplifier, as discovery appends it to the device list.
#pragma once

#include <cstdint>
#include <list>
#include <string>

struct sTLDeviceList {
  int32_t connectionType;  // 3 USB, 2 Bluetooth
  std::string deviceName;  // the SDK's device string, unchanged
  int32_t serial;          // from the string's last ten characters
};

using DeviceList = std::list<sTLDeviceList>;

// The entry at a position counted from the head; null when there is none.
const sTLDeviceList* DeviceListEntryAt(const DeviceList& list, int32_t position);
