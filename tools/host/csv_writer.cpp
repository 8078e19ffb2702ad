/*
 * Turns frames of floats into text rows and gets them to disk in batches that end on a row
 * boundary. Open writes the heading and fixes the column count that Write steps by; Write appends
 * finished rows to pending_, and Sync moves them to the file. The first failure stays in ioError_:
 * from then on Sync discards rows instead of writing them, and Close reports it.
 */
#include "csv_writer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

namespace brx::host {

CsvWriter::~CsvWriter() = default;

// A quote inside the text is doubled, so a"b comes out as "a""b". Text without a comma, quote or
// line break is returned unchanged.
std::string CsvWriter::Quote(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string q = "\"";
  for (char c : text) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

void CsvWriter::Fail() {
  if (ioError_.empty()) ioError_ = "cannot write " + path_ + ": " + file_.reason();
}

bool CsvWriter::Open(const std::string& path, const std::vector<std::string>& columns, std::string* error) {
  path_ = path;
  if (!file_.Open(path, true, error)) return false;
  channels_ = columns.size();
  std::string head = "frame,time_s,host_time_s";
  for (const auto& c : columns) head += "," + Quote(c);
  head += "\n";
  if (file_.Append(head.data(), head.size()) != head.size()) Fail();
  bytesOnDisk_ = head.size();
  if (!ioError_.empty()) *error = ioError_;
  return ioError_.empty();
}

void CsvWriter::Write(const float* frames, size_t frameCount, const double* hostSeconds) {
  char number[64];
  for (size_t f = 0; f < frameCount; ++f, ++frame_) {
    line_.clear();
    auto r = std::to_chars(number, number + sizeof number, frame_);
    line_.append(number, r.ptr);
    line_ += ',';
    // Computed from the frame number, not summed, so rounding does not build up: at 500 Hz frame
    // 750 gives 1.500000.
    double t = rate_ ? static_cast<double>(frame_) / rate_ : 0.0;
    r = std::to_chars(number, number + sizeof number, t, std::chars_format::fixed, 6);
    line_.append(number, r.ptr);
    line_ += ',';
    if (hostSeconds) {
      // Whole microseconds, without a "-0.000000" just before the origin.
      double h = std::round(hostSeconds[f] * 1e6) / 1e6;
      r = std::to_chars(number, number + sizeof number, h == 0 ? 0.0 : h, std::chars_format::fixed, 6);
      line_.append(number, r.ptr);
    }
    const float* v = frames + f * channels_;
    for (size_t c = 0; c < channels_; ++c) {
      line_ += ',';
      r = std::to_chars(number, number + sizeof number, v[c]);
      line_.append(number, r.ptr);
    }
    line_ += '\n';
    pending_ += line_;
    // At 500 Hz a batch is 250 rows; the max keeps it at one row when the rate is 0 or 1.
    if (++pendingRows_ >= std::max<uint32_t>(1, rate_ / 2)) Sync();
  }
}

void CsvWriter::Sync() {
  if (pending_.empty() || !file_.isOpen()) return;
  if (!ioError_.empty()) {
    pending_.clear();
    pendingRows_ = 0;
    return;
  }
  size_t done = file_.Append(pending_.data(), pending_.size());
  if (done == pending_.size()) {
    rowsOnDisk_ += pendingRows_;
    bytesOnDisk_ += done;
  } else {
    // Keep the rows that reached the disk whole, cut the one that did not.
    Fail();
    // With three rows of 10 bytes and done = 25, the search back from byte 24 finds the newline at
    // 19, so whole = 20: two rows stay.
    size_t whole = 0;
    if (done > 0) {
      size_t end = pending_.rfind('\n', done - 1);
      whole = end == std::string::npos ? 0 : end + 1;
    }
    rowsOnDisk_ += static_cast<uint64_t>(std::count(pending_.begin(), pending_.begin() + whole, '\n'));
    bytesOnDisk_ += whole;
    file_.Truncate(bytesOnDisk_);
  }
  pending_.clear();
  pendingRows_ = 0;
}

bool CsvWriter::Close(std::string* error) {
  if (!file_.isOpen()) return true;
  Sync();
  if (!file_.Close()) Fail();
  if (!ioError_.empty()) *error = ioError_;
  return ioError_.empty();
}

}  // namespace brx::host
