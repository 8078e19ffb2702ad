/*
 * Turns raw input lines into clean marker text, passes markers between threads and appends them as
 * rows to a tab-separated file. MarkerText keeps no state, while MarkerInbox gathers markers
 * behind a mutex until Take empties it. EventsWriter has no lock; it ignores Write until Open has
 * created the file, and it holds the first write error until Close reports it.
 */
#include "markers.h"

#include <cerrno>
#include <cstring>

namespace brx::host {

namespace {
// Length of the UTF-8 sequence at s[i], or 0 when it is not a valid one.
size_t Utf8Length(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
  // byte such as 0xA9 fits no case and gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  // Overlong forms, surrogates and values past U+10FFFF.
  unsigned char d = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0;
  if ((n == 2 && c < 0xC2) || (n == 3 && c == 0xE0 && d < 0xA0) || (n == 3 && c == 0xED && d >= 0xA0) ||
      (n == 4 && c == 0xF0 && d < 0x90) || (n == 4 && (c > 0xF4 || (c == 0xF4 && d >= 0x90))))
    return 0;
  return n;
}
}  // namespace

std::string MarkerText(const std::string& line, size_t maxBytes) {
  std::string s;
  for (size_t i = 0; i < line.size();) {
    size_t n = Utf8Length(line, i);
    if (n == 0) {
      s += '?';
      ++i;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (n == 1 && (c < 32 || c == 127)) {
      if (c != '\r' && c != '\n') s += ' ';
    } else {
      s.append(line, i, n);
    }
    i += n;
  }
  size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  s = s.substr(a, s.find_last_not_of(' ') - a + 1);
  if (s.size() > maxBytes) {
    // s[cut] is the first byte to drop, and a continuation byte there means the cut would split a
    // character. For "abcé" (5 bytes) and maxBytes 4, cut steps back to 3 and leaves "abc".
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    // The cut can leave a blank at the end that the first trim did not see.
    s = s.substr(0, s.find_last_not_of(' ') + 1);
  }
  return s;
}

void MarkerInbox::Put(uint64_t frame, std::string text) {
  std::lock_guard<std::mutex> hold(lock_);
  markers_.push_back({frame, std::move(text)});
}

void MarkerInbox::PutStamped(int64_t hostNs, std::string text) {
  std::lock_guard<std::mutex> hold(lock_);
  markers_.push_back({0, std::move(text), hostNs});
}

std::vector<Marker> MarkerInbox::Take() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<Marker> out;
  // Swapping empties the inbox in constant time, so the lock is held briefly and each marker is
  // handed out once, in order of arrival.
  out.swap(markers_);
  return out;
}

EventsWriter::~EventsWriter() {
  if (file_) std::fclose(file_);
}

bool EventsWriter::Open(const std::string& path, std::string* error) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  static const char kHead[] = "onset\tduration\ttext\n";
  if (std::fputs(kHead, file_) < 0 || std::fflush(file_) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void EventsWriter::Write(const std::string& onsetSeconds, const std::string& text) {
  if (!file_ || !ioError_.empty()) return;  // after a failed write the file keeps what it has
  // The text goes in unescaped, so it must hold no tab or line end; MarkerText removes both.
  std::string row = onsetSeconds + "\t0\t" + text + "\n";
  if (std::fwrite(row.data(), 1, row.size(), file_) != row.size() || std::fflush(file_) != 0) {
    if (ioError_.empty()) ioError_ = "cannot write " + path_ + ": " + std::strerror(errno);
  }
  ++rows_;
}

bool EventsWriter::Close(std::string* error) {
  if (!file_) return true;
  // Closing can fail too, but an earlier error from Write takes precedence.
  if (std::fclose(file_) != 0 && ioError_.empty()) ioError_ = "cannot write " + path_ + ": " + std::strerror(errno);
  file_ = nullptr;
  if (!ioError_.empty()) *error = ioError_;
  return ioError_.empty();
}

}  // namespace brx::host
