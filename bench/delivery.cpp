// Delivery cost of the worker: one read of 512 frames of 80 channels, some
// samples missing, handed to an empty callback, per frame. Held against the
// floor: the least work that gives the same results (markers rewritten to 0 in
// the buffer, the product in double stored as float, one indirect call per
// frame), written here with SSE2 on its own; and against the plain scalar loop
// as a second reference. All run alternately in one run, so the machine's
// noise falls on each alike; the ratios are what counts. A checking round
// first shows that all three hand the callback the same bits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>
#include <vector>

#include "device/GenericDevice.h"
#include "log/DebugLog.h"

namespace {

constexpr int kChannels = 80;
constexpr int kFrames = 512;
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

// The callback is reached through memory, as the worker reaches the host's.
DataCallback volatile g_callback = EmptyCallback;

// The floor. The factors are widened to double once per read (a worker could
// do that once per acquisition), so that per sample only the marker test, the
// widening of the sample, the product and the narrowing remain.
__attribute__((noinline)) void FloorSse2(int32_t* buffer, const float* scale, float* frame) {
  alignas(16) double factor[kChannels];
  for (int k = 0; k < kChannels; ++k) factor[k] = scale[k];
  const __m128i marker = _mm_set1_epi32(INT32_MIN);
  int32_t* element = buffer;
  for (int j = 0; j < kFrames; ++j, element += kChannels) {
    for (int k = 0; k < kChannels; k += 4) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(element + k));
      v = _mm_andnot_si128(_mm_cmpeq_epi32(v, marker), v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(element + k), v);
      __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(v), _mm_load_pd(factor + k)));
      __m128 hi = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0xEE)), _mm_load_pd(factor + k + 2)));
      _mm_storeu_ps(frame + k, _mm_movelh_ps(lo, hi));
    }
    g_callback(1, kChannels, frame);
  }
}

// The same with the factors widened per frame, as a kernel that is handed the
// float factors does it; the floor is whichever of the two is cheaper here.
__attribute__((noinline)) void FloorSse2FloatFactors(int32_t* buffer, const float* scale, float* frame) {
  const __m128i marker = _mm_set1_epi32(INT32_MIN);
  int32_t* element = buffer;
  for (int j = 0; j < kFrames; ++j, element += kChannels) {
    for (int k = 0; k < kChannels; k += 4) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(element + k));
      v = _mm_andnot_si128(_mm_cmpeq_epi32(v, marker), v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(element + k), v);
      __m128 f = _mm_loadu_ps(scale + k);
      __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(v), _mm_cvtps_pd(f)));
      __m128 hi = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, 0xEE)), _mm_cvtps_pd(_mm_movehl_ps(f, f))));
      _mm_storeu_ps(frame + k, _mm_movelh_ps(lo, hi));
    }
    g_callback(1, kChannels, frame);
  }
}

// The scalar reference: the definition as written, one call per frame.
__attribute__((noinline)) void ScalarLoop(int32_t* buffer, const float* scale, float* frame) {
  int32_t* element = buffer;
  for (int j = 0; j < kFrames; ++j, element += kChannels) {
    for (int k = 0; k < kChannels; ++k) {
      if (element[k] == INT32_MIN) element[k] = 0;
      frame[k] = static_cast<float>(static_cast<double>(element[k]) * static_cast<double>(scale[k]));
    }
    g_callback(1, kChannels, frame);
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

  // The checking round: the same bits to the callback and in the buffer.
  using Loop = void (*)(int32_t*, const float*, float*);
  const Loop loops[] = {FloorSse2, FloorSse2FloatFactors, ScalarLoop};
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
  for (Loop loop : loops) {
    g_hash = 1469598103934665603ull;
    std::memcpy(device.signalBuffer, numbered.data(), kBytes);
    loop(device.signalBuffer, device.channelScale, state.frame);
    if (g_hash != deliveredHash || std::memcmp(device.signalBuffer, deliveredBuffer.data(), kBytes) != 0)
      identical = 0;
  }
  g_callback = EmptyCallback;
  device.fpCallback = EmptyCallback;
  unsigned checkGaps = device.acquisitionTallies.counterGaps;

  std::vector<double> deliver, floor2, floorF, scalar, pass;
  for (int r = 0; r < rounds + 10; ++r) {
    // Each in turn on a fresh copy (the markers are rewritten in place), in an
    // order that rotates, so that none always runs on a warmer cache.
    double t[4];
    for (int i = 0; i < 4; ++i) {
      int which = (i + r) % 4;
      std::memcpy(device.signalBuffer, g_block.data(), kBytes);
      if (which == 0) renumber(device.signalBuffer);  // the worker's counter check sees a continuous run
      double a = NowNs();
      if (which == 0)
        device.DeliverFrames(state, kBytes);
      else
        loops[which - 1](device.signalBuffer, device.channelScale, state.frame);
      t[which] = NowNs() - a;
    }
    renumber(g_block.data());
    device.threadRunning = 1;
    double t3 = NowNs();
    device.LiveDataPass(state);
    double t4 = NowNs();
    if (r < 10) continue;  // warm-up
    deliver.push_back(t[0] / kFrames);
    floor2.push_back(t[1] / kFrames);
    floorF.push_back(t[2] / kFrames);
    scalar.push_back(t[3] / kFrames);
    pass.push_back((t4 - t3) / kFrames);
  }
  double d = Median(deliver), f2 = Median(floor2), fF = Median(floorF), s = Median(scalar), p = Median(pass);
  double floor = std::min(f2, fF);
  unsigned gaps = device.acquisitionTallies.counterGaps - checkGaps;
  std::free(device.signalBuffer);
  device.signalBuffer = nullptr;

  std::printf("delivery\trounds=%d\tframes_per_round=%d\tchannels=%d\tmarkers=%d\n", rounds, kFrames, kChannels,
              markers);
  std::printf("identical\t%d\n", identical);
  std::printf("delivery_ns_per_frame\t%.1f\n", d);
  std::printf("floor_ns_per_frame\t%.1f\n", floor);
  std::printf("floor_form\t%s\n", f2 <= fF ? "double factors" : "float factors");
  std::printf("floor_double_factors_ns_per_frame\t%.1f\n", f2);
  std::printf("floor_float_factors_ns_per_frame\t%.1f\n", fF);
  std::printf("scalar_ns_per_frame\t%.1f\n", s);
  std::printf("ratio\t%.3f\n", d / floor);
  std::printf("scalar_ratio\t%.3f\n", s / floor);
  std::printf("pass_ns_per_frame\t%.1f\n", p);
  std::printf("counter_gaps\t%u\n", gaps);
  return 0;
}
