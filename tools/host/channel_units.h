// How the reference host stores each channel: the physical dimension, the
// fixed quantisation step and range of the 24-bit file samples, and the
// label under which analysis programs recognise its kind.
//
// The library delivers floats in the unit of the channel's type (the SDK's
// scale factors do that): types 1 and 2 microvolts, 3 millivolts, 4 and 0 the
// SDK's own unit (counters, sensors, digital inputs). A stream has no known
// range in advance, so each type gets a fixed range whose step is a power of
// two: a file sample is then exactly value / step, and the reader gets the
// value back to within half a step. Values outside the range are clipped and
// counted, never wrapped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
// The digital input stored as a trigger channel: one file step per bit
// value, so that readers that take a trigger channel's raw samples as its
// event codes get the bits themselves.
const ChannelUnit& TriggerUnit();

struct RecordChannel {
  std::string name;
  int32_t type = 0;
};

// One channel as the BDF file describes it.
struct FileChannel {
  std::string label;       // signal-type prefix and name, at most 16 characters
  ChannelUnit unit;
  std::string transducer;  // what is known of the input: the amplifier's model and the input's kind
};

// Labels follow the EDF+ convention of a signal-type prefix: ExG channels
// "EEG Fp1" (ECG, EOG or EMG where the channel's name says so), auxiliary
// inputs, sensors and the sample counter "MISC ..."; the first digital input
// becomes the one unprefixed "Trigger" channel.
std::vector<FileChannel> FileChannels(const std::vector<RecordChannel>& channels, const std::string& model);

}  // namespace brx::host
