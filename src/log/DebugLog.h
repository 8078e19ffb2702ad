// The library's diagnostic trace: one time-stamped line per event in
// LogFile_Dbg.txt. Each entry opens, writes, flushes and closes the file under
// the lock, so the log is complete up to the last entry even if the host dies.
#pragma once

#include <mutex>
#include <string>

#include "platform/platform.h"

class DebugLog {
public:
  // An empty path means "LogFile_Dbg.txt" in the current working directory,
  // taken now, whatever its length.
  explicit DebugLog(const std::string& path);
  ~DebugLog();
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  // Appends one entry; with truncate set the file is emptied first. The message
  // and the operation are written as they are (a '%' stays a '%'), except that
  // the backslash and every character that could forge an entry or hide text
  // are escaped: "\\", "\r", "\t", "\x1b", C1 controls and line, paragraph and
  // bidirectional controls as "\u2028" (raw bytes 0x80 .. 0x9F outside UTF-8
  // as "\x9b"). An entry whose file cannot be opened as a regular file of one
  // name is dropped.
  void Write(const std::string& message, const std::string& operation, bool truncate);

  const std::string& Path() const { return path_; }

  // Seconds since 1970 for the time stamps; replaceable in tests.
  using Clock = int64_t (*)();
  void SetClock(Clock clock) { clock_ = clock; }

private:
  std::string path_;
  Clock clock_ = brx::platform::UnixTimeSeconds;
  std::mutex lock_;
};

// The one log of the process; set by the GenericDevice constructor.
extern DebugLog* debugLog;

// Formats a message printf-style and writes it through debugLog (nothing when
// there is no log). Device strings and other outside texts go in as arguments,
// never as the format.
void LogF(const char* operation, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
