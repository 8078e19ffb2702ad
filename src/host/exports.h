// Declarations of the six exports as this library defines them.
#pragma once

#include <cstdint>

#include "host/boundary.h"

#if defined(_WIN32)
#define BRX_EXPORT  // exported by name through BrevanixDLL.def
#else
#define BRX_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
BRX_EXPORT int32_t BRX_CDECL InitGenericDevice(DataCallback callback, int32_t searchMode, int64_t serialFilter);
BRX_EXPORT int32_t BRX_CDECL StartGenericDevice(uint32_t* sampleRate);
BRX_EXPORT int32_t BRX_CDECL StopGenericDevice();
BRX_EXPORT int32_t BRX_CDECL GetInterfaceVersion();
BRX_EXPORT uint8_t BRX_CDECL GetDeviceInfo(DeviceInfo* info);
BRX_EXPORT uint8_t BRX_CDECL GetChannelInfo(int32_t index, ChannelInfo* info);
}
