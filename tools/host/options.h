// Command line of the reference host.
#pragma once

#include <cstdint>
#include <string>

namespace brx::host {

struct Options {
  std::string command;  // "info", "record", "view" or "repair"
  std::string file;     // repair: the BDF or EDF file
  std::string library;  // empty: beside the program
  int32_t searchMode = 0;
  std::string searchName = "any";
  int64_t serial = 0;
  uint32_t rate = 512;
  double seconds = -1;  // < 0: until Ctrl-C
  std::string out = "recording";
  std::string svg;
  double svgSeconds = 10;
  bool quiet = false;
  bool help = false;
  bool version = false;
  bool overwrite = false;
  bool markerStdin = false;  // read markers even when standard input is no terminal
  // For the recording's identification; EDF-safe when written.
  std::string subject, subjectSex, subjectBirthdate, subjectName;  // birthdate as DD-MMM-YYYY
  std::string note;
};

// False with *error set when the command line is not usable.
bool ParseOptions(int argc, const char* const* argv, Options* options, std::string* error);
// The full text of --help, and the one line shown after a bad command line.
std::string Usage();
std::string UsageLine();

}  // namespace brx::host
