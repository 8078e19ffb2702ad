// Markers: lines of text that arrive while recording (typed, or sent by a
// script on standard input), each stamped on the host's steady clock when
// its line is read and placed on the sample timeline from the callbacks'
// stamps (ClockFit). They go into the BDF+ annotations and into
// PREFIX.events.tsv.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace brx::host {

// A line as marker text: line ends dropped, control characters as blanks,
// blanks trimmed, invalid UTF-8 bytes as '?', cut to maxBytes on a
// character boundary. Empty when nothing is left.
std::string MarkerText(const std::string& line, size_t maxBytes);

struct Marker {
  uint64_t frame;  // its frame on the recording's timeline (when hostNs is kNoStamp)
  std::string text;
  int64_t hostNs = kNoStamp;  // steady clock, when the line was read
  static constexpr int64_t kNoStamp = INT64_MIN;
};

// Lines from the reading thread to the recording loop.
class MarkerInbox {
public:
  void Put(uint64_t frame, std::string text);
  void PutStamped(int64_t hostNs, std::string text);
  std::vector<Marker> Take();

private:
  std::mutex lock_;
  std::vector<Marker> markers_;
};

// PREFIX.events.tsv: "onset", "duration", "text"; onsets in seconds from the
// first frame.
class EventsWriter {
public:
  EventsWriter() = default;
  ~EventsWriter();
  EventsWriter(const EventsWriter&) = delete;
  EventsWriter& operator=(const EventsWriter&) = delete;

  bool Open(const std::string& path, std::string* error);
  // Written and flushed at once, so a marker survives a crash of the host.
  void Write(const std::string& onsetSeconds, const std::string& text);
  bool Close(std::string* error);
  uint64_t rows() const { return rows_; }

private:
  std::FILE* file_ = nullptr;
  std::string path_, ioError_;
  uint64_t rows_ = 0;
};

}  // namespace brx::host
