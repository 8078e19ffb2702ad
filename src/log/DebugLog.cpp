#include "log/DebugLog.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <cstdint>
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

// Length and code point of the well-formed UTF-8 sequence at text[i], or 0
// when the bytes there are not one (a stray byte, an overlong form, a
// surrogate, beyond U+10FFFF, cut short).
size_t DecodeUtf8(const std::string& text, size_t i, uint32_t& codePoint) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  size_t length;
  uint32_t c;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0u) != 0x80u) return 0;
    c = (c << 6) | (next & 0x3Fu);
  }
  static const uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  codePoint = c;
  return length;
}

// Characters that end a line or reorder or hide the text around them in a
// viewer: the C1 controls, the Arabic letter mark, the left-to-right and
// right-to-left marks, the line and paragraph separators, the bidirectional
// embeddings, overrides and isolates.
bool HidesOrForges(uint32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void AppendHex(std::string& out, const char* format, unsigned value) {
  char hex[16];  // room for any unsigned value, so no format is ever cut
  snprintf(hex, sizeof hex, format, value);
  out.append(hex);
}

// Texts from the device or the SDK may hold line breaks, tabs, escape
// sequences or bidirectional controls; written as they are they would forge
// entries or fields, or show text other than what is there. Each becomes a
// visible escape, so an entry stays one line of three tab-separated fields
// that reads as it is stored:
//   \\  the backslash itself, so that no escape can be forged either;
//   \r \n \t, and \xHH for the other C0 controls and DEL;
//   \uHHHH for a well-formed UTF-8 character that HidesOrForges;
//   \xHH for a byte 0x80 .. 0x9F that is not part of well-formed UTF-8 (a
//        C1 control to an 8-bit reader).
// Every other byte is kept: UTF-8 text, and the code page's letters
// 0xA0 .. 0xFF.
void AppendEscaped(std::string& out, const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c >= 0x20 && c != 0x7f && c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      switch (c) {
        case '\\': out.append("\\\\"); break;
        case '\r': out.append("\\r"); break;
        case '\n': out.append("\\n"); break;
        case '\t': out.append("\\t"); break;
        default: AppendHex(out, "\\x%02x", c);
      }
      continue;
    }
    uint32_t codePoint = 0;
    const size_t length = DecodeUtf8(text, i, codePoint);
    if (length == 0) {
      if (c <= 0x9F)
        AppendHex(out, "\\x%02x", c);
      else
        out.push_back(static_cast<char>(c));
      ++i;
    } else {
      if (HidesOrForges(codePoint))
        AppendHex(out, "\\u%04x", codePoint);
      else
        out.append(text, i, length);
      i += length;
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
