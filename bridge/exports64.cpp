// The six exports of the 64-bit BrevanixDLL.dll, each handed to the bridge.
// Defined under names of their own (the public header declares the exported
// names as imports); bridge64.def exports them under the public names.
#include <windows.h>

#include "bridge64.h"

namespace {

brx::bridge::Bridge theBridge;

// No exception crosses the boundary.
template <typename R, typename F>
R Guarded(const char* operation, R failure, F&& body) {
  try {
    return body();
  } catch (...) {
    LogF(operation, "Unexpected failure inside the library");
    return failure;
  }
}

}  // namespace

extern "C" {

int32_t BRX_CALL BridgeInitGenericDevice(DataCallback callback, int32_t searchMode, int64_t serialFilter) {
  return Guarded("Bridge::Init", BRX_STATUS_FAILED, [&] { return theBridge.Init(callback, searchMode, serialFilter); });
}

int32_t BRX_CALL BridgeStartGenericDevice(uint32_t* sampleRate) {
  return Guarded("Bridge::Start", BRX_STATUS_FAILED, [&] { return theBridge.Start(sampleRate); });
}

int32_t BRX_CALL BridgeStopGenericDevice(void) {
  return Guarded("Bridge::Stop", BRX_STATUS_FAILED, [&] { return theBridge.Stop(); });
}

// Answered here: the helper is not needed for it.
int32_t BRX_CALL BridgeGetInterfaceVersion(void) { return BRX_INTERFACE_VERSION; }

BrxBool BRX_CALL BridgeGetDeviceInfo(DeviceInfo* info) {
  return Guarded("Bridge::GetInfo", BrxBool{0}, [&] { return theBridge.GetDeviceInfo(info); });
}

BrxBool BRX_CALL BridgeGetChannelInfo(int32_t index, ChannelInfo* info) {
  return Guarded("Bridge::GetInfo", BrxBool{0}, [&] { return theBridge.GetChannelInfo(index, info); });
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH) theBridge.Unload(reserved != nullptr);
  return TRUE;
}

}  // extern "C"
