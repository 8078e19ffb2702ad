// Delivery cost of the worker: one read of 512 frames of 80 channels handed to
// an empty callback, per frame, against the floor (a bare loop that scales the
// same data into the same array). Both are timed alternately in one run, so
// the machine's noise falls on both alike; the ratio is what counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/GenericDevice.h"
#include "log/DebugLog.h"

namespace {

constexpr int kChannels = 80;
constexpr int kFrames = 512;
constexpr int kBytes = kChannels * kFrames * 4;

brx::platform::LibraryHandle LoadNothing(const char*, uint32_t* error) {
  *error = 126;
  return nullptr;
}
void* FindNothing(brx::platform::LibraryHandle, const char*) { return nullptr; }

void BRX_CALL EmptyCallback(int32_t, int32_t, float*) {}

// The floor: the same scaling into the same array, no callback, no counter.
// Written as the worker writes it (the marker rewritten in place), so that the
// difference is the callback and the counter check alone.
__attribute__((noinline)) void BareScale(int32_t* buffer, const float* scale, float* frame) {
  int32_t* element = buffer;
  for (int j = 0; j < kFrames; ++j, element += kChannels) {
    for (int k = 0; k < kChannels; ++k) {
      if (element[k] == kMissingSample) element[k] = 0;
      frame[k] = static_cast<float>(static_cast<double>(element[k]) * static_cast<double>(scale[k]));
    }
    // The frame counts as handed on, as a callback would see it.
    asm volatile("" : : "r"(frame) : "memory");
  }
}

std::vector<int32_t> g_block;
int32_t BRX_STDCALL CopyBlock(SdkHandle, int32_t* buffer, uint32_t bytes) {
  uint32_t n = std::min<uint32_t>(bytes, static_cast<uint32_t>(g_block.size() * 4));
  std::memcpy(buffer, g_block.data(), n);
  return static_cast<int32_t>(n);
}
void NoSleep(uint32_t) {}

double NowNs() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3000;
  if (rounds < 10) rounds = 10;

  brx::platform::OsCalls calls = brx::platform::SystemCalls();
  calls.loadSdkLibrary = LoadNothing;
  calls.findSymbol = FindNothing;
  calls.sleepMs = NoSleep;
  GenericDevice device(calls);
  device.acquisitionChannelCount = kChannels;
  for (int k = 0; k < kChannels; ++k) device.channelScale[k] = k + 1 < kChannels ? 0.02235f * (k + 1) : 1.0f;
  device.fpCallback = EmptyCallback;
  device.signalBufferSize = kBytes;
  device.signalBuffer = static_cast<int32_t*>(std::malloc(kBytes));
  device.fpGetSamples = CopyBlock;

  // Plausible samples; the last channel is the counter, kept continuous so
  // that no gap report lands in a timed round.
  std::srand(1);
  g_block.resize(kChannels * kFrames);
  for (int i = 0; i < kChannels * kFrames; ++i) g_block[i] = (std::rand() % 2000001) - 1000000;
  int32_t counter = 0;
  auto renumber = [&](int32_t* buffer) {
    for (int j = 0; j < kFrames; ++j) {
      buffer[j * kChannels + kChannels - 1] = counter;
      counter = (counter + 1) % 16384;
    }
  };

  GenericDevice::LiveDataState state;
  std::vector<double> deliver, bare, pass;
  deliver.reserve(rounds);
  bare.reserve(rounds);
  pass.reserve(rounds);
  for (int r = 0; r < rounds + 10; ++r) {
    std::memcpy(device.signalBuffer, g_block.data(), kBytes);
    renumber(device.signalBuffer);
    // Alternate the order, so that neither always runs on a warmer cache.
    double t0, t1, t2;
    if (r % 2 == 0) {
      t0 = NowNs();
      device.DeliverFrames(state, kBytes);
      t1 = NowNs();
      BareScale(device.signalBuffer, device.channelScale, state.frame);
      t2 = NowNs();
    } else {
      double s0 = NowNs();
      BareScale(device.signalBuffer, device.channelScale, state.frame);
      double s1 = NowNs();
      device.DeliverFrames(state, kBytes);
      double s2 = NowNs();
      t0 = s1;
      t1 = s2;
      t2 = s2 + (s1 - s0);
    }
    renumber(g_block.data());
    device.threadRunning = 1;
    double t3 = NowNs();
    device.LiveDataPass(state);
    double t4 = NowNs();
    if (r < 10) continue;  // warm-up
    deliver.push_back((t1 - t0) / kFrames);
    bare.push_back((t2 - t1) / kFrames);
    pass.push_back((t4 - t3) / kFrames);
  }
  double d = Median(deliver), b = Median(bare), p = Median(pass);
  unsigned gaps = device.acquisitionTallies.counterGaps;
  std::free(device.signalBuffer);
  device.signalBuffer = nullptr;

  std::printf("delivery\trounds=%d\tframes_per_round=%d\tchannels=%d\n", rounds, kFrames, kChannels);
  std::printf("delivery_ns_per_frame\t%.1f\n", d);
  std::printf("floor_ns_per_frame\t%.1f\n", b);
  std::printf("ratio\t%.3f\n", d / b);
  std::printf("pass_ns_per_frame\t%.1f\n", p);
  std::printf("counter_gaps\t%u\n", gaps);
  return 0;
}
