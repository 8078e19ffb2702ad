// The live view's parts that need no window: the ring of recent frames, the
// min/max per pixel column that the traces are drawn from, the time window
// and scale the keys change, and the per-channel signal check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brx::host {

// The latest frames, one ring per channel (a column is computed from one
// channel's run of samples).
class FrameRing {
public:
  FrameRing(size_t channels, size_t capacityFrames);

  // values: count frames of channels() floats, frame-major.
  void Append(const float* values, size_t count);
  uint64_t total() const { return total_; }  // frames appended so far
  uint64_t oldest() const { return total_ > capacity_ ? total_ - capacity_ : 0; }
  size_t channels() const { return channels_; }
  size_t capacity() const { return capacity_; }
  // Frame must lie in [oldest(), total()).
  float At(size_t channel, uint64_t frame) const { return values_[channel * capacity_ + frame % capacity_]; }
  // count frames of a channel from `from` on, all held, into out.
  void Copy(size_t channel, uint64_t from, size_t count, float* out) const;
  // Min and max of a channel over frames [from, to), to > from, both held.
  void MinMax(size_t channel, uint64_t from, uint64_t to, float* min, float* max) const;

private:
  size_t channels_, capacity_;
  uint64_t total_ = 0;
  std::vector<float> values_;
};

struct Column {
  float min = 0, max = 0;
};

// Min and max per pixel column. Column c (counted from the first frame)
// covers frames [c * windowFrames / columns, (c + 1) * windowFrames /
// columns), so a window of any length spreads over any width without the
// columns drifting. Only columns that became complete since the last Update
// are computed: a draw costs the new samples, not the whole window.
class TraceColumns {
public:
  // Forgets everything: a new width or time window.
  void Reset(size_t channels, uint64_t windowFrames, size_t columns);
  void Update(const FrameRing& ring);

  uint64_t windowFrames() const { return windowFrames_; }
  size_t columns() const { return columns_; }
  // Absolute index of the newest complete column; -1 before the first.
  int64_t newest() const { return newest_; }
  uint64_t FirstFrame(int64_t column) const;  // of a column, >= 0
  // False when the column is not held (older than the width, or never
  // computed because its frames had left the ring).
  bool Get(size_t channel, int64_t column, Column* out) const;
  // The newest `count` columns (at most columns()) of a channel, oldest
  // first, into out[0..count) with held[i] saying whether out[i] is valid:
  // what a draw reads, without a division per column.
  void Latest(size_t channel, size_t count, Column* out, uint8_t* held) const;

private:
  size_t channels_ = 0, columns_ = 0;
  uint64_t windowFrames_ = 0;
  int64_t newest_ = -1, oldestHeld_ = 0;
  std::vector<Column> values_;  // channel-major ring of columns_ per channel
  std::vector<uint8_t> held_;   // per ring slot, shared by all channels
};

// The time window (1 to 20 s) and the vertical scale, as the keys change
// them. The scale is a step in a 1-2-5 row; each kind of channel has its
// own value at that step.
class ViewScale {
public:
  static const int kWindows[];  // seconds
  static constexpr int kWindowCount = 5;
  static constexpr int kScaleSteps = 10;

  int windowSeconds() const { return kWindows[window_]; }
  bool Longer();   // false when already at the longest
  bool Shorter();
  bool Larger();   // more units per lane: the traces shrink
  bool Smaller();  // fewer units per lane: the traces grow
  int step() const { return step_; }
  // Units from the lane's middle to its edge for a channel type (1, 2: µV;
  // 3: mV); 0 for types drawn from their own minimum to maximum.
  double HalfRange(int32_t type) const;
  // "±100 µV", "±500 mV", "auto".
  std::string ScaleText(int32_t type) const;

private:
  int window_ = 2;  // 5 s
  int step_ = 4;    // ExG ±100 µV, AUX ±500 mV
};

// The lane's pixel row of a value, top + 0 .. top + height - 1.
int LaneY(double value, double center, double halfRange, int top, int height);

// Pixels of a picture, top row first, `stride` pixels from one row to the
// next. Our own loops rather than the C runtime's memset and memmove: the
// Windows build takes those from the system's runtime, and Wine's memset is
// a plain byte loop.
void FillPixels(uint32_t* to, size_t count, uint32_t value);
// Moves `rows` rows of `width` pixels `by` pixels to the left (0 < by <
// width); the last `by` pixels of each row keep what they held.
void ScrollLeft(uint32_t* pixels, size_t stride, int width, int rows, int by);

// One lane's trace: column x a span from its max's row to its min's, joined
// to column x - 1's (when that is held) so that a steep trace stays one line.
// Draws columns [from, to) of cols/held into the area whose column 0 is
// pixels[0] (rows counted from the area's top); column `from` is joined to
// `from - 1` when from > 0, so that a scrolled trace can be finished with
// the new columns alone and looks as if drawn whole.
void DrawTrace(uint32_t* pixels, size_t stride, const Column* cols, const uint8_t* held, int from, int to,
               double center, double half, int traceTop, int traceHeight, uint32_t ink);

enum class SignalState { Waiting, Good, Flat, Clipped, LineNoise, Drift, Unchecked };

struct SignalReport {
  SignalState state = SignalState::Waiting;
  double lineFraction = 0;  // share of the variance at 50 and 60 Hz
};

// One second of a channel (and the second before it, when there was one:
// drift compares the two). The checks and their order:
//   clipped  a value at or beyond the stored range of the channel's unit,
//            or at least 5 % of the samples held at the second's minimum or
//            maximum for two frames or more in a row (the amplifier's rail);
//   flat     peak to peak below a tenth of a step of the smallest sensible
//            signal (0.5 µV, 0.5 µV of mV channels);
//   line noise  ExG only: the power at 50 Hz plus 60 Hz (Goertzel, each
//            only below the Nyquist frequency) over half the variance;
//   drift    ExG only: the mean moved by more than 20 µV from one second to
//            the next and by more than the signal's own RMS.
// Digital inputs, counters and unknown types are not checked.
SignalReport CheckSignal(const float* second, size_t n, const float* before, size_t beforeCount, uint32_t rate,
                         int32_t type);
// Plain words for the view: "ok", "flat", "clipped", "line noise", "drift",
// "..." (not a second yet), "" (not checked).
const char* SignalWord(SignalState state);

// Power of one frequency in a run of samples (mean removed), as a share of
// the run's variance would count it: A^2 / 2 for a sine of amplitude A.
double GoertzelPower(const float* x, size_t n, double mean, double frequency, double rate);

}  // namespace brx::host
