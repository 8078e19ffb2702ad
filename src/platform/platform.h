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
// The folder of OwnModule(), UTF-16, whatever its length; empty on failure.
std::wstring ModuleDirectoryW();
// UTF-16 to UTF-8, as every log of ours is written.
std::string Utf8(const std::wstring& text);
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
// then it is created): a link planted at the name is never followed, a file
// with more than one name (hard link) is refused, and a FIFO or device is
// never waited on. Null when it cannot be opened that way.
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

#if defined(_WIN32)
// The pause by the high-resolution timer (Sleep where there is none), whatever
// SleepMs takes here (under Wine, Sleep).
void SleepMsByTimer(uint32_t milliseconds);
#endif

// Every operating-system call that a test may replace, in one table. The
// device keeps its own copy (SystemCalls() unless a test hands in another), so
// a test changes one entry of one device and nothing else. Calls that are not
// listed here are never replaced.
struct OsCalls {
  // How the device loads the SDK library and looks up its names.
  LibraryHandle (*loadSdkLibrary)(const char* fileName, uint32_t* error);
  void* (*findSymbol)(LibraryHandle library, const char* name);
  // How Start creates the worker.
  ThreadHandle (*startThread)(ThreadRoutine routine, void* parameter);
  // The pauses of the worker and of Stop.
  void (*sleepMs)(uint32_t milliseconds);
#if defined(_WIN32)
  // The loader calls LoadSdkLibraryWith makes, so that a test can play a
  // system that refuses the LOAD_LIBRARY_SEARCH_* flags (error 87, as Windows 7
  // without the update that added them does). Paths are UTF-16.
  // Null on failure, with the system's error code in *error.
  LibraryHandle (*loadLibraryEx)(const wchar_t* name, uint32_t flags, uint32_t* error);
  // Nonzero on success.
  int (*setDllDirectory)(const wchar_t* directory);
  bool (*isFile)(const wchar_t* path);
  // The process's DLL directory as SetDllDirectoryW last set it; empty when
  // none is set (or it cannot be read).
  std::wstring (*getDllDirectory)();
#endif
};
// The table of the real calls.
OsCalls SystemCalls();

#if defined(_WIN32)
// LoadSdkLibrary with the loader calls of the table and the given own folder
// (trailing separator).
LibraryHandle LoadSdkLibraryWith(const OsCalls& calls, const std::wstring& ownDirectory, const char* fileName,
                                 uint32_t* error);
#endif

}  // namespace brx::platform
