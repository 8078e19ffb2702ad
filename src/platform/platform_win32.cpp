#include <windows.h>

#include <atomic>
#include <new>

#include "platform/platform.h"

namespace brx::platform {

namespace {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

LibraryHandle SystemLoadLibraryEx(const wchar_t* name, uint32_t flags, uint32_t* error) {
  HMODULE library = LoadLibraryExW(name, nullptr, flags);
  *error = library != nullptr ? 0u : static_cast<uint32_t>(GetLastError());
  return library;
}

int SystemSetDllDirectory(const wchar_t* directory) { return SetDllDirectoryW(directory) ? 1 : 0; }

std::wstring SystemGetDllDirectory() {
  std::wstring directory(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD length = GetDllDirectoryW(static_cast<DWORD>(directory.size()), directory.data());
    if (length == 0) return std::wstring();
    // Fits: the length without the terminator. Too small: the size needed.
    if (length < directory.size()) {
      directory.resize(length);
      return directory;
    }
    directory.assign(static_cast<size_t>(length) + 1, L'\0');
  }
  return std::wstring();
}

bool SystemIsFile(const wchar_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

void* OwnModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&OwnModule), &module);
  return module;
}

std::wstring ModuleDirectoryW() {
  // The buffer grows until the whole name fits: a truncated name fills it.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(static_cast<HMODULE>(OwnModule()), path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::wstring();
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= 65536) return std::wstring();
    path.resize(path.size() * 2);
  }
  size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

std::string ModuleDirectory() { return Narrow(ModuleDirectoryW()); }

std::string Utf8(const std::wstring& text) { return Narrow(text); }

std::wstring LongPathForm(const std::wstring& path) {
  if (path.size() < MAX_PATH || path.compare(0, 4, L"\\\\?\\") == 0) return path;
  if (path.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + path.substr(2);
  return L"\\\\?\\" + path;
}

LibraryHandle LoadSdkLibraryWith(const OsCalls& calls, const std::wstring& ownDirectory, const char* fileName,
                                 uint32_t* error) {
  std::wstring name = Widen(fileName);
  std::wstring beside = ownDirectory.empty() ? std::wstring() : LongPathForm(ownDirectory + name);
  uint32_t code = 0;
  LibraryHandle library = nullptr;
  if (!beside.empty() && calls.isFile(beside.c_str())) {
    // Beside our own module, by full path; its own dependencies come from its
    // folder and the safe default set.
    library =
        calls.loadLibraryEx(beside.c_str(), LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, &code);
    if (library == nullptr && code == ERROR_INVALID_PARAMETER) {
      // A system without the search flags: still by full path, with the
      // current directory taken out of the search for its dependencies. The
      // DLL directory is the host's: a folder it set comes back once the SDK
      // is loaded. None set and an empty one read alike, so then the current
      // directory stays out of the search.
      const std::wstring hostDirectory = calls.getDllDirectory();
      if (calls.setDllDirectory(L"") != 0) {
        library = calls.loadLibraryEx(beside.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH, &code);
        if (!hostDirectory.empty()) calls.setDllDirectory(hostDirectory.c_str());
      } else {
        code = ERROR_INVALID_PARAMETER;
      }
    }
  } else {
    // The safe default set: the program's folder, System32 and folders added
    // with AddDllDirectory; the current directory and PATH are not searched.
    library = calls.loadLibraryEx(name.c_str(), LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, &code);
    // Without the flags there is no safe search by name: only the file
    // beside us would have done.
    if (library == nullptr && code == ERROR_INVALID_PARAMETER) code = ERROR_MOD_NOT_FOUND;
  }
  if (error != nullptr) *error = library != nullptr ? 0u : code;
  return library;
}

LibraryHandle LoadSdkLibrary(const char* fileName, uint32_t* error) {
  return LoadSdkLibraryWith(SystemCalls(), ModuleDirectoryW(), fileName, error);
}

void* FindSymbol(LibraryHandle library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string CurrentDirectory() {
  std::wstring buffer;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD needed = GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) return std::string();
    buffer.assign(needed, L'\0');
    DWORD length = GetCurrentDirectoryW(needed, buffer.data());
    if (length == 0) return std::string();
    // Changed between the two calls: ask again.
    if (length < needed) {
      buffer.resize(length);
      return Narrow(buffer);
    }
  }
  return std::string();
}

FileHandle OpenLogFile(const std::string& path, bool truncate) {
  std::wstring name = LongPathForm(Widen(path));
  if (name.empty()) return nullptr;
  // No sharing while the entry is written; a reparse point (a link) is opened
  // as itself, never followed, and then refused, as is a file with a second
  // name (a hard link planted here would have another file emptied and
  // written through it).
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) !=
          0 ||
      info.nNumberOfLinks > 1) {
    CloseHandle(file);
    return nullptr;
  }
  if (truncate) SetEndOfFile(file);  // at offset 0 right after the open
  return file;
}

void AppendToFile(FileHandle file, const char* data, size_t size) {
  HANDLE handle = static_cast<HANDLE>(file);
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(handle, zero, nullptr, FILE_END)) return;
  while (size > 0) {
    DWORD written = 0;
    DWORD chunk = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
    if (!WriteFile(handle, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

void CloseFile(FileHandle file) { CloseHandle(static_cast<HANDLE>(file)); }

int64_t UnixTimeSeconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  int64_t ticks = (static_cast<int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return ticks / 10000000 - INT64_C(11644473600);  // 100 ns since 1601 to seconds since 1970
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
// Under Wine it is the other way round. Wine takes Sleep in the process
// itself, with a microsecond timeout, so it ends on time; a waitable timer is
// kept by Wine's server, whose loop wakes in whole milliseconds (a 10 ms pause
// lasts 10.5 to 11 ms) and costs two round trips to the server per pause.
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

bool SleepEndsOnTime() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

void SleepMs(uint32_t milliseconds) {
  static const bool onTime = SleepEndsOnTime();
  if (onTime)
    Sleep(milliseconds);
  else
    SleepMsByTimer(milliseconds);
}

void SleepMsByTimer(uint32_t milliseconds) {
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

OsCalls SystemCalls() {
  return OsCalls{LoadSdkLibrary,        FindSymbol,   StartThread,          SleepMs, SystemLoadLibraryEx,
                 SystemSetDllDirectory, SystemIsFile, SystemGetDllDirectory};
}

}  // namespace brx::platform
