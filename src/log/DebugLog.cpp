#include "log/DebugLog.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <vector>

#if defined(_WIN32)
#include <share.h>
#endif

DebugLog* debugLog = nullptr;

namespace {

FILE* OpenExclusive(const std::string& path, bool truncate) {
#if defined(_WIN32)
  // No sharing while the entry is written, as the C runtime's secure open does.
  return _fsopen(path.c_str(), truncate ? "w+" : "a+", _SH_DENYRW);
#else
  return fopen(path.c_str(), truncate ? "w+" : "a+");
#endif
}

void FormatTimeStamp(char (&stamp)[80]) {
  time_t now = time(nullptr);
  struct tm local {};
#if defined(_WIN32)
  localtime_s(&local, &now);
  // The C runtime's "%c" in the "C" locale: 12/18/26 10:35:19.
  if (strftime(stamp, sizeof stamp, "%c", &local) == 0) stamp[0] = '\0';
#else
  localtime_r(&now, &local);
  // glibc's "%c" reads differently; keep the Windows runtime's shape so both
  // targets write the same log.
  if (strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", &local) == 0) stamp[0] = '\0';
#endif
}

}  // namespace

DebugLog::DebugLog(const std::string& path) {
  if (!path.empty()) {
    path_ = path;
  } else {
    std::string dir = brx::platform::CurrentDirectory();
    // Joined as they are: a drive's root gives two separators, which is fine.
    // A directory too long for the runtime's buffer leaves a relative name, so
    // the log still lands in the working directory rather than a drive's root.
    path_ = dir.empty() ? std::string("LogFile_Dbg.txt") : dir + brx::platform::kPathSeparator + "LogFile_Dbg.txt";
  }
}

DebugLog::~DebugLog() = default;

void DebugLog::Write(const std::string& message, const std::string& operation, bool truncate) {
  brx::platform::LockGuard guard(lock_);
  FILE* file = OpenExclusive(path_, truncate);
  char stamp[80];
  FormatTimeStamp(stamp);
  std::string entry;
  entry.reserve(sizeof stamp + operation.size() + message.size() + 8);
  entry.append(stamp).append("\t").append(operation).append("\t - ").append(message);
  if (file != nullptr) {
    fprintf(file, "\n%s", entry.c_str());
    fflush(file);
    fclose(file);
  }
}

void LogF(const char* operation, const char* format, ...) {
  if (debugLog == nullptr) return;
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(length) < sizeof small) {
    va_end(again);
    debugLog->Write(small, operation, false);
    return;
  }
  std::vector<char> large(static_cast<size_t>(length) + 1);
  vsnprintf(large.data(), large.size(), format, again);
  va_end(again);
  debugLog->Write(large.data(), operation, false);
}
