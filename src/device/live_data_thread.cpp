// The worker thread: polls the SDK and hands every frame to the host.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "device/GenericDevice.h"
#include "device/scale_frame.h"
#include "log/DebugLog.h"

namespace {

constexpr const char* op = "GenericDevice::LiveDataThread";
constexpr uint32_t kLargeRead = 512;  // frames; a read beyond this means the host fell behind
constexpr uint32_t kWatchdogMs = 5000;
constexpr uint32_t kLoggedGaps = 5;  // then only counted, for Stop's summary
// Callbacks the worker still makes once Stop has cleared the running flag: Stop
// waits for them, so they bound its wait; the rest of that read is counted.
constexpr uint32_t kCallbacksAfterStop = 512;

// The device whose worker runs on this thread; null on every other thread.
thread_local const GenericDevice* workerOf = nullptr;

// The amplifier's sample counter in the last channel: truncated toward zero,
// low 16 bits. A value no integer holds counts as 0 rather than wrapping.
int32_t SampleCounter(float value) {
  if (!(std::fabs(value) < 2147483648.0f)) return 0;
  return static_cast<int32_t>(value) & 0xFFFF;
}

}  // namespace

bool GenericDevice::OnWorkerThread() const { return workerOf == this; }

unsigned long BRX_STDCALL GenericDevice::LiveDataThread(void* parameter) {
  auto* device = static_cast<GenericDevice*>(parameter);
  workerOf = device;
  const bool ended = Guarded(op, false, [device] {
    LiveDataState state;
    while (device->threadRunning.load()) device->LiveDataPass(state);
    return true;
  });
  // An exception (the host's callback, or no memory for a log line) ends the
  // acquisition as the watchdog does: the callbacks stop, Stop finishes it.
  if (!ended) device->threadRunning.store(0);
  workerOf = nullptr;
  return 0;
}

void GenericDevice::LiveDataPass(LiveDataState& state) {
  // The fill shows what the SDK did not write. Only what the last read may
  // have changed is filled again: the SDK then finds the buffer exactly as a
  // fill of the whole of it would leave it, without a pass over the largest
  // buffer every 10 ms.
  const uint32_t size = static_cast<uint32_t>(signalBufferSize);
  FillBytes(signalBuffer, 0xEE, std::min(state.dirtyBytes, size));
  // Start has made sure the entry is there.
  int32_t n = fpGetSamples(sdkHandle, signalBuffer, size);
  if (n > 0 && static_cast<uint32_t>(n) > size) {
    // More than the buffer holds: the SDK did not say what it wrote, so none
    // of it is trusted. Delivering the buffer would hand the host the fill or
    // an earlier read's samples as new ones.
    if (!acquisitionTallies.oversizeLogged) {
      LogF(op, "GetSamples reported %d bytes for a buffer of %u bytes; the read is discarded", static_cast<int>(n),
           static_cast<unsigned>(size));
      acquisitionTallies.oversizeLogged = true;
    }
    n = -1;
  }
  // A failed read may have written anything; an empty one wrote nothing.
  state.dirtyBytes = n > 0 ? static_cast<uint32_t>(n) : n == 0 ? 0 : size;
  if (n > 0) {
    state.noDataTime = 0;
    DeliverFrames(state, n);
  } else if (n == 0) {
    os.sleepMs(20);
    state.noDataTime += 20;
  } else {
    ++acquisitionTallies.failedReads;
  }
  os.sleepMs(10);
  state.noDataTime += 10;
  if (state.noDataTime > kWatchdogMs) {
    LogF(op, "No data %d", static_cast<int>(state.noDataTime));
    threadRunning.store(0);
  }
}

void GenericDevice::DeliverFrames(LiveDataState& state, int32_t bytes) {
  const int32_t channels = acquisitionChannelCount;
  if (channels < 1 || channels > BRX_MAX_CHANNELS) return;  // Start refuses these
  // Never read past the buffer, whatever the SDK claims (the pass has
  // already discarded such a read).
  uint32_t n = std::min(static_cast<uint32_t>(bytes), static_cast<uint32_t>(signalBufferSize));
  uint32_t frames = n / (4u * static_cast<uint32_t>(channels));
  // Every whole frame of the read is delivered: the frames are in the buffer,
  // and the next read overwrites it, so a frame not delivered now is lost to
  // the recording. A large read is worth one line per acquisition.
  if (frames > kLargeRead && !acquisitionTallies.largeReadLogged) {
    LogF(op, "Read of %u frames delivered in full: the host's callback or the polling fell behind",
         static_cast<unsigned>(frames));
    acquisitionTallies.largeReadLogged = true;
  }

  alignas(16) double factors[BRX_MAX_CHANNELS];
  WidenFactors(channelScale, factors, channels);
  int32_t* element = signalBuffer;
  float* frame = state.frame;
  uint32_t afterStop = 0;
  for (uint32_t j = 0; j < frames; ++j, element += channels) {
    if (!threadRunning.load(std::memory_order_relaxed) && afterStop++ == kCallbacksAfterStop) {
      acquisitionTallies.framesNotDelivered += frames - j;
      break;
    }
    ScaleFrame(element, factors, frame, channels);
    if (fpCallback != nullptr) fpCallback(1, channels, frame);
    ++acquisitionTallies.frames;

    // Counter continuity: +1, or 16383 -> 0.
    int32_t counter = SampleCounter(frame[channels - 1]);
    if (state.counterSeen) {
      uint32_t step = static_cast<uint32_t>(counter - state.previousCounter) & 0xFFFFu;
      if (step != 1 && step != 0xC001) {
        if (++acquisitionTallies.counterGaps <= kLoggedGaps)
          LogF(op, "DIFF %d=%d (%d) samplecounter (%d)", static_cast<int>(counter),
               static_cast<int>(state.previousCounter), static_cast<int>(counter - state.previousCounter),
               static_cast<int>(j));
      }
    }
    state.counterSeen = true;
    state.previousCounter = counter;
  }
}
