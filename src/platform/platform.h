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

#if defined(_WIN32)
// The loader calls LoadSdkLibrary makes, replaceable so that a test can play a
// system that refuses the LOAD_LIBRARY_SEARCH_* flags (error 87, as Windows 7
// without the update that added them does). Paths are UTF-16.
struct LoaderCalls {
  // Null on failure, with the system's error code in *error.
  LibraryHandle (*loadLibraryEx)(const wchar_t* name, uint32_t flags, uint32_t* error);
  // Nonzero on success.
  int (*setDllDirectory)(const wchar_t* directory);
  bool (*isFile)(const wchar_t* path);
};
LoaderCalls SystemLoaderCalls();
// LoadSdkLibrary with the given calls and own folder (trailing separator).
LibraryHandle LoadSdkLibraryWith(const LoaderCalls& calls, const std::wstring& ownDirectory, const char* fileName,
                                 uint32_t* error);
// The folder of OwnModule(), UTF-16, whatever its length; empty on failure.
std::wstring ModuleDirectoryW();
// A full path as the file API takes it at any length: "\\?\" in front once
// it reaches MAX_PATH.
std::wstring LongPathForm(const std::wstring& path);
#endif

// Current working directory, whole, whatever its length (UTF-8 on Windows);
// empty when it cannot be read.
std::string CurrentDirectory();
constexpr char kPathSeparator =
#if defined(_WIN32)
    '\\';
#else
    '/';
#endif
constexpr const char* kLineBreak =
#if defined(_WIN32)
    "\r\n";
#else
    "\n";
#endif

// The log file, opened only when the name holds a regular file (or nothing,
// then it is created): a link planted at the name is never followed, and a
// FIFO or device is never waited on. Null when it cannot be opened that way.
// Not shared with other openers on Windows while it is open.
using FileHandle = void*;
FileHandle OpenLogFile(const std::string& path, bool truncate);
// Appends the bytes at the end of the file; failures are ignored.
void AppendToFile(FileHandle file, const char* data, size_t size);
void CloseFile(FileHandle file);

// Seconds since 1970 (UTC), 64 bits wide on every target.
int64_t UnixTimeSeconds();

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
