/*
 * Writes interleaved float frames as BDF+ records and mends cut files. Open lays down the header
 * and fixes the record size; Write scales samples into record_ until it is full; FlushRecord turns
 * that into bytes in pending_, with the due markers from Annotate; Sync appends pending_ in one
 * write and patches the count; Close settles what is on disk. The first I/O error stays in
 * ioError_, after which Sync discards instead of writing. Settle, shared by Sync, Close and
 * Repair, derives the count from the file's size, not from counters.
 */
#include "bdf_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace brx::host {

namespace {

// Header fields: printable ASCII, left-aligned, blank-padded, cut to width.
void Field(std::string& out, const std::string& text, size_t width) {
  std::string f = text.substr(0, width);
  for (char& c : f)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '_';
  f.resize(width, ' ');
  out += f;
}

void Number(std::string& out, long long value, size_t width) { Field(out, std::to_string(value), width); }

const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Little-endian two's complement, low 24 bits only: -1 becomes FF FF FF and -8388608 becomes 00 00
// 80. Values must already fit, which Encode's clipping to the unit's digital range sees to.
void Put24(unsigned char* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<unsigned char>(u & 0xFF);
  p[1] = static_cast<unsigned char>((u >> 8) & 0xFF);
  p[2] = static_cast<unsigned char>((u >> 16) & 0xFF);
}

// One annotation entry: signed onset, 0x14, text, 0x14, NUL. Empty text gives the time-keeping
// form. The NUL is appended by itself because a C string literal would end before it.
std::string Tal(uint64_t ticks, const std::string& text) {
  std::string t = "+" + BdfWriter::Seconds(ticks) + "\x14" + text + "\x14";
  t += '\0';
  return t;
}

}  // namespace

std::string EdfSubfield(const std::string& text) {
  std::string s;
  for (unsigned char c : text) s += (c <= 32 || c > 126) ? '_' : static_cast<char>(c);
  return s.empty() ? "X" : s;
}

std::string PatientField(const BdfSubject& p) {
  std::string f = EdfSubfield(p.code) + " " + EdfSubfield(p.sex) + " " + EdfSubfield(p.birthdate) + " " +
                  EdfSubfield(p.name);
  return f.substr(0, 80);
}

std::string RecordingField(const BdfStart& start, const std::string& equipment, const std::string& note) {
  char date[32];
  std::snprintf(date, sizeof date, "%02d-%s-%04d", start.day, kMonths[(start.month + 11) % 12], start.year);
  std::string f = std::string("Startdate ") + date + " X X " + EdfSubfield(equipment);
  if (!note.empty()) f += " " + EdfSubfield(note);
  return f.substr(0, 80);
}

void BdfWriter::RecordLength(uint32_t rate, uint32_t* frames, uint64_t* ticks) {
  // Tried from shortest to longest, and the first exact fit wins: 500 Hz gives 50 frames in
  // 1000000 ticks; 512 Hz fails on tenths and gives 64 frames in 1250000 ticks.
  static const uint32_t kTenths[][2] = {{1, 10}, {1, 8}, {1, 5}, {1, 4}, {1, 2}};  // seconds as num/den
  for (const auto& d : kTenths) {
    if (rate % d[1] == 0) {
      *frames = rate / d[1] * d[0];
      *ticks = 10000000ull * d[0] / d[1];
      return;
    }
  }
  *frames = rate;
  *ticks = 10000000ull;
}

std::string BdfWriter::Seconds(uint64_t ticks) {
  // Adding 10000000 and dropping the leading 1 keeps the zeros in front: 500000 ticks become
  // 10500000, then "0500000", then "05", so the text is 0.05.
  std::string frac = std::to_string(ticks % 10000000 + 10000000).substr(1);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return std::to_string(ticks / 10000000) + (frac.empty() ? "" : "." + frac);
}

uint64_t BdfWriter::FrameTicks(uint64_t frame, uint32_t rate) {
  // Whole seconds apart, so that long recordings keep the 100-ns exactness.
  uint64_t whole = frame / rate, rest = frame % rate;
  return whole * 10000000ull + (rest * 10000000ull + rate / 2) / rate;
}

BdfWriter::~BdfWriter() = default;

void BdfWriter::Fail() {
  if (ioError_.empty()) ioError_ = "cannot write " + path_ + ": " + file_.reason();
}

namespace {
// The whole records on disk, what follows them cut, their count in the
// header. The count is 8 bytes inside the header, which the file already
// holds, so this works on a full disk too.
bool Settle(RawFile& file, uint64_t headerBytes, uint64_t recordBytes, uint64_t* records) {
  uint64_t size = 0;
  if (!file.Size(&size) || recordBytes == 0) return false;
  // A size at or below the header counts as no records, which avoids an unsigned wrap. With a
  // header of 1024 and records of 300 bytes, a size of 1700 gives 2 records and a cut to 1624.
  uint64_t whole = size > headerBytes ? (size - headerBytes) / recordBytes : 0;
  bool ok = true;
  if (size > headerBytes && size != headerBytes + whole * recordBytes) ok = file.Truncate(headerBytes + whole * recordBytes);
  *records = whole;
  std::string count;
  Number(count, static_cast<long long>(whole), 8);
  // Offset 236 is where the fields of 8, 80, 80, 8, 8, 8 and 44 bytes end. The count is written
  // even when the cut failed, but the result is then still false.
  return file.WriteAt(236, count.data(), 8) && ok;
}
}  // namespace

bool BdfWriter::Repair(const std::string& path, uint64_t* records, std::string* error) {
  RawFile f;
  if (!f.Open(path, false, error)) return false;
  char fixed[256];
  uint64_t size = 0;
  if (!f.Size(&size) || size < 256 || !f.ReadAt(0, fixed, 256)) {
    *error = path + " is no EDF or BDF file (its header is cut)";
    return false;
  }
  // Numeric header fields are blank-padded ASCII; atoll gives 0 for text, which the checks below
  // turn down. The limit on ns also bounds the buffer sized from it.
  const long long headerBytes = std::atoll(std::string(fixed + 184, 8).c_str());
  const long long ns = std::atoll(std::string(fixed + 252, 4).c_str());
  if (ns < 1 || ns > 4096 || headerBytes != 256 * (ns + 1) || size < static_cast<uint64_t>(headerBytes)) {
    *error = path + " is no EDF or BDF file (its header is cut or malformed)";
    return false;
  }
  // Samples per record, after the fields of 16+80+8+8+8+8+8+80 bytes per signal.
  std::string perRecord(static_cast<size_t>(ns) * 8, ' ');
  if (!f.ReadAt(256 + static_cast<uint64_t>(ns) * 216, perRecord.data(), perRecord.size())) {
    *error = path + " is no EDF or BDF file (its header is cut)";
    return false;
  }
  uint64_t samples = 0;
  for (long long s = 0; s < ns; ++s) {
    long long n = std::atoll(perRecord.substr(static_cast<size_t>(s) * 8, 8).c_str());
    if (n < 1) {
      *error = path + " is no EDF or BDF file (a signal without samples)";
      return false;
    }
    samples += static_cast<uint64_t>(n);
  }
  const uint64_t bytesPerSample = static_cast<unsigned char>(fixed[0]) == 0xFF ? 3 : 2;
  if (!Settle(f, static_cast<uint64_t>(headerBytes), samples * bytesPerSample, records) || !f.Close()) {
    *error = "cannot write " + path + ": " + f.reason();
    return false;
  }
  return true;
}

int32_t BdfWriter::Encode(float value, const ChannelUnit& unit, bool* clipped) {
  *clipped = false;
  // Tested first because comparisons with NaN are false: it would pass both range checks and reach
  // the integer cast, which is undefined for it.
  if (std::isnan(value)) {
    *clipped = true;
    return 0;
  }
  // Scaling by a power of two is exact; only the rounding loses anything.
  double d = std::nearbyint(std::ldexp(static_cast<double>(value), -unit.stepLog2));
  // The range is checked as double, before the cast, so infinities and huge values clip too. With
  // a step of 1/32, 1.02 becomes 32.64 and is stored as 33.
  if (d < unit.digitalMin) {
    *clipped = true;
    return unit.digitalMin;
  }
  if (d > unit.digitalMax) {
    *clipped = true;
    return unit.digitalMax;
  }
  return static_cast<int32_t>(d);
}

bool BdfWriter::Open(const std::string& path, const std::vector<FileChannel>& signals, uint32_t rate,
                     const BdfStart& start, const BdfIdentity& identity, std::string* error) {
  if (rate == 0 || signals.empty()) {
    *error = "nothing to record (no channels or a rate of 0 Hz)";
    return false;
  }
  path_ = path;
  if (!file_.Open(path, true, error)) return false;
  signals_ = signals;
  rate_ = rate;
  RecordLength(rate_, &perRecord_, &ticks_);
  record_.assign(static_cast<size_t>(perRecord_) * signals_.size(), 0);
  // Records of 0.1 to 1 s: a sync every half second, or every record when
  // one is longer.
  syncRecords_ = std::max<uint64_t>(1, 5000000ull / ticks_);

  const size_t ns = signals_.size() + 1;  // + annotations
  std::string h;
  h += '\xFF';
  Field(h, "BIOSEMI", 7);
  Field(h, PatientField(identity.subject), 80);
  Field(h, RecordingField(start, identity.equipment, identity.note), 80);
  char date[32];
  std::snprintf(date, sizeof date, "%02d.%02d.%02d", start.day, start.month, start.year % 100);
  Field(h, date, 8);
  std::snprintf(date, sizeof date, "%02d.%02d.%02d", start.hour, start.minute, start.second);
  Field(h, date, 8);
  Number(h, static_cast<long long>(256 * (ns + 1)), 8);
  Field(h, "BDF+C", 44);
  Field(h, "-1", 8);  // record count: not known yet; patched as records reach the disk
  Field(h, Seconds(ticks_), 8);  // record duration, seconds
  Number(h, static_cast<long long>(ns), 4);

  // The format stores one field for all signals before the next field, so each loop is followed by
  // the annotation signal's own entry. The widths add up to 256 bytes per signal, which the header
  // length above and Repair's offsets rely on.
  for (const auto& s : signals_) Field(h, s.label, 16);
  Field(h, "BDF Annotations", 16);
  for (const auto& s : signals_) Field(h, s.transducer, 80);
  Field(h, "", 80);
  for (const auto& s : signals_) Field(h, s.unit.dimension, 8);
  Field(h, "", 8);
  for (const auto& s : signals_) Number(h, s.unit.physicalMin, 8);
  Field(h, "-1", 8);
  for (const auto& s : signals_) Number(h, s.unit.physicalMax, 8);
  Field(h, "1", 8);
  for (const auto& s : signals_) Number(h, s.unit.digitalMin, 8);
  Field(h, "-8388608", 8);
  for (const auto& s : signals_) Number(h, s.unit.digitalMax, 8);
  Field(h, "8388607", 8);
  for (size_t i = 0; i < ns; ++i) Field(h, "", 80);  // prefiltering: not known
  for (size_t i = 0; i < signals_.size(); ++i) Number(h, perRecord_, 8);
  Number(h, kAnnotationSamples, 8);
  for (size_t i = 0; i < ns; ++i) Field(h, "", 32);

  headerBytes_ = h.size();
  recordBytes_ = (static_cast<uint64_t>(perRecord_) * signals_.size() + kAnnotationSamples) * 3;
  if (file_.Append(h.data(), h.size()) != h.size()) Fail();
  if (!ioError_.empty()) *error = ioError_;
  return ioError_.empty();
}

void BdfWriter::Write(const float* frames, size_t frameCount) {
  const size_t nc = signals_.size();
  for (size_t f = 0; f < frameCount; ++f) {
    const float* v = frames + f * nc;
    for (size_t c = 0; c < nc; ++c) {
      bool clipped;
      // Frames arrive interleaved, but a record holds each signal's samples together: with 50
      // frames per record, channel 2 of frame 7 lands at 2 * 50 + 7 = 107.
      record_[c * perRecord_ + inRecord_] = Encode(v[c], signals_[c].unit, &clipped);
      if (clipped) ++clipped_;
    }
    ++frames_;
    if (++inRecord_ == perRecord_) FlushRecord();
  }
}

// Markers queue in call order and FlushRecord looks only at the front, so add them by ascending
// frame: one far ahead holds back those behind it. The cut counts bytes, not characters.
void BdfWriter::Annotate(uint64_t frame, const std::string& text) {
  markers_.push_back({frame, text.substr(0, kMaxMarkerBytes)});
}

void BdfWriter::FlushRecord() {
  const size_t nc = signals_.size();
  const size_t samples = nc * perRecord_;
  const size_t room = kAnnotationSamples * 3;
  const size_t at = pending_.size();
  // Growing fills with zeros, which pad the unused annotation bytes. It may also move the buffer,
  // so the pointer is taken afterwards.
  pending_.resize(at + samples * 3 + room, 0);
  unsigned char* bytes = pending_.data() + at;
  for (size_t i = 0; i < samples; ++i) Put24(&bytes[i * 3], record_[i]);

  // The time-keeping entry first, then the markers up to this record's end,
  // in order, as far as they fit; the rest wait for the next record.
  std::string tal = Tal(records_ * ticks_, "");
  const uint64_t end = (records_ + 1) * perRecord_;
  while (!markers_.empty() && markers_.front().frame < end) {
    std::string m = Tal(FrameTicks(markers_.front().frame, rate_), markers_.front().text);
    // Stopping at the first marker that does not fit keeps them in order. Even with onsets of 18
    // characters, the longest marker fits beside the time-keeping entry: 22 + 122 = 144 bytes.
    if (tal.size() + m.size() > room) break;
    tal += m;
    markers_.pop_front();
    ++markersWritten_;
  }
  std::memcpy(&bytes[samples * 3], tal.data(), std::min(tal.size(), room));
  ++records_;
  inRecord_ = 0;
  if (++pendingRecords_ >= syncRecords_) Sync();
}

void BdfWriter::Sync() {
  if (!file_.isOpen()) return;
  if (!ioError_.empty()) {
    // Nothing more after a failed write: the file keeps what reached it.
    pending_.clear();
    pendingRecords_ = 0;
    return;
  }
  if (pending_.empty()) return;
  // One write for all records, then the count: the file is valid again as
  // soon as the count is in place.
  size_t done = file_.Append(pending_.data(), pending_.size());
  if (done != pending_.size()) {
    Fail();
    uint64_t settled = 0;
    // A short append may leave part of a record. Settle cuts it, and its count replaces onDisk_
    // because some of the pending records may have arrived whole.
    Settle(file_, headerBytes_, recordBytes_, &settled);
    onDisk_ = settled;
  } else {
    onDisk_ += pendingRecords_;
    std::string count;
    Number(count, static_cast<long long>(onDisk_), 8);
    if (!file_.WriteAt(236, count.data(), 8)) Fail();
  }
  pending_.clear();
  pendingRecords_ = 0;
}

bool BdfWriter::Close(std::string* error) {
  if (!file_.isOpen()) return true;
  unwritten_ = inRecord_;
  inRecord_ = 0;
  markersLeft_ = markers_.size();
  markers_.clear();
  Sync();
  // What is on disk counts, whatever was meant to be: after a failed write
  // the file still ends on a whole record under its true count.
  uint64_t settled = 0;
  if (!Settle(file_, headerBytes_, recordBytes_, &settled)) Fail();
  onDisk_ = settled;
  // Adds the records that were made but are not on disk to the frames of the incomplete one: 20
  // made, 18 settled, 50 frames each and 7 left over give 107. The min prevents an unsigned wrap.
  unwritten_ += (records_ - std::min(records_, settled)) * perRecord_;
  records_ = settled;
  if (!file_.Close()) Fail();
  if (!ioError_.empty()) *error = ioError_;
  return ioError_.empty();
}

}  // namespace brx::host
