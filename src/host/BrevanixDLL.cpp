// The six exports, the library's static objects and their order.
#include <type_traits>

#include "BrevanixDLL.h"
#include "device/GenericDevice.h"
#include "host/CBrevanixDLLApp.h"
#include "log/DebugLog.h"

// Constructed in this order at load (same translation unit), destroyed in the
// reverse order at unload: the device object first, then the application.
GenericDevice theDevice;
CBrevanixDLLApp theApp;

namespace {

// The pointer types hosts use with GetProcAddress say what the declarations say.
static_assert(std::is_same_v<PFN_InitGenericDevice, decltype(&InitGenericDevice)>);
static_assert(std::is_same_v<PFN_StartGenericDevice, decltype(&StartGenericDevice)>);
static_assert(std::is_same_v<PFN_StopGenericDevice, decltype(&StopGenericDevice)>);
static_assert(std::is_same_v<PFN_GetInterfaceVersion, decltype(&GetInterfaceVersion)>);
static_assert(std::is_same_v<PFN_GetDeviceInfo, decltype(&GetDeviceInfo)>);
static_assert(std::is_same_v<PFN_GetChannelInfo, decltype(&GetChannelInfo)>);

}  // namespace

extern "C" {

int32_t BRX_CALL InitGenericDevice(DataCallback callback, int32_t searchMode, int64_t serialFilter) {
  return theDevice.HostControl("GenericDevice::Init",
                               [&] { return theDevice.Init(searchMode, callback, serialFilter); });
}

int32_t BRX_CALL StartGenericDevice(uint32_t* sampleRate) {
  return theDevice.HostControl("GenericDevice::Start", [&] { return theDevice.Start(sampleRate); });
}

int32_t BRX_CALL StopGenericDevice() {
  return theDevice.HostControl("GenericDevice::Stop", [&] { return theDevice.Stop(); });
}

int32_t BRX_CALL GetInterfaceVersion() { return BRX_INTERFACE_VERSION; }

BrxBool BRX_CALL GetDeviceInfo(DeviceInfo* info) {
  return theDevice.HostQuery("GetDeviceInfo", BrxBool{0}, [&] { return theDevice.CopyDeviceInfo(info); });
}

BrxBool BRX_CALL GetChannelInfo(int32_t index, ChannelInfo* info) {
  return theDevice.HostQuery("GetChannelInfo", BrxBool{0}, [&] { return theDevice.CopyChannelInfo(index, info); });
}

}  // extern "C"
