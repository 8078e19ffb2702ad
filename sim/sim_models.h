// The simulated amplifier family: one model per front-end type, each with its
// channel layout, scaling and test signals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// SDK signal type codes used by the family's layouts.
constexpr uint32_t kTypeExgUnipolar = 1;  // microvolts
constexpr uint32_t kTypeExgBipolar = 2;   // microvolts
constexpr uint32_t kTypeAux = 3;          // millivolts
constexpr uint32_t kTypeDigital = 4;      // input bits, no unit
constexpr uint32_t kTypeCounter = 13;     // sample counter, no unit

// The sample counter of every layout runs 0 .. kCounterModulo - 1 and wraps.
constexpr uint32_t kCounterModulo = 16384;

enum class SignalKind { Sine, Raw, Counter, Digital };

struct Signal {
  SignalKind kind = SignalKind::Raw;
  uint64_t frequencyMilliHz = 0;  // Sine
  double amplitude = 0;           // Sine: peak, in the channel's physical unit
  int32_t raw = 0;                // Raw: the constant raw value
};

struct Channel {
  uint32_t type = 0;
  float baseFactor = 1.0f;
  int32_t exponent = 0;
  std::u16string name;  // at most 40 UTF-16 units
  Signal signal;
};

// Scaling of one channel group: raw step = base × 10^exponent volts (or counts).
struct Scaling {
  float base;
  int32_t exponent;
};

// A model's channels, in order: unipolar ExG, bipolar ExG, AUX, then Digital
// and Counter. ExG channel n (from 1, unipolar then bipolar) carries n Hz at
// 100 µV peak, AUX channel m (from 1) m × 0.5 Hz at m × 100 mV peak.
struct Layout {
  const char* const* exgNames;  // the unipolar names; null: "E1", "E2", ...
  uint32_t unipolar;
  uint32_t bipolar;
  uint32_t aux;
  Scaling exg;
  Scaling auxScaling;
};

// One row per model: its front-end record and its channel layout together (a
// row without its layout does not compile: -Wextra warns of the missing
// field, and warnings are errors).
struct Model {
  const char* name;
  uint32_t frontEndType;
  uint16_t hwVersion;
  uint16_t swVersion;
  uint32_t maxRateMilliHz;
  uint32_t maxBufferFrames;
  Layout layout;
};

const std::vector<Model>& Models();
// By exact name ("Telvar-10 MKII") or by front-end type ("938"); null if none.
// "Telvar-16/32" names type 208; type 342 is the same model's later revision.
const Model* FindModel(std::string_view nameOrType);

std::vector<Channel> ModelChannels(const Model& model);
// A plain layout of n channels: n - 1 unipolar ExG sines, then the counter.
std::vector<Channel> GenericChannels(uint32_t count);

// Physical units per raw step exactly as the library derives it:
// base × 10^(exponent − unitPower), unitPower −6 for types 1, 2; −3 for 3; else 0.
double LibraryScale(const Channel& channel);

// Raw value of channel `channel` in frame `frame` (0 = the first after Start)
// at the given rate. Never the missing-sample marker.
int32_t SampleValue(const Channel& channel, uint64_t frame, uint32_t rateMilliHz);

// A sine channel's raw amplitude: amplitude / LibraryScale, 0 when the scale
// is 0 or not finite (the channel then reads 0).
double SineGain(const Channel& channel);
// The raw value gain x sine, rounded and kept within the 32-bit range and off
// the missing-sample marker.
int32_t SineRaw(double gain, double sine);

// sin(2 pi i / period) for i in 0 .. period-1 by angle addition from two
// tables of about sqrt(period) entries each: a stream at 4096 Hz needs 2 x 2024
// pairs instead of one std::sin per sample, and agrees with std::sin to a few
// units in the last place.
class SineTable {
 public:
  explicit SineTable(uint32_t period = 0);
  uint32_t Period() const { return period_; }
  double operator()(uint64_t i) const { return At(i / step_, i % step_); }
  // The same for i = hi x Step() + lo, for callers that keep i in that form
  // and so need no division per sample.
  uint64_t Step() const { return step_; }
  double At(uint64_t hi, uint64_t lo) const { return hiSin_[hi] * loCos_[lo] + hiCos_[hi] * loSin_[lo]; }

 private:
  uint32_t period_ = 0;
  uint64_t step_ = 1;
  std::vector<double> hiSin_, hiCos_, loSin_, loCos_;
};

std::u16string Utf16(std::string_view ascii);
// UTF-8 to UTF-16; false on malformed input.
bool Utf8ToUtf16(std::string_view utf8, std::u16string* out);

}  // namespace sim
