/*
 * Fits a line of arrival time against frame number, using the last frame of each burst. Add keeps
 * one open burst and hands it to Commit when a long enough gap follows; Finish commits the last
 * one. Commit updates the running sums behind the slope, Offset places the line, and the time,
 * frame, rate, drift and jitter queries are answered from these.
 */
#include "clock_fit.h"

#include <algorithm>
#include <cmath>

namespace brx::host {

void ClockFit::Add(uint64_t lastFrame, int64_t stampNs) {
  const Point* last = open_ ? &burst_ : points_.empty() ? nullptr : &points_.back();
  if (last && (lastFrame <= last->frame || stampNs < last->ns)) return;
  // The gap is measured from the newest stamp, so a burst lasts as long as its stamps keep close
  // together.
  if (open_ && stampNs - burst_.ns > kBurstGapNs) Commit(burst_);
  burst_ = {lastFrame, stampNs};
  open_ = true;
}

void ClockFit::Finish() {
  if (open_) Commit(burst_);
  open_ = false;
}

void ClockFit::Commit(const Point& p) {
  const uint64_t lastFrame = p.frame;
  const int64_t stampNs = p.ns;
  points_.push_back(p);
  offsetKnown_ = false;
  // Welford's update: stable over hours, where plain sums of squares of
  // frame numbers would lose the digits the slope lives in.
  const double n = static_cast<double>(points_.size());
  const double f = static_cast<double>(lastFrame);
  const double t = static_cast<double>(stampNs - points_.front().ns) * 1e-9;
  // Order matters: df uses the old mean, the sums below the new ones. Points (0, 0 s) and (10,
  // 0.02 s) give cFF_ 50 and cFT_ 0.1, a period of 0.002 s.
  const double df = f - meanF_;
  meanF_ += df / n;
  meanT_ += (t - meanT_) / n;
  cFF_ += df * (f - meanF_);
  cFT_ += df * (t - meanT_);
}

double ClockFit::period() const {
  if (points_.size() >= 2 && cFF_ > 0) return cFT_ / cFF_;
  return rate_ ? 1.0 / rate_ : 0;
}

double ClockFit::Offset() const {
  if (points_.empty()) return 0;  // the open burst is the base itself
  if (offsetKnown_) return offset_;
  const double b = period();
  const size_t from = points_.size() > kEnvelopePoints ? points_.size() - kEnvelopePoints : 0;
  double low = 0;
  // The smallest residual puts the line under the recent points: late delivery only raises a
  // stamp, so the earliest arrivals mark the line.
  for (size_t k = from; k < points_.size(); ++k) {
    double r = static_cast<double>(points_[k].ns - points_.front().ns) * 1e-9 - b * static_cast<double>(points_[k].frame);
    if (k == from || r < low) low = r;
  }
  offset_ = low;
  offsetKnown_ = true;
  return low;
}

// Until a burst is complete, the open one stands for the line, through its
// last frame at the nominal rate.
double ClockFit::TimeAt(double frame) const {
  if (empty()) return 0;
  if (points_.empty()) return static_cast<double>(burst_.ns) + period() * (frame - static_cast<double>(burst_.frame)) * 1e9;
  return static_cast<double>(points_.front().ns) + (Offset() + period() * frame) * 1e9;
}

double ClockFit::FrameAt(int64_t stampNs) const {
  const double b = period();
  if (empty() || !(b > 0)) return 0;
  if (points_.empty()) return static_cast<double>(burst_.frame) + static_cast<double>(stampNs - burst_.ns) * 1e-9 / b;
  return (static_cast<double>(stampNs - points_.front().ns) * 1e-9 - Offset()) / b;
}

double ClockFit::measuredRate() const {
  const double b = period();
  return b > 0 ? 1.0 / b : 0;
}

double ClockFit::driftPpm() const {
  const double r = measuredRate();
  // Positive when faster than nominal: 500.01 Hz against 500 gives 20 ppm.
  return rate_ && r > 0 ? (r / rate_ - 1.0) * 1e6 : 0;
}

ClockFit::Jitter ClockFit::jitter() const {
  Jitter j;
  if (points_.size() < 2) return j;
  const double b = period(), off = Offset();
  std::vector<double> dev;
  dev.reserve(points_.size());
  for (const auto& p : points_)
    dev.push_back(std::fabs(static_cast<double>(p.ns - points_.front().ns) * 1e-9 - off - b * static_cast<double>(p.frame)));
  j.points = dev.size();
  j.largestMs = *std::max_element(dev.begin(), dev.end()) * 1e3;
  std::nth_element(dev.begin(), dev.begin() + dev.size() / 2, dev.end());
  // With an even count this is the upper of the two middle values.
  j.medianMs = dev[dev.size() / 2] * 1e3;
  return j;
}

}  // namespace brx::host
