// A file written through the system's own calls, without the C library's
// buffer: what a write reports is what the system took, so a writer knows
// exactly which bytes reached the file, can cut a partial row or record
// after a failed write, and can patch a header in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brx::host {

class RawFile {
public:
  RawFile() = default;
  ~RawFile();
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  // Creates or empties the file (create) or opens an existing one for
  // reading and writing. False with *error naming the file and the reason.
  bool Open(const std::string& path, bool create, std::string* error);
  bool isOpen() const { return fd_ >= 0; }
  // Appends; the bytes the system took (all of them, or fewer on a full
  // disk or another error; reason() says why).
  size_t Append(const void* data, size_t size);
  // Writes at an offset without moving the end.
  bool WriteAt(uint64_t offset, const void* data, size_t size);
  bool ReadAt(uint64_t offset, void* data, size_t size);
  bool Size(uint64_t* size);
  // Cuts the file to size; later appends go to its new end.
  bool Truncate(uint64_t size);
  bool Close();
  // The system's reason for the last call that failed ("No space left on
  // device"; on Windows the system's own message for its error code).
  const std::string& reason() const { return reason_; }

private:
  void Failed();
  intptr_t fd_ = -1;  // a descriptor, or a HANDLE on Windows
  std::string reason_;
};

}  // namespace brx::host
