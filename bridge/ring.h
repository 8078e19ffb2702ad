// The frame ring between the 32-bit helper (one producer: the library's data
// callback) and the 64-bit DLL (one consumer: its delivery thread). It lives
// in shared memory, so the layout is fixed-width and the same for both
// targets, and the consumer trusts nothing it reads: positions are checked
// against the capacity, which is a constant here and never read from the
// shared block, and every frame is copied out before it is looked at.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brx::bridge {

constexpr uint32_t kRingChannels = 80;
// Two seconds at the family's highest load (4096 Hz); a power of two, so that
// free-running 32-bit positions wrap cleanly.
constexpr uint32_t kRingSlots = 8192;
static_assert((kRingSlots & (kRingSlots - 1)) == 0, "ring capacity is a power of two");

struct RingSlot {
  // When the library handed the frame to the producer, in microseconds of
  // the system's monotonic clock (the same for both processes); for the
  // bridge's own delay figures only.
  int64_t stampUs;
  int32_t channelCount;
  float values[kRingChannels];
  // The acquisition the frame belongs to, as the 64-bit side numbered it at
  // Start: a frame of an earlier one is never delivered.
  uint32_t acquisition;
};
static_assert(offsetof(RingSlot, channelCount) == 8 && offsetof(RingSlot, acquisition) == 332 &&
              sizeof(RingSlot) == 336, "ring slot layout");

struct RingShared {
  // Producer's: slots written so far, and frames refused for a full ring
  // since the producer last reset it.
  alignas(64) uint32_t write;
  uint32_t dropped;
  // Consumer sets 1 before it sleeps; the producer that takes it back to 0
  // wakes the consumer.
  uint32_t consumerWaiting;
  // Consumer's: slots taken so far.
  alignas(64) uint32_t read;
  alignas(64) RingSlot slots[kRingSlots];
};
static_assert(offsetof(RingShared, read) == 64 && offsetof(RingShared, slots) == 128, "ring layout");

class RingWriter {
public:
  explicit RingWriter(RingShared& ring);
  enum class Push { kStored, kStoredWake, kFull };
  // Never blocks: a full ring refuses the frame and counts it. kStoredWake
  // asks the caller to wake the consumer.
  Push Write(int32_t channelCount, const float* values, int64_t stampUs = 0);
  void ResetDropped();
  // The number stamped on every frame from now on.
  void SetAcquisition(uint32_t acquisition) { acquisition_ = acquisition; }

private:
  RingShared& ring_;
  uint32_t position_;
  uint32_t acquisition_ = 0;
};

class RingReader {
public:
  explicit RingReader(RingShared& ring);
  enum class Pop {
    kEmpty,
    kFrame,     // *out holds a frame with 1..80 channels
    kBadFrame,  // a slot with an impossible channel count: skipped
    kCorrupt,   // positions the producer cannot have written: nothing taken
  };
  Pop Read(RingSlot* out);
  // Takes everything the ring holds at once, without looking at it, and
  // returns how many frames that was: kRingSlots at most. False (nothing
  // taken) for positions the producer cannot have written.
  bool Skip(uint32_t* skipped);
  // Announces that the consumer is about to sleep. False when a frame came in
  // meanwhile (then it must not sleep; the announcement is withdrawn).
  bool PrepareToWait();
  uint32_t Dropped() const;

private:
  RingShared& ring_;
  uint32_t position_;
};

// The delays of one acquisition in 50 µs steps up to 100 ms (and one step
// for all longer ones), for its median and 99th percentile.
class DelayHistogram {
public:
  void Add(int64_t microseconds);
  // The upper edge of the step that holds the quantile q (0..1), in µs;
  // 0 when nothing was added.
  int64_t QuantileUs(double q) const;
  // The largest delay added, whole (not in steps); 0 when nothing was added.
  int64_t LargestUs() const { return largest_; }
  uint64_t Count() const { return count_; }
  void Clear();

private:
  static constexpr int64_t kStepUs = 50;
  static constexpr int kSteps = 2000;
  uint32_t steps_[kSteps + 1] = {};
  uint64_t count_ = 0;
  int64_t largest_ = 0;
};

}  // namespace brx::bridge
