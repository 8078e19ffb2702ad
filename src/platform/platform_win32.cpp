#include "platform/platform.h"

#include <direct.h>
#include <windows.h>

#include <atomic>
#include <new>

namespace brx::platform {

void* OwnModule() {
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&OwnModule), &module);
  return module;
}

std::string ModuleDirectory() {
  char path[MAX_PATH * 2];
  DWORD length = GetModuleFileNameA(static_cast<HMODULE>(OwnModule()), path, sizeof path);
  if (length == 0 || length >= sizeof path) return std::string();
  std::string dir(path, length);
  size_t cut = dir.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : dir.substr(0, cut + 1);
}

LibraryHandle LoadSdkLibrary(const char* fileName, uint32_t* error) {
  // Beside our own module, by full path; its own dependencies come from its
  // folder and the safe default set.
  std::string beside = ModuleDirectory() + fileName;
  HMODULE library = nullptr;
  DWORD code = 0;
  if (!beside.empty() && GetFileAttributesA(beside.c_str()) != INVALID_FILE_ATTRIBUTES) {
    library = LoadLibraryExA(beside.c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (library == nullptr) code = GetLastError();
  } else {
    // The safe default set: the program's folder, System32 and folders added
    // with AddDllDirectory; the current directory and PATH are not searched.
    library = LoadLibraryExA(fileName, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (library == nullptr) code = GetLastError();
  }
  if (error != nullptr) *error = library ? 0u : static_cast<uint32_t>(code);
  return library;
}

void* FindSymbol(LibraryHandle library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string CurrentDirectory() {
  char buffer[260];
  if (_getcwd(buffer, sizeof buffer) == nullptr) return std::string();
  return buffer;
}

ThreadHandle StartThread(ThreadRoutine routine, void* parameter) {
  return CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(routine), parameter, 0, nullptr);
}

void WaitForThread(ThreadHandle thread) { WaitForSingleObject(static_cast<HANDLE>(thread), INFINITE); }

void CloseThread(ThreadHandle thread) { CloseHandle(static_cast<HANDLE>(thread)); }

// The pauses with a high-resolution waitable timer where the system has one:
// Sleep rounds up to the system's timer period (15.6 ms unless some program
// changed it), so a 10 ms pause would last half as long again. The timer
// period of the whole system stays as it is.
//
// One idle timer is kept for the next pause: the worker takes it, waits on it
// and puts it back, so it creates one timer per run of the library rather than
// one per pause. A timer is only set and waited on by the thread holding it;
// a thread that finds none idle (another is sleeping) makes its own, and the
// spare is closed when it comes back.
namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

std::atomic<HANDLE> g_idleTimer{nullptr};
std::atomic<bool> g_noHighResolutionTimer{false};

struct IdleTimerRelease {
  ~IdleTimerRelease() {
    if (HANDLE timer = g_idleTimer.exchange(nullptr)) CloseHandle(timer);
  }
} g_idleTimerRelease;

}  // namespace

void SleepMs(uint32_t milliseconds) {
  if (milliseconds == 0 || g_noHighResolutionTimer.load(std::memory_order_relaxed)) {
    Sleep(milliseconds);
    return;
  }
  HANDLE timer = g_idleTimer.exchange(nullptr, std::memory_order_acquire);
  if (timer == nullptr) {
    timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                   TIMER_MODIFY_STATE | SYNCHRONIZE);
    if (timer == nullptr) {
      // Systems before the high-resolution timer refuse the flag as invalid.
      if (GetLastError() == ERROR_INVALID_PARAMETER) g_noHighResolutionTimer.store(true);
      Sleep(milliseconds);
      return;
    }
  }
  LARGE_INTEGER due;
  due.QuadPart = -10000LL * milliseconds;  // relative, in 100 ns
  if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE))
    WaitForSingleObject(timer, INFINITE);
  else
    Sleep(milliseconds);
  if (HANDLE spare = g_idleTimer.exchange(timer, std::memory_order_acq_rel)) CloseHandle(spare);
}

uint64_t MonotonicMicroseconds() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart / frequency.QuadPart * 1000000 +
                               (now.QuadPart % frequency.QuadPart) * 1000000 / frequency.QuadPart);
}

static_assert(sizeof(CRITICAL_SECTION) <= 64, "lock storage too small");

Lock::Lock() { InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
Lock::~Lock() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
void Lock::Enter() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }
void Lock::Leave() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage_)); }

}  // namespace brx::platform
