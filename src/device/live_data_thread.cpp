// The worker thread: polls the SDK and hands every frame to the host.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "contract.h"
#include "device/GenericDevice.h"
#include "device/scale_frame.h"
#include "log/DebugLog.h"

namespace {

constexpr const char* op = "GenericDevice::LiveDataThread";
constexpr uint32_t kLargeRead = 512;  // frames; a read beyond this means the host fell behind
constexpr uint32_t kWatchdogMs = brx::contract::kWatchdogMs;
constexpr uint32_t kLoggedGaps = 5;  // then only counted, for Stop's summary
// Callbacks the worker still makes once Stop has cleared the running flag: Stop
// waits for them, so they bound its wait; the rest of that read is counted.
constexpr uint32_t kCallbacksAfterStop = brx::contract::kCallbacksAfterStop;

// The device whose worker runs on this thread; null on every other thread.
thread_local const GenericDevice* workerOf = nullptr;

// The amplifier's sample counter in the last channel: truncated toward zero,
// low 16 bits. A value no integer holds counts as 0 rather than wrapping.
int32_t SampleCounter(float value) {
#if defined(__SSE2__)
  // The processor's truncation gives 0x80000000, whose low 16 bits are 0, for
  // a NaN and for every value outside the 32-bit range; -2^31 itself also
  // ends in 16 zero bits. The same as the test below, without its branch.
  return _mm_cvttss_si32(_mm_set_ss(value)) & 0xFFFF;
#else
  if (!(std::fabs(value) < 2147483648.0f)) return 0;
  return static_cast<int32_t>(value) & 0xFFFF;
#endif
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

// Counter continuity: +1, or 16383 -> 0. `value` is the last channel of the
// frame at `offset` samples into the read, as the frame array held it after
// the host's callback.
inline void GenericDevice::CheckCounter(LiveDataState& state, float value, ptrdiff_t offset, int32_t channels) {
  const int32_t counter = SampleCounter(value);
  const uint32_t step = static_cast<uint32_t>(counter - state.previousCounter) & 0xFFFFu;
  if (state.counterSeen && step != 1 && step != 0xC001)
    CounterGap(counter, state.previousCounter, static_cast<uint32_t>(offset / channels));
  state.counterSeen = true;
  state.previousCounter = counter;
}

void GenericDevice::CounterGap(int32_t counter, int32_t previous, uint32_t index) {
  if (++acquisitionTallies.counterGaps <= kLoggedGaps)
    LogF(op, "DIFF %d=%d (%d) samplecounter (%d)", static_cast<int>(counter), static_cast<int>(previous),
         static_cast<int>(counter - previous), static_cast<int>(index));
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
  // Neither changes while the worker runs: Init refuses then.
  const DataCallback callback = fpCallback;
  float* const frame = state.frame;
  int32_t* const first = signalBuffer;
  int32_t* const end = first + static_cast<size_t>(frames) * static_cast<size_t>(channels);
  int32_t* element = first;
  // The frames whose callback returned, those before `element`: added to the
  // tally once, when the read is done or a callback throws.
  struct Tally {
    uint64_t& frames;
    int32_t* const& element;
    const int32_t* first;
    int32_t channels;
    ~Tally() { frames += static_cast<uint64_t>((element - first) / channels); }
  } tally{acquisitionTallies.frames, element, first, channels};

  uint32_t afterStop = 0;
  // The counter of each frame is read from the frame array as soon as the
  // host's callback returns, and checked just before the next callback (and
  // after the last). Checked at once, it would wait on the frame's whole chain
  // of arithmetic and hold up the next frame's work.
  float counterValue = 0.0f;
  for (; element != end; element += channels) {
    if (!threadRunning.load(std::memory_order_relaxed) && afterStop++ == kCallbacksAfterStop) {
      acquisitionTallies.framesNotDelivered += static_cast<uint64_t>((end - element) / channels);
      break;
    }
    ScaleFrame(element, factors, frame, channels);
    if (element != first) CheckCounter(state, counterValue, element - first - channels, channels);
    if (callback != nullptr) callback(1, channels, frame);
    counterValue = frame[channels - 1];
  }
  if (element != first) CheckCounter(state, counterValue, element - first - channels, channels);
}
