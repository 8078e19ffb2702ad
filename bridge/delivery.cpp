#include "delivery.h"

#include "channel.h"
#include "contract.h"
#include "log/DebugLog.h"

namespace brx::bridge {

namespace {
constexpr const char* kLogDelivery = "Bridge::Delivery";
}  // namespace

void Delivery::Begin(RingShared* ring, DataCallback callback, uint32_t acquisition, int32_t channels,
                     uint64_t earlierAtStart) {
  ring_ = ring;
  callback_ = callback;
  acquisition_ = acquisition;
  channels_ = channels;
  stopCalled.store(false);
  callbackFailed.store(false);
  delivered = malformed = notDelivered = waits = 0;
  earlier = earlierAtStart;
  dropped = 0;
  delays.Clear();
  malformedLogged_ = earlierLogged_ = false;
}

Delivery::Pass Delivery::DeliverPass(RingReader& reader, uint64_t* afterStop) {
  RingSlot frame;
  // One ring's worth at most, then the caller looks at its events again.
  for (uint32_t n = 0; n < kRingSlots; ++n) {
    if (callbackFailed.load(std::memory_order_relaxed) ||
        (stopCalled.load(std::memory_order_relaxed) && *afterStop >= contract::kCallbacksAfterStop)) {
      // Counted, not delivered, and not copied either: the positions only.
      uint32_t skipped = 0;
      if (!reader.Skip(&skipped)) return Pass::kCorrupt;
      notDelivered += skipped;
      return Pass::kEmpty;
    }
    RingReader::Pop pop = reader.Read(&frame);
    if (pop == RingReader::Pop::kEmpty) return Pass::kEmpty;
    if (pop == RingReader::Pop::kCorrupt) return Pass::kCorrupt;
    if (pop == RingReader::Pop::kBadFrame || frame.channelCount != channels_) {
      if (!malformedLogged_)
        LogF(kLogDelivery, "A frame of %d channels is skipped (the acquisition has %d)",
             static_cast<int>(frame.channelCount), static_cast<int>(channels_));
      malformedLogged_ = true;
      ++malformed;
      continue;
    }
    if (frame.acquisition != acquisition_) {
      if (!earlierLogged_) LogF(kLogDelivery, "A frame of an earlier acquisition is discarded");
      earlierLogged_ = true;
      ++earlier;
      continue;
    }
    if (stopCalled.load(std::memory_order_relaxed)) ++*afterStop;
    delays.Add(DelayUs(MonotonicUs(), frame.stampUs));
    try {
      if (callback_ != nullptr) callback_(1, frame.channelCount, frame.values);
    } catch (...) {
      LogF(kLogDelivery, "The host's callback threw an exception: no more callbacks in this acquisition");
      callbackFailed.store(true);
    }
    ++delivered;
  }
  return Pass::kMore;
}

void Delivery::Run(const DeliveryCalls& calls) {
  RingReader reader(*ring_);
  uint64_t afterStop = 0;
  bool stopping = false, overflowLogged = false;
  for (;;) {
    Pass pass = DeliverPass(reader, &afterStop);
    dropped = reader.Dropped();
    if (dropped != 0 && !overflowLogged) {
      LogF(kLogDelivery, "The ring was full: frames are dropped (the host's callback falls behind)");
      overflowLogged = true;
    }
    if (pass == Pass::kCorrupt) {
      // Ends the acquisition as the helper's loss does: the next call finds
      // the helper gone and says so; the next Init starts a new one.
      LogF(kLogDelivery, "The ring's positions are not valid: the acquisition ends and the helper is ended");
      calls.endPeer(calls.context);
      return;
    }
    // After the stop (or the helper's end) one more pass took what the ring held.
    if (stopping) return;
    if (pass == Pass::kMore || !reader.PrepareToWait()) {
      // Frames keep coming: the stop is looked for between passes too.
      if (calls.stopAsked(calls.context)) stopping = true;
      continue;
    }
    ++waits;
    // Woken by the producer for the first frame that finds this side waiting.
    switch (calls.wait(calls.context)) {
      case DeliveryCalls::Wake::kData:
        calls.pause(calls.context);
        break;
      case DeliveryCalls::Wake::kStop:
        stopping = true;
        break;
      case DeliveryCalls::Wake::kPeerEnded:
        LogF(kLogDelivery, "The helper process has ended during the acquisition: no more frames");
        stopping = true;
        break;
      case DeliveryCalls::Wake::kFailed:
        LogF(kLogDelivery, "Waiting for frames failed: the acquisition ends and the helper is ended");
        calls.endPeer(calls.context);
        return;
    }
  }
}

}  // namespace brx::bridge
