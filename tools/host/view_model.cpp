/*
 * Turns a stream of sample frames into what a live trace display needs, without touching a window.
 * Appended frames go into one ring per channel, each finished pixel column takes its minimum and
 * maximum from there, and DrawTrace paints those spans into a pixel buffer, with LaneY choosing
 * the rows. Frames and columns are numbered absolutely and a number's remainder by the ring size
 * is its slot, so what a slot holds must be checked before use. The caller appends, updates the
 * columns, then draws; nothing here locks. CheckSignal works apart from the columns, on raw
 * samples copied out of the ring.
 */
#include "view_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "channel_units.h"

namespace brx::host {

// A capacity of at least one keeps the remainders by capacity_ defined. The size of values_ is
// computed from the two members declared before it, so their order in the class matters.
FrameRing::FrameRing(size_t channels, size_t capacityFrames)
    : channels_(channels), capacity_(std::max<size_t>(1, capacityFrames)), values_(channels_ * capacity_) {}

void FrameRing::Append(const float* values, size_t count) {
  // More than the ring holds: only the newest frames stay anyway.
  if (count > capacity_) {
    // The skipped frames still count, which keeps frame number and slot in step. With capacity 4,
    // total 2 and 7 new frames, 3 are skipped, frame 5 lands in slot 1, and the total ends at 9.
    total_ += count - capacity_;
    values += (count - capacity_) * channels_;
    count = capacity_;
  }
  size_t slot = static_cast<size_t>(total_ % capacity_);
  for (size_t f = 0; f < count; ++f) {
    const float* frame = values + f * channels_;
    for (size_t c = 0; c < channels_; ++c) values_[c * capacity_ + slot] = frame[c];
    if (++slot == capacity_) slot = 0;
  }
  total_ += count;
}

// Wraps at most once, so count must not exceed the capacity. With capacity 10, from 27 and count
// 5, slots 7 to 9 are copied first, then slots 0 and 1.
void FrameRing::Copy(size_t channel, uint64_t from, size_t count, float* out) const {
  const float* base = &values_[channel * capacity_];
  size_t slot = static_cast<size_t>(from % capacity_);
  size_t run = std::min(count, capacity_ - slot);
  std::copy(base + slot, base + slot + run, out);
  std::copy(base, base + (count - run), out + run);
}

void FrameRing::MinMax(size_t channel, uint64_t from, uint64_t to, float* min, float* max) const {
  const float* base = &values_[channel * capacity_];
  float lo = base[from % capacity_], hi = lo;
  // In at most two straight runs of the ring.
  while (from < to) {
    size_t slot = static_cast<size_t>(from % capacity_);
    size_t run = static_cast<size_t>(std::min<uint64_t>(to - from, capacity_ - slot));
    for (const float *p = base + slot, *e = p + run; p != e; ++p) {
      lo = std::min(lo, *p);
      hi = std::max(hi, *p);
    }
    from += run;
  }
  *min = lo;
  *max = hi;
}

// Setting newest_ back to -1 makes the next Update rebuild the columns from whatever the ring
// still holds.
void TraceColumns::Reset(size_t channels, uint64_t windowFrames, size_t columns) {
  channels_ = channels;
  windowFrames_ = std::max<uint64_t>(1, windowFrames);
  columns_ = std::max<size_t>(1, columns);
  newest_ = -1;
  oldestHeld_ = 0;
  values_.assign(channels_ * columns_, Column{});
  held_.assign(columns_, 0);
}

// Each start is rounded down from the absolute position, so rounding errors never add up. With
// 1000 frames over 300 columns, columns 0 to 3 start at frames 0, 3, 6 and 10.
uint64_t TraceColumns::FirstFrame(int64_t column) const {
  return static_cast<uint64_t>(column) * windowFrames_ / columns_;
}

// Estimates the newest column from the frame total, then steps back until that column's last frame
// has arrived. A column that covers no frames still waits for the one frame it borrows.
void TraceColumns::Update(const FrameRing& ring) {
  if (ring.total() == 0 || channels_ != ring.channels()) return;
  // The newest column whose frames have all come.
  int64_t last = static_cast<int64_t>((ring.total() + 1) * columns_ / windowFrames_);
  while (last >= 0 && std::max(FirstFrame(last + 1), FirstFrame(last) + 1) > ring.total()) --last;
  if (last <= newest_) return;
  // After a long gap only the newest columns_ columns are computed, since older ones would be
  // overwritten in the same slots.
  int64_t first = std::max<int64_t>(newest_ + 1, last - static_cast<int64_t>(columns_) + 1);
  first = std::max<int64_t>(first, 0);
  for (int64_t c = first; c <= last; ++c) {
    size_t slot = static_cast<size_t>(c % static_cast<int64_t>(columns_));
    uint64_t from = FirstFrame(c), to = FirstFrame(c + 1);
    // A column of no frames (more columns than frames) shows its frame's
    // neighbour; one whose frames have left the ring stays empty.
    if (from < ring.oldest()) {
      // The slot still contains the values of a column one full width older, so the flag must be
      // cleared to keep them from being shown as current.
      held_[slot] = 0;
      continue;
    }
    if (to == from) to = from + 1;
    for (size_t ch = 0; ch < channels_; ++ch) {
      Column& col = values_[ch * columns_ + slot];
      ring.MinMax(ch, from, to, &col.min, &col.max);
    }
    held_[slot] = 1;
  }
  // Slots between the old newest and the first computed were skipped.
  for (int64_t c = std::max<int64_t>(newest_ + 1, last - static_cast<int64_t>(columns_) + 1); c < first; ++c)
    held_[static_cast<size_t>(c % static_cast<int64_t>(columns_))] = 0;
  newest_ = last;
  oldestHeld_ = std::max<int64_t>(0, last - static_cast<int64_t>(columns_) + 1);
}

bool TraceColumns::Get(size_t channel, int64_t column, Column* out) const {
  if (column < oldestHeld_ || column > newest_ || channel >= channels_) return false;
  size_t slot = static_cast<size_t>(column % static_cast<int64_t>(columns_));
  if (!held_[slot]) return false;
  *out = values_[channel * columns_ + slot];
  return true;
}

// Entries in out mean something only where held is nonzero; on the early return out is not written
// at all.
void TraceColumns::Latest(size_t channel, size_t count, Column* out, uint8_t* held) const {
  count = std::min(count, columns_);
  const int64_t first = newest_ - static_cast<int64_t>(count) + 1;
  if (channel >= channels_ || newest_ < 0) {
    std::fill(held, held + count, uint8_t{0});
    return;
  }
  // Early on, first can be negative, and C++ remainders keep that sign, hence the added columns_.
  // With 5 columns, newest 1 and count 5, first is -3 and the slot is 2, so column 0 still falls
  // on slot 0.
  size_t slot = static_cast<size_t>(((first % static_cast<int64_t>(columns_)) + static_cast<int64_t>(columns_)) %
                                    static_cast<int64_t>(columns_));
  const Column* row = &values_[channel * columns_];
  for (size_t i = 0; i < count; ++i) {
    const int64_t c = first + static_cast<int64_t>(i);
    held[i] = c >= oldestHeld_ && held_[slot];
    out[i] = row[slot];
    if (++slot == columns_) slot = 0;
  }
}

// Must hold kWindowCount entries in ascending order: the view sizes its frame ring from the last
// one.
const int ViewScale::kWindows[] = {1, 2, 5, 10, 20};

bool ViewScale::Longer() {
  if (window_ + 1 >= kWindowCount) return false;
  ++window_;
  return true;
}
bool ViewScale::Shorter() {
  if (window_ == 0) return false;
  --window_;
  return true;
}
bool ViewScale::Larger() {
  if (step_ + 1 >= kScaleSteps) return false;
  ++step_;
  return true;
}
bool ViewScale::Smaller() {
  if (step_ == 0) return false;
  --step_;
  return true;
}

namespace {
// 1-2-5 from 5 to 10000.
const double kRow[ViewScale::kScaleSteps] = {5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000};

bool IsExg(int32_t type) { return type == 1 || type == 2; }
}  // namespace

double ViewScale::HalfRange(int32_t type) const {
  if (IsExg(type)) return kRow[step_];
  // The clamp makes steps 7, 8 and 9 all give 5000 mV.
  if (type == 3) return kRow[std::min(step_ + 2, kScaleSteps - 1)];  // AUX: 500 mV at the ExG's 100 µV
  return 0;
}

std::string ViewScale::ScaleText(int32_t type) const {
  double h = HalfRange(type);
  if (h <= 0) return "auto";
  char b[32];
  std::snprintf(b, sizeof b, "\xC2\xB1%g %s", h, IsExg(type) ? "\xC2\xB5V" : "mV");
  return b;
}

// Rows grow downwards, so larger values get smaller rows. With top 21 and height 27, the centre
// falls on row 34, centre plus halfRange on 21 and centre minus halfRange on 47; values beyond
// stick to the edge rows.
int LaneY(double value, double center, double halfRange, int top, int height) {
  if (height <= 1) return top;
  double half = (height - 1) / 2.0;
  double y = top + half - (halfRange > 0 ? (value - center) / halfRange * half : 0);
  if (!(y >= top)) y = top;  // also NaN
  if (y > top + height - 1) y = top + height - 1;
  return static_cast<int>(y + 0.5);  // y >= 0 here; the C library's lround is slow on some targets
}

void FillPixels(uint32_t* to, size_t count, uint32_t value) {
#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__)) && !defined(__SANITIZE_ADDRESS__)
  // The string store: a cache line at a time on current processors.
  __asm__ volatile("rep stosl" : "+D"(to), "+c"(count) : "a"(value) : "memory");
#else
  std::fill(to, to + count, value);
#endif
}

void ScrollLeft(uint32_t* pixels, size_t stride, int width, int rows, int by) {
  if (by <= 0 || by >= width) return;
  const size_t n = static_cast<size_t>(width - by);
  for (int y = 0; y < rows; ++y) {
    uint32_t* row = pixels + static_cast<size_t>(y) * stride;
#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__)) && !defined(__SANITIZE_ADDRESS__)
    // Forwards (the direction flag is clear by the ABI): safe when the
    // source lies after the destination.
    uint32_t* to = row;
    const uint32_t* from = row + by;
    size_t count = n;
    __asm__ volatile("rep movsl" : "+D"(to), "+S"(from), "+c"(count) : : "memory");
#else
    // Source and destination overlap; a forward copy is correct because the destination starts
    // first.
    std::copy(row + by, row + by + n, row);
#endif
  }
}

void DrawTrace(uint32_t* pixels, size_t stride, const Column* cols, const uint8_t* held, int from, int to,
               double center, double half, int traceTop, int traceHeight, uint32_t ink) {
  // A previousLow of -1 means there is no neighbour to join, so a gap in the columns stays a gap
  // in the trace.
  int previousLow = -1, previousHigh = -1;
  if (from > 0 && held[from - 1]) {
    previousLow = LaneY(cols[from - 1].min, center, half, traceTop, traceHeight);
    previousHigh = LaneY(cols[from - 1].max, center, half, traceTop, traceHeight);
  }
  for (int x = from; x < to; ++x) {
    if (!held[x]) {
      previousLow = -1;
      continue;
    }
    const int high = LaneY(cols[x].max, center, half, traceTop, traceHeight);
    const int low = LaneY(cols[x].min, center, half, traceTop, traceHeight);
    int yHigh = high, yLow = low;
    // If the spans do not meet, this one is stretched to the neighbour's nearer end. Rows 10 to 14
    // followed by 20 to 25 are drawn as 14 to 25 in the second column.
    if (previousLow >= 0) {
      if (yHigh > previousLow) yHigh = previousLow;
      if (yLow < previousHigh) yLow = previousHigh;
    }
    // The loop below ends only when p equals e, so the rows must be in order.
    if (yHigh > yLow) std::swap(yHigh, yLow);
    for (uint32_t *p = pixels + static_cast<size_t>(yHigh) * stride + x,
                  *e = p + static_cast<size_t>(yLow - yHigh + 1) * stride;
         p != e; p += stride)
      *p = ink;
    // The unstretched rows are kept, so a column depends only on its direct neighbour and a
    // partial redraw matches a full one.
    previousLow = low;
    previousHigh = high;
  }
}

double GoertzelPower(const float* x, size_t n, double mean, double frequency, double rate) {
  if (n == 0 || rate <= 0) return 0;
  const double w = 2 * 3.14159265358979323846 * frequency / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    double s = (x[i] - mean) + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double p = s1 * s1 + s2 * s2 - coeff * s1 * s2;  // |X(f)|^2
  // Over whole cycles a sine of amplitude A gives |X|^2 = (A * n / 2)^2, so this returns A^2 / 2:
  // 50 for an amplitude of 10.
  return 2 * p / (static_cast<double>(n) * n);
}

SignalReport CheckSignal(const float* x, size_t n, const float* before, size_t beforeCount, uint32_t rate,
                         int32_t type) {
  SignalReport r;
  if (type != 1 && type != 2 && type != 3) {
    r.state = SignalState::Unchecked;
    return r;
  }
  if (n == 0 || x == nullptr) return r;
  const ChannelUnit& unit = UnitForType(type);
  double sum = 0;
  float lo = x[0], hi = x[0];
  bool beyond = false;
  for (size_t i = 0; i < n; ++i) {
    float v = x[i];
    if (!std::isfinite(v) || v >= unit.physicalMax || v <= unit.physicalMin) beyond = true;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    sum += v;
  }
  const double mean = sum / n;
  const double flat = type == 3 ? 0.0005 : 0.5;  // mV channels: 0.5 µV too
  // Tested before flatness, because a signal stuck at the limit has no spread either but should
  // read as clipped.
  if (beyond) {
    r.state = SignalState::Clipped;
    return r;
  }
  // Must precede the rail search, where every sample of a constant signal would count as held at
  // its extreme.
  if (hi - lo < flat) {
    r.state = SignalState::Flat;
    return r;
  }
  // The rail: samples held at the minimum or the maximum for two or more
  // frames in a row. A sine's quantised peak holds for a few frames at
  // most; a rail holds for a good part of the second.
  size_t railed = 0, run = 0;
  // Runs one step past the end so that a run reaching the last sample is counted too.
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && (x[i] == hi || x[i] == lo) && run > 0 && x[i] == x[i - 1]) {
      ++run;
      continue;
    }
    if (run >= 2) railed += run;
    run = i < n && (x[i] == hi || x[i] == lo) ? 1 : 0;
  }
  // Five percent in integers: of 1000 samples, 50 railed ones suffice and 49 do not. Below 20
  // samples a single pair would already pass, so the test is skipped.
  if (railed * 20 >= n && n >= 20) {
    r.state = SignalState::Clipped;
    return r;
  }
  double variance = 0;
  for (size_t i = 0; i < n; ++i) variance += (x[i] - mean) * (x[i] - mean);
  variance /= n;
  if (type == 3) {
    r.state = SignalState::Good;
    return r;
  }
  double line = 0;
  // At a rate of 100 Hz neither frequency lies below half the rate, so the line share stays 0.
  for (double f : {50.0, 60.0})
    if (f < rate / 2.0) line += GoertzelPower(x, n, mean, f, rate);
  r.lineFraction = variance > 0 ? line / variance : 0;
  if (r.lineFraction > 0.5) {
    r.state = SignalState::LineNoise;
    return r;
  }
  if (before != nullptr && beforeCount > 0) {
    double b = 0;
    for (size_t i = 0; i < beforeCount; ++i) b += before[i];
    double moved = std::fabs(mean - b / beforeCount);
    // A mean shift of 30 µV is drift at an RMS of 10 µV, but not at 40 µV, where the signal's own
    // swing could explain it.
    if (moved > 20 && moved > std::sqrt(variance)) {
      r.state = SignalState::Drift;
      return r;
    }
  }
  r.state = SignalState::Good;
  return r;
}

const char* SignalWord(SignalState state) {
  switch (state) {
    case SignalState::Waiting: return "...";
    case SignalState::Good: return "ok";
    case SignalState::Flat: return "flat";
    case SignalState::Clipped: return "clipped";
    case SignalState::LineNoise: return "line noise";
    case SignalState::Drift: return "drift";
    case SignalState::Unchecked: return "";
  }
  return "";
}

}  // namespace brx::host
