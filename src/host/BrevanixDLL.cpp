// The six exports, the library's static objects and their order.
#include <cstring>

#include "device/GenericDevice.h"
#include "host/CBrevanixDLLApp.h"
#include "host/exports.h"
#include "log/DebugLog.h"

// Constructed in this order at load (same translation unit), destroyed in the
// reverse order at unload: the device object first, then the application.
GenericDevice theDevice;
CBrevanixDLLApp theApp;

extern "C" {

BRX_EXPORT int32_t BRX_CDECL InitGenericDevice(DataCallback callback, int32_t searchMode, int64_t serialFilter) {
  return theDevice.HostControl("GenericDevice::Init",
                               [&] { return theDevice.Init(searchMode, callback, serialFilter); });
}

BRX_EXPORT int32_t BRX_CDECL StartGenericDevice(uint32_t* sampleRate) {
  return theDevice.HostControl("GenericDevice::Start", [&] { return theDevice.Start(sampleRate); });
}

BRX_EXPORT int32_t BRX_CDECL StopGenericDevice() {
  return theDevice.HostControl("GenericDevice::Stop", [&] { return theDevice.Stop(); });
}

BRX_EXPORT int32_t BRX_CDECL GetInterfaceVersion() { return kInterfaceVersion; }

BRX_EXPORT uint8_t BRX_CDECL GetDeviceInfo(DeviceInfo* info) {
  return theDevice.HostQuery("GetDeviceInfo", uint8_t{0}, [&]() -> uint8_t {
    if (info == nullptr) return 0;
    if (theDevice.deviceInfos.empty()) {
      // Nothing described yet: the host gets a record with the defaults.
      DeviceInfo defaults;
      std::memset(&defaults, 0, sizeof defaults);
      std::strcpy(defaults.name, "Unknown Name");
      std::strcpy(defaults.serialNumber, "Unknown Serial Number");
      std::strcpy(defaults.description, "Unknown Description");
      std::strcpy(defaults.connection, "Unknown Connection");
      std::memcpy(info, &defaults, sizeof defaults);
      return 1;
    }
    std::memcpy(info, &theDevice.deviceInfos.front(), sizeof(DeviceInfo));
    return 1;
  });
}

BRX_EXPORT uint8_t BRX_CDECL GetChannelInfo(int32_t index, ChannelInfo* info) {
  if (info == nullptr || index < 0 || index >= kMaxChannels) return 0;
  return theDevice.HostQuery("GetChannelInfo", uint8_t{0}, [&]() -> uint8_t {
    std::memcpy(info, &theDevice.channelInfos[index], sizeof(ChannelInfo));
    return 1;
  });
}

}  // extern "C"
