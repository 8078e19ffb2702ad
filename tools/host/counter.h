// Continuity of the amplifier's sample counter (the last channel): 0 to
// 16383, one step per frame, wrapping to 0. A step of k > 1 is one gap and
// k - 1 missing samples. A value that is not a whole number in 0..16383
// means the channel is no counter; checking then stops.
#pragma once

#include <cstdint>

namespace brx::host {

class CounterCheck {
public:
  static constexpr int kModulus = 16384;
  void Feed(float value);
  bool valid() const { return valid_; }
  uint64_t gaps() const { return gaps_; }
  uint64_t missing() const { return missing_; }

private:
  bool valid_ = true;
  bool first_ = true;
  int previous_ = 0;
  uint64_t gaps_ = 0, missing_ = 0;
};

}  // namespace brx::host
