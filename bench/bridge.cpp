// The bridge's benchmark host: built as a 32-bit program (against the 32-bit
// library) and as a 64-bit one (against the bridge), so that bench/run can
// set one against the other in the same run.
//
//   brx_bench_bridge LIBRARY SECONDS [RATE]
//
// Prints tab-separated lines: frames delivered and produced, counter gaps,
// the delay from a frame's time on the simulator's clock to its callback, and
// the CPU time over the acquisition of the thread that runs the callbacks and
// of this whole process. "acquiring" and "stopping" (a quarter second before
// the stop) mark the acquisition for a caller that measures other processes
// (the helper) meanwhile: under Wine a process cannot read another one's times.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "BrevanixDLL.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Arrival {
  int64_t us;     // steady clock at the callback
  int64_t frame;  // the frame's index, from the unwrapped counter
};

std::vector<Arrival> g_arrivals;
size_t g_count = 0;
int64_t g_frame = -1;
long g_gaps = 0;
int64_t g_lost = 0;
HANDLE g_callbackThread = nullptr;

int64_t NowUs() { return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count(); }

void BRX_CALL OnData(int32_t, int32_t channels, float* values) {
  int64_t now = NowUs();
  if (g_callbackThread == nullptr)
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_callbackThread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  int64_t counter = static_cast<int64_t>(values[channels - 1]);
  int64_t frame = counter;
  if (g_frame >= 0) {
    int64_t step = (counter - g_frame % 16384 + 16384) % 16384;
    if (step == 0) step = 16384;
    if (step != 1) {
      ++g_gaps;
      g_lost += step - 1;
    }
    frame = g_frame + step;
  }
  g_frame = frame;
  if (g_count < g_arrivals.size()) g_arrivals[g_count] = {now, frame};
  ++g_count;
}

double Seconds(const FILETIME& kernel, const FILETIME& user) {
  auto ticks = [](const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;
}

double ProcessCpu(HANDLE process) {
  FILETIME created, exited, kernel, user;
  return GetProcessTimes(process, &created, &exited, &kernel, &user) ? Seconds(kernel, user) : -1;
}

double ThreadCpu(HANDLE thread) {
  FILETIME created, exited, kernel, user;
  return thread && GetThreadTimes(thread, &created, &exited, &kernel, &user) ? Seconds(kernel, user) : -1;
}

double Quantile(std::vector<double>& sorted, double q) {
  if (sorted.empty()) return -1;
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: brx_bench_bridge LIBRARY SECONDS [RATE]\n");
    return 2;
  }
  double seconds = std::atof(argv[2]);
  uint32_t rate = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 100000;
  HMODULE library = LoadLibraryA(argv[1]);
  if (!library) return 3;
  auto init = reinterpret_cast<PFN_InitGenericDevice>(reinterpret_cast<void*>(GetProcAddress(library, "InitGenericDevice")));
  auto start = reinterpret_cast<PFN_StartGenericDevice>(reinterpret_cast<void*>(GetProcAddress(library, "StartGenericDevice")));
  auto stop = reinterpret_cast<PFN_StopGenericDevice>(reinterpret_cast<void*>(GetProcAddress(library, "StopGenericDevice")));
  if (!init || !start || !stop) return 3;
  int32_t rc = init(OnData, BRX_SEARCH_USB, 0);
  if (rc != 0) {
    std::printf("init\t%d\n", rc);
    return 4;
  }
  g_arrivals.resize(static_cast<size_t>((seconds + 5) * 110000));

  int64_t before = NowUs();
  rc = start(&rate);
  int64_t after = NowUs();
  if (rc != 0) {
    std::printf("start\t%d\n", rc);
    return 5;
  }
  double processAtStart = ProcessCpu(GetCurrentProcess());
  std::printf("acquiring\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6)));
  // The caller samples the other processes now, while they still acquire.
  std::printf("stopping\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  double callbackThread = ThreadCpu(g_callbackThread);
  double process = ProcessCpu(GetCurrentProcess()) - processAtStart;
  int64_t stopAt = NowUs();
  rc = stop();
  if (rc != 0) std::printf("stop\t%d\n", rc);
  double wall = static_cast<double>(stopAt - after) / 1e6;

  // Against both ends of the Start call: the simulator's clock starts inside it.
  std::vector<double> low, high;
  for (size_t i = 0; i < std::min(g_count, g_arrivals.size()); ++i) {
    const Arrival& a = g_arrivals[i];
    if (a.us > stopAt) break;
    double due = static_cast<double>(a.frame) * 1e6 / rate;
    low.push_back((static_cast<double>(a.us - after) - due) / 1000.0);
    high.push_back((static_cast<double>(a.us - before) - due) / 1000.0);
  }
  std::sort(low.begin(), low.end());
  std::sort(high.begin(), high.end());
  std::printf("bits\t%d\n", static_cast<int>(sizeof(void*) * 8));
  std::printf("rate\t%u\n", rate);
  std::printf("seconds\t%.3f\n", wall);
  std::printf("start_call_ms\t%.3f\n", static_cast<double>(after - before) / 1000.0);
  std::printf("delivered\t%zu\n", g_count);
  std::printf("produced\t%.0f\t%.0f\n", static_cast<double>(stopAt - after) * rate / 1e6,
              static_cast<double>(stopAt - before) * rate / 1e6);
  std::printf("gaps\t%ld\t%lld\n", g_gaps, static_cast<long long>(g_lost));
  std::printf("delay_median_ms\t%.2f\t%.2f\n", Quantile(low, 0.5), Quantile(high, 0.5));
  std::printf("delay_p99_ms\t%.2f\t%.2f\n", Quantile(low, 0.99), Quantile(high, 0.99));
  std::printf("delay_max_ms\t%.2f\t%.2f\n", Quantile(low, 1.0), Quantile(high, 1.0));
  std::printf("cpu_callback_thread\t%.4f\n", callbackThread >= 0 ? callbackThread / wall : -1.0);
  std::printf("cpu_process\t%.4f\n", process / wall);
  if (g_callbackThread) CloseHandle(g_callbackThread);
  FreeLibrary(library);
  return 0;
}
