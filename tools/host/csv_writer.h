// Samples as comma-separated text: one row per frame, the frame number, its
// time in seconds from the first frame, then one column per channel headed
// by its name and unit. Values are written with the fewest digits that read
// back as the same float.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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
  void Write(const float* frames, size_t frameCount);
  bool Close(std::string* error);

  static std::string Quote(const std::string& text);

private:
  void Fail();

  std::FILE* file_ = nullptr;
  std::string path_;
  size_t channels_ = 0;
  uint32_t rate_ = 0;
  uint64_t frame_ = 0;
  std::string line_;
  std::string ioError_;  // the first one
};

}  // namespace brx::host
