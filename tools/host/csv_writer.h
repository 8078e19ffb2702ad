// Samples as comma-separated text: one row per frame, the frame number, its
// time in seconds from the first frame (frame / rate), its time on the
// host's clock (seconds from the recording's start on that clock), then one
// column per channel headed by its name and unit. Values are written with
// the fewest digits that read back as the same float.
//
// Rows are written whole, every half second of frames: a crash leaves the
// file ending on a whole row, and a failed write (a full disk) has its
// partial row cut at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "raw_file.h"

namespace brx::host {

class CsvWriter {
public:
  CsvWriter() = default;
  ~CsvWriter();
  CsvWriter(const CsvWriter&) = delete;
  CsvWriter& operator=(const CsvWriter&) = delete;

  // columns: "Fp1 [uV]" and the like; quoted when they need it.
  bool Open(const std::string& path, const std::vector<std::string>& columns, std::string* error);
  void SetRate(uint32_t rate) { rate_ = rate; }
  // hostSeconds: one host time per frame, or null (the column left empty).
  void Write(const float* frames, size_t frameCount, const double* hostSeconds = nullptr);
  // Writes the rows not yet written (Write does it every half second).
  void Sync();
  bool Close(std::string* error);
  bool failed() const { return !ioError_.empty(); }
  const std::string& error() const { return ioError_; }
  // Whole rows of frames in the file.
  uint64_t rowsOnDisk() const { return rowsOnDisk_; }

  static std::string Quote(const std::string& text);

private:
  void Fail();

  RawFile file_;
  std::string path_;
  size_t channels_ = 0;
  uint32_t rate_ = 0;
  uint64_t frame_ = 0;
  std::string line_;
  std::string pending_;  // whole rows
  uint64_t pendingRows_ = 0, rowsOnDisk_ = 0, bytesOnDisk_ = 0;
  std::string ioError_;  // the first one
};

}  // namespace brx::host
