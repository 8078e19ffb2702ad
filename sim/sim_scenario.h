// What the simulator offers and how it misbehaves: the devices per connection
// type and the faults, read from a small line-based text (see README.md).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim_models.h"

namespace sim {

constexpr int32_t kConnectionUsb = 3;
constexpr int32_t kConnectionBluetooth = 2;

// Operations whose failure a scenario can script with "fail <op> ...".
enum class Op { Open, FrontEndInfo, SignalFormat, RefCalculation, BufferQuery, BufferSet, Start, Stop, Count };
const char* OpKeyword(Op op);

struct OpFault {
  Op op = Op::Open;
  int32_t code = 0;
  std::string text;
  uint32_t nth = 0;   // fail only the nth call (from 1); 0: see from
  uint32_t from = 1;  // fail the from-th call and every later one
};

enum class SampleFaultKind { Negative, Stall, Burst, Missing, Oversize, Partial, Unplug };

// Where a GetSamples fault begins, relative to Start: at a frame index, or at
// the frame that the clock produces a number of seconds after Start.
struct Trigger {
  bool inSeconds = false;
  uint64_t frame = 0;
  double seconds = 0;
};

struct SampleFault {
  SampleFaultKind kind = SampleFaultKind::Negative;
  Trigger at;
  int32_t result = -1;  // Negative, Unplug: what GetSamples returns
  int32_t code = 0;     // Negative, Unplug: what GetErrorCode then gives
  std::string text;
  uint32_t count = 0;      // Negative, Oversize, Partial: reads affected, 0 = all
  double forSeconds = -1;  // Stall: how long, < 0 = until Stop
  uint32_t burstFrames = 0;
  bool burstHold = false;  // Burst: held back and released whole, not extra
  uint32_t channel = 0;    // Missing
  uint32_t every = 1;      // Missing: every n-th frame from the trigger
};

struct DeviceSetup {
  int32_t connection = kConnectionUsb;
  std::string modelName;  // "custom" for a device of the scenario's own
  uint32_t serial = 0;
  std::string deviceString;
  uint16_t hwVersion = 0;
  uint16_t swVersion = 0;
  uint32_t maxRateMilliHz = 0;
  uint32_t maxBufferFrames = 0;
  bool anyRate = false;  // any rate up to the maximum instead of max / 2^n
  std::vector<Channel> channels;
  std::vector<OpFault> opFaults;
  std::vector<SampleFault> sampleFaults;
};

struct InitFault {
  bool active = false;
  int32_t code = 0;
  std::string text;
};

struct Scenario {
  std::vector<DeviceSetup> devices;
  InitFault usbInit;
  InitFault bluetoothInit;
  InitFault usbList;  // GetDeviceList reports no device, with this code
  InitFault bluetoothList;
};

struct ParseResult {
  bool ok = false;
  Scenario scenario;
  std::string problem;  // "<source>:<line>: <what>" when not ok
};

ParseResult ParseScenario(std::string_view text, const std::string& source);
Scenario DefaultScenario();

}  // namespace sim
