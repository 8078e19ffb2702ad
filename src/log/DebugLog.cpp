#include "log/DebugLog.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <cstring>
#include <vector>

DebugLog* debugLog = nullptr;

namespace {

// Written when the clock's value has no local time: a fixed shape, never a
// stamp made of whatever the conversion left behind.
constexpr char kPlaceholderStamp[] = "--/--/-- --:--:--";

void FormatTimeStamp(int64_t seconds, char (&stamp)[80]) {
  struct tm local {};
  bool converted;
#if defined(_WIN32)
  // The 64-bit forms: the runtime's time_t may be 32 bits and end in 2038.
  __time64_t now = seconds;
  converted = _localtime64_s(&local, &now) == 0;
  // The C runtime's "%c" in the "C" locale: 12/18/26 10:35:19.
  converted = converted && strftime(stamp, sizeof stamp, "%c", &local) != 0;
#else
  time_t now = static_cast<time_t>(seconds);
  converted = static_cast<int64_t>(now) == seconds && localtime_r(&now, &local) != nullptr;
  // glibc's "%c" reads differently; keep the Windows runtime's shape so both
  // targets write the same log.
  converted = converted && strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", &local) != 0;
#endif
  if (!converted) std::memcpy(stamp, kPlaceholderStamp, sizeof kPlaceholderStamp);
}

// Texts from the device or the SDK may hold line breaks, tabs or escape
// sequences; written as they are they would forge entries or fields. Each
// control character becomes a visible escape, so an entry stays one line of
// three tab-separated fields.
void AppendEscaped(std::string& out, const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    switch (c) {
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      default: {
        char hex[5];
        snprintf(hex, sizeof hex, "\\x%02x", c);
        out.append(hex);
      }
    }
  }
}

}  // namespace

DebugLog::DebugLog(const std::string& path) {
  if (!path.empty()) {
    path_ = path;
  } else {
    // The directory of this moment, whole: the log stays there when the host
    // changes directory later. Joined as they are: a drive's root gives two
    // separators, which is fine.
    std::string dir = brx::platform::CurrentDirectory();
    path_ = dir.empty() ? std::string("LogFile_Dbg.txt") : dir + brx::platform::kPathSeparator + "LogFile_Dbg.txt";
  }
}

DebugLog::~DebugLog() = default;

void DebugLog::Write(const std::string& message, const std::string& operation, bool truncate) {
  std::lock_guard<std::mutex> guard(lock_);
  brx::platform::FileHandle file = brx::platform::OpenLogFile(path_, truncate);
  char stamp[80];
  FormatTimeStamp(clock_(), stamp);
  std::string entry;
  entry.reserve(sizeof stamp + operation.size() + message.size() + 16);
  entry.append(brx::platform::kLineBreak).append(stamp).append("\t");
  AppendEscaped(entry, operation);
  entry.append("\t - ");
  AppendEscaped(entry, message);
  if (file != nullptr) {
    brx::platform::AppendToFile(file, entry.data(), entry.size());
    brx::platform::CloseFile(file);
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
