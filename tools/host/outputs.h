// The files of a recording, claimed before the amplifier is opened: a path
// that cannot be written, or a file that exists (unless overwriting was
// asked for), stops the host before anything is recorded.
#pragma once

#include <string>
#include <vector>

namespace brx::host {

class Outputs {
public:
  enum class Result { Ok, Exists, Failed };

  // Creates each file that does not exist; opens an existing one for writing
  // without changing it, when overwrite is set, and otherwise refuses it.
  // On failure *error names the file and the system's reason, and what was
  // created so far is removed again.
  Result Claim(const std::vector<std::string>& paths, bool overwrite, std::string* error);
  // Removes the files that Claim created (the recording did not start).
  void Release();

private:
  std::vector<std::string> created_;
};

}  // namespace brx::host
