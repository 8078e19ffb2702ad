// The worker's pause: never shorter than asked, also when several threads
// pause at once (on Windows they share a kept timer, one holder at a time).
// Only lower bounds: a busy machine may lengthen a pause, never shorten it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

double PauseMs(uint32_t ms) {
  auto a = std::chrono::steady_clock::now();
  brx::platform::SleepMs(ms);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

// The clocks may disagree by a tick; 0.5 ms is far below any mistake of unit
// or sign (a pause of 1 ms, or none).
constexpr double kSlack = 0.5;

TEST(SleepMs, LastsAtLeastWhatIsAsked) {
  for (uint32_t ms : {10u, 20u, 10u, 1u}) EXPECT_GE(PauseMs(ms), ms - kSlack) << ms;
}

TEST(SleepMs, ThreadsPausingAtOnceEachPauseInFull) {
  std::vector<double> took(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < took.size(); ++i)
    threads.emplace_back([&took, i] {
      double least = 1e9;
      for (int n = 0; n < 5; ++n) least = std::min(least, PauseMs(10));
      took[i] = least;
    });
  for (std::thread& t : threads) t.join();
  for (double ms : took) EXPECT_GE(ms, 10 - kSlack);
}

}  // namespace
