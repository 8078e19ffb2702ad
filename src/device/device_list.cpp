/*
 * Finds a device-list entry by walking from the head.
 */
#include "device/device_list.h"

const sTLDeviceList* DeviceListEntryAt(const DeviceList& list, int32_t position) {
  if (position < 0 || static_cast<size_t>(position) >= list.size()) return nullptr;
  auto it = list.begin();
  for (int32_t i = 0; i < position; ++i) ++it;
  // The pointer holds until this entry is erased.
  return &*it;
}
