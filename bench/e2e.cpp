// End to end: the real library over the simulated SDK, loaded the way a host
// loads it. Counts the frames delivered against those the simulator's clock
// produced, the worker's CPU time, and the delay from a frame's availability
// to its callback.
//
//   brx_bench_e2e LIBRARY SECONDS [RATE]
//
// The simulator makes frame k available at its start + k / rate on the
// steady clock, which this program reads too. Its start lies inside the
// StartGenericDevice call, so the delays are given against both ends of that
// call: "upper" (against the call's beginning) can only overstate them.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#endif

#include "BrevanixDLL.h"

namespace {


constexpr int kCounterModulo = 16384;

int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Written by the worker only, read by main after StopGenericDevice (which
// waits for the worker), except `count`, which main reads on the way.
std::vector<int64_t> g_arrival;  // steady clock, µs
std::vector<int64_t> g_index;    // frame index from the counter, unwrapped
size_t g_count = 0;
int64_t g_unwrapped = -1;
int g_gaps = 0;
int64_t g_lostInGaps = 0;
int g_badArgs = 0;
int32_t g_channels = 0;

#if defined(_WIN32)
HANDLE g_worker = nullptr;
#else
clockid_t g_workerClock;
bool g_haveWorkerClock = false;
#endif

void BRX_CALL OnData(int32_t frames, int32_t channels, float* values) {
  int64_t now = NowUs();
  if (g_count == 0) {
#if defined(_WIN32)
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_worker, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
#else
    g_haveWorkerClock = pthread_getcpuclockid(pthread_self(), &g_workerClock) == 0;
#endif
  }
  if (frames != 1 || channels != g_channels) ++g_badArgs;
  int counter = static_cast<int>(values[channels - 1]);
  int64_t index;
  if (g_unwrapped < 0) {
    index = counter;
  } else {
    int64_t step = ((counter - g_unwrapped) % kCounterModulo + kCounterModulo) % kCounterModulo;
    if (step == 0) step = kCounterModulo;  // the same counter again: a whole turn lost
    if (step != 1) {
      ++g_gaps;
      g_lostInGaps += step - 1;
    }
    index = g_unwrapped + step;
  }
  g_unwrapped = index;
  if (g_count < g_arrival.size()) {
    g_arrival[g_count] = now;
    g_index[g_count] = index;
  }
  ++g_count;
}

double WorkerCpuSeconds() {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  if (!g_worker || !GetThreadTimes(g_worker, &created, &exited, &kernel, &user)) return -1;
  auto ticks = [](FILETIME f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;
#else
  timespec ts;
  if (!g_haveWorkerClock || clock_gettime(g_workerClock, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
#endif
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: brx_bench_e2e LIBRARY SECONDS [RATE]\n");
    return 2;
  }
  const double seconds = std::atof(argv[2]);
  uint32_t rate = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 100000;
#if defined(_WIN32)
  HMODULE library = LoadLibraryA(argv[1]);
  auto symbol = [&](const char* n) { return reinterpret_cast<void*>(GetProcAddress(library, n)); };
#else
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto symbol = [&](const char* n) { return dlsym(library, n); };
#endif
  if (!library) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 3;
  }
  auto init = reinterpret_cast<PFN_InitGenericDevice>(symbol("InitGenericDevice"));
  auto start = reinterpret_cast<PFN_StartGenericDevice>(symbol("StartGenericDevice"));
  auto stop = reinterpret_cast<PFN_StopGenericDevice>(symbol("StopGenericDevice"));
  auto deviceInfo = reinterpret_cast<PFN_GetDeviceInfo>(symbol("GetDeviceInfo"));
  if (!init || !start || !stop || !deviceInfo) return 3;

  int32_t rc = init(OnData, 2, 0);
  if (rc != 0) {
    std::printf("init\t%d\n", rc);
    return 4;
  }
  DeviceInfo info{};
  deviceInfo(&info);
  g_channels = static_cast<int32_t>(info.channelCount);

  // Room for every frame at the highest rate the simulator offers.
  size_t room = static_cast<size_t>((seconds + 5) * 110000);
  g_arrival.resize(room);
  g_index.resize(room);

  int64_t t0 = NowUs();
  rc = start(&rate);
  int64_t t1 = NowUs();
  if (rc != 0) {
    std::printf("start\t%d\n", rc);
    return 5;
  }
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6)));
  double cpu = WorkerCpuSeconds();
  int64_t t2 = NowUs();
  rc = stop();
  int64_t t3 = NowUs();
  if (rc != 0) std::printf("stop\t%d\n", rc);

  // Frames the clock produced until Stop stopped the amplifier (its first act).
  const double produced = static_cast<double>(t2 - t0) * rate / 1e6;
  const double producedLow = static_cast<double>(t2 - t1) * rate / 1e6;
  std::vector<double> upper, lower;
  size_t kept = std::min(g_count, g_arrival.size());
  for (size_t i = 0; i < kept; ++i) {
    if (g_arrival[i] > t2) break;
    double due = static_cast<double>(g_index[i]) * 1e6 / rate;
    upper.push_back((g_arrival[i] - t0 - due) / 1000.0);
    lower.push_back((g_arrival[i] - t1 - due) / 1000.0);
  }
  std::printf("device\t%.40s\tchannels=%d\n", info.name, g_channels);
  std::printf("rate\t%u\n", rate);
  std::printf("seconds\t%.3f\n", (t2 - t1) / 1e6);
  std::printf("start_call_ms\t%.3f\n", (t1 - t0) / 1000.0);
  std::printf("stop_call_ms\t%.3f\n", (t3 - t2) / 1000.0);
  std::printf("delivered\t%zu\n", g_count);
  std::printf("produced\t%.0f\t%.0f\n", producedLow, produced);
  std::printf("counter_gaps\t%d\tframes_lost_in_gaps=%" PRId64 "\n", g_gaps, g_lostInGaps);
  std::printf("bad_args\t%d\n", g_badArgs);
  std::printf("worker_cpu_share\t%.4f\n", cpu >= 0 ? cpu / ((t2 - t1) / 1e6) : -1.0);
  std::printf("delay_ms_median\t%.2f\t%.2f\n", Percentile(lower, 0.5), Percentile(upper, 0.5));
  std::printf("delay_ms_p99\t%.2f\t%.2f\n", Percentile(lower, 0.99), Percentile(upper, 0.99));
  std::printf("delay_ms_max\t%.2f\t%.2f\n", Percentile(lower, 1.0), Percentile(upper, 1.0));
#if defined(_WIN32)
  if (g_worker) CloseHandle(g_worker);
  FreeLibrary(library);
#else
  dlclose(library);
#endif
  return 0;
}
