// Acquisition stop: the amplifier, the worker thread, the buffer.
#include "device/GenericDevice.h"
#include "log/DebugLog.h"

int32_t GenericDevice::Stop() {
  constexpr const char* op = "GenericDevice::Stop";
  LogF(op, "Stopping the GenericDevice");
  if (!sdkLoaded) {
    LogF(op, "%s", kSdkNotLoadedMessage);
    return kStatusSdkNotLoaded;
  }
  return kStatusFailed;
}
