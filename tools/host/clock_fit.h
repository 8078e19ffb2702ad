// The sample timeline on the host's clock. The data callback stamps every
// delivery with one read of the steady clock. All frames of one SDK read
// arrive in one burst (the library hands them over in quick callbacks, one
// frame each), so only the burst's LAST stamp says something: by then that
// frame had been sampled, plus the delivery's latency. Stamps less than
// kBurstGapNs apart are one burst. The fit takes one point per burst (its
// last frame, its stamp) and draws a line under them:
//
//   slope    least squares over all points (the host clock's seconds per
//            frame; unbiased while the latency does not trend),
//   offset   the lower envelope: the smallest residual over the recent
//            points, i.e. the deliveries with the least latency, which sit
//            closest to the moment of sampling.
//
// A line through the middle of the stamps would place every marker a mean
// latency too early; the envelope keeps only the latency that no delivery
// avoids. The jitter stated is the stamps' deviation above that line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brx::host {

class ClockFit {
public:
  explicit ClockFit(uint32_t rate = 0) : rate_(rate) {}
  void SetRate(uint32_t rate) { rate_ = rate; }

  // One delivery: its last frame's index and its stamp (ns, steady clock).
  // It ends the burst under way unless the next one follows within
  // kBurstGapNs.
  void Add(uint64_t lastFrame, int64_t stampNs);
  // No more deliveries: the burst under way is complete.
  void Finish();
  bool empty() const { return points_.empty() && !open_; }
  size_t points() const { return points_.size(); }  // whole bursts
  // The latest stamp seen.
  int64_t lastStamp() const { return open_ ? burst_.ns : points_.empty() ? 0 : points_.back().ns; }
  static constexpr int64_t kBurstGapNs = 2000000;

  // The host time of a frame and the frame at a host time, both in ns on
  // the steady clock; before the first point there is nothing to say (0).
  double TimeAt(double frame) const;
  double FrameAt(int64_t stampNs) const;
  // Host seconds per frame (1 / rate until there are two points).
  double period() const;
  // The amplifier's rate measured on the host clock, and how far it is from
  // the rate set, in parts per million.
  double measuredRate() const;
  double driftPpm() const;

  struct Jitter {
    double medianMs = 0, largestMs = 0;
    size_t points = 0;
  };
  // The stamps' deviation from the line as it stands now.
  Jitter jitter() const;

  // How many recent points set the offset: about a second of reads.
  static constexpr size_t kEnvelopePoints = 128;

private:
  struct Point {
    uint64_t frame;
    int64_t ns;
  };
  double Offset() const;  // seconds, at frame 0, relative to the first stamp
  void Commit(const Point& p);

  uint32_t rate_;
  std::vector<Point> points_;
  Point burst_{0, 0};  // the latest delivery of the burst under way
  bool open_ = false;
  mutable double offset_ = 0;  // Offset(), until the next point
  mutable bool offsetKnown_ = false;
  // Running means and co-moments of (frame, seconds since the first stamp).
  double meanF_ = 0, meanT_ = 0, cFF_ = 0, cFT_ = 0;
};

}  // namespace brx::host
