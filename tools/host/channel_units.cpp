#include "channel_units.h"

#include <cmath>

namespace brx::host {

namespace {
// 24-bit samples: digital minimum -2^23; digital maximum physicalMax / step,
// so that (physicalMax - physicalMin) / (digitalMax - digitalMin) is the step
// exactly and the file's offset is 0.
constexpr ChannelUnit kMicrovolt{"uV", "ExG", -5, -262144, 262143, -8388608, 262143 * 32};   // 1/32 uV, +-262 mV
constexpr ChannelUnit kMillivolt{"mV", "mV", -11, -4096, 4095, -8388608, 4095 * 2048};       // 1/2048 mV, +-4 V
constexpr ChannelUnit kOther{"", "other", -8, -32768, 32767, -8388608, 32767 * 256};        // 1/256, +-32768
constexpr ChannelUnit kUnknown{"", "unknown", -8, -32768, 32767, -8388608, 32767 * 256};
}  // namespace

double ChannelUnit::step() const { return std::ldexp(1.0, stepLog2); }

const ChannelUnit& UnitForType(int32_t type) {
  switch (type) {
    case 1:
    case 2:
      return kMicrovolt;
    case 3:
      return kMillivolt;
    case 4:
      return kOther;
    default:
      return kUnknown;
  }
}

}  // namespace brx::host
