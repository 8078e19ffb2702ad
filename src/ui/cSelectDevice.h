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
  // While the dialog runs (win32): fills the list box, one line per entry
  // with the entry's position as item data, and selects the first line.
  virtual bool OnInitDialog(void* dialogWindow);
  // Stores the selected line's item data and ends the dialog with OK.
  virtual void OnOK(void* dialogWindow);

  void* parentWindow_;
  void* m_deviceList = nullptr;          // list box 1004 while the dialog runs
  const DeviceList* devices_ = nullptr;  // the list shown, during DoModal only
  int32_t* selectedDeviceIndex_ = nullptr;

#if defined(_WIN32)
  friend struct SelectDeviceProcedure;
#endif
};
