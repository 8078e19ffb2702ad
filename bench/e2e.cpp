// End to end: the real library over the simulated SDK, loaded the way a host
// loads it. Counts the frames delivered against those the simulator's clock
// produced, the delay from a frame's due time to its callback, the worker's
// pass period, and the worker's CPU time beside two threads of this program
// that run the same wake-up pattern in the same run:
//
// - the sleeper only pauses as the worker does (10 ms, the same timer): the
//   cost of sleeping and waking up, which no poller avoids;
// - the poller also reads the same stream from the SDK into a buffer of the
//   same size, in a session of its own, and does nothing with the samples: the
//   sleeper plus what the SDK costs its caller.
//
// So the worker's time splits into the sleep/wake baseline (the sleeper), the
// SDK's share (poller - sleeper) and the library's own (worker - poller).
// The three move together over the process's cores while they are measured
// (see "where the three measured threads run"), so that none of them is
// charged for the core it happened to stay on.
//
//   brx_bench_e2e LIBRARY SDK SECONDS [RATE]
//
// The simulator makes frame k due at its start + k / rate on the steady clock,
// which this program reads too; it tells the instant of its start
// (SimLastStartMicroseconds), so the delays are dated from it, not from the
// StartGenericDevice call around it.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#endif

#include <cpuid.h>
#include <x86intrin.h>

#include "BrevanixDLL.h"

namespace {

#if defined(_WIN32)
#define SDK_CALL __stdcall
#else
#define SDK_CALL
#endif

constexpr int kCounterModulo = 16384;
constexpr int64_t kBurstGapUs = 2000;  // callbacks further apart belong to different passes

// ---- the calling thread's CPU clock, readable from another thread ----------
//
// Natively the thread's own CPU clock (nanoseconds). On Windows GetThreadTimes,
// which counts in whole timer ticks; under Wine those are the system's 10 ms
// ticks, too coarse for a share of a hundredth of a percent over a run. A
// Windows thread under Wine is a task of the Wine process, though, and that
// system counts each task's run time in nanoseconds (/proc/PID/task/TID/
// schedstat, read through Wine's Z: drive). So each measured thread names
// itself (Wine passes a thread's description on as the task's name), the
// benchmark finds the tasks by those names and reads their run times there.
// Where there is no such file (Windows itself), GetThreadTimes it is.

#if defined(_WIN32)
struct CpuClock {
  HANDLE thread = nullptr;
  std::string schedstat;  // the task's run-time file, when found
};

// A name no other task has: a role letter and this process's id.
std::string TaskName(char role) { return "brx" + std::string(1, role) + std::to_string(GetCurrentProcessId()); }

void NameThisThread(char role) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set) return;
  std::string name = TaskName(role);
  std::wstring wide(name.begin(), name.end());
  set(GetCurrentThread(), wide.c_str());
}

CpuClock ThisThreadClock(char role) {
  CpuClock c;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &c.thread, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  NameThisThread(role);
  return c;
}

std::string ReadSmallFile(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[256];
    size_t n = std::fread(buffer, 1, sizeof buffer, f);
    text.assign(buffer, n);
    std::fclose(f);
  }
  return text;
}

// Finds the tasks named for `roles` among the tasks of the processes whose
// name begins as this program's, and points each clock at its run-time file.
// Returns how many were found.
int FindTasks(CpuClock* clocks[], const char* roles, int count) {
  int found = 0;
  WIN32_FIND_DATAA process;
  HANDLE processes = FindFirstFileA("Z:\\proc\\*", &process);
  if (processes == INVALID_HANDLE_VALUE) return 0;
  do {
    const std::string pid = process.cFileName;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string root = "Z:\\proc\\" + pid;
    if (ReadSmallFile(root + "\\comm").rfind("brx_bench_e2e", 0) != 0) continue;
    WIN32_FIND_DATAA task;
    HANDLE tasks = FindFirstFileA((root + "\\task\\*").c_str(), &task);
    if (tasks == INVALID_HANDLE_VALUE) continue;
    do {
      const std::string tid = task.cFileName;
      if (tid.empty() || tid.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string dir = root + "\\task\\" + tid;
      std::string name = ReadSmallFile(dir + "\\comm");
      while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
      for (int i = 0; i < count; ++i)
        if (clocks[i]->schedstat.empty() && name == TaskName(roles[i])) {
          clocks[i]->schedstat = dir + "\\schedstat";
          ++found;
        }
    } while (FindNextFileA(tasks, &task));
    FindClose(tasks);
  } while (found < count && FindNextFileA(processes, &process));
  FindClose(processes);
  return found;
}

double CpuSeconds(const CpuClock& c) {
  if (!c.schedstat.empty()) {
    std::string text = ReadSmallFile(c.schedstat);
    return text.empty() ? -1 : static_cast<double>(std::strtoull(text.c_str(), nullptr, 10)) * 1e-9;
  }
  FILETIME created, exited, kernel, user;
  if (!c.thread || !GetThreadTimes(c.thread, &created, &exited, &kernel, &user)) return -1;
  auto ticks = [](FILETIME f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;
}
void CloseClock(CpuClock& c) {
  if (c.thread) CloseHandle(c.thread);
}
#else
using CpuClock = clockid_t;
CpuClock ThisThreadClock(char) {
  clockid_t c{};
  return pthread_getcpuclockid(pthread_self(), &c) == 0 ? c : clockid_t{};
}
double CpuSeconds(CpuClock c) {
  timespec ts;
  if (clock_gettime(c, &ts) != 0) return -1;
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}
void CloseClock(CpuClock&) {}
#endif

// ---- the pause, as the library takes it -------------------------------------

#if defined(_WIN32)
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif
// Under Wine, Sleep: there it ends on time and the timer does not, and the
// library pauses by Sleep too. Elsewhere one high-resolution timer per thread,
// made once: the least a pause on time costs; Sleep where the system has no
// such timer, as the library does.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

class Pauser {
 public:
  Pauser()
      : timer_(UnderWine() ? nullptr
                           : CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                                    TIMER_MODIFY_STATE | SYNCHRONIZE)) {}
  ~Pauser() {
    if (timer_) CloseHandle(timer_);
  }
  void Pause(uint32_t ms) {
    LARGE_INTEGER due;
    due.QuadPart = -10000LL * ms;
    if (timer_ && SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE))
      WaitForSingleObject(timer_, INFINITE);
    else
      Sleep(ms);
  }
  const char* Kind() const {
    return timer_ ? "high-resolution waitable timer" : UnderWine() ? "Sleep (Wine: on time)" : "Sleep";
  }

 private:
  HANDLE timer_;
};
#else
class Pauser {
 public:
  void Pause(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
  }
  const char* Kind() const { return "nanosleep"; }
};
#endif

// ---- the host's time stamps ------------------------------------------------
//
// The callback stamps every frame. Where the processor's time-stamp counter
// runs at one rate whatever the core's state (the invariant counter that
// CPUID reports), the stamp is that counter, read in a few cycles, and mapped
// to the steady clock's microseconds afterwards through readings of both
// taken before the acquisition and after it. Elsewhere it is the steady
// clock itself. Under Wine the steady clock costs a call into Wine's own
// system layer per reading, several times the library's work for a frame.

int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

bool InvariantTsc() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u) return false;
  return __get_cpuid(0x80000007u, &a, &b, &c, &d) && (d & (1u << 8)) != 0;
}
const bool g_tsc = InvariantTsc();

inline int64_t Stamp() { return g_tsc ? static_cast<int64_t>(__rdtsc()) : NowUs(); }

// A stamp and the steady clock at one instant: the closest of a few tries.
struct ClockPair {
  int64_t stamp = 0;
  double us = 0;
};
ClockPair ReadPair() {
  ClockPair best;
  int64_t width = INT64_MAX;
  for (int i = 0; i < 20; ++i) {
    int64_t a = NowUs(), t = Stamp(), b = NowUs();
    if (b - a < width) {
      width = b - a;
      best = {t, (a + b) / 2.0};
    }
  }
  return best;
}

// Stamps to the steady clock's microseconds, from two pairs.
struct StampScale {
  ClockPair first, last;
  double Us(int64_t stamp) const {
    if (!g_tsc) return static_cast<double>(stamp);
    return first.us + static_cast<double>(stamp - first.stamp) * (last.us - first.us) /
                          static_cast<double>(last.stamp - first.stamp);
  }
  double SecondsPerStamp() const {
    return g_tsc ? (last.us - first.us) * 1e-6 / static_cast<double>(last.stamp - first.stamp) : 1e-6;
  }
};

// ---- where the three measured threads run ------------------------------------
//
// What a wake-up costs depends on the core it lands on, and the system wakes
// a thread where it slept before: left alone, each thread keeps a core of its
// own for seconds on end, and the three differ by more than the library's
// whole share. So the three move together over the process's cores, each on
// another one: every phase each is put on the next core, so that over a
// whole round every thread has spent the same time on every core. Each
// thread moves itself, at its first wake-up of a phase.

std::vector<int> g_cores;               // the cores this process may run on
std::atomic<int64_t> g_rotateFrom{-1};  // stamp of the first phase; -1: no moving
int64_t g_phaseStamps = 0;              // a phase's length in stamps
double g_secondsPerStamp = 0;           // from before Start to the window's start

bool PinThisThread(int core) {
#if defined(_WIN32)
  return SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << core) != 0;
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
#endif
}

std::vector<int> ProcessCores() {
  std::vector<int> cores;
#if defined(_WIN32)
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
    for (int i = 0; i < static_cast<int>(8 * sizeof process); ++i)
      if (process & (DWORD_PTR{1} << i)) cores.push_back(i);
#else
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) cores.push_back(i);
#endif
  return cores;
}

struct Placement {
  int role;             // 0 worker, 1 sleeper, 2 poller: which core of the phase
  int64_t next = 0;     // stamp from which the next phase is due
  int64_t phase = -1;
  int moves = 0, refused = 0;
  std::atomic<int64_t> moveStamps{0};  // stamps spent moving, written by the thread alone
  void Follow(int64_t now) {
    if (now < next) return;
    const int64_t from = g_rotateFrom.load(std::memory_order_relaxed);
    if (from < 0 || now < from) return;
    const int64_t p = (now - from) / g_phaseStamps;
    next = from + (p + 1) * g_phaseStamps;
    if (p == phase) return;
    phase = p;
    const int core = g_cores[static_cast<size_t>((p + role) % static_cast<int64_t>(g_cores.size()))];
    const int64_t before = Stamp();
    if (PinThisThread(core))
      ++moves;
    else
      ++refused;
    moveStamps.store(moveStamps.load(std::memory_order_relaxed) + (Stamp() - before), std::memory_order_relaxed);
  }
};

// ---- the host's callback ------------------------------------------------------

// What the host's callback keeps. The worker's is written by the worker only
// and read by main after StopGenericDevice (which waits for the worker).
struct Recording {
  std::vector<int64_t> arrival;  // stamps
  std::vector<int64_t> index;    // frame index from the counter, unwrapped
  size_t count = 0;
  int64_t unwrapped = -1;
  int gaps = 0;
  int64_t lostInGaps = 0;
  int badArgs = 0;
};
Recording g_rec;
int32_t g_channels = 0;
std::atomic<bool> g_haveWorkerClock{false};
CpuClock g_workerClock{};

// The stamps the host's callback spent in itself, from its first stamp to a
// second one at its end (with the time-stamp counter only): its cost where it
// runs, on the worker between the library's steps, caches as they are there.
// Written by the worker alone, read by main at the window's instants.
std::atomic<int64_t> g_hostStamps{0};

// The host's work per frame: the time stamp (`now`, taken on entry) and the
// counter check. Its cost is the host's, not the library's.
inline void Record(Recording& r, int64_t now, int32_t frames, int32_t channels, const float* values) {
  if (frames != 1 || channels != g_channels) ++r.badArgs;
  const int32_t counter = static_cast<int32_t>(values[channels - 1]);
  int64_t index;
  if (r.unwrapped < 0) {
    index = counter;
  } else {
    // The steps of the counter modulo its turn (a power of two).
    int32_t step = (counter - static_cast<int32_t>(r.unwrapped & (kCounterModulo - 1))) & (kCounterModulo - 1);
    if (step == 0) step = kCounterModulo;  // the same counter again: a whole turn lost
    if (step != 1) {
      ++r.gaps;
      r.lostInGaps += step - 1;
    }
    index = r.unwrapped + step;
  }
  r.unwrapped = index;
  if (r.count < r.arrival.size()) {
    r.arrival[r.count] = now;
    r.index[r.count] = index;
  }
  ++r.count;
}

Placement g_workerPlace{0};  // the worker's, moved by the callback

void BRX_CALL OnData(int32_t frames, int32_t channels, float* values) {
  const int64_t now = Stamp();
  if (g_rec.count == 0) {
    g_workerClock = ThisThreadClock('w');
    g_haveWorkerClock = true;
  }
  Record(g_rec, now, frames, channels, values);
  if (g_tsc) g_hostStamps.store(g_hostStamps.load(std::memory_order_relaxed) + (Stamp() - now), std::memory_order_relaxed);
  // Outside the host's stamps: all three threads pay for their moves alike.
  g_workerPlace.Follow(now);
}

// ns per frame of the host's own work, warm, on this thread.
double RecordCostNs(int32_t channels) {
  Recording r;
  constexpr int kFrames = 200000;
  r.arrival.resize(kFrames);
  r.index.resize(kFrames);
  std::vector<float> frame(static_cast<size_t>(channels), 0.0f);
  int64_t a = NowUs();
  for (int i = 0; i < kFrames; ++i) {
    frame[channels - 1] = static_cast<float>(i % kCounterModulo);
    Record(r, Stamp(), 1, channels, frame.data());
  }
  return static_cast<double>(NowUs() - a) * 1000.0 / kFrames + (r.gaps != 0 ? 1e9 : 0);
}

// ---- the SDK, called directly by the poller -----------------------------------

struct Sdk {
  void* (SDK_CALL* LibraryInit)(int32_t, int32_t*);
  char** (SDK_CALL* GetDeviceList)(void*, int32_t*);
  uint8_t (SDK_CALL* FreeDeviceList)(void*, int32_t, char**);
  uint8_t (SDK_CALL* Open)(void*, const char*);
  uint8_t (SDK_CALL* SetSignalBuffer)(void*, uint32_t*, uint32_t*);
  uint8_t (SDK_CALL* Start)(void*);
  uint8_t (SDK_CALL* Stop)(void*);
  int32_t (SDK_CALL* GetSamples)(void*, int32_t*, uint32_t);
  uint64_t (SDK_CALL* SimLastStartMicroseconds)();
};

struct Probe {  // what one of the two reference threads measured
  std::atomic<bool> ready{false};
  CpuClock clock{};
  int64_t started = 0;
  uint64_t wakes = 0;
  int64_t reads = 0, bytes = 0;
  const char* problem = nullptr;
  Placement place;
  std::vector<int64_t> callStamps;
};

std::atomic<bool> g_stop{false};
constexpr size_t kTimedReads = 100000;  // the poller's reads it times, at most

void Sleeper(Probe* p) {
  Pauser pauser;
  p->clock = ThisThreadClock('s');
  p->started = NowUs();
  p->ready = true;
  while (!g_stop.load()) {
    pauser.Pause(10);
    ++p->wakes;
    p->place.Follow(Stamp());
  }
}

// The worker's pattern without the library: read, then 10 ms, 30 ms after an
// empty read.
void Poller(Probe* p, const Sdk* sdk, uint32_t rate, int32_t channels) {
  Pauser pauser;
  int32_t error = 0;
  void* h = sdk->LibraryInit(3, &error);
  int32_t count = 0;
  char** list = h ? sdk->GetDeviceList(h, &count) : nullptr;
  std::vector<char> device(list && count > 0 ? std::strlen(list[0]) + 1 : 1, '\0');
  if (list && count > 0) std::memcpy(device.data(), list[0], device.size());
  if (list) sdk->FreeDeviceList(h, count, list);
  uint32_t maxRate = 0xFFFFFFFFu, frames = 0xFFFFFFFFu;
  if (!h || count < 1 || !sdk->Open(h, device.data()) || !sdk->SetSignalBuffer(h, &maxRate, &frames)) {
    p->problem = "the poller could not open the device";
    p->ready = true;
    return;
  }
  uint32_t set = std::min(rate * 1000u, maxRate);
  sdk->SetSignalBuffer(h, &set, &frames);
  std::vector<int32_t> buffer(static_cast<size_t>(frames) * channels);
  const uint32_t size = static_cast<uint32_t>(buffer.size() * 4);
  if (!sdk->Start(h)) {
    p->problem = "the poller could not start the device";
    p->ready = true;
    return;
  }
  p->callStamps.reserve(kTimedReads);  // no growing inside the measured loop
  p->clock = ThisThreadClock('p');
  p->started = NowUs();
  p->ready = true;
  while (!g_stop.load()) {
    const int64_t ga = Stamp();
    int32_t n = sdk->GetSamples(h, buffer.data(), size);
    if (p->callStamps.size() < kTimedReads) p->callStamps.push_back(Stamp() - ga);
    ++p->reads;
    if (n > 0) p->bytes += n;
    if (n == 0) pauser.Pause(20);
    pauser.Pause(10);
    ++p->wakes;
    p->place.Follow(Stamp());
  }
  sdk->Stop(h);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: brx_bench_e2e LIBRARY SDK SECONDS [RATE]\n");
    return 2;
  }
  const double seconds = std::atof(argv[3]);
  uint32_t rate = argc > 4 ? static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 100000;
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

  // The SDK the library loaded: the same file, so the same module.
#if defined(_WIN32)
  HMODULE sdkModule = LoadLibraryA(argv[2]);
  auto sdkSymbol = [&](const char* n) { return reinterpret_cast<void*>(GetProcAddress(sdkModule, n)); };
#else
  void* sdkModule = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  auto sdkSymbol = [&](const char* n) { return dlsym(sdkModule, n); };
#endif
  if (!sdkModule) {
    std::fprintf(stderr, "the SDK %s is not the one loaded\n", argv[2]);
    return 3;
  }
  Sdk sdk;
  sdk.LibraryInit = reinterpret_cast<decltype(sdk.LibraryInit)>(sdkSymbol("LibraryInit"));
  sdk.GetDeviceList = reinterpret_cast<decltype(sdk.GetDeviceList)>(sdkSymbol("GetDeviceList"));
  sdk.FreeDeviceList = reinterpret_cast<decltype(sdk.FreeDeviceList)>(sdkSymbol("FreeDeviceList"));
  sdk.Open = reinterpret_cast<decltype(sdk.Open)>(sdkSymbol("Open"));
  sdk.SetSignalBuffer = reinterpret_cast<decltype(sdk.SetSignalBuffer)>(sdkSymbol("SetSignalBuffer"));
  sdk.Start = reinterpret_cast<decltype(sdk.Start)>(sdkSymbol("Start"));
  sdk.Stop = reinterpret_cast<decltype(sdk.Stop)>(sdkSymbol("Stop"));
  sdk.GetSamples = reinterpret_cast<decltype(sdk.GetSamples)>(sdkSymbol("GetSamples"));
  sdk.SimLastStartMicroseconds =
      reinterpret_cast<decltype(sdk.SimLastStartMicroseconds)>(sdkSymbol("SimLastStartMicroseconds"));
  if (!sdk.LibraryInit || !sdk.GetDeviceList || !sdk.FreeDeviceList || !sdk.Open || !sdk.SetSignalBuffer ||
      !sdk.Start || !sdk.Stop || !sdk.GetSamples || !sdk.SimLastStartMicroseconds) {
    std::fprintf(stderr, "the SDK lacks a name the benchmark calls\n");
    return 3;
  }

  // Room for every frame at the highest rate the simulator offers.
  size_t room = static_cast<size_t>((seconds + 5) * 110000);
  g_rec.arrival.resize(room);
  g_rec.index.resize(room);

  StampScale scale;
  scale.first = ReadPair();
  int64_t t0 = NowUs();
  rc = start(&rate);
  int64_t t1 = NowUs();
  if (rc != 0) {
    std::printf("start\t%d\n", rc);
    return 5;
  }
  const int64_t simStart = static_cast<int64_t>(sdk.SimLastStartMicroseconds());

  Probe sleeper, poller;
  sleeper.place.role = 1;
  poller.place.role = 2;
  std::thread sleeperThread(Sleeper, &sleeper);
  std::thread pollerThread(Poller, &poller, &sdk, rate, g_channels);
  while (!sleeper.ready.load() || !poller.ready.load() || (!g_haveWorkerClock.load() && NowUs() - t1 < 2000000))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The CPU times are taken over one window for all three threads, opened
  // once each has made its first passes: what a thread does once (the
  // worker's first fill of its whole buffer, the poller's set-up) is not the
  // steady cost of a pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const char* cpuClock = "the thread's CPU clock (ns)";
#if defined(_WIN32)
  cpuClock = "GetThreadTimes (timer ticks)";
  if (g_haveWorkerClock.load()) {
    CpuClock* measured[] = {&g_workerClock, &sleeper.clock, &poller.clock};
    if (FindTasks(measured, "wsp", 3) == 3)
      cpuClock = "the Wine tasks' run time (ns, /proc schedstat)";
    else
      for (CpuClock* c : measured) c->schedstat.clear();  // all three by one clock
  }
#endif
  auto clocks = [&](double* cpu) {
    // Less each thread's moves, at their wall time: no more than the thread
    // spent on them, so a ratio to the sleeper is never flattered by them.
    auto less = [](double seconds, const Placement& place) {
      return seconds < 0 ? seconds : seconds - static_cast<double>(place.moveStamps.load()) * g_secondsPerStamp;
    };
    cpu[0] = g_haveWorkerClock.load() ? less(CpuSeconds(g_workerClock), g_workerPlace) : -1;
    cpu[1] = less(CpuSeconds(sleeper.clock), sleeper.place);
    cpu[2] = poller.problem ? -1 : less(CpuSeconds(poller.clock), poller.place);
    cpu[3] = static_cast<double>(g_hostStamps.load(std::memory_order_relaxed));  // stamps, not seconds
  };
  // The window is read in kParts parts as well: how far the shares move
  // within one run shows how far a figure of the whole window can be trusted.
  constexpr int kParts = 6;
  double cpu0[4], cpu1[4];
  double partCpu[kParts + 1][4];
  int64_t partAt[kParts + 1];
  // The stamps' rate for the window itself (the moves taken out at its
  // instants, the phases' length); the figures printed take the rate over the
  // whole run.
  g_secondsPerStamp = StampScale{scale.first, ReadPair()}.SecondsPerStamp();
  // The phases: whole rounds over the cores in each part of the window, so
  // that in every part every thread spends the same time on every core; and
  // a third of a second or more each, as a move costs tens of microseconds.
  g_cores = ProcessCores();
  const bool rotate = g_cores.size() >= 3 && !std::getenv("BRX_BENCH_STAY");
  int64_t phaseUs = 0;
  if (rotate) {
    const double n = static_cast<double>(g_cores.size());
    const double rounds = std::max(1.0, std::floor(seconds / kParts / (0.333 * n)));
    phaseUs = static_cast<int64_t>(seconds * 1e6 / kParts / (rounds * n));
    g_phaseStamps = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(phaseUs) * 1e-6 / g_secondsPerStamp));
  }
  const int64_t window0 = NowUs();
  if (rotate) g_rotateFrom = Stamp();
  clocks(cpu0);
  std::copy(cpu0, cpu0 + 4, partCpu[0]);
  partAt[0] = window0;
  for (int i = 1; i <= kParts; ++i) {
    const int64_t end = window0 + static_cast<int64_t>(seconds * 1e6 * i / kParts);
    std::this_thread::sleep_for(std::chrono::microseconds(std::max<int64_t>(0, end - NowUs())));
    partAt[i] = NowUs();
    clocks(partCpu[i]);
  }
  int64_t t2 = partAt[kParts];
  std::copy(partCpu[kParts], partCpu[kParts] + 4, cpu1);
  int64_t t2b = NowUs();
  g_stop = true;
  sleeperThread.join();
  pollerThread.join();
  int64_t t3 = NowUs();
  rc = stop();
  int64_t t4 = NowUs();
  scale.last = ReadPair();
  if (rc != 0) std::printf("stop\t%d\n", rc);
  if (poller.problem) std::fprintf(stderr, "%s\n", poller.problem);

  // Frames the clock produced until Stop stopped the amplifier (its first act).
  const double produced = static_cast<double>(t3 - simStart) * rate / 1e6;
  std::vector<double> delay;
  std::vector<double> period;
  size_t kept = std::min(g_rec.count, g_rec.arrival.size());
  double burst = -1;
  double previousArrival = 0;
  size_t framesInWindow = 0;  // arrived within the CPU clocks' window
  for (size_t i = 0; i < kept; ++i) {
    const double arrival = scale.Us(g_rec.arrival[i]);
    if (arrival > static_cast<double>(t2)) break;
    if (arrival >= static_cast<double>(window0)) ++framesInWindow;
    double due = static_cast<double>(g_rec.index[i]) * 1e6 / rate;
    delay.push_back((arrival - static_cast<double>(simStart) - due) / 1000.0);
    if (i > 0 && arrival - previousArrival > kBurstGapUs) {
      if (burst >= 0) period.push_back((arrival - burst) / 1000.0);
      burst = arrival;
    }
    previousArrival = arrival;
  }
  const double workerWall = (t2 - t1) / 1e6;
  auto share = [&](int i) {
    return cpu0[i] >= 0 && cpu1[i] >= 0 ? (cpu1[i] - cpu0[i]) / ((t2 - window0) / 1e6) : -1.0;
  };
  const char* pause = Pauser().Kind();
  std::printf("device\t%.40s\tchannels=%d\n", info.name, g_channels);
  std::printf("rate\t%u\n", rate);
  std::printf("seconds\t%.3f\n", workerWall);
  std::printf("start_call_ms\t%.3f\n", (t1 - t0) / 1000.0);
  std::printf("start_pin\t%.3f\t%.3f\n", (simStart - t0) / 1000.0, (t1 - simStart) / 1000.0);
  std::printf("stop_call_ms\t%.3f\n", (t4 - t3) / 1000.0);
  std::printf("cpu_read_ms\t%.3f\n", (t2b - t2) / 1000.0);
  std::printf("delivered\t%zu\n", g_rec.count);
  std::printf("produced\t%.0f\n", produced);
  std::printf("counter_gaps\t%d\tframes_lost_in_gaps=%" PRId64 "\n", g_rec.gaps, g_rec.lostInGaps);
  std::printf("bad_args\t%d\n", g_rec.badArgs);
  std::printf("pause\t%s\n", pause);
  std::printf("stamps\t%s\n", g_tsc ? "time-stamp counter, mapped to the steady clock" : "steady clock");
  std::printf("cpu_clock\t%s\n", cpuClock);
  std::printf("cpu_window_s\t%.3f\n", (t2 - window0) / 1e6);
  const double secondsPerStamp = scale.SecondsPerStamp();
  if (rotate) {
    auto moveUs = [&](const Placement& p) {
      return static_cast<double>(p.moveStamps.load()) * secondsPerStamp * 1e6 / std::max(1, p.moves);
    };
    std::printf("move_us\t%.1f\t%.1f\t%.1f\n", moveUs(g_workerPlace), moveUs(sleeper.place), moveUs(poller.place));
    std::printf("placement\trotating\tcores=%zu\tphase_ms=%.1f\tmoves=%d/%d/%d\trefused=%d\n", g_cores.size(),
                phaseUs / 1000.0, g_workerPlace.moves, sleeper.place.moves, poller.place.moves,
                g_workerPlace.refused + sleeper.place.refused + poller.place.refused);
  } else {
    std::printf("placement\tthe system's\n");
  }
  std::printf("host_callback_ns_per_frame\t%.1f\n", RecordCostNs(g_channels));
  // The host's own time in the callback, where it ran: stamps to seconds.
  if (g_tsc && framesInWindow > 0) {
    const double host = (cpu1[3] - cpu0[3]) * secondsPerStamp;
    std::printf("host_in_callback_share\t%.6f\n", host / ((t2 - window0) / 1e6));
    std::printf("host_in_callback_ns_per_frame\t%.1f\n", host * 1e9 / static_cast<double>(framesInWindow));
  }
  for (int i = 1; i <= kParts; ++i) {
    const double wall = (partAt[i] - partAt[i - 1]) / 1e6;
    std::printf("cpu_part\t%.6f\t%.6f\t%.6f\t%.6f\n", (partCpu[i][0] - partCpu[i - 1][0]) / wall,
                (partCpu[i][1] - partCpu[i - 1][1]) / wall, (partCpu[i][2] - partCpu[i - 1][2]) / wall,
                g_tsc ? (partCpu[i][3] - partCpu[i - 1][3]) * secondsPerStamp / wall : -1.0);
  }
  std::printf("worker_cpu_share\t%.6f\n", share(0));
  std::printf("sleeper_cpu_share\t%.6f\n", share(1));
  std::printf("poller_cpu_share\t%.6f\n", share(2));
  std::printf("sleeper_period_ms\t%.3f\n",
              sleeper.wakes ? (t3 - sleeper.started) / 1000.0 / static_cast<double>(sleeper.wakes) : -1.0);
  {
    std::vector<double> us;
    for (int64_t c : poller.callStamps) us.push_back(static_cast<double>(c) * secondsPerStamp * 1e6);
    std::printf("poller_call_us\t%.2f\t%.2f\t%.2f\n", Percentile(us, 0.1), Percentile(us, 0.5), Percentile(us, 0.9));
  }
  std::printf("poller_reads\t%" PRId64 "\tbytes=%" PRId64 "\n", poller.reads, poller.bytes);
  std::printf("pass_period_ms\t%.3f\t%.3f\t%.3f\n", Percentile(period, 0.5), Percentile(period, 0.01),
              Percentile(period, 0.99));
  std::printf("delay_ms_median\t%.2f\n", Percentile(delay, 0.5));
  std::printf("delay_ms_p99\t%.2f\n", Percentile(delay, 0.99));
  std::printf("delay_ms_max\t%.2f\n", Percentile(delay, 1.0));
  std::printf("delay_ms_min\t%.2f\n", Percentile(delay, 0.0));
  CloseClock(g_workerClock);
  CloseClock(sleeper.clock);
  CloseClock(poller.clock);
#if defined(_WIN32)
  FreeLibrary(sdkModule);
  FreeLibrary(library);
#else
  dlclose(sdkModule);
  dlclose(library);
#endif
  return 0;
}
