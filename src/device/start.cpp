// Acquisition start: rate and buffer, the amplifier, the worker thread.
#include <cstdlib>

#include "device/GenericDevice.h"
#include "log/DebugLog.h"

namespace {

constexpr const char* op = "GenericDevice::Start";
constexpr uint32_t kAllBits = 0xFFFFFFFFu;       // asks SetSignalBuffer for its maxima
constexpr uint64_t kLargestBuffer = 0x7FFFFFFF;  // the size is kept as a signed 32-bit count

}  // namespace

int32_t GenericDevice::Start(uint32_t* sampleRate) {
  LogF(op, "Starting the GenericDevice");
  if (!sdkLoaded) {
    LogF(op, "%s", kSdkNotLoadedMessage);
    return BRX_STATUS_SDK_NOT_LOADED;
  }
  if (sampleRate == nullptr) {
    LogF(op, "No sample rate given (null address)");
    return BRX_STATUS_SIGNAL_BUFFER;
  }
  if (sdkHandle == nullptr) {
    // Stop ends nothing without a device handle, so nothing may start
    // without one (an SDK may report success and still hand out handle 0).
    LogF(op, "No device handle: the amplifier is not initialised");
    return BRX_STATUS_SIGNAL_BUFFER;
  }
  if (!acquisitionDescribed) {
    // Before any Init, or after one that failed once it had searched: the
    // handle and the description may be another amplifier's, or none.
    LogF(op, "No amplifier described by a successful Init: nothing to start");
    return BRX_STATUS_SIGNAL_BUFFER;
  }
  switch (State()) {
    case AcquisitionState::Running:
      // The running acquisition owns the buffer and the thread: leave it alone.
      LogF(op, "An acquisition is already running; stop it before starting another");
      return BRX_STATUS_FAILED;
    case AcquisitionState::WorkerGaveUp:
      // Finish that acquisition (amplifier, handle, buffer) before this one begins.
      Stop();
      break;
    case AcquisitionState::Idle:
      break;
  }

  uint32_t rate = kAllBits;
  uint32_t frames = kAllBits;
  LogF(op, "Find the maximal samplerate");
  if (!SdkHas<SdkEntry::SetSignalBuffer>(op) || fpSetSignalBuffer(sdkHandle, &rate, &frames) != 1) {
    GetAndLogError("SetSignalBuffer 1st attempt failed");
    Stop();
    return BRX_STATUS_SIGNAL_BUFFER;
  }
  const uint32_t maxRate = rate;
  LogF(op, "Maximum sample rate = %u Hz", maxRate / 1000);
  LogF(op, "Maximum Buffer size = %u Samples", frames);

  // In 64 bits: a request above 4294967 Hz would wrap in 32 and slip under the cap.
  uint64_t requested = static_cast<uint64_t>(*sampleRate) * 1000u;
  *sampleRate = requested > maxRate ? maxRate : static_cast<uint32_t>(requested);

  if (fpSetSignalBuffer(sdkHandle, sampleRate, &frames) != 1) {
    GetAndLogError("SetSignalBuffer 2nd attempt failed");
    Stop();
    return BRX_STATUS_SIGNAL_BUFFER;
  }
  *sampleRate /= 1000;
  LogF(op, "Current sample rate = %u Hz", *sampleRate);
  LogF(op, "Current Buffer size = %u Samples", frames);

  // Nothing should be left here (Stop and failed starts release it); a
  // second allocation must never replace a buffer without freeing it.
  ReleaseSignalBuffer();
  const int32_t channels = acquisitionChannelCount;
  if (channels < 1 || channels > BRX_MAX_CHANNELS) {
    // No frame size to divide a read by, or more values than a frame holds.
    LogF(op, "No acquisition with %d channels", static_cast<int>(channels));
    Stop();
    return BRX_STATUS_NO_MEMORY;
  }
  const uint64_t bytes = static_cast<uint64_t>(channels) * frames * 4u;
  void* buffer = nullptr;
  if (bytes > 0 && bytes <= kLargestBuffer) buffer = std::malloc(static_cast<size_t>(bytes));
  if (buffer == nullptr) {
    LogF(op, "Can not allocate %llu bytes of memory for SignalBuffer", static_cast<unsigned long long>(bytes));
    Stop();
    return BRX_STATUS_NO_MEMORY;
  }
  signalBuffer = static_cast<int32_t*>(buffer);
  signalBufferSize = static_cast<int32_t>(bytes);

  // The worker reads through GetSamples: without it nothing may start.
  // A failed start keeps nothing: the remedies the host is given (Init
  // again, unloading) never call Stop, and no worker reads the buffer yet.
  if (!SdkHas<SdkEntry::Start>(op) || !SdkHas<SdkEntry::GetSamples>(op) || fpStart(sdkHandle) == 0) {
    threadRunning.store(0);
    ReleaseSignalBuffer();
    return BRX_STATUS_FAILED;
  }

  if (fpCallback == nullptr) LogF(op, "No data callback registered: samples are read but not delivered");
  acquisitionTallies = AcquisitionTallies{};
  // Set before the thread exists, so that its first look finds it set.
  threadRunning.store(1);
  threadHandle = os.startThread(&GenericDevice::LiveDataThread, this);
  if (threadHandle == nullptr) {
    threadRunning.store(0);
    ReleaseSignalBuffer();
    return BRX_STATUS_THREAD;
  }
  LogF(op, "Telvar start session");
  return BRX_STATUS_OK;
}
