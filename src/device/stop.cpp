// Acquisition stop: the amplifier, the worker thread, the buffer.
#include <cstdio>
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
  os.sleepMs(20);

  // The buffer goes only once the thread that reads it has ended.
  const bool hadThread = threadHandle != nullptr;
  if (hadThread) {
    brx::platform::WaitForThread(threadHandle);
    brx::platform::CloseThread(threadHandle);
    threadHandle = nullptr;
  }
  ReleaseSignalBuffer();
  const AcquisitionTallies& t = acquisitionTallies;
  if (hadThread && (t.counterGaps != 0 || t.failedReads != 0 || t.framesNotDelivered != 0)) {
    // Frames of the read in hand beyond the callbacks the worker still made
    // once the flag was cleared.
    char notDelivered[64] = "";
    if (t.framesNotDelivered != 0)
      std::snprintf(notDelivered, sizeof notDelivered, ", %llu frames not delivered after the stop",
                    static_cast<unsigned long long>(t.framesNotDelivered));
    LogF(op, "Acquisition summary: %llu frames delivered, %u counter gaps, %u failed reads%s",
         static_cast<unsigned long long>(t.frames), static_cast<unsigned>(t.counterGaps),
         static_cast<unsigned>(t.failedReads), notDelivered);
  }
  return BRX_STATUS_OK;
}

GenericDevice::AcquisitionState GenericDevice::State() const {
  if (threadHandle == nullptr) return AcquisitionState::Idle;
  return threadRunning.load() != 0 ? AcquisitionState::Running : AcquisitionState::WorkerGaveUp;
}

void GenericDevice::ReleaseSignalBuffer() {
  std::free(signalBuffer);
  signalBuffer = nullptr;
  signalBufferSize = 0;
}
