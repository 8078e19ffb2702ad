// A BDF+ (continuous) writer: 24-bit samples and one annotation signal
// ("BDF Annotations") with the time-keeping entries and the markers. The
// file holds whole data records only: its duration is always frames / rate,
// and nothing is padded.
//
// A recording survives the host: every half second of data the records
// are written and the header's count patched to the records on disk, so a
// crash or a kill loses at most the last second. A write that fails (a full
// disk) cuts the partial record it left and patches the count at once.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "channel_units.h"
#include "raw_file.h"

namespace brx::host {

struct BdfStart {  // local date and time of the first sample
  int year, month, day, hour, minute, second;
};

// The person recorded, as far as known; empty fields are written as "X".
struct BdfSubject {
  std::string code, sex, birthdate, name;  // sex "F" or "M"; birthdate "DD-MMM-YYYY"
};

struct BdfIdentity {
  BdfSubject subject;
  std::string equipment;  // model and serial number of the amplifier
  std::string note;       // free text after the standard subfields
};

// The 80-character identification fields, EDF-safe: printable ASCII, one
// subfield per item with blanks as underscores, cut to the field.
std::string PatientField(const BdfSubject& subject);
std::string RecordingField(const BdfStart& start, const std::string& equipment, const std::string& note);
// One subfield: blanks as '_', other bytes outside printable ASCII as '_',
// "X" when empty.
std::string EdfSubfield(const std::string& text);

class BdfWriter {
public:
  BdfWriter() = default;
  ~BdfWriter();
  BdfWriter(const BdfWriter&) = delete;
  BdfWriter& operator=(const BdfWriter&) = delete;

  // Creates the file and writes the header. rate in Hz (> 0).
  bool Open(const std::string& path, const std::vector<FileChannel>& signals, uint32_t rate, const BdfStart& start,
            const BdfIdentity& identity, std::string* error);
  // Frames of signals.size() floats each, channel 0 first.
  void Write(const float* frames, size_t frameCount);
  // A marker at a frame of the recording (its onset is frame / rate). It goes
  // into the record that holds that frame, or the next one written when that
  // record is full or already written.
  void Annotate(uint64_t frame, const std::string& text);
  // Writes the records not yet on disk and patches the header's count
  // (Write does this every half second of data by itself).
  void Sync();
  // Writes what is left, counts the whole records on disk, cuts a partial
  // one and writes that count, also after an I/O error. Frames of an
  // incomplete last record are left out (unwrittenFrames), and so are
  // markers past the last record or without room (markersLeft). False on
  // any I/O error.
  bool Close(std::string* error);
  // After a write failed: the first error ("cannot write PATH: reason").
  // Nothing more is written then; Close still settles the file.
  bool failed() const { return !ioError_.empty(); }
  const std::string& error() const { return ioError_; }

  // Makes a cut BDF or EDF file readable again: counts its whole records,
  // cuts what follows the last one and writes the count into the header.
  // *records is that count.
  static bool Repair(const std::string& path, uint64_t* records, std::string* error);

  uint64_t frames() const { return frames_; }  // taken by Write
  // Records made from the frames; after Close, the records on disk.
  uint64_t records() const { return records_; }
  uint64_t recordsOnDisk() const { return onDisk_; }
  uint64_t clipped() const { return clipped_; }
  uint64_t unwrittenFrames() const { return unwritten_; }
  uint64_t markersWritten() const { return markersWritten_; }
  uint64_t markersLeft() const { return markersLeft_; }
  uint32_t framesPerRecord() const { return perRecord_; }
  // Record duration in units of 100 ns.
  uint64_t recordTicks() const { return ticks_; }

  // One value as a file sample: value / step, rounded, clipped; *clipped
  // set when it did not fit (NaN counts as clipped and becomes 0).
  static int32_t Encode(float value, const ChannelUnit& unit, bool* clipped);
  // 144 bytes per record: the time-keeping entry and one marker of the
  // longest text (kMaxMarkerBytes) with an onset of up to ten digits.
  static constexpr int kAnnotationSamples = 48;
  static constexpr size_t kMaxMarkerBytes = 100;
  // The shortest of 0.1, 0.125, 0.2, 0.25, 0.5 and 1 s that holds a whole
  // number of frames at this rate, as (frames, 100-ns ticks); 1 s otherwise.
  static void RecordLength(uint32_t rate, uint32_t* frames, uint64_t* ticks);
  // Seconds given as 100-ns ticks, as EDF+ onset text without the sign:
  // "12.125".
  static std::string Seconds(uint64_t ticks);
  // The onset of a frame in 100-ns ticks, rounded.
  static uint64_t FrameTicks(uint64_t frame, uint32_t rate);

private:
  struct Marker {
    uint64_t frame;
    std::string text;
  };
  void FlushRecord();
  void Fail();

  RawFile file_;
  uint64_t headerBytes_ = 0, recordBytes_ = 0;
  std::vector<unsigned char> pending_;  // whole records not yet written
  uint64_t pendingRecords_ = 0, syncRecords_ = 1, onDisk_ = 0;
  std::string path_;
  std::vector<FileChannel> signals_;
  uint32_t rate_ = 0;
  uint32_t perRecord_ = 0;
  uint64_t ticks_ = 0;
  std::vector<int32_t> record_;  // perRecord_ samples per signal, signal-major
  size_t inRecord_ = 0;
  std::deque<Marker> markers_;
  uint64_t frames_ = 0, records_ = 0, clipped_ = 0, unwritten_ = 0, markersWritten_ = 0, markersLeft_ = 0;
  std::string ioError_;  // the first one
};

}  // namespace brx::host
