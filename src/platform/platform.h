// The few operating-system services the device code and the log need, behind
// one small interface with a Win32 and a POSIX implementation. device/ and log/
// include this header, never windows.h.
#pragma once

#include <cstdint>
#include <string>

#if defined(_WIN32)
#define BRX_STDCALL __stdcall
#else
#define BRX_STDCALL
#endif

namespace brx::platform {

using LibraryHandle = void*;
using ThreadHandle = void*;
using ThreadRoutine = unsigned long(BRX_STDCALL*)(void* parameter);

// Loads a library that is shipped next to this one, from safe places only:
// first the file beside the module that contains this code, by full path; then
// the system's safe default set (the host program's folder, the system folder,
// folders the host added). Never the current directory or PATH. On failure
// returns null and *error receives the system's error code (126 when the file
// is nowhere). On POSIX "Name.dll" is looked for as "libName.so".
LibraryHandle LoadSdkLibrary(const char* fileName, uint32_t* error);
void* FindSymbol(LibraryHandle library, const char* name);

// Folder that holds the module containing this code, with a trailing separator.
std::string ModuleDirectory();

#if defined(_WIN32)
// The module that holds this code (an HMODULE): the DLL in the product, the
// program itself when the core is linked statically into a test. Never the
// host's executable.
void* OwnModule();
#endif

// Current working directory as the C runtime reports it into a 260-byte
// buffer; empty when it does not fit.
std::string CurrentDirectory();
constexpr char kPathSeparator =
#if defined(_WIN32)
    '\\';
#else
    '/';
#endif

// A thread that starts at once, with the default stack size. Null on failure.
ThreadHandle StartThread(ThreadRoutine routine, void* parameter);
// Waits until the thread has ended; returns at once when it already has.
void WaitForThread(ThreadHandle thread);
void CloseThread(ThreadHandle thread);

void SleepMs(uint32_t milliseconds);

// Microseconds of a monotonic clock, for measurements only.
uint64_t MonotonicMicroseconds();

// A non-recursive lock: a critical section on Win32, a mutex on POSIX.
class Lock {
public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void Enter();
  void Leave();

private:
  alignas(16) unsigned char storage_[64];
};

class LockGuard {
public:
  explicit LockGuard(Lock& lock) : lock_(lock) { lock_.Enter(); }
  ~LockGuard() { lock_.Leave(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

private:
  Lock& lock_;
};

}  // namespace brx::platform
