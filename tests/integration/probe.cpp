// A scripted host for the integration tests: loads the library from a path,
// the way a host does, runs the commands given on the command line and prints
// one tab-separated line per command.
//
//   brx_probe [--cwd DIR] LIBRARY COMMAND...
//     version | init MODE FILTER | initnull MODE FILTER | deviceinfo | deviceinfohex |
//     channel INDEX | start RATE | stop | sleep MS | frames | unload | load
//   host misuse and soak (reliability tests):
//     startnull | deviceinfonull | channelnull INDEX | channelcheck INDEX | slowcallback MS |
//     threads | cycles N RATE | inits N MODE FILTER | cpu | counter
//   the 64-bit bridge's helper process (Windows):
//     helpers (how many child processes run it) | killhelper | throwcallback (the
//     next callback throws)
//   re-entry and concurrency:
//     callbackcalls (the next callback calls Stop, Init, Start and both info
//     exports) | reentry (their results) | hammer MS (two threads calling
//     Start/Stop and Init/Start/Stop for MS milliseconds)
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>
#endif

#include "BrevanixDLL.h"

namespace {


void* g_library = nullptr;
PFN_InitGenericDevice g_init;
PFN_StartGenericDevice g_start;
PFN_StopGenericDevice g_stop;
PFN_GetInterfaceVersion g_version;
PFN_GetDeviceInfo g_deviceInfo;
PFN_GetChannelInfo g_channelInfo;

std::mutex g_lock;
uint64_t g_frames = 0;
int32_t g_channels = 0;
int g_badArgs = 0;
bool g_onMainThread = false;
long long g_counterGaps = 0;
int g_lastCounter = -1;
std::vector<float> g_first, g_last;
std::thread::id g_mainThread;
std::atomic<int> g_callbackSleepMs{0};
// Counter continuity counted strictly: every frame after the first whose last
// channel is not the previous counter + 1 (mod 16384), and frames whose last
// channel is no counter value at all (garbage).
long long g_strictGaps = 0, g_foreignFrames = 0, g_lostFrames = 0;
int g_strictLast = 0;
bool g_strictSeen = false;
// CPU time of the thread that runs the callbacks (the library's worker), taken
// now and then from inside the callback, and the wall time of the same moments.
std::atomic<long long> g_workerCpuUs{-1}, g_workerCpuFirstUs{-1};
std::atomic<long long> g_workerWallUs{-1}, g_workerWallFirstUs{-1};

long long ThreadCpuUs() {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return -1;
  auto v = [](const FILETIME& f) { return (static_cast<long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return (v(kernel) + v(user)) / 10;
#else
  timespec ts;
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return -1;
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
#endif
}

long long WallUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Threads of this process, the library's included.
int ThreadCount() {
#if defined(_WIN32)
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  int n = 0;
  DWORD self = GetCurrentProcessId();
  for (BOOL ok = Thread32First(snap, &entry); ok; ok = Thread32Next(snap, &entry))
    if (entry.th32OwnerProcessID == self) ++n;
  CloseHandle(snap);
  return n;
#else
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
#endif
}

void Record(int32_t frames, int32_t channels, float* values) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (frames != 1 || channels <= 0 || channels > 80 || values == nullptr) {
    ++g_badArgs;
    return;
  }
  if (std::this_thread::get_id() == g_mainThread) g_onMainThread = true;
  g_channels = channels;
  g_last.assign(values, values + channels);
  if (g_frames == 0) g_first = g_last;
  int counter = static_cast<int>(values[channels - 1]);
  if (g_lastCounter >= 0 && counter != (g_lastCounter + 1) % 16384) ++g_counterGaps;
  g_lastCounter = counter;
  float last = values[channels - 1];
  int strict = (last >= 0.0f && last < 16384.0f) ? static_cast<int>(last) : -1;
  if (strict < 0) ++g_foreignFrames;
  if (g_strictSeen && strict != (g_strictLast + 1) % 16384) {
    ++g_strictGaps;
    // Frames skipped between two real counter values (a repeat counts 16383).
    if (strict >= 0 && g_strictLast >= 0) g_lostFrames += (strict - g_strictLast - 1 + 16384) % 16384;
  }
  g_strictSeen = true;
  g_strictLast = strict;
  ++g_frames;
  if ((g_frames & 255) == 1) {
    long long cpu = ThreadCpuUs(), wall = WallUs();
    if (g_workerCpuFirstUs < 0) {
      g_workerCpuFirstUs = cpu;
      g_workerWallFirstUs = wall;
    }
    g_workerCpuUs = cpu;
    g_workerWallUs = wall;
  }
}

// 1: the next callback calls the control exports and the info exports from
// the worker thread; 2: it has, with these results.
std::atomic<int> g_reentry{0};
int32_t g_reStop = 99, g_reInit = 99, g_reStart = 99;
int g_reDeviceInfo = 99, g_reChannel = 99;

void BRX_CALL OnData(int32_t frames, int32_t channels, float* values);

void CallFromTheCallback() {
  g_reStop = g_stop();
  g_reInit = g_init(OnData, 2, 0);
  uint32_t rate = 500;
  g_reStart = g_start(&rate);
  DeviceInfo device;
  g_reDeviceInfo = g_deviceInfo(&device);
  ChannelInfo channel;
  g_reChannel = g_channelInfo(0, &channel);
  g_reentry = 2;
}

// 1: the next callback throws (the 64-bit bridge's barrier catches it).
std::atomic<int> g_throw{0};

void BRX_CALL OnData(int32_t frames, int32_t channels, float* values) {
  Record(frames, channels, values);
  if (g_reentry == 1) CallFromTheCallback();
  if (g_throw.exchange(0) == 1) throw std::runtime_error("the probe's callback throws");
  // A slow host: the pause is outside the probe's lock.
  int pause = g_callbackSleepMs;
  if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
}

void* Symbol(const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(g_library), name));
#else
  return dlsym(g_library, name);
#endif
}

#if defined(_WIN32)
// Argument i as the command line gave it, in UTF-16: a folder outside the
// ANSI code page must work too.
std::wstring WideArgument(int index) {
  static std::vector<std::wstring> arguments = [] {
    std::vector<std::wstring> all;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 0; wide != nullptr && i < count; ++i) all.emplace_back(wide[i]);
    LocalFree(wide);
    return all;
  }();
  return index < static_cast<int>(arguments.size()) ? arguments[index] : std::wstring();
}
#endif

bool EnterDirectory(int index, const char* path) {
#if defined(_WIN32)
  (void)path;
  return SetCurrentDirectoryW(WideArgument(index).c_str()) != 0;
#else
  (void)index;
  return chdir(path) == 0;
#endif
}

bool Load(int index, const char* path) {
#if defined(_WIN32)
  (void)path;
  g_library = LoadLibraryW(WideArgument(index).c_str());
  if (!g_library) {
    std::printf("load\tfailed\terror=%lu\n", GetLastError());
    return false;
  }
#else
  (void)index;
  g_library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!g_library) {
    std::printf("load\tfailed\terror=%s\n", dlerror());
    return false;
  }
#endif
  g_init = reinterpret_cast<PFN_InitGenericDevice>(Symbol("InitGenericDevice"));
  g_start = reinterpret_cast<PFN_StartGenericDevice>(Symbol("StartGenericDevice"));
  g_stop = reinterpret_cast<PFN_StopGenericDevice>(Symbol("StopGenericDevice"));
  g_version = reinterpret_cast<PFN_GetInterfaceVersion>(Symbol("GetInterfaceVersion"));
  g_deviceInfo = reinterpret_cast<PFN_GetDeviceInfo>(Symbol("GetDeviceInfo"));
  g_channelInfo = reinterpret_cast<PFN_GetChannelInfo>(Symbol("GetChannelInfo"));
  if (!g_init || !g_start || !g_stop || !g_version || !g_deviceInfo || !g_channelInfo) {
    std::printf("load\tmissing-export\n");
    return false;
  }
  return true;
}

void Unload() {
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(g_library));
#else
  dlclose(g_library);
#endif
  g_library = nullptr;
}

#if defined(_WIN32)
// Child processes of this one that run the bridge's helper; with kill set,
// each is terminated the way a crash would end it.
int BridgeHelpers(bool kill) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  int n = 0;
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    if (entry.th32ParentProcessID != GetCurrentProcessId() || _wcsicmp(entry.szExeFile, L"brevanix_bridge32.exe") != 0)
      continue;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 entry.th32ProcessID);
    if (process == nullptr) continue;  // ended since the snapshot
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
      ++n;
      if (kill && TerminateProcess(process, 9)) WaitForSingleObject(process, 5000);
    }
    CloseHandle(process);
  }
  CloseHandle(snap);
  return n;
}
#else
int BridgeHelpers(bool) { return 0; }
#endif

std::string Floats(const std::vector<float>& v) {
  std::string out;
  char item[32];
  for (size_t i = 0; i < v.size(); ++i) {
    std::snprintf(item, sizeof item, "%s%.9g", i ? "," : "", static_cast<double>(v[i]));
    out += item;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  g_mainThread = std::this_thread::get_id();
  if (argc < 2) {
    std::fprintf(stderr, "usage: brx_probe LIBRARY COMMAND...\n");
    return 2;
  }
  int first = 1;
  // --cwd DIR: the host enters its working directory itself before it loads
  // the library (Wine starts no program in a directory of MAX_PATH or more).
  if (argc > 3 && std::strcmp(argv[1], "--cwd") == 0) {
    if (!EnterDirectory(2, argv[2])) {
      std::printf("cwd\tfailed\n");
      return 3;
    }
    first = 3;
  }
  if (!Load(first, argv[first])) return 3;
  for (int i = first + 1; i < argc; ++i) {
    std::string cmd = argv[i];
    auto arg = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs %s\n", cmd.c_str(), what);
        std::exit(2);
      }
      return argv[++i];
    };
    if (cmd == "version") {
      std::printf("version\t%d\n", g_version());
    } else if (cmd == "init" || cmd == "initnull") {
      int32_t mode = std::atoi(arg("MODE"));
      int64_t filter = std::strtoll(arg("FILTER"), nullptr, 10);
      std::printf("%s\t%d\n", cmd.c_str(), g_init(cmd == "init" ? OnData : nullptr, mode, filter));
    } else if (cmd == "deviceinfo") {
      DeviceInfo r;
      std::memset(&r, 0x5A, sizeof r);
      int ok = g_deviceInfo(&r);
      std::printf("deviceinfo\tok=%d\tname=%.40s\tserial=%.40s\tdescription=%.40s\tconnection=%.40s\tfrontEndType=%d"
                  "\tchannelCount=%u\treserved=%u\n",
                  ok, r.name, r.serialNumber, r.description, r.connection, r.frontEndType, r.channelCount, r.reserved);
    } else if (cmd == "deviceinfohex") {
      // The texts of the record byte for byte, for texts with control characters.
      DeviceInfo r;
      std::memset(&r, 0, sizeof r);
      g_deviceInfo(&r);
      auto hex = [](const char* text, size_t size) {
        std::string out;
        char pair[3];
        for (size_t k = 0; k < size && text[k] != '\0'; ++k) {
          std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(text[k]));
          out += pair;
        }
        return out;
      };
      std::string name = hex(r.name, sizeof r.name), description = hex(r.description, sizeof r.description);
      std::printf("deviceinfohex\tname=%s\tdescription=%s\n", name.c_str(), description.c_str());
    } else if (cmd == "channel") {
      int32_t index = std::atoi(arg("INDEX"));
      ChannelInfo r;
      std::memset(&r, 0x5A, sizeof r);
      int ok = g_channelInfo(index, &r);
      if (ok)
        std::printf("channel\t%d\tok=1\tname=%.40s\treserved=%d\ttype=%d\n", index, r.name, r.reserved, r.type);
      else
        std::printf("channel\t%d\tok=0\n", index);
    } else if (cmd == "start") {
      uint32_t rate = static_cast<uint32_t>(std::strtoul(arg("RATE"), nullptr, 10));
      int32_t rc = g_start(&rate);
      std::printf("start\t%d\trate=%u\n", rc, rate);
    } else if (cmd == "stop") {
      int32_t rc = g_stop();
      std::lock_guard<std::mutex> hold(g_lock);
      std::printf("stop\t%d\tframes=%llu\n", rc, static_cast<unsigned long long>(g_frames));
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg("MS"))));
    } else if (cmd == "frames") {
      std::lock_guard<std::mutex> hold(g_lock);
      std::printf("frames\tcount=%llu\tchannels=%d\tbadArgs=%d\tonMainThread=%d\tcounterGaps=%lld\tfirst=%s\tlast=%s\n",
                  static_cast<unsigned long long>(g_frames), g_channels, g_badArgs, g_onMainThread ? 1 : 0,
                  g_counterGaps, Floats(g_first).c_str(), Floats(g_last).c_str());
    } else if (cmd == "reset") {
      std::lock_guard<std::mutex> hold(g_lock);
      g_frames = 0;
      g_lastCounter = -1;
      g_counterGaps = 0;
      g_strictGaps = 0;
      g_foreignFrames = 0;
      g_lostFrames = 0;
      g_strictSeen = false;
    } else if (cmd == "startnull") {
      std::printf("startnull\t%d\n", g_start(nullptr));
    } else if (cmd == "deviceinfonull") {
      std::printf("deviceinfonull\t%d\n", g_deviceInfo(nullptr));
    } else if (cmd == "channelnull") {
      int32_t index = std::atoi(arg("INDEX"));
      std::printf("channelnull\t%d\t%d\n", index, g_channelInfo(index, nullptr));
    } else if (cmd == "channelcheck") {
      // Whether a refused index leaves the host's record as it was.
      int32_t index = static_cast<int32_t>(std::strtol(arg("INDEX"), nullptr, 10));
      ChannelInfo r;
      std::memset(&r, 0x5A, sizeof r);
      int ok = g_channelInfo(index, &r);
      bool untouched = true;
      for (size_t b = 0; b < sizeof r; ++b) untouched = untouched && reinterpret_cast<unsigned char*>(&r)[b] == 0x5A;
      std::printf("channelcheck\t%d\tok=%d\tuntouched=%d\n", index, ok, untouched ? 1 : 0);
    } else if (cmd == "throwcallback") {
      g_throw = 1;
      std::printf("throwcallback\t1\n");
    } else if (cmd == "slowcallback") {
      g_callbackSleepMs = std::atoi(arg("MS"));
      std::printf("slowcallback\t%d\n", g_callbackSleepMs.load());
    } else if (cmd == "threads") {
      std::printf("threads\t%d\n", ThreadCount());
    } else if (cmd == "cycles") {
      // N start/stop pairs back to back on one initialisation.
      int n = std::atoi(arg("N"));
      uint32_t request = static_cast<uint32_t>(std::strtoul(arg("RATE"), nullptr, 10));
      int started = 0, stopped = 0, firstStart = 0, firstStop = 0;
      for (int k = 0; k < n; ++k) {
        uint32_t rate = request;
        int32_t rc = g_start(&rate);
        if (rc == 0) ++started; else if (firstStart == 0) firstStart = rc;
        rc = g_stop();
        if (rc == 0) ++stopped; else if (firstStop == 0) firstStop = rc;
      }
      std::lock_guard<std::mutex> hold(g_lock);
      std::printf("cycles\tn=%d\tstarted=%d\tstopped=%d\tfirstStartError=%d\tfirstStopError=%d\tframes=%llu\tthreads=%d\n",
                  n, started, stopped, firstStart, firstStop, static_cast<unsigned long long>(g_frames), ThreadCount());
    } else if (cmd == "inits") {
      int n = std::atoi(arg("N"));
      int32_t mode = std::atoi(arg("MODE"));
      int64_t filter = std::strtoll(arg("FILTER"), nullptr, 10);
      int ok = 0, firstError = 0;
      for (int k = 0; k < n; ++k) {
        int32_t rc = g_init(OnData, mode, filter);
        if (rc == 0) ++ok; else if (firstError == 0) firstError = rc;
      }
      std::printf("inits\tn=%d\tok=%d\tfirstError=%d\tthreads=%d\n", n, ok, firstError, ThreadCount());
    } else if (cmd == "counter") {
      std::lock_guard<std::mutex> hold(g_lock);
      std::printf("counter\tframes=%llu\tgaps=%lld\tlost=%lld\tforeign=%lld\n",
                  static_cast<unsigned long long>(g_frames), g_strictGaps, g_lostFrames, g_foreignFrames);
    } else if (cmd == "cpu") {
      long long cpu = g_workerCpuUs - g_workerCpuFirstUs, wall = g_workerWallUs - g_workerWallFirstUs;
      std::printf("cpu\tworkerCpuUs=%lld\twallUs=%lld\n", cpu, wall);
    } else if (cmd == "helpers") {
      std::printf("helpers\t%d\n", BridgeHelpers(false));
    } else if (cmd == "killhelper") {
      std::printf("killhelper\t%d\n", BridgeHelpers(true));
    } else if (cmd == "callbackcalls") {
      g_reentry = 1;
      std::printf("callbackcalls\tarmed\n");
    } else if (cmd == "reentry") {
      // The results are the worker's until it has said done.
      const bool done = g_reentry.load() == 2;
      if (done)
        std::printf("reentry\tdone=1\tstop=%d\tinit=%d\tstart=%d\tdeviceinfo=%d\tchannel=%d\n", g_reStop, g_reInit,
                    g_reStart, g_reDeviceInfo, g_reChannel);
      else
        std::printf("reentry\tdone=0\n");
    } else if (cmd == "hammer") {
      int ms = std::atoi(arg("MS"));
      std::mutex seenLock;
      std::set<std::string> seen;
      std::atomic<long> calls{0};
      std::atomic<bool> go{true};
      auto note = [&](const char* op, int32_t rc) {
        ++calls;
        std::lock_guard<std::mutex> hold(seenLock);
        seen.insert(std::string(op) + ":" + std::to_string(rc));
      };
      auto startStop = [&] {
        while (go) {
          uint32_t rate = 1024;
          note("start", g_start(&rate));
          note("stop", g_stop());
        }
      };
      auto initStartStop = [&] {
        while (go) {
          note("init", g_init(OnData, 2, 0));
          uint32_t rate = 1024;
          note("start", g_start(&rate));
          note("stop", g_stop());
        }
      };
      std::thread first(startStop), second(initStartStop);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      go = false;
      first.join();
      second.join();
      std::string results;
      for (const std::string& r : seen) results += (results.empty() ? "" : ",") + r;
      std::printf("hammer\tcalls=%ld\tresults=%s\n", calls.load(), results.c_str());
    } else if (cmd == "unload") {
      Unload();
      std::printf("unload\tok\n");
    } else if (cmd == "load") {
      if (!Load(first, argv[first])) return 3;
      std::printf("load\tok\n");
    } else {
      std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
      return 2;
    }
  }
  if (g_library) Unload();
  return 0;
}
