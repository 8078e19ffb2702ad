// How the reference host stores each channel type: the physical dimension,
// and the fixed quantisation step and range of the 24-bit file samples.
//
// The library delivers floats in the unit of the channel's type (the SDK's
// scale factors do that): types 1 and 2 microvolts, 3 millivolts, 4 and 0 the
// SDK's own unit (counters, sensors). A stream has no known range in
// advance, so each type gets a fixed range whose step is a power of two: a
// file sample is then exactly value / step, and the reader gets the value
// back to within half a step. Values outside the range are clipped and
// counted, never wrapped.
#pragma once

#include <cstdint>
#include <string>

namespace brx::host {

struct ChannelUnit {
  const char* dimension;  // EDF physical dimension ("uV", "mV", "" for none)
  const char* kind;       // for the channel table
  int stepLog2;           // step = 2^stepLog2 physical units
  int32_t physicalMin;    // = digitalMin * step
  int32_t physicalMax;    // = digitalMax * step
  int32_t digitalMin;
  int32_t digitalMax;
  double step() const;
};

// By ChannelInfo.type; unknown codes like type 0.
const ChannelUnit& UnitForType(int32_t type);

}  // namespace brx::host
