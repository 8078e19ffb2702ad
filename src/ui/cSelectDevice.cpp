// What the dialog shows, on every target.
#include "ui/cSelectDevice.h"

#include <cstdio>

cSelectDevice::cSelectDevice(void* parentWindow) : parentWindow_(parentWindow) {}

cSelectDevice::~cSelectDevice() = default;

std::string cSelectDevice::FormatLine(const sTLDeviceList& entry) {
  char line[128];
  // The name is cut or padded to 15 characters and the serial zero-filled to ten digits: 1234567
  // prints as 0001234567. Types other than 2 read USB.
  std::snprintf(line, sizeof line, "%-15.15s  %010d  (%s)", entry.deviceName.c_str(), static_cast<int>(entry.serial),
                entry.connectionType == 2 ? "Bluetooth" : "USB");
  return line;
}
