#include "ring.h"

#include <atomic>
#include <cstring>

namespace brx::bridge {

namespace {

// The block is plain memory shared with another process: atomic access by
// reference, never std::atomic objects living in it.
std::atomic_ref<uint32_t> Shared(uint32_t& word) { return std::atomic_ref<uint32_t>(word); }

}  // namespace

RingWriter::RingWriter(RingShared& ring) : ring_(ring), position_(Shared(ring.write).load()) {}

RingWriter::Push RingWriter::Write(int32_t channelCount, const float* values, int64_t stampUs) {
  uint32_t read = Shared(ring_.read).load(std::memory_order_acquire);
  // A read position ahead of ours, or one a whole ring behind, both mean no
  // room that we can trust.
  if (position_ - read >= kRingSlots) {
    Shared(ring_.dropped).fetch_add(1, std::memory_order_relaxed);
    return Push::kFull;
  }
  RingSlot& slot = ring_.slots[position_ % kRingSlots];
  slot.stampUs = stampUs;
  slot.channelCount = channelCount;
  slot.acquisition = acquisition_;
  uint32_t n = channelCount < 0 ? 0 : static_cast<uint32_t>(channelCount);
  if (n > kRingChannels) n = kRingChannels;
  if (n > 0 && values != nullptr) std::memcpy(slot.values, values, n * sizeof(float));
  ++position_;
  // Sequentially consistent with the consumer's PrepareToWait: either it sees
  // this frame, or we see it waiting.
  Shared(ring_.write).store(position_, std::memory_order_seq_cst);
  if (Shared(ring_.consumerWaiting).exchange(0, std::memory_order_seq_cst) != 0) return Push::kStoredWake;
  return Push::kStored;
}

void RingWriter::ResetDropped() { Shared(ring_.dropped).store(0, std::memory_order_relaxed); }

RingReader::RingReader(RingShared& ring) : ring_(ring), position_(Shared(ring.read).load()) {}

RingReader::Pop RingReader::Read(RingSlot* out) {
  uint32_t write = Shared(ring_.write).load(std::memory_order_acquire);
  uint32_t available = write - position_;
  if (available == 0) return Pop::kEmpty;
  if (available > kRingSlots) return Pop::kCorrupt;
  // Copied before it is checked: the other side cannot change what we deliver.
  std::memcpy(out, &ring_.slots[position_ % kRingSlots], sizeof *out);
  ++position_;
  Shared(ring_.read).store(position_, std::memory_order_release);
  if (out->channelCount < 1 || out->channelCount > static_cast<int32_t>(kRingChannels)) return Pop::kBadFrame;
  return Pop::kFrame;
}

bool RingReader::Skip(uint32_t* skipped) {
  uint32_t write = Shared(ring_.write).load(std::memory_order_acquire);
  uint32_t available = write - position_;
  if (available > kRingSlots) return false;
  position_ = write;
  Shared(ring_.read).store(position_, std::memory_order_release);
  *skipped = available;
  return true;
}

bool RingReader::PrepareToWait() {
  Shared(ring_.consumerWaiting).store(1, std::memory_order_seq_cst);
  if (Shared(ring_.write).load(std::memory_order_seq_cst) == position_) return true;
  Shared(ring_.consumerWaiting).store(0, std::memory_order_relaxed);
  return false;
}

uint32_t RingReader::Dropped() const { return Shared(ring_.dropped).load(std::memory_order_relaxed); }

void DelayHistogram::Add(int64_t microseconds) {
  int64_t step = microseconds <= 0 ? 0 : microseconds / kStepUs;
  ++steps_[step < kSteps ? step : kSteps];
  ++count_;
  if (microseconds > largest_) largest_ = microseconds;
}

int64_t DelayHistogram::QuantileUs(double q) const {
  if (count_ == 0) return 0;
  // The smallest step at which at least q of all delays are counted.
  uint64_t wanted = static_cast<uint64_t>(q * static_cast<double>(count_) + 0.5);
  if (wanted < 1) wanted = 1;
  uint64_t seen = 0;
  for (int i = 0; i <= kSteps; ++i) {
    seen += steps_[i];
    if (seen >= wanted) return (static_cast<int64_t>(i) + 1) * kStepUs;
  }
  return (static_cast<int64_t>(kSteps) + 1) * kStepUs;
}

void DelayHistogram::Clear() {
  for (uint32_t& s : steps_) s = 0;
  count_ = 0;
  largest_ = 0;
}

}  // namespace brx::bridge
