// Discovery: the amplifiers of one connection type, filtered by serial number.
#include "device/GenericDevice.h"
#include "log/DebugLog.h"

int32_t GenericDevice::StartDeviceSessionInit(int32_t, int64_t) { return kStatusFailed; }
