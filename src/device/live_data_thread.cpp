// The worker thread: polls the SDK and hands every frame to the host.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "device/GenericDevice.h"
#include "log/DebugLog.h"

namespace {

constexpr const char* op = "GenericDevice::LiveDataThread";
constexpr uint32_t kMaxFramesPerRead = 512;
constexpr uint32_t kWatchdogMs = 5000;
constexpr uint32_t kLoggedGaps = 5;  // then only counted, for Stop's summary

// The amplifier's sample counter in the last channel: truncated toward zero,
// low 16 bits. A value no integer holds counts as 0 rather than wrapping.
int32_t SampleCounter(float value) {
  if (!(std::fabs(value) < 2147483648.0f)) return 0;
  return static_cast<int32_t>(value) & 0xFFFF;
}

}  // namespace

unsigned long BRX_STDCALL GenericDevice::LiveDataThread(void* parameter) {
  auto* device = static_cast<GenericDevice*>(parameter);
  LiveDataState state;
  while (device->threadRunning.load()) device->LiveDataPass(state);
  return 0;
}

void GenericDevice::LiveDataPass(LiveDataState& state) {
  // The fill shows what the SDK did not write. Only what the last read may
  // have changed is filled again: the SDK then finds the buffer exactly as a
  // fill of the whole of it would leave it, without a pass over the largest
  // buffer every 10 ms.
  const uint32_t size = static_cast<uint32_t>(signalBufferSize);
  std::memset(signalBuffer, 0xEE, std::min(state.dirtyBytes, size));
  int32_t n = fpGetSamples != nullptr ? fpGetSamples(sdkHandle, signalBuffer, size) : -1;
  // A failed read may have written anything; an empty one wrote nothing.
  state.dirtyBytes = n > 0 ? std::min(static_cast<uint32_t>(n), size) : n == 0 ? 0 : size;
  if (n > 0) {
    state.noDataTime = 0;
    DeliverFrames(state, n);
  } else if (n == 0) {
    acquisitionSleep(20);
    state.noDataTime += 20;
  } else {
    ++acquisitionFailedReads;
  }
  acquisitionSleep(10);
  state.noDataTime += 10;
  if (state.noDataTime > kWatchdogMs) {
    LogF(op, "No data %d", static_cast<int>(state.noDataTime));
    threadRunning.store(0);
  }
}

void GenericDevice::DeliverFrames(LiveDataState& state, int32_t bytes) {
  const int32_t channels = channelCount;
  if (channels < 1 || channels > kMaxChannels) return;  // Start refuses these
  uint32_t n = static_cast<uint32_t>(bytes);
  if (n > static_cast<uint32_t>(signalBufferSize)) {
    // Never read past the buffer, whatever the SDK claims.
    if (!acquisitionOversizeLogged) {
      LogF(op, "GetSamples reported %d bytes for a buffer of %d bytes; reading the buffer only",
           static_cast<int>(bytes), static_cast<int>(signalBufferSize));
      acquisitionOversizeLogged = true;
    }
    n = static_cast<uint32_t>(signalBufferSize);
  }
  uint32_t frames = n / (4u * static_cast<uint32_t>(channels));
  if (frames > kMaxFramesPerRead) {
    LogF(op, "ERROR : Limiting the amount of processed samples");
    frames = kMaxFramesPerRead;
  }

  int32_t* element = signalBuffer;
  float* frame = state.frame;
  for (uint32_t j = 0; j < frames; ++j, element += channels) {
    for (int32_t k = 0; k < channels; ++k) {
      if (element[k] == kMissingSample) element[k] = 0;
      frame[k] = static_cast<float>(static_cast<double>(element[k]) * static_cast<double>(channelScale[k]));
    }
    if (fpCallback != nullptr) fpCallback(1, channels, frame);
    ++acquisitionFrames;

    // Counter continuity: +1, or 16383 -> 0.
    int32_t counter = SampleCounter(frame[channels - 1]);
    if (state.counterSeen) {
      uint32_t step = static_cast<uint32_t>(counter - state.previousCounter) & 0xFFFFu;
      if (step != 1 && step != 0xC001) {
        if (++acquisitionCounterGaps <= kLoggedGaps)
          LogF(op, "DIFF %d=%d (%d) samplecounter (%d)", static_cast<int>(counter),
               static_cast<int>(state.previousCounter), static_cast<int>(counter - state.previousCounter),
               static_cast<int>(j));
      }
    }
    state.counterSeen = true;
    state.previousCounter = counter;
  }
}
