// A host as real programs are: built as a module of its own, it loads the
// library by path and does one of the things a real host does at the worst
// moment, then reports on stdout (one tab-separated line per step).
//
//   brx_real_host LIBRARY exit POINT   acquire, then return from main without
//                                      Stop or unload while the worker is at
//                                      POINT: log (inside a log write, holding
//                                      the log's lock), callback (inside the
//                                      host's callback), read (inside the
//                                      SDK's GetSamples)
//   brx_real_host LIBRARY throw        the first callback throws a C++
//                                      exception out of this module
// (real_host_seh.c is the plain C host whose callback raises a structured
// exception.)
//
// The points are reached by hooks of this process's own: the library's import
// of the file write (Windows) or the write symbol (POSIX) blocks on the worker
// thread, and the SDK's GetSamples is patched to block. Nothing is timed: the
// host waits (bounded) until the worker says it is there.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "BrevanixDLL.h"

namespace {

std::atomic<int> g_armed{0};      // 1: the next worker log write, callback or read blocks
std::atomic<int> g_reached{0};    // set by the blocked worker
std::atomic<long> g_callbacks{0};
std::string g_point;
std::thread::id g_mainThread;

[[noreturn]] void BlockForever() {
  // Disarmed at once: only this thread stops here, and later writes (the
  // sanitizers' reports at exit) pass.
  g_armed = 0;
  g_reached = 1;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

bool OnWorker() { return std::this_thread::get_id() != g_mainThread; }

void BRX_CALL OnData(int32_t, int32_t, float*) {
  ++g_callbacks;
  if (g_point == "callback" && g_armed.load()) BlockForever();
}

void BRX_CALL Throwing(int32_t, int32_t, float*) {
  if (!g_armed.load()) return;
  ++g_callbacks;
  throw std::runtime_error("thrown by the host's callback");
}

#if defined(_WIN32)
using WriteFileFn = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
WriteFileFn g_realWriteFile = nullptr;

BOOL WINAPI HookedWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
  if (g_point == "log" && g_armed.load() && OnWorker()) BlockForever();
  return g_realWriteFile(file, data, size, written, overlapped);
}

// Points the library's import of WriteFile at the hook.
bool HookLibraryWrites(void* library) {
  auto* base = static_cast<unsigned char*>(library);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  void* real = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "WriteFile"));
  g_realWriteFile = reinterpret_cast<WriteFileFn>(real);
  for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name != 0; ++imp) {
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), "WriteFile") != 0) continue;
      DWORD old;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(&HookedWriteFile);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      return true;
    }
  }
  return false;
}

void* SdkGetSamples() {
  HMODULE sdk = GetModuleHandleA("Corvanta_SDK.dll");
  return sdk ? reinterpret_cast<void*>(GetProcAddress(sdk, "GetSamples")) : nullptr;
}

bool MakeWritable(void* code, size_t size) {
  DWORD old;
  return VirtualProtect(code, size, PAGE_EXECUTE_READWRITE, &old) != 0;
}
#else
// The library's write() resolves to this definition of the program's (it is
// exported): the worker's log writes block here when armed.
extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* data, size_t size) {
  if (g_point == "log" && g_armed.load() && OnWorker()) BlockForever();
  return syscall(SYS_write, fd, data, size);
}

bool HookLibraryWrites(void*) { return true; }

void* SdkGetSamples() {
  std::string path;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        const char* name = info->dlpi_name;
        size_t n = std::strlen(name);
        constexpr char kSdk[] = "libCorvanta_SDK.so";
        if (n >= sizeof kSdk - 1 && std::strcmp(name + n - (sizeof kSdk - 1), kSdk) == 0)
          *static_cast<std::string*>(out) = name;
        return 0;
      },
      &path);
  void* sdk = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  return sdk ? dlsym(sdk, "GetSamples") : nullptr;
}

bool MakeWritable(void* code, size_t size) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t first = reinterpret_cast<uintptr_t>(code) & ~(page - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(code) + size;
  return mprotect(reinterpret_cast<void*>(first), end - first, PROT_READ | PROT_WRITE | PROT_EXEC) == 0;
}
#endif

// What the patched GetSamples runs: it never returns.
int32_t BlockedRead() { BlockForever(); }

// Overwrites the start of the SDK's GetSamples with a jump to BlockedRead.
bool PatchSdkRead() {
  auto* code = static_cast<unsigned char*>(SdkGetSamples());
  if (code == nullptr) return false;
  const uintptr_t target = reinterpret_cast<uintptr_t>(&BlockedRead);
#if defined(__x86_64__)
  unsigned char jump[12] = {0x48, 0xB8};  // movabs rax, target; jmp rax
  std::memcpy(jump + 2, &target, 8);
  jump[10] = 0xFF;
  jump[11] = 0xE0;
#else
  unsigned char jump[5] = {0xE9};  // jmp rel32
  const int32_t rel = static_cast<int32_t>(target - (reinterpret_cast<uintptr_t>(code) + 5));
  std::memcpy(jump + 1, &rel, 4);
#endif
  if (!MakeWritable(code, sizeof jump)) return false;
  std::memcpy(code, jump, sizeof jump);
  return true;
}

void* Symbol(void* library, const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
  return dlsym(library, name);
#endif
}

bool WaitReached() {
  // A bound against a point that is never reached, not a measure of speed.
  for (int i = 0; i < 2000 && !g_reached.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return g_reached.load() != 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  g_mainThread = std::this_thread::get_id();
  if (argc < 3) {
    std::fprintf(stderr, "usage: brx_real_host LIBRARY exit POINT | throw\n");
    return 2;
  }
  const std::string mode = argv[2];
  g_point = mode == "exit" && argc > 3 ? argv[3] : "";
#if defined(_WIN32)
  void* library = LoadLibraryA(argv[1]);
#else
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
#endif
  if (library == nullptr) {
    std::printf("load\tfailed\n");
    return 3;
  }
  auto init = reinterpret_cast<PFN_InitGenericDevice>(Symbol(library, "InitGenericDevice"));
  auto start = reinterpret_cast<PFN_StartGenericDevice>(Symbol(library, "StartGenericDevice"));
  auto stop = reinterpret_cast<PFN_StopGenericDevice>(Symbol(library, "StopGenericDevice"));
  if (!init || !start || !stop) return 3;

  if (mode == "throw") {
    std::printf("init\t%d\n", init(Throwing, BRX_SEARCH_USB, 0));
    uint32_t rate = 500;
    std::printf("start\t%d\n", start(&rate));
    g_armed = 1;
    for (int i = 0; i < 300 && g_callbacks.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Reached only if the process outlived the exception (by far, where the
    // exception ends it: its end takes well under this).
    std::this_thread::sleep_for(std::chrono::seconds(5));
    std::printf("survived\tcallbacks=%ld\n", g_callbacks.load());
    std::printf("stop\t%d\n", stop());
    return 0;
  }

  if (mode != "exit" || (g_point != "log" && g_point != "callback" && g_point != "read")) return 2;
  std::printf("init\t%d\n", init(OnData, BRX_SEARCH_USB, 0));
  if (g_point == "log" && !HookLibraryWrites(library)) {
    std::printf("hook\tfailed\n");
    return 4;
  }
  uint32_t rate = 500;
  std::printf("start\t%d\n", start(&rate));
  for (int i = 0; i < 300 && g_callbacks.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (g_point == "read" && !PatchSdkRead()) {
    std::printf("patch\tfailed\n");
    return 4;
  }
  g_armed = 1;
  std::printf("reached\t%s\t%d\n", g_point.c_str(), WaitReached() ? 1 : 0);
  // Without Stop and without unloading, as a host that simply ends.
  return 0;
}
