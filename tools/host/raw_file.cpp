#include "raw_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace brx::host {

namespace {
#if defined(_WIN32)
int SysOpen(const std::string& path, bool create) {
  return _open(path.c_str(), _O_RDWR | _O_BINARY | (create ? _O_CREAT | _O_TRUNC : 0), _S_IREAD | _S_IWRITE);
}
long SysWrite(int fd, const void* p, size_t n) {
  return _write(fd, p, static_cast<unsigned>(n > 0x40000000u ? 0x40000000u : n));
}
long SysRead(int fd, void* p, size_t n) { return _read(fd, p, static_cast<unsigned>(n)); }
bool SysSeek(int fd, uint64_t at) { return _lseeki64(fd, static_cast<__int64>(at), SEEK_SET) >= 0; }
bool SysEnd(int fd, uint64_t* at) {
  __int64 e = _lseeki64(fd, 0, SEEK_END);
  if (e < 0) return false;
  *at = static_cast<uint64_t>(e);
  return true;
}
bool SysTruncate(int fd, uint64_t size) {
  errno_t e = _chsize_s(fd, static_cast<__int64>(size));
  if (e != 0) errno = e;
  return e == 0;
}
int SysClose(int fd) { return _close(fd); }
#else
int SysOpen(const std::string& path, bool create) {
  return open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0644);
}
long SysWrite(int fd, const void* p, size_t n) { return static_cast<long>(write(fd, p, n)); }
long SysRead(int fd, void* p, size_t n) { return static_cast<long>(read(fd, p, n)); }
bool SysSeek(int fd, uint64_t at) { return lseek(fd, static_cast<off_t>(at), SEEK_SET) >= 0; }
bool SysEnd(int fd, uint64_t* at) {
  off_t e = lseek(fd, 0, SEEK_END);
  if (e < 0) return false;
  *at = static_cast<uint64_t>(e);
  return true;
}
bool SysTruncate(int fd, uint64_t size) { return ftruncate(fd, static_cast<off_t>(size)) == 0; }
int SysClose(int fd) { return close(fd); }
#endif

// A full write, or the count that was taken before the system refused.
size_t WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    long n = SysWrite(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;  // a write that takes nothing: the disk is full
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}
}  // namespace

std::string WriteError(const std::string& path) { return "cannot write " + path + ": " + std::strerror(errno); }

RawFile::~RawFile() { Close(); }

bool RawFile::Open(const std::string& path, bool create, std::string* error) {
  Close();
  fd_ = SysOpen(path, create);
  if (fd_ < 0) {
    *error = std::string(create ? "cannot create " : "cannot open ") + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Every write goes to the end: the descriptor's offset is put there first,
// since WriteAt and ReadAt move it.
size_t RawFile::Append(const void* data, size_t size) {
  uint64_t end;
  if (fd_ < 0 || !SysEnd(fd_, &end)) return 0;
  return WriteAll(fd_, data, size);
}

bool RawFile::WriteAt(uint64_t offset, const void* data, size_t size) {
  return fd_ >= 0 && SysSeek(fd_, offset) && WriteAll(fd_, data, size) == size;
}

bool RawFile::ReadAt(uint64_t offset, void* data, size_t size) {
  if (fd_ < 0 || !SysSeek(fd_, offset)) return false;
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    long n = SysRead(fd_, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool RawFile::Size(uint64_t* size) { return fd_ >= 0 && SysEnd(fd_, size); }

bool RawFile::Truncate(uint64_t size) { return fd_ >= 0 && SysTruncate(fd_, size); }

bool RawFile::Close() {
  if (fd_ < 0) return true;
  int rc = SysClose(fd_);
  fd_ = -1;
  return rc == 0;
}

}  // namespace brx::host
