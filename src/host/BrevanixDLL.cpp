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

namespace {

// No exception crosses the boundary.
template <typename F>
int32_t Guarded(const char* operation, F&& body) {
  try {
    return body();
  } catch (...) {
    LogF(operation, "Unexpected failure inside the library");
    return kStatusFailed;
  }
}

}  // namespace

extern "C" {

BRX_EXPORT int32_t BRX_CDECL InitGenericDevice(DataCallback callback, int32_t searchMode, int64_t serialFilter) {
  return Guarded("GenericDevice::Init", [&] { return theDevice.Init(searchMode, callback, serialFilter); });
}

BRX_EXPORT int32_t BRX_CDECL StartGenericDevice(uint32_t* sampleRate) {
  return Guarded("GenericDevice::Start", [&] { return theDevice.Start(sampleRate); });
}

BRX_EXPORT int32_t BRX_CDECL StopGenericDevice() {
  return Guarded("GenericDevice::Stop", [&] { return theDevice.Stop(); });
}

BRX_EXPORT int32_t BRX_CDECL GetInterfaceVersion() { return kInterfaceVersion; }

BRX_EXPORT uint8_t BRX_CDECL GetDeviceInfo(DeviceInfo* info) {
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
}

BRX_EXPORT uint8_t BRX_CDECL GetChannelInfo(int32_t index, ChannelInfo* info) {
  if (info == nullptr || index < 0 || index >= kMaxChannels) return 0;
  std::memcpy(info, &theDevice.channelInfos[index], sizeof(ChannelInfo));
  return 1;
}

}  // extern "C"
