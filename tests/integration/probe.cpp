// A scripted host for the integration tests: loads the library from a path,
// the way a host does, runs the commands given on the command line and prints
// one tab-separated line per command.
//
//   brx_probe LIBRARY COMMAND...
//     version | init MODE FILTER | initnull MODE FILTER | deviceinfo |
//     channel INDEX | start RATE | stop | sleep MS | frames | unload | load
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#define CDECL_ __cdecl
#else
#include <dlfcn.h>
#include <unistd.h>
#define CDECL_
#endif

namespace {

struct DeviceInfoRec {
  char name[40], serialNumber[40], description[40], connection[40];
  int32_t frontEndType;
  uint32_t channelCount, reserved;
};
struct ChannelInfoRec {
  char name[40];
  int32_t reserved, type;
};

typedef void(CDECL_* Callback)(int32_t, int32_t, float*);
typedef int32_t(CDECL_* InitFn)(Callback, int32_t, int64_t);
typedef int32_t(CDECL_* StartFn)(uint32_t*);
typedef int32_t(CDECL_* StopFn)();
typedef int32_t(CDECL_* VersionFn)();
typedef uint8_t(CDECL_* DeviceInfoFn)(DeviceInfoRec*);
typedef uint8_t(CDECL_* ChannelInfoFn)(int32_t, ChannelInfoRec*);

void* g_library = nullptr;
InitFn g_init;
StartFn g_start;
StopFn g_stop;
VersionFn g_version;
DeviceInfoFn g_deviceInfo;
ChannelInfoFn g_channelInfo;

std::mutex g_lock;
uint64_t g_frames = 0;
int32_t g_channels = 0;
int g_badArgs = 0;
bool g_onMainThread = false;
long long g_counterGaps = 0;
int g_lastCounter = -1;
std::vector<float> g_first, g_last;
std::thread::id g_mainThread;

void CDECL_ OnData(int32_t frames, int32_t channels, float* values) {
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
  ++g_frames;
}

void* Symbol(const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(g_library), name));
#else
  return dlsym(g_library, name);
#endif
}

bool Load(const char* path) {
#if defined(_WIN32)
  g_library = LoadLibraryA(path);
  if (!g_library) {
    std::printf("load\tfailed\terror=%lu\n", GetLastError());
    return false;
  }
#else
  g_library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!g_library) {
    std::printf("load\tfailed\terror=%s\n", dlerror());
    return false;
  }
#endif
  g_init = reinterpret_cast<InitFn>(Symbol("InitGenericDevice"));
  g_start = reinterpret_cast<StartFn>(Symbol("StartGenericDevice"));
  g_stop = reinterpret_cast<StopFn>(Symbol("StopGenericDevice"));
  g_version = reinterpret_cast<VersionFn>(Symbol("GetInterfaceVersion"));
  g_deviceInfo = reinterpret_cast<DeviceInfoFn>(Symbol("GetDeviceInfo"));
  g_channelInfo = reinterpret_cast<ChannelInfoFn>(Symbol("GetChannelInfo"));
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
  const char* path = argv[1];
  if (!Load(path)) return 3;
  for (int i = 2; i < argc; ++i) {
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
      DeviceInfoRec r;
      std::memset(&r, 0x5A, sizeof r);
      int ok = g_deviceInfo(&r);
      std::printf("deviceinfo\tok=%d\tname=%.40s\tserial=%.40s\tdescription=%.40s\tconnection=%.40s\tfrontEndType=%d"
                  "\tchannelCount=%u\treserved=%u\n",
                  ok, r.name, r.serialNumber, r.description, r.connection, r.frontEndType, r.channelCount, r.reserved);
    } else if (cmd == "channel") {
      int32_t index = std::atoi(arg("INDEX"));
      ChannelInfoRec r;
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
    } else if (cmd == "unload") {
      Unload();
      std::printf("unload\tok\n");
    } else if (cmd == "load") {
      if (!Load(path)) return 3;
      std::printf("load\tok\n");
    } else {
      std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
      return 2;
    }
  }
  if (g_library) Unload();
  return 0;
}
