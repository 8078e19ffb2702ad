/*
 * Tests each output path by opening it for writing and closing it at once, so no handle outlives
 * the claim. Paths that had to be created are noted in created_. A failed claim, or a later
 * Release, removes those and leaves files that were there before.
 */
#include "outputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace brx::host {

namespace {
#if defined(_WIN32)
int OpenFile(const std::string& path, bool exclusive) {
  return _open(path.c_str(), _O_WRONLY | _O_BINARY | (exclusive ? _O_CREAT | _O_EXCL : 0), _S_IREAD | _S_IWRITE);
}
void CloseFile(int fd) { _close(fd); }
#else
int OpenFile(const std::string& path, bool exclusive) {
  return open(path.c_str(), O_WRONLY | O_CLOEXEC | (exclusive ? O_CREAT | O_EXCL : 0), 0644);
}
void CloseFile(int fd) { close(fd); }
#endif
}  // namespace

Outputs::Result Outputs::Claim(const std::vector<std::string>& paths, bool overwrite, std::string* error) {
  // Runs before anything is created: without overwrite, the second exclusive open of a repeated
  // path would report the file just made by the first as an existing one.
  for (size_t i = 0; i < paths.size(); ++i) {
    for (size_t k = 0; k < i; ++k) {
      if (paths[k] == paths[i]) {
        *error = "two outputs are the same file " + paths[i];
        Release();
        return Result::Failed;
      }
    }
  }
  for (const auto& p : paths) {
    // Exclusive creation: no file appears between a check and the creation.
    int fd = OpenFile(p, true);
    if (fd >= 0) {
      created_.push_back(p);
      CloseFile(fd);
      continue;
    }
    if (errno == EEXIST) {
      if (!overwrite) {
        *error = p + " exists (pass --overwrite to replace it)";
        Release();
        return Result::Exists;
      }
      fd = OpenFile(p, false);
      if (fd >= 0) {
        CloseFile(fd);
        continue;
      }
    }
    *error = "cannot create " + p + ": " + std::strerror(errno);
    // The message is built first, because the removals can change errno.
    Release();
    return Result::Failed;
  }
  return Result::Ok;
}

void Outputs::Release() {
  for (const auto& p : created_) std::remove(p.c_str());
  created_.clear();
}

}  // namespace brx::host
