// A BDF+ (continuous) writer: 24-bit samples, one annotation signal ("BDF
// Annotations") with the time-keeping entries, the header's record count
// patched when the file is closed. Data records are short (a tenth or an
// eighth of a second where the rate allows), so that the padding of the last
// one stays short too.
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
  uint32_t framesPerRecord() const { return perRecord_; }
  // Record duration in units of 100 ns.
  uint64_t recordTicks() const { return ticks_; }

  // One value as a file sample: value / step, rounded, clipped; *clipped
  // set when it did not fit (NaN counts as clipped and becomes 0).
  static int32_t Encode(float value, const ChannelUnit& unit, bool* clipped);
  static constexpr int kAnnotationSamples = 20;  // 60 bytes per record
  // The shortest of 0.1, 0.125, 0.2, 0.25, 0.5 and 1 s that holds a whole
  // number of frames at this rate, as (frames, 100-ns ticks); 1 s otherwise.
  static void RecordLength(uint32_t rate, uint32_t* frames, uint64_t* ticks);

private:
  void FlushRecord(size_t validFrames);

  std::FILE* file_ = nullptr;
  std::string path_;
  std::vector<BdfSignal> signals_;
  uint32_t rate_ = 0;
  uint32_t perRecord_ = 0;
  uint64_t ticks_ = 0;
  std::vector<int32_t> record_;  // perRecord_ samples per signal, signal-major
  size_t inRecord_ = 0;
  uint64_t frames_ = 0, records_ = 0, clipped_ = 0, padded_ = 0;
  bool ioError_ = false;
};

}  // namespace brx::host
