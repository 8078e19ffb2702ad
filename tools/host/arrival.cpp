/*
 * Turns burst arrival times into a rate: one producer feeds Arrived, while readers take frames or
 * span at any time without a lock.
 */
#include "arrival.h"

namespace brx::host {

double EffectiveRate(uint64_t frames, uint64_t firstBurst, double seconds) {
  if (frames <= firstBurst || !(seconds > 0)) return 0;
  return static_cast<double>(frames - firstBurst) / seconds;
}

void ArrivalClock::Arrived(uint64_t frames, int64_t t) {
  uint64_t before = frames_.load(std::memory_order_relaxed);
  if (before == 0) first_.store(t, std::memory_order_relaxed);
  else if (inFirstBurst_ && t - last_.load(std::memory_order_relaxed) > kBurstGapNs) inFirstBurst_ = false;
  if (inFirstBurst_) firstBurst_.store(before + frames, std::memory_order_relaxed);
  last_.store(t, std::memory_order_relaxed);
  // Stored last and with release, so a reader that loads this count with acquire also sees the
  // times and the first-burst size written before it.
  frames_.store(before + frames, std::memory_order_release);
}

ArrivalClock::Span ArrivalClock::span() const {
  Span s;
  s.frames = frames_.load(std::memory_order_acquire);
  s.firstBurst = firstBurst_.load(std::memory_order_relaxed);
  s.seconds = static_cast<double>(last_.load(std::memory_order_relaxed) - first_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

}  // namespace brx::host
