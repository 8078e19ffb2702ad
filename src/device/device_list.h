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

// Whether a serial filter admits the entry (0 admits every entry): the digits
// of its serial number, without leading blanks and zeros, begin with the
// filter's decimal digits (discovery.cpp).
bool PassesSerialFilter(const sTLDeviceList& entry, int64_t serialFilter);
