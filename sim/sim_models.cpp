/*
 * Describes simulated amplifiers and computes the raw integers their channels deliver. A model's
 * layout is expanded into a channel list, each channel carrying a scaling and a test signal. A
 * sample is a function of channel, frame number and rate alone, so any frame can be computed on
 * its own, in any order. Sine amplitudes are given in the scaled unit and divided by the channel's
 * scale to get raw steps. Strict text conversion to UTF-16 completes the set.
 */
#include "sim_models.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

namespace sim {
namespace {

constexpr double kPi = 3.14159265358979323846;

const char* const kTenTwenty[] = {"Fp1", "Fp2", "F3", "F4", "C3", "C4", "P3", "P4", "O1", "O2"};

void Add(std::vector<Channel>& out, uint32_t type, Scaling s, const std::string& name, Signal signal) {
  Channel c;
  c.type = type;
  c.baseFactor = s.base;
  c.exponent = s.exponent;
  c.name = Utf16(name);
  c.signal = signal;
  out.push_back(c);
}

Signal Sine(uint64_t milliHz, double amplitude) {
  Signal s;
  s.kind = SignalKind::Sine;
  s.frequencyMilliHz = milliHz;
  s.amplitude = amplitude;
  return s;
}

Signal Kind(SignalKind kind) {
  Signal s;
  s.kind = kind;
  return s;
}

// Channel order is unipolar, bipolar, AUX, Digital, Counter. n runs on across both ExG groups, so
// no two ExG channels of a model share a frequency: with 32 unipolar channels, BIP1 gets 33000
// mHz.
std::vector<Channel> Build(const Layout& l) {
  std::vector<Channel> out;
  uint32_t n = 0;
  for (uint32_t i = 0; i < l.unipolar; ++i, ++n) {
    // A layout with names must list at least l.unipolar of them; nothing checks the bound here.
    std::string name = l.exgNames ? l.exgNames[i] : "E" + std::to_string(i + 1);
    Add(out, kTypeExgUnipolar, l.exg, name, Sine(1000ull * (n + 1), 100.0));
  }
  for (uint32_t i = 0; i < l.bipolar; ++i, ++n)
    Add(out, kTypeExgBipolar, l.exg, "BIP" + std::to_string(i + 1), Sine(1000ull * (n + 1), 100.0));
  for (uint32_t m = 1; m <= l.aux; ++m)
    Add(out, kTypeAux, l.auxScaling, "AUX" + std::to_string(m), Sine(500ull * m, 100.0 * m));
  // These two are added to every layout, so 64 + 8 + 4 becomes 78 channels.
  Add(out, kTypeDigital, {1.0f, 0}, "Digital", Kind(SignalKind::Digital));
  Add(out, kTypeCounter, {1.0f, 0}, "Counter", Kind(SignalKind::Counter));
  return out;
}

}  // namespace

// Built once on first use and never changed, so the pointers FindModel returns stay valid.
const std::vector<Model>& Models() {
  static const std::vector<Model> models = {
      // 4 bipolar ExG, 0.1 µV per step
      {"Telvar-4", 934, 0x0110, 0x0203, 1024000, 4096, {nullptr, 0, 4, 2, {1.0f, -7}, {1.0f, -6}}},
      // 10 unipolar, 0.0715 µV per step
      {"Telvar-10", 928, 0x0200, 0x0310, 2048000, 8192, {kTenTwenty, 10, 0, 2, {71.5f, -9}, {1.0f, -6}}},
      // 10 unipolar, 0.02235 µV per step; AUX given in nanovolts
      {"Telvar-10 MKII", 938, 0x0301, 0x0412, 4096000, 16384, {kTenTwenty, 10, 0, 4, {22.35f, -9}, {1000.0f, -9}}},
      {"Telvar-16/32", 208, 0x0120, 0x0250, 2048000, 8192, {nullptr, 16, 0, 4, {71.5f, -9}, {1.0f, -6}}},
      {"Telvar-16/32", 342, 0x0210, 0x0330, 4096000, 16384, {nullptr, 32, 0, 4, {71.5f, -9}, {1.0f, -6}}},
      {"Ambrel-32", 207, 0x0100, 0x0121, 2048000, 8192, {nullptr, 32, 8, 4, {1.0f, -7}, {1.0f, -6}}},
      // the largest layout of the family: 78 channels
      {"Kelsyn", 393, 0x0400, 0x0502, 2048000, 8192, {nullptr, 64, 8, 4, {2.5f, -8}, {1.0f, -6}}},
  };
  return models;
}

const Model* FindModel(std::string_view key) {
  for (const Model& m : Models())
    if (key == m.name) return &m;  // first match: "Telvar-16/32" is type 208
  // A key that is no name is tried as a decimal type number; "342" is the way to reach the second
  // "Telvar-16/32".
  uint32_t type = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), type);
  // The whole key must be digits: an empty key, "208x" or a number beyond 32 bits finds nothing.
  if (ec != std::errc() || end != key.data() + key.size()) return nullptr;
  for (const Model& m : Models())
    if (m.frontEndType == type) return &m;
  return nullptr;
}

std::vector<Channel> ModelChannels(const Model& model) { return Build(model.layout); }

// count includes the final Counter, so 1 gives a Counter alone and 0 an empty list. Sine
// frequencies repeat after 100 channels.
std::vector<Channel> GenericChannels(uint32_t count) {
  std::vector<Channel> out;
  for (uint32_t i = 0; i + 1 < count; ++i)
    Add(out, kTypeExgUnipolar, {1.0f, -7}, "E" + std::to_string(i + 1), Sine(1000ull * (i % 100 + 1), 100.0));
  if (count > 0) Add(out, kTypeCounter, {1.0f, 0}, "Counter", Kind(SignalKind::Counter));
  return out;
}

// Factor from raw steps to microvolts (types 1 and 2), millivolts (type 3) or the plain unit. For
// type 1, {71.5, -9} gives 71.5 * 10^(-9 + 6) = 0.0715.
double LibraryScale(const Channel& c) {
  int unitPower = (c.type == 1 || c.type == 2) ? -6 : c.type == 3 ? -3 : 0;
  return static_cast<double>(c.baseFactor) * std::pow(10.0, c.exponent - unitPower);
}

double SineGain(const Channel& c) {
  double scale = LibraryScale(c);
  // An unusable scale gives gain 0, a flat channel, instead of a division by zero.
  if (scale == 0 || !std::isfinite(scale)) return 0;
  return c.signal.amplitude / scale;
}

// Splits an index into k * step_ + j, whose angle is the sum of a coarse and a fine one, so about
// two square roots of entries cover the period. Period 1000 gives step_ 32 and 32 rows.
SineTable::SineTable(uint32_t period) : period_(period) {
  if (period == 0) return;
  step_ = static_cast<uint64_t>(std::ceil(std::sqrt(static_cast<double>(period))));
  while (step_ * step_ < period) ++step_;
  uint64_t rows = (period + step_ - 1) / step_;
  for (uint64_t k = 0; k < step_; ++k) {
    double a = 2 * kPi * static_cast<double>(k) / period;
    loSin_.push_back(std::sin(a));
    loCos_.push_back(std::cos(a));
  }
  for (uint64_t k = 0; k < rows; ++k) {
    double a = 2 * kPi * static_cast<double>(k * step_) / period;
    hiSin_.push_back(std::sin(a));
    hiCos_.push_back(std::cos(a));
  }
}

int32_t SineRaw(double gain, double sine) {
  double v = gain * sine;
  // Written as a negated comparison so that NaN also lands here; INT32_MIN itself is never
  // returned.
  if (!(v > INT32_MIN + 1.0)) return INT32_MIN + 1;
  if (v > INT32_MAX) return INT32_MAX;
  // std::lround (half away from zero) without its call, in 32 bits: within
  // these bounds the truncation fits, v - trunc(v) is exact, and the rounded
  // value stays within INT32_MIN + 1 .. INT32_MAX. (A 64-bit conversion would
  // cost a 32-bit build two x87 control-word loads per sample.)
  const int32_t whole = static_cast<int32_t>(v);
  const double rest = v - static_cast<double>(whole);
  return whole + static_cast<int32_t>(rest >= 0.5) - static_cast<int32_t>(rest <= -0.5);  // no branch: a coin toss
}

// rate is in millihertz, like the signal's frequency. At 1000000, a 1000 mHz sine reaches a
// quarter turn at frame 250.
int32_t SampleValue(const Channel& c, uint64_t frame, uint32_t rate) {
  switch (c.signal.kind) {
    case SignalKind::Counter:
      return static_cast<int32_t>(frame % kCounterModulo);
    case SignalKind::Digital:
      // An 8-bit pattern that steps four times a second.
      return rate ? static_cast<int32_t>((frame * 4000 / rate) % 256) : 0;
    case SignalKind::Raw:
      return c.signal.raw;
    case SignalKind::Sine: {
      double gain = SineGain(c);
      if (rate == 0 || gain == 0) return 0;
      // The phase from integers, so it stays exact however long the run.
      uint64_t cycles = (c.signal.frequencyMilliHz % rate) * (frame % rate) % rate;
      return SineRaw(gain, std::sin(2 * kPi * static_cast<double>(cycles) / rate));
    }
  }
  return 0;
}

std::u16string Utf16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Returns false at the first malformed sequence; *out then holds what was converted before it.
bool Utf8ToUtf16(std::string_view s, std::u16string* out) {
  out->clear();
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      len = 4;
    } else
      return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point for each length: C0 80 decodes to 0, below 0x80, and is refused as
    // overlong. Surrogate values are refused too.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      // Above 16 bits a surrogate pair is needed: 0x1F600 leaves 0xF600, giving D83D DE00.
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

}  // namespace sim
