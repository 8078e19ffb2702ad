// Initialisation: find, choose, open and describe an amplifier.
#include "device/GenericDevice.h"
#include "log/DebugLog.h"

int32_t GenericDevice::Init(int32_t, DataCallback callback, int64_t) {
  constexpr const char* op = "GenericDevice::Init";
  if (callback != nullptr) {
    fpCallback = callback;
    LogF(op, "Callback function address %x - stored ", static_cast<unsigned>(reinterpret_cast<uintptr_t>(callback)));
  }
  if (!sdkLoaded) {
    LogF(op, "%s", kSdkNotLoadedMessage);
    return kStatusSdkNotLoaded;
  }
  return kStatusFailed;
}
