// The modal dialog in which the user picks one of several discovered
// amplifiers. Built from dialog template 1001 in this library's resources.
#pragma once

#include <cstdint>
#include <string>

#include "device/device_list.h"

constexpr int kSelectDeviceTemplate = 1001;
constexpr int kSelectDeviceListBox = 1004;

class cSelectDevice {
public:
  // parentWindow: the owner window, or null.
  explicit cSelectDevice(void* parentWindow);
  virtual ~cSelectDevice();
  cSelectDevice(const cSelectDevice&) = delete;
  cSelectDevice& operator=(const cSelectDevice&) = delete;

  // Runs the dialog modally over the list; on OK writes the selected line's
  // position in the list to *selectedDeviceIndex, otherwise leaves it alone.
  // Returns 1 (OK) or 2 (cancelled, or no window system).
  virtual int DoModal(const DeviceList& devices, int32_t* selectedDeviceIndex);

  // One list box line: "%-15s  %010d  (%s)".
  static std::string FormatLine(const sTLDeviceList& entry);

protected:
  void* parentWindow_;
};
