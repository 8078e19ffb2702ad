/*
 * Carries out the platform services with POSIX calls: loading a library, finding directories, the
 * log file, threads, the clock and pauses. Files and threads are handed out as opaque pointers: a
 * file is its descriptor plus one, a thread is a heap record that StartThread allocates and
 * CloseThread frees. A log entry goes through OpenLogFile, AppendToFile and CloseFile in that
 * order; a thread through StartThread, WaitForThread and CloseThread, after which its handle is
 * dangling.
 */
#include "platform/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace brx::platform {

namespace {

constexpr uint32_t kModuleNotFound = 126;  // the Windows code, so logs read alike
constexpr uint32_t kBadImage = 193;

std::string DirectoryOf(const std::string& path) {
  size_t cut = path.rfind('/');
  // The slash is kept, so callers can append a file name directly: "/opt/a/b.so" gives "/opt/a/".
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string PosixName(const char* fileName) {
  std::string name(fileName);
  // "Name.dll" becomes "libName.so"; the match is case-sensitive, so "Name.DLL" becomes
  // "libName.DLL.so".
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dll") == 0) name.erase(name.size() - 4);
  return "lib" + name + ".so";
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ProgramDirectory() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  // readlink writes no terminating null, so the string is built from the returned length.
  return DirectoryOf(std::string(path, static_cast<size_t>(length)));
}

struct PosixThread {
  pthread_t thread;
  ThreadRoutine routine;
  void* parameter;
  // Set by WaitForThread, since a pthread may be joined only once and must not be detached after a
  // join.
  bool joined;
};

void* ThreadTrampoline(void* argument) {
  auto* t = static_cast<PosixThread*>(argument);
  t->routine(t->parameter);
  return nullptr;
}

// Undoes the plus one of OpenLogFile: handle 1 is descriptor 0.
int Descriptor(FileHandle file) { return static_cast<int>(reinterpret_cast<intptr_t>(file) - 1); }

}  // namespace

std::string ModuleDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModuleDirectory), &info) == 0 || info.dli_fname == nullptr)
    return std::string();
  std::string path = info.dli_fname;
  // A module name without a slash holds no folder to cut out, so the program's folder stands in.
  if (path.find('/') == std::string::npos) return ProgramDirectory();
  return DirectoryOf(path);
}

LibraryHandle LoadSdkLibrary(const char* fileName, uint32_t* error) {
  std::string name = PosixName(fileName);
  // Beside our own module first, then beside the program: never the current
  // directory or the loader's search path.
  for (const std::string& dir : {ModuleDirectory(), ProgramDirectory()}) {
    if (dir.empty()) continue;
    std::string candidate = dir + name;
    if (!Exists(candidate)) continue;
    void* library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (error != nullptr) *error = library ? 0u : kBadImage;
    // The first file found decides: if it fails to load, the result is null with 193 and the
    // second folder is not tried.
    return library;
  }
  if (error != nullptr) *error = kModuleNotFound;
  return nullptr;
}

void* FindSymbol(LibraryHandle library, const char* name) { return dlsym(library, name); }

std::string CurrentDirectory() {
  // The buffer grows until the whole name fits.
  std::string buffer(256, '\0');
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    // Only ERANGE means the buffer was too small. Doubling from 256 ends at 1048576 bytes; a
    // failure at that size gives an empty string.
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return std::string();
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

FileHandle OpenLogFile(const std::string& path, bool truncate) {
  // Never through a symbolic link, never waiting for a FIFO's reader or a
  // device: open without following or blocking, then keep only a regular file
  // of one name (a hard link planted here would have another file emptied
  // and written through it).
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  // Checked on the open descriptor, so the answer is about the very file that will be written,
  // whatever happens to the name meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    close(fd);
    return nullptr;
  }
  // Emptied only after the checks; O_TRUNC in the open call would already have emptied a
  // hard-linked file.
  if (truncate && ftruncate(fd, 0) != 0) {
    close(fd);
    return nullptr;
  }
  return reinterpret_cast<FileHandle>(static_cast<intptr_t>(fd) + 1);  // never null
}

void AppendToFile(FileHandle file, const char* data, size_t size) {
  int fd = Descriptor(file);
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    // write may take fewer bytes than asked, so the loop goes on with the rest.
    data += written;
    size -= static_cast<size_t>(written);
  }
}

void CloseFile(FileHandle file) { close(Descriptor(file)); }

int64_t UnixTimeSeconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

ThreadHandle StartThread(ThreadRoutine routine, void* parameter) {
  auto* t = new (std::nothrow) PosixThread{pthread_t{}, routine, parameter, false};
  if (t == nullptr) return nullptr;
  if (pthread_create(&t->thread, nullptr, ThreadTrampoline, t) != 0) {
    delete t;
    return nullptr;
  }
  return t;
}

void WaitForThread(ThreadHandle thread) {
  auto* t = static_cast<PosixThread*>(thread);
  if (!t->joined) {
    pthread_join(t->thread, nullptr);
    t->joined = true;
  }
}

void CloseThread(ThreadHandle thread) {
  auto* t = static_cast<PosixThread*>(thread);
  if (!t->joined) pthread_detach(t->thread);
  delete t;
}

void SleepMs(uint32_t milliseconds) {
  // 1500 ms becomes 1 s and 500000000 ns; the nanosecond part must stay below one second.
  timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep stores the time left in ts, so the next round sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Filled by position: the order must follow the fields of OsCalls.
OsCalls SystemCalls() { return OsCalls{LoadSdkLibrary, FindSymbol, StartThread, SleepMs}; }

}  // namespace brx::platform
