// Continuity of the amplifier's sample counter (the last channel): 0 to
// 16383, one step per frame, wrapping to 0.
//   - the expected value: fine;
//   - 0 where something else was due: the amplifier marked that sample
//     missing (the library delivers missing samples as 0.0); one missing
//     sample, and the count goes on as if it had come;
//   - anything else: a gap; the frames it skipped are counted.
// A value that is not a whole number in 0..16383 means the channel is no
// counter; checking then stops.
#pragma once

#include <cstdint>

namespace brx::host {

class CounterCheck {
public:
  static constexpr int kModulus = 16384;
  void Feed(float value);
  bool valid() const { return valid_; }
  uint64_t gaps() const { return gaps_; }
  uint64_t skipped() const { return skipped_; }
  uint64_t missing() const { return missing_; }

private:
  bool valid_ = true;
  bool first_ = true;
  int expected_ = 0;
  uint64_t gaps_ = 0, skipped_ = 0, missing_ = 0;
};

}  // namespace brx::host
