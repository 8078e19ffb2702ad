// The live view's model: the ring of recent frames, min/max per pixel
// column against a brute-force scan, the keys' limits, and the signal check
// on signals of known kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "view_model.h"

using namespace brx::host;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Frame k of channel c: a value no two frames or channels share.
float Value(uint64_t k, size_t c) { return static_cast<float>(std::sin(0.37 * k + c) * 100 + c * 1000); }

void AppendFrames(FrameRing* ring, uint64_t from, uint64_t count) {
  std::vector<float> block;
  for (uint64_t k = from; k < from + count; ++k)
    for (size_t c = 0; c < ring->channels(); ++c) block.push_back(Value(k, c));
  ring->Append(block.data(), static_cast<size_t>(count));
}

TEST(FrameRing, KeepsTheNewestFramesAcrossTheWrap) {
  FrameRing ring(3, 100);
  AppendFrames(&ring, 0, 70);
  AppendFrames(&ring, 70, 70);   // wraps
  AppendFrames(&ring, 140, 250); // more than it holds in one go
  EXPECT_EQ(ring.total(), 390u);
  EXPECT_EQ(ring.oldest(), 290u);
  for (uint64_t k = ring.oldest(); k < ring.total(); ++k)
    for (size_t c = 0; c < 3; ++c) ASSERT_EQ(ring.At(c, k), Value(k, c)) << k << " " << c;
  float lo = 0, hi = 0;
  ring.MinMax(1, 295, 385, &lo, &hi);  // across the ring's end
  float elo = Value(295, 1), ehi = elo;
  for (uint64_t k = 295; k < 385; ++k) elo = std::min(elo, Value(k, 1)), ehi = std::max(ehi, Value(k, 1));
  EXPECT_EQ(lo, elo);
  EXPECT_EQ(hi, ehi);
  std::vector<float> copied(95);
  ring.Copy(2, 292, copied.size(), copied.data());  // across the ring's end
  for (size_t i = 0; i < copied.size(); ++i) ASSERT_EQ(copied[i], Value(292 + i, 2)) << i;
}

// Columns against a scan of the frames, for windows that do and do not
// divide evenly into the width, fed in pieces of any size.
TEST(TraceColumns, MatchesABruteForceScan) {
  struct Case {
    uint64_t windowFrames;
    size_t columns;
    std::vector<uint64_t> pieces;
  };
  const Case cases[] = {
      {1000, 100, {1, 7, 500, 3, 2000}},  // 10 frames per column
      {1024, 300, {17, 17, 900, 1100}},   // 3.41 frames per column
      {50, 200, {13, 60, 3}},             // fewer frames than columns
      {4096 * 5, 700, {4096 * 7}},        // one piece longer than the window
  };
  for (const Case& t : cases) {
    FrameRing ring(2, static_cast<size_t>(t.windowFrames + 64));
    TraceColumns cols;
    cols.Reset(2, t.windowFrames, t.columns);
    uint64_t k = 0;
    for (uint64_t piece : t.pieces) {
      AppendFrames(&ring, k, piece);
      k += piece;
      cols.Update(ring);
      // The newest column is complete, the next is not (a column of no
      // frames of its own shows the frame it starts at).
      auto end = [&](int64_t c) { return std::max(cols.FirstFrame(c + 1), cols.FirstFrame(c) + 1); };
      if (cols.newest() >= 0) {
        ASSERT_LE(end(cols.newest()), ring.total());
      }
      ASSERT_GT(end(cols.newest() + 1), ring.total());
      int64_t held = 0;
      for (int64_t c = cols.newest(); c > cols.newest() - static_cast<int64_t>(t.columns) && c >= 0; --c) {
        uint64_t from = cols.FirstFrame(c), to = std::max(cols.FirstFrame(c + 1), from + 1);
        Column got;
        if (from < ring.oldest()) {
          EXPECT_FALSE(cols.Get(1, c, &got));
          continue;
        }
        ASSERT_TRUE(cols.Get(1, c, &got)) << "column " << c << " window " << t.windowFrames;
        float lo = Value(from, 1), hi = lo;
        for (uint64_t f = from; f < to; ++f) lo = std::min(lo, Value(f, 1)), hi = std::max(hi, Value(f, 1));
        ASSERT_EQ(got.min, lo);
        ASSERT_EQ(got.max, hi);
        ++held;
      }
      EXPECT_EQ(held > 0, cols.newest() >= 0);
      // What a draw reads: the same columns, oldest first.
      std::vector<Column> latest(t.columns);
      std::vector<uint8_t> latestHeld(t.columns);
      cols.Latest(1, t.columns, latest.data(), latestHeld.data());
      for (size_t i = 0; i < t.columns; ++i) {
        Column got;
        int64_t c = cols.newest() - static_cast<int64_t>(t.columns - 1 - i);
        bool has = c >= 0 && cols.Get(1, c, &got);
        ASSERT_EQ(latestHeld[i] != 0, has) << "column " << c;
        if (has) {
          ASSERT_EQ(latest[i].min, got.min);
          ASSERT_EQ(latest[i].max, got.max);
        }
      }
      Column none;
      EXPECT_FALSE(cols.Get(1, cols.newest() - static_cast<int64_t>(t.columns), &none));
      EXPECT_FALSE(cols.Get(1, cols.newest() + 1, &none));
    }
  }
}

TEST(TraceColumns, ResetForgetsTheOldLayout) {
  FrameRing ring(1, 5000);
  AppendFrames(&ring, 0, 4000);
  TraceColumns cols;
  cols.Reset(1, 1000, 100);
  cols.Update(ring);
  EXPECT_EQ(cols.newest(), 399);
  cols.Reset(1, 2000, 100);  // a longer window: 20 frames per column
  Column c;
  EXPECT_FALSE(cols.Get(0, 0, &c));
  cols.Update(ring);
  EXPECT_EQ(cols.newest(), 199);
  ASSERT_TRUE(cols.Get(0, 199, &c));
  float lo = Value(3980, 0), hi = lo;
  for (uint64_t f = 3980; f < 4000; ++f) lo = std::min(lo, Value(f, 0)), hi = std::max(hi, Value(f, 0));
  EXPECT_EQ(c.min, lo);
  EXPECT_EQ(c.max, hi);
}

TEST(ViewScale, KeysStopAtTheEnds) {
  ViewScale s;
  EXPECT_EQ(s.windowSeconds(), 5);
  EXPECT_EQ(s.ScaleText(1), "\xC2\xB1" "100 \xC2\xB5V");
  EXPECT_EQ(s.ScaleText(3), "\xC2\xB1" "500 mV");
  EXPECT_EQ(s.ScaleText(4), "auto");
  while (s.Shorter()) {
  }
  EXPECT_EQ(s.windowSeconds(), 1);
  while (s.Longer()) {
  }
  EXPECT_EQ(s.windowSeconds(), 20);
  while (s.Smaller()) {
  }
  EXPECT_EQ(s.HalfRange(2), 5);
  while (s.Larger()) {
  }
  EXPECT_EQ(s.HalfRange(2), 5000);
  EXPECT_EQ(s.HalfRange(3), 5000);
}

TEST(LaneY, MapsTheRangeOntoTheLaneAndClampsTheRest) {
  // Lane rows 10..30, ±100 around 0.
  EXPECT_EQ(LaneY(0, 0, 100, 10, 21), 20);
  EXPECT_EQ(LaneY(100, 0, 100, 10, 21), 10);
  EXPECT_EQ(LaneY(-100, 0, 100, 10, 21), 30);
  EXPECT_EQ(LaneY(50, 0, 100, 10, 21), 15);
  EXPECT_EQ(LaneY(1e9, 0, 100, 10, 21), 10);
  EXPECT_EQ(LaneY(-1e9, 0, 100, 10, 21), 30);
  EXPECT_EQ(LaneY(std::nan(""), 0, 100, 10, 21), 10);
}

// A lane of the view as pixels: a trace scrolled left and finished with its
// new columns (and its leftmost, which lost its neighbour) must be the trace
// drawn whole, also where unheld columns and steep steps meet the edges.
TEST(DrawTrace, ScrolledAndFinishedIsTheWholeDraw) {
  constexpr int kWidth = 40, kRows = 24, kTop = 2, kHeight = 20;
  constexpr uint32_t kWhite = 0xFFFFFFFF, kInk = 0x00000000;
  std::vector<Column> seq(200);
  std::vector<uint8_t> held(seq.size(), 1);
  for (size_t i = 0; i < seq.size(); ++i) {
    const float v = static_cast<float>(std::sin(0.9 * i) * 90);  // steep: columns far apart get joined
    seq[i] = Column{v - static_cast<float>(i % 3), v + static_cast<float>(i % 5)};
  }
  for (size_t i : {0, 1, 45, 46, 60, 100, 139}) held[i] = 0;
  auto whole = [&](size_t first) {
    std::vector<uint32_t> p(static_cast<size_t>(kWidth) * kRows, kWhite);
    DrawTrace(p.data(), kWidth, &seq[first], &held[first], 0, kWidth, 0, 100, kTop, kHeight, kInk);
    return p;
  };
  struct Case { size_t first; int by; } cases[] = {{0, 1}, {5, 1}, {6, 39}, {20, 3}, {44, 2}, {61, 39}, {98, 7}, {100, 40 - 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "first " << c.first << " by " << c.by);
    std::vector<uint32_t> p = whole(c.first);
    const size_t next = c.first + static_cast<size_t>(c.by);
    ScrollLeft(p.data(), kWidth, kWidth, kRows, c.by);
    for (int y = 0; y < kRows; ++y) {
      FillPixels(&p[static_cast<size_t>(y) * kWidth + kWidth - c.by], static_cast<size_t>(c.by), kWhite);
      p[static_cast<size_t>(y) * kWidth] = kWhite;
    }
    DrawTrace(p.data(), kWidth, &seq[next], &held[next], 0, 1, 0, 100, kTop, kHeight, kInk);
    DrawTrace(p.data(), kWidth, &seq[next], &held[next], kWidth - c.by, kWidth, 0, 100, kTop, kHeight, kInk);
    const std::vector<uint32_t> want = whole(next);
    ASSERT_GT(std::count(want.begin(), want.end(), kInk), kWidth);  // there is a trace to compare
    for (int y = 0; y < kRows; ++y)
      for (int x = 0; x < kWidth; ++x)
        ASSERT_EQ(p[static_cast<size_t>(y) * kWidth + x], want[static_cast<size_t>(y) * kWidth + x]) << x << "," << y;
  }
}

TEST(FillPixels, WritesWholePixelsAndNoFurther) {
  for (size_t count : {0, 1, 3, 810}) {
    std::vector<uint32_t> p(count + 2, 0x12345678);
    FillPixels(&p[1], count, 0x00D7D7D7);
    EXPECT_EQ(p.front(), 0x12345678u);
    EXPECT_EQ(p.back(), 0x12345678u);
    EXPECT_EQ(static_cast<size_t>(std::count(p.begin() + 1, p.end() - 1, 0x00D7D7D7u)), count);
  }
}

// Sample k of a second at rate f, quantised like the simulated amplifier.
using Signal = std::function<double(double t)>;
std::vector<float> Second(const Signal& s, uint32_t rate, double start, double step) {
  std::vector<float> x(rate);
  for (uint32_t k = 0; k < rate; ++k) x[k] = static_cast<float>(std::round(s(start + double(k) / rate) / step) * step);
  return x;
}

TEST(CheckSignal, NamesEachKindOfSignal) {
  auto sine = [](double hz, double peak) { return [=](double t) { return peak * std::sin(2 * kPi * hz * t); }; };
  struct Case {
    const char* what;
    Signal signal;
    uint32_t rate;
    int32_t type;
    SignalState expected;
  };
  const double kStep = 0.02235;  // µV
  const Case cases[] = {
      {"10 Hz sine", sine(10, 100), 512, 1, SignalState::Good},
      {"1 Hz sine at 4096 Hz (long quantised peaks)", sine(1, 100), 4096, 1, SignalState::Good},
      {"49 Hz sine beside the line", sine(49, 100), 512, 2, SignalState::Good},
      {"10 Hz with a little 50 Hz", [](double t) { return 100 * std::sin(2 * kPi * 10 * t) + 30 * std::sin(2 * kPi * 50 * t); }, 512, 1, SignalState::Good},
      {"50 Hz", sine(50, 100), 512, 1, SignalState::LineNoise},
      {"60 Hz over a little alpha", [](double t) { return 20 * std::sin(2 * kPi * 10 * t) + 80 * std::sin(2 * kPi * 60 * t); }, 1024, 1, SignalState::LineNoise},
      {"20 Hz at 64 Hz: no line frequency below Nyquist", sine(20, 100), 64, 1, SignalState::Good},
      {"constant", [](double) { return 1234.5; }, 512, 1, SignalState::Flat},
      {"zeros (missing samples)", [](double) { return 0.0; }, 512, 2, SignalState::Flat},
      {"at the stored range", [](double) { return 300000.0; }, 512, 1, SignalState::Clipped},
      {"sine cut at 60 % of its peak", [](double t) { return std::clamp(100 * std::sin(2 * kPi * 10 * t), -60.0, 60.0); }, 512, 1, SignalState::Clipped},
      {"ramp of 100 µV/s", [](double t) { return 100 * t + 5 * std::sin(2 * kPi * 10 * t); }, 512, 1, SignalState::Drift},
      {"AUX 0.5 Hz sine in mV", sine(0.5, 100), 512, 3, SignalState::Good},
      {"AUX flat", [](double) { return 12.0; }, 512, 3, SignalState::Flat},
      {"digital input", [](double t) { return std::floor(4 * t); }, 512, 4, SignalState::Unchecked},
  };
  for (const Case& c : cases) {
    double step = c.type == 3 ? 0.001 : kStep;
    std::vector<float> before = Second(c.signal, c.rate, 1, step), now = Second(c.signal, c.rate, 2, step);
    SignalReport r = CheckSignal(now.data(), now.size(), before.data(), before.size(), c.rate, c.type);
    EXPECT_EQ(r.state, c.expected) << c.what << ": " << SignalWord(r.state) << ", line share " << r.lineFraction;
  }
  // No second yet: waiting, not good.
  EXPECT_EQ(CheckSignal(nullptr, 0, nullptr, 0, 512, 1).state, SignalState::Waiting);
}

TEST(GoertzelPower, GivesASinesPower) {
  std::vector<float> x(1000);
  for (size_t k = 0; k < x.size(); ++k) x[k] = static_cast<float>(3 * std::sin(2 * kPi * 50 * k / 1000.0) + 7);
  EXPECT_NEAR(GoertzelPower(x.data(), x.size(), 7, 50, 1000), 4.5, 1e-3);
  EXPECT_NEAR(GoertzelPower(x.data(), x.size(), 7, 60, 1000), 0, 1e-3);
}

}  // namespace
