// The consumer side of the ring: the loop of the 64-bit DLL's delivery thread,
// which hands each frame of one acquisition to the host's callback. Portable:
// the waits and the end of the helper come from a small table of calls, so
// that the loop runs natively against a fake producer in the unit tests.
#pragma once

#include <atomic>
#include <cstdint>

#include "BrevanixDLL.h"
#include "ring.h"

namespace brx::bridge {

// What the delivery loop needs of the system.
struct DeliveryCalls {
  enum class Wake { kData, kStop, kPeerEnded, kFailed };
  // Sleeps until the producer wakes us, the stop is asked for or the helper
  // has ended.
  Wake (*wait)(void* context);
  // Whether the stop has been asked for, without waiting.
  bool (*stopAsked)(void* context);
  // Ends the helper: its ring cannot be trusted, or the wait failed.
  void (*endPeer)(void* context);
  // After a wake-up for frames: a short pause, so that the frames of one of
  // the library's reads, handed over back to back, come in for one wake-up.
  void (*pause)(void* context);
  void* context;
};

class Delivery {
public:
  // One acquisition: its ring, callback, number and channel count; frames
  // found in the ring at its Start count as of an earlier acquisition.
  void Begin(RingShared* ring, DataCallback callback, uint32_t acquisition, int32_t channels,
             uint64_t earlierAtStart);
  // The loop, on the delivery thread. Returns after the stop (one more
  // bounded pass takes what the ring holds), after the helper's end, or
  // after it ended the helper (corrupt positions, a failed wait).
  void Run(const DeliveryCalls& calls);

  // Set from any thread: once Stop is called at most kCallbacksAfterStop more
  // callbacks run; the rest are counted by the ring's positions.
  std::atomic<bool> stopCalled{false};
  // Set when the host's callback threw: no more callbacks, everything counted.
  std::atomic<bool> callbackFailed{false};

  // Read after Run has returned.
  uint64_t delivered = 0;
  uint64_t malformed = 0;
  uint64_t earlier = 0;
  uint64_t notDelivered = 0;
  uint64_t waits = 0;
  uint32_t dropped = 0;
  DelayHistogram delays;

private:
  enum class Pass { kEmpty, kMore, kCorrupt };
  Pass DeliverPass(RingReader& reader, uint64_t* afterStop);

  RingShared* ring_ = nullptr;
  DataCallback callback_ = nullptr;
  uint32_t acquisition_ = 0;
  int32_t channels_ = 0;
  bool malformedLogged_ = false;
  bool earlierLogged_ = false;
};

}  // namespace brx::bridge
