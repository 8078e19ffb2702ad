// The worker's pause: never shorter than asked, also when several threads
// pause at once (on Windows they share a kept timer, one holder at a time).
// Only lower bounds: a busy machine may lengthen a pause, never shorten it.
// On Windows both ways of pausing are held to it: the one SleepMs takes here
// and the high-resolution timer's, which Wine does not take by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using Pause = void (*)(uint32_t);

double PauseMs(uint32_t ms, Pause pause = brx::platform::SleepMs) {
  auto a = std::chrono::steady_clock::now();
  pause(ms);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

// The clocks may disagree by a tick; 0.5 ms is far below any mistake of unit
// or sign (a pause of 1 ms, or none).
constexpr double kSlack = 0.5;

class SleepMs : public ::testing::TestWithParam<Pause> {};

TEST_P(SleepMs, LastsAtLeastWhatIsAsked) {
  for (uint32_t ms : {10u, 20u, 10u, 1u}) EXPECT_GE(PauseMs(ms, GetParam()), ms - kSlack) << ms;
}

TEST_P(SleepMs, ThreadsPausingAtOnceEachPauseInFull) {
  std::vector<double> took(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < took.size(); ++i)
    threads.emplace_back([&took, i] {
      double least = 1e9;
      for (int n = 0; n < 5; ++n) least = std::min(least, PauseMs(10, GetParam()));
      took[i] = least;
    });
  for (std::thread& t : threads) t.join();
  for (double ms : took) EXPECT_GE(ms, 10 - kSlack);
}

#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(Pauses, SleepMs, ::testing::Values(brx::platform::SleepMs, brx::platform::SleepMsByTimer));
#else
INSTANTIATE_TEST_SUITE_P(Pauses, SleepMs, ::testing::Values(brx::platform::SleepMs));
#endif

}  // namespace
