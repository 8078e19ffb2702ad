// Delivery cost of the worker: one read of 512 frames of 80 channels, some
// samples missing, handed to an empty callback, per frame. Held against the
// floor: the least work that gives the same results (markers rewritten to 0 in
// the buffer, the product in double stored as float, one indirect call per
// frame), written here with SSE2 on its own; and against the plain scalar loop
// as a second reference. The reference loops are built in three code layouts
// (delivery_loops.h) and the cheapest of each kind counts. All run
// alternately in one run, so the machine's noise falls on each alike; the
// ratios are what counts. A checking round first shows that all of them hand
// the callback the same bits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "delivery_loops.h"
#include "device/GenericDevice.h"
#include "log/DebugLog.h"

namespace bench {
DataCallback volatile g_callback = nullptr;
}  // namespace bench

namespace {

using bench::kChannels;
using bench::kFrames;
using bench::g_callback;
constexpr int kSamples = kChannels * kFrames;
constexpr int kBytes = kSamples * 4;
constexpr int kMissingEvery = 53;  // a marker in about 2 % of the samples

brx::platform::LibraryHandle LoadNothing(const char*, uint32_t* error) {
  *error = 126;
  return nullptr;
}
void* FindNothing(brx::platform::LibraryHandle, const char*) { return nullptr; }

void BRX_CALL EmptyCallback(int32_t, int32_t, float*) {}

// The checking round's callback: every bit of every frame, in order.
uint64_t g_hash = 1469598103934665603ull;
void BRX_CALL HashCallback(int32_t frames, int32_t channels, float* values) {
  auto mix = [](uint64_t h, uint32_t v) { return (h ^ v) * 1099511628211ull; };
  g_hash = mix(mix(g_hash, static_cast<uint32_t>(frames)), static_cast<uint32_t>(channels));
  for (int32_t k = 0; k < channels; ++k) {
    uint32_t bits;
    std::memcpy(&bits, &values[k], 4);
    g_hash = mix(g_hash, bits);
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

  // Plausible samples with markers among them; the last channel is the
  // counter, kept continuous so that no gap report lands in a timed round.
  std::srand(1);
  g_block.resize(kSamples);
  int markers = 0;
  for (int i = 0; i < kSamples; ++i) {
    g_block[i] = (std::rand() % 2000001) - 1000000;
    if (i % kMissingEvery == 0 && i % kChannels != kChannels - 1) {
      g_block[i] = INT32_MIN;
      ++markers;
    }
  }
  int32_t counter = 0;
  auto renumber = [&](int32_t* buffer) {
    for (int j = 0; j < kFrames; ++j) {
      buffer[j * kChannels + kChannels - 1] = counter;
      counter = (counter + 1) % 16384;
    }
  };
  GenericDevice::LiveDataState state;

  // The reference loops: each form in each layout.
  struct Reference {
    const char* form;
    const char* layout;
    bool floor;  // a floor form (else the scalar reference)
    bench::Loop loop;
    std::vector<double> ns;
  };
  std::vector<Reference> references;
  for (const bench::Loops* set : {&bench::kLoopsAsPlaced, &bench::kLoopsJumpsAligned, &bench::kLoopsLoopsAligned}) {
    references.push_back({"double factors", set->layout, true, set->floorDoubleFactors, {}});
    references.push_back({"float factors", set->layout, true, set->floorFloatFactors, {}});
    references.push_back({"scalar", set->layout, false, set->scalar, {}});
  }

  // The checking round: the same bits to the callback and in the buffer.
  std::vector<int32_t> deliveredBuffer(kSamples);
  std::memcpy(device.signalBuffer, g_block.data(), kBytes);
  renumber(device.signalBuffer);
  std::vector<int32_t> numbered(device.signalBuffer, device.signalBuffer + kSamples);
  device.fpCallback = HashCallback;
  device.DeliverFrames(state, kBytes);
  const uint64_t deliveredHash = g_hash;
  std::memcpy(deliveredBuffer.data(), device.signalBuffer, kBytes);
  int identical = 1;
  g_callback = HashCallback;
  for (const Reference& ref : references) {
    g_hash = 1469598103934665603ull;
    std::memcpy(device.signalBuffer, numbered.data(), kBytes);
    ref.loop(device.signalBuffer, device.channelScale, state.frame);
    if (g_hash != deliveredHash || std::memcmp(device.signalBuffer, deliveredBuffer.data(), kBytes) != 0)
      identical = 0;
  }
  g_callback = EmptyCallback;
  device.fpCallback = EmptyCallback;
  unsigned checkGaps = device.acquisitionTallies.counterGaps;

  const int timed = static_cast<int>(references.size()) + 1;  // the delivery is 0
  std::vector<double> deliver, pass;
  std::vector<double> t(static_cast<size_t>(timed));
  for (int r = 0; r < rounds + 10; ++r) {
    // Each in turn on a fresh copy (the markers are rewritten in place), in an
    // order that rotates, so that none always runs on a warmer cache.
    for (int i = 0; i < timed; ++i) {
      int which = (i + r) % timed;
      std::memcpy(device.signalBuffer, g_block.data(), kBytes);
      if (which == 0) renumber(device.signalBuffer);  // the worker's counter check sees a continuous run
      double a = NowNs();
      if (which == 0)
        device.DeliverFrames(state, kBytes);
      else
        references[which - 1].loop(device.signalBuffer, device.channelScale, state.frame);
      t[which] = NowNs() - a;
    }
    renumber(g_block.data());
    device.threadRunning = 1;
    double t3 = NowNs();
    device.LiveDataPass(state);
    double t4 = NowNs();
    if (r < 10) continue;  // warm-up
    deliver.push_back(t[0] / kFrames);
    for (int i = 1; i < timed; ++i) references[i - 1].ns.push_back(t[i] / kFrames);
    pass.push_back((t4 - t3) / kFrames);
  }
  const double d = Median(deliver), p = Median(pass);
  const Reference* floorRef = nullptr;
  const Reference* scalarRef = nullptr;
  std::vector<double> medians;
  for (const Reference& ref : references) {
    medians.push_back(Median(ref.ns));
    const Reference*& best = ref.floor ? floorRef : scalarRef;
    if (!best || medians.back() < medians[static_cast<size_t>(best - references.data())]) best = &ref;
  }
  const double floor = medians[static_cast<size_t>(floorRef - references.data())];
  const double s = medians[static_cast<size_t>(scalarRef - references.data())];
  unsigned gaps = device.acquisitionTallies.counterGaps - checkGaps;
  std::free(device.signalBuffer);
  device.signalBuffer = nullptr;

  std::printf("delivery\trounds=%d\tframes_per_round=%d\tchannels=%d\tmarkers=%d\n", rounds, kFrames, kChannels,
              markers);
  std::printf("identical\t%d\n", identical);
  std::printf("delivery_ns_per_frame\t%.1f\n", d);
  std::printf("floor_ns_per_frame\t%.1f\n", floor);
  std::printf("floor_form\t%s\t%s\n", floorRef->form, floorRef->layout);
  // The cheaper floor form in each layout, in the order of the layouts.
  std::printf("floor_by_layout");
  for (size_t i = 0; i + 2 < references.size(); i += 3) std::printf("\t%.1f", std::min(medians[i], medians[i + 1]));
  std::printf("\n");
  std::printf("scalar_ns_per_frame\t%.1f\n", s);
  std::printf("ratio\t%.3f\n", d / floor);
  std::printf("scalar_ratio\t%.3f\n", s / floor);
  std::printf("pass_ns_per_frame\t%.1f\n", p);
  std::printf("counter_gaps\t%u\n", gaps);
  return 0;
}
