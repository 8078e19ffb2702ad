// Acquisition start: rate and buffer, the amplifier, the worker thread.
#include "device/GenericDevice.h"
#include "log/DebugLog.h"

int32_t GenericDevice::Start(uint32_t*) {
  constexpr const char* op = "GenericDevice::Start";
  LogF(op, "Starting the GenericDevice");
  if (!sdkLoaded) {
    LogF(op, "%s", kSdkNotLoadedMessage);
    return kStatusSdkNotLoaded;
  }
  return kStatusFailed;
}
