#include "counter.h"

#include <cmath>

namespace brx::host {

void CounterCheck::Feed(float value) {
  if (!valid_) return;
  if (!(value >= 0 && value < kModulus) || value != std::floor(value)) {
    valid_ = false;
    return;
  }
  int v = static_cast<int>(value);
  if (!first_ && v != expected_) {
    if (v == 0) {
      ++missing_;
      expected_ = (expected_ + 1) % kModulus;
      return;
    }
    ++gaps_;
    // A step back (or a repeat) counts as the distance forward around the wrap.
    skipped_ += static_cast<uint64_t>(((v - expected_) % kModulus + kModulus) % kModulus);
  }
  first_ = false;
  expected_ = (v + 1) % kModulus;
}

}  // namespace brx::host
