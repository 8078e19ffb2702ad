// Acquisition stop: the amplifier, the worker thread, the buffer.
#include <cstdlib>

#include "device/GenericDevice.h"
#include "log/DebugLog.h"

int32_t GenericDevice::Stop() {
  constexpr const char* op = "GenericDevice::Stop";
  LogF(op, "Stopping the GenericDevice");
  if (!sdkLoaded) {
    LogF(op, "%s", kSdkNotLoadedMessage);
    return BRX_STATUS_SDK_NOT_LOADED;
  }
  if (sdkHandle == nullptr) return BRX_STATUS_FAILED;

  // The amplifier first, while the thread may still be reading.
  if (!SdkHas<SdkEntry::Stop>(op) || fpStop(sdkHandle) == 0) LogSdkError(op, "Unable to stop the device");
  threadRunning.store(0);
  acquisitionSleep(20);

  // The buffer goes only once the thread that reads it has ended.
  const bool hadThread = threadHandle != nullptr;
  if (hadThread) {
    brx::platform::WaitForThread(threadHandle);
    brx::platform::CloseThread(threadHandle);
    threadHandle = nullptr;
  }
  if (signalBuffer != nullptr) {
    std::free(signalBuffer);
    signalBuffer = nullptr;
    signalBufferSize = 0;
  }
  if (hadThread && (acquisitionCounterGaps != 0 || acquisitionFailedReads != 0))
    LogF(op, "Acquisition summary: %llu frames delivered, %u counter gaps, %u failed reads",
         static_cast<unsigned long long>(acquisitionFrames), static_cast<unsigned>(acquisitionCounterGaps),
         static_cast<unsigned>(acquisitionFailedReads));
  return BRX_STATUS_OK;
}
