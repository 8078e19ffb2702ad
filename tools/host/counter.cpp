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
  if (!first_) {
    int step = ((v - previous_) % kModulus + kModulus) % kModulus;
    if (step != 1) {
      ++gaps_;
      // A repeated value (step 0) is a gap with nothing missing.
      if (step > 1) missing_ += static_cast<uint64_t>(step - 1);
    }
  }
  first_ = false;
  previous_ = v;
}

}  // namespace brx::host
