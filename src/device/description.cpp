// Description of the opened amplifier: the DeviceInfo record and the channel table.
#include "device/GenericDevice.h"
#include "log/DebugLog.h"

int32_t GenericDevice::GetDeviceAndChannelInfo(int32_t) { return 0; }

bool GenericDevice::InitDeviceInfo(DeviceInfo*) { return false; }
