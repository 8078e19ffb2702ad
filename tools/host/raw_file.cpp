/*
 * Wraps one file handle behind a small set of Sys functions, written once for Win32 and once for
 * POSIX, so that the RawFile methods are shared. The methods share a single file offset, and
 * Append, WriteAt and ReadAt each position it before transferring anything. Partial transfers are
 * continued in loops, and a failing write leaves its explanation in reason_. A negative fd_ means
 * that no file is open.
 */
#include "raw_file.h"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace brx::host {

// Windows: the Win32 calls themselves, not the C runtime's descriptors,
// whose _write reports a full disk as an invalid argument under some
// runtimes; GetLastError gives the real reason.
namespace {
#if defined(_WIN32)
HANDLE H(intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }
intptr_t SysOpen(const std::string& path, bool create) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         create ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The failure value becomes -1, so the test fd_ < 0 works on both systems.
  return h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(h);
}
long SysWrite(intptr_t fd, const void* p, size_t n) {
  DWORD done = 0;
  // One call takes at most 0x40000000 bytes, which fits the DWORD count and the 32-bit long
  // returned. The callers loop for the rest: 3 GiB needs at least three calls.
  if (!WriteFile(H(fd), p, static_cast<DWORD>(n > 0x40000000u ? 0x40000000u : n), &done, nullptr)) return -1;
  return static_cast<long>(done);
}
long SysRead(intptr_t fd, void* p, size_t n) {
  DWORD done = 0;
  if (!ReadFile(H(fd), p, static_cast<DWORD>(n), &done, nullptr)) return -1;
  return static_cast<long>(done);
}
bool SysSeek(intptr_t fd, uint64_t at) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(at);
  return SetFilePointerEx(H(fd), to, nullptr, FILE_BEGIN) != 0;
}
bool SysEnd(intptr_t fd, uint64_t* at) {
  LARGE_INTEGER zero, end;
  zero.QuadPart = 0;
  // Besides reporting the size, this leaves the offset at the end, which Append relies on.
  if (!SetFilePointerEx(H(fd), zero, &end, FILE_END)) return false;
  *at = static_cast<uint64_t>(end.QuadPart);
  return true;
}
// SetEndOfFile cuts at the current offset, so the seek has to come first.
bool SysTruncate(intptr_t fd, uint64_t size) { return SysSeek(fd, size) && SetEndOfFile(H(fd)) != 0; }
int SysClose(intptr_t fd) { return CloseHandle(H(fd)) ? 0 : -1; }
std::string Reason() {
  DWORD code = GetLastError();
  char text[256] = {0};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
  // System messages usually end in a full stop and a line break; these are trimmed so the text can
  // stand inside a longer message.
  std::string s(text, n);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s.empty() ? "system error " + std::to_string(code) : s;
}
#else
intptr_t SysOpen(const std::string& path, bool create) {
  return open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0644);
}
long SysWrite(intptr_t fd, const void* p, size_t n) { return static_cast<long>(write(static_cast<int>(fd), p, n)); }
long SysRead(intptr_t fd, void* p, size_t n) { return static_cast<long>(read(static_cast<int>(fd), p, n)); }
bool SysSeek(intptr_t fd, uint64_t at) { return lseek(static_cast<int>(fd), static_cast<off_t>(at), SEEK_SET) >= 0; }
bool SysEnd(intptr_t fd, uint64_t* at) {
  off_t e = lseek(static_cast<int>(fd), 0, SEEK_END);
  if (e < 0) return false;
  *at = static_cast<uint64_t>(e);
  return true;
}
bool SysTruncate(intptr_t fd, uint64_t size) { return ftruncate(static_cast<int>(fd), static_cast<off_t>(size)) == 0; }
int SysClose(intptr_t fd) { return close(static_cast<int>(fd)); }
std::string Reason() { return std::strerror(errno); }
#endif

// A write that takes nothing without an error: the disk is full.
constexpr const char* kFull =
#if defined(_WIN32)
    "There is not enough space on the disk";
#else
    "No space left on device";
#endif
}  // namespace

RawFile::~RawFile() { Close(); }

// Call this directly after the failing call, since another system call may replace the error code.
void RawFile::Failed() { reason_ = Reason(); }

bool RawFile::Open(const std::string& path, bool create, std::string* error) {
  // A file still held from an earlier Open is closed first, so its handle is not lost.
  Close();
  fd_ = SysOpen(path, create);
  if (fd_ < 0) {
    Failed();
    *error = std::string(create ? "cannot create " : "cannot open ") + path + ": " + reason_;
    return false;
  }
  return true;
}

// Every write goes to the end: the file's offset is put there first, since
// WriteAt and ReadAt move it.
size_t RawFile::Append(const void* data, size_t size) {
  uint64_t end;
  if (fd_ < 0) return 0;
  if (!SysEnd(fd_, &end)) {
    Failed();
    return 0;
  }
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  // The system may take fewer bytes than asked. If it takes 4096 of 10000 and the next call fails,
  // 4096 is returned and the caller can cut the file back by that amount.
  while (done < size) {
    long n = SysWrite(fd_, p + done, size - done);
#if !defined(_WIN32)
    // A signal arrived before any byte was taken, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n < 0) {
      Failed();
      break;
    }
    if (n == 0) {
      reason_ = kFull;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

bool RawFile::WriteAt(uint64_t offset, const void* data, size_t size) {
  if (fd_ < 0) return false;
  // One seek is enough, because each write moves the offset on by what it took.
  if (!SysSeek(fd_, offset)) {
    Failed();
    return false;
  }
  const char* p = static_cast<const char*>(data);
  for (size_t done = 0; done < size;) {
    long n = SysWrite(fd_, p + done, size - done);
#if !defined(_WIN32)
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) {
      if (n < 0) Failed();
      else reason_ = kFull;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RawFile::ReadAt(uint64_t offset, void* data, size_t size) {
  if (fd_ < 0 || !SysSeek(fd_, offset)) return false;
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    long n = SysRead(fd_, p + done, size - done);
#if !defined(_WIN32)
    if (n < 0 && errno == EINTR) continue;
#endif
    // Zero means the end of the file: a range reaching past it fails as a whole, though the start
    // of the buffer may already be filled.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RawFile::Size(uint64_t* size) {
  if (fd_ >= 0 && SysEnd(fd_, size)) return true;
  Failed();
  return false;
}

bool RawFile::Truncate(uint64_t size) {
  if (fd_ >= 0 && SysTruncate(fd_, size)) return true;
  Failed();
  return false;
}

bool RawFile::Close() {
  if (fd_ < 0) return true;
  int rc = SysClose(fd_);
  // Reset whatever the result, so a failed close is not repeated on a handle number that may since
  // belong to another file. A second Close returns true. The destructor drops the result, so a
  // caller who needs it must call Close itself.
  fd_ = -1;
  if (rc != 0) Failed();
  return rc == 0;
}

}  // namespace brx::host
