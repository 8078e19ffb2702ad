// The simulator's clock and the sample stream of one started device: frames
// become available by deadline (frame k at start + k / rate), not by how often
// they are read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim_scenario.h"

namespace sim {

// Microseconds of the simulator's monotonic clock.
uint64_t NowMicroseconds();
// Replaces the clock (null: back to the real one). For tests in this process.
using ClockFunction = uint64_t (*)();
void SetClock(ClockFunction clock);

struct ReadResult {
  int32_t result = 0;    // what GetSamples returns
  uint32_t frames = 0;   // whole frames written
  uint64_t first = 0;    // index of the first of them
  uint64_t dropped = 0;  // frames lost to overflow during this read
  bool error = false;    // result < 0: code and text below apply
  int32_t code = 0;
  std::string text;
  bool unplugged = false;  // the device is gone from now on
};

class Stream {
 public:
  // Starts afresh: frame 0 at `now`.
  void Start(const DeviceSetup& device, uint32_t rateMilliHz, uint32_t bufferFrames, uint64_t now);
  void Stop() { running_ = false; }
  bool Running() const { return running_; }
  uint32_t Rate() const { return rate_; }

  // Frames that the clock has produced by `now` (indices 0 .. n-1).
  uint64_t Produced(uint64_t now) const;
  ReadResult Read(int32_t* buffer, uint32_t bytes, uint64_t now);

 private:
  struct Active {
    const SampleFault* fault;
    uint64_t frame;      // where it begins
    uint32_t remaining;  // reads left to affect; 0 = unlimited
    bool spent;
  };

  void WriteFrames(int32_t* buffer, uint64_t first, uint32_t count);
  uint64_t MicrosAtFrame(uint64_t frame) const;

  const DeviceSetup* device_ = nullptr;
  bool running_ = false;
  uint32_t rate_ = 0;
  uint32_t bufferFrames_ = 0;
  uint64_t start_ = 0;
  uint64_t next_ = 0;  // index of the next frame to deliver
  std::vector<Active> faults_;
  // From Start, so that a read allocates nothing. A frame starts as a copy of
  // `constant_` (the raw channels' values, 0 elsewhere); only the channels in
  // `varying_` are computed per frame. A sine's phase (in 1/rate of a turn)
  // is kept as hi x step + lo of the sine table, so it advances by additions.
  struct Varying {
    uint32_t channel;
    SignalKind kind;
    double gain;                   // Sine
    uint64_t advanceHi, advanceLo;  // Sine: the phase step
    uint64_t phaseHi, phaseLo;      // Sine: the phase of the next frame written
  };
  std::vector<int32_t> constant_;
  std::vector<Varying> varying_;
  SineTable sines_;  // for rate_
};

}  // namespace sim
