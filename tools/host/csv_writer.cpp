#include "csv_writer.h"

#include <cerrno>
#include <charconv>
#include <cstring>

namespace brx::host {

CsvWriter::~CsvWriter() {
  if (file_) std::fclose(file_);
}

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
  if (ioError_.empty()) ioError_ = "cannot write " + path_ + ": " + std::strerror(errno);
}

bool CsvWriter::Open(const std::string& path, const std::vector<std::string>& columns, std::string* error) {
  path_ = path;
  file_ = std::fopen(path.c_str(), "wb");
  if (!file_) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  channels_ = columns.size();
  std::string head = "frame,time_s";
  for (const auto& c : columns) head += "," + Quote(c);
  head += "\n";
  if (std::fwrite(head.data(), 1, head.size(), file_) != head.size()) Fail();
  if (!ioError_.empty()) *error = ioError_;
  return ioError_.empty();
}

void CsvWriter::Write(const float* frames, size_t frameCount) {
  char number[64];
  for (size_t f = 0; f < frameCount; ++f, ++frame_) {
    line_.clear();
    auto r = std::to_chars(number, number + sizeof number, frame_);
    line_.append(number, r.ptr);
    line_ += ',';
    double t = rate_ ? static_cast<double>(frame_) / rate_ : 0.0;
    r = std::to_chars(number, number + sizeof number, t, std::chars_format::fixed, 6);
    line_.append(number, r.ptr);
    const float* v = frames + f * channels_;
    for (size_t c = 0; c < channels_; ++c) {
      line_ += ',';
      r = std::to_chars(number, number + sizeof number, v[c]);
      line_.append(number, r.ptr);
    }
    line_ += '\n';
    if (std::fwrite(line_.data(), 1, line_.size(), file_) != line_.size()) Fail();
  }
}

bool CsvWriter::Close(std::string* error) {
  if (!file_) return true;
  if (std::fclose(file_) != 0) Fail();
  file_ = nullptr;
  if (!ioError_.empty()) *error = ioError_;
  return ioError_.empty();
}

}  // namespace brx::host
