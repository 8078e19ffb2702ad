// A BDF+ (continuous) writer: 24-bit samples, one data record per second,
// one annotation signal ("BDF Annotations") with the time-keeping entries,
// the header's record count patched when the file is closed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "channel_units.h"

namespace brx::host {

struct BdfSignal {
  std::string label;  // cut to 16 characters, non-printable bytes replaced
  ChannelUnit unit;
};

struct BdfStart {  // local date and time of the first sample
  int year, month, day, hour, minute, second;
};

class BdfWriter {
public:
  BdfWriter() = default;
  ~BdfWriter();
  BdfWriter(const BdfWriter&) = delete;
  BdfWriter& operator=(const BdfWriter&) = delete;

  // Creates the file and writes the header. rate in Hz (> 0).
  bool Open(const std::string& path, const std::vector<BdfSignal>& signals, uint32_t rate, const BdfStart& start,
            const std::string& equipment, std::string* error);
  // Frames of signals.size() floats each, channel 0 first.
  void Write(const float* frames, size_t frameCount);
  // Completes the last record (padded with 0 and annotated "Recording ends"
  // at the true end), writes the record count, closes. False on any I/O error.
  bool Close(std::string* error);

  uint64_t frames() const { return frames_; }
  uint64_t records() const { return records_; }
  uint64_t clipped() const { return clipped_; }
  uint64_t paddedFrames() const { return padded_; }

  // One value as a file sample: value / step, rounded, clipped; *clipped
  // set when it did not fit (NaN counts as clipped and becomes 0).
  static int32_t Encode(float value, const ChannelUnit& unit, bool* clipped);
  static constexpr int kAnnotationSamples = 40;  // 120 bytes per record

private:
  void FlushRecord(size_t validFrames);

  std::FILE* file_ = nullptr;
  std::string path_;
  std::vector<BdfSignal> signals_;
  uint32_t rate_ = 0;
  std::vector<int32_t> record_;  // rate_ samples per signal, signal-major
  size_t inRecord_ = 0;
  uint64_t frames_ = 0, records_ = 0, clipped_ = 0, padded_ = 0;
  bool ioError_ = false;
};

}  // namespace brx::host
