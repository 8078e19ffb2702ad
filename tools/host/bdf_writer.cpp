#include "bdf_writer.h"

#include <cmath>
#include <algorithm>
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

// EDF+ subfields carry no blanks.
std::string Subfield(const std::string& text) {
  std::string s;
  for (char c : text) s += (c == ' ') ? '_' : c;
  return s.empty() ? "X" : s;
}

const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

void Put24(unsigned char* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<unsigned char>(u & 0xFF);
  p[1] = static_cast<unsigned char>((u >> 8) & 0xFF);
  p[2] = static_cast<unsigned char>((u >> 16) & 0xFF);
}

// Seconds given as 100-ns ticks, as EDF+ onset text: "+12.125".
std::string Onset(uint64_t ticks) {
  std::string frac = std::to_string(ticks % 10000000 + 10000000).substr(1);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return "+" + std::to_string(ticks / 10000000) + (frac.empty() ? "" : "." + frac);
}

}  // namespace

void BdfWriter::RecordLength(uint32_t rate, uint32_t* frames, uint64_t* ticks) {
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

BdfWriter::~BdfWriter() {
  if (file_) std::fclose(file_);
}

int32_t BdfWriter::Encode(float value, const ChannelUnit& unit, bool* clipped) {
  *clipped = false;
  if (std::isnan(value)) {
    *clipped = true;
    return 0;
  }
  // Scaling by a power of two is exact; only the rounding loses anything.
  double d = std::nearbyint(std::ldexp(static_cast<double>(value), -unit.stepLog2));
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

bool BdfWriter::Open(const std::string& path, const std::vector<BdfSignal>& signals, uint32_t rate,
                     const BdfStart& start, const std::string& equipment, std::string* error) {
  if (rate == 0 || signals.empty()) {
    *error = "nothing to record (no channels or a rate of 0 Hz)";
    return false;
  }
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    *error = "cannot create " + path;
    return false;
  }
  path_ = path;
  signals_ = signals;
  rate_ = rate;
  RecordLength(rate_, &perRecord_, &ticks_);
  record_.assign(static_cast<size_t>(perRecord_) * signals_.size(), 0);

  const size_t ns = signals_.size() + 1;  // + annotations
  std::string h;
  h += '\xFF';
  Field(h, "BIOSEMI", 7);
  Field(h, "X X X X", 80);  // patient: code, sex, birthdate, name unknown
  char date[32];
  std::snprintf(date, sizeof date, "%02d-%s-%04d", start.day, kMonths[(start.month - 1) % 12], start.year);
  Field(h, std::string("Startdate ") + date + " X X " + Subfield(equipment), 80);
  std::snprintf(date, sizeof date, "%02d.%02d.%02d", start.day, start.month, start.year % 100);
  Field(h, date, 8);
  std::snprintf(date, sizeof date, "%02d.%02d.%02d", start.hour, start.minute, start.second);
  Field(h, date, 8);
  Number(h, static_cast<long long>(256 * (ns + 1)), 8);
  Field(h, "BDF+C", 44);
  Field(h, "-1", 8);  // record count: written on close
  Field(h, Onset(ticks_).substr(1), 8);  // record duration, seconds
  Number(h, static_cast<long long>(ns), 4);

  for (const auto& s : signals_) Field(h, s.label, 16);
  Field(h, "BDF Annotations", 16);
  for (size_t i = 0; i < ns; ++i) Field(h, "", 80);  // transducer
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
  for (size_t i = 0; i < ns; ++i) Field(h, "", 80);  // prefiltering
  for (size_t i = 0; i < signals_.size(); ++i) Number(h, perRecord_, 8);
  Number(h, kAnnotationSamples, 8);
  for (size_t i = 0; i < ns; ++i) Field(h, "", 32);

  if (std::fwrite(h.data(), 1, h.size(), file_) != h.size()) ioError_ = true;
  return !ioError_;
}

void BdfWriter::Write(const float* frames, size_t frameCount) {
  const size_t nc = signals_.size();
  for (size_t f = 0; f < frameCount; ++f) {
    const float* v = frames + f * nc;
    for (size_t c = 0; c < nc; ++c) {
      bool clipped;
      record_[c * perRecord_ + inRecord_] = Encode(v[c], signals_[c].unit, &clipped);
      if (clipped) ++clipped_;
    }
    ++frames_;
    if (++inRecord_ == perRecord_) FlushRecord(perRecord_);
  }
}

void BdfWriter::FlushRecord(size_t validFrames) {
  const size_t nc = signals_.size();
  const size_t samples = nc * perRecord_;
  std::vector<unsigned char> bytes((samples + kAnnotationSamples) * 3, 0);
  for (size_t i = 0; i < samples; ++i) Put24(&bytes[i * 3], record_[i]);

  // Time-keeping entry: the record's onset from the start.
  std::string tal = Onset(records_ * ticks_) + "\x14\x14";
  tal += '\0';
  if (validFrames < perRecord_) {
    // Where the data really ends, to the 100 ns.
    tal += Onset(static_cast<uint64_t>(std::llround(static_cast<double>(frames_) * 1e7 / rate_)));
    tal += "\x14Recording ends\x14";
    tal += '\0';
  }
  // At most 2 x 17 digits and 21 other bytes: fits in the 60 bytes.
  std::memcpy(&bytes[samples * 3], tal.data(), std::min(tal.size(), bytes.size() - samples * 3));
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) ioError_ = true;
  ++records_;
  inRecord_ = 0;
  std::fill(record_.begin(), record_.end(), 0);
}

bool BdfWriter::Close(std::string* error) {
  if (!file_) return true;
  if (inRecord_ > 0) {
    padded_ = perRecord_ - inRecord_;
    FlushRecord(inRecord_);
  }
  std::string count;
  Number(count, static_cast<long long>(records_), 8);
  if (std::fseek(file_, 236, SEEK_SET) != 0 || std::fwrite(count.data(), 1, 8, file_) != 8) ioError_ = true;
  if (std::fclose(file_) != 0) ioError_ = true;
  file_ = nullptr;
  if (ioError_) *error = "writing " + path_ + " failed";
  return !ioError_;
}

}  // namespace brx::host
