// When the frames arrive, for an honest effective rate. The amplifier's
// frames come in bursts (one per read of the library's buffer), so the
// frames of the first burst were sampled before it arrived: the rate is
// the frames that came after the first burst over the time from the first
// frame to the last one.
#pragma once

#include <atomic>
#include <cstdint>

namespace brx::host {

// 0 when it cannot be measured yet (one burst, or no time between them).
double EffectiveRate(uint64_t frames, uint64_t firstBurst, double seconds);

class ArrivalClock {
public:
  // Producer (the data callback): frames arrived at t, in nanoseconds on a
  // steady clock. Frames less than kBurstGapNs apart belong to one burst:
  // the library reads the amplifier every 10 ms or so and hands over one
  // read at a time, so frames of one read come far closer together.
  void Arrived(uint64_t frames, int64_t t);

  struct Span {
    uint64_t frames = 0, firstBurst = 0;
    double seconds = 0;  // from the first frame to the last one
    double rate() const { return EffectiveRate(frames, firstBurst, seconds); }
  };
  uint64_t frames() const { return frames_.load(std::memory_order_acquire); }
  // Exact once the producer has stopped; close enough while it runs.
  Span span() const;

  static constexpr int64_t kBurstGapNs = 2000000;

private:
  std::atomic<uint64_t> frames_{0}, firstBurst_{0};
  std::atomic<int64_t> first_{0}, last_{0};
  bool inFirstBurst_ = true;  // producer's own
};

}  // namespace brx::host
