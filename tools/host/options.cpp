/*
 * Turns the command line into an Options structure and holds the help texts. ParseOptions walks
 * the arguments once, from left to right, and hands numbers and dates to small strict parsers that
 * leave their output untouched on failure. It stops at the first bad argument with a message in
 * *error, and whatever was set before that stays in the structure. Checks that need the whole
 * line, such as a missing command, come after the loop.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace brx::host {

namespace {
bool ParseInt64(const std::string& text, int64_t* out) {
  // strtoll alone would accept leading blanks and a sign; allowing only digits rules these out, so
  // a result is never negative.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // A number past the 64-bit range consumes all its digits and shows only as ERANGE in errno,
  // which is why errno is cleared before the call.
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool ParseSeconds(const std::string& text, double* out) {
  // Keeps out the signs, exponents, hexadecimal forms, "inf" and "nan" that strtod would take.
  // Strings such as "." or "1.2.3" pass this test and fail below, because strtod stops before
  // their end.
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The upper limit is seven days, 604800 seconds, and zero is refused.
  if (*end != '\0' || !std::isfinite(v) || v <= 0 || v > 7 * 24 * 3600.0) return false;
  *out = v;
  return true;
}

// "1980-05-17" as "17-MAY-1980", or false.
bool ParseDate(const std::string& text, std::string* out) {
  static const char* const kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  int64_t y = 0, m = 0, d = 0;
  // The size is tested first so that the fixed positions exist. ParseInt64 takes digits only, so
  // "1980-5-017" or a signed part fails.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !ParseInt64(text.substr(0, 4), &y) ||
      !ParseInt64(text.substr(5, 2), &m) || !ParseInt64(text.substr(8, 2), &d))
    return false;
  // February has 29 here so that a leap day gets past the range check; the leap test then refuses
  // it in other years. 1900 is no leap year, 2000 is. The month is checked before it serves as an
  // index.
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1800 || m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (m == 2 && d == 29 && !leap) return false;
  *out = text.substr(8, 2) + "-" + kMonths[m - 1] + "-" + text.substr(0, 4);
  return true;
}
}  // namespace

std::string UsageLine() {
  return "usage: brevanix_host [--library PATH] {info|record} [OPTION...]; see --help\n";
}

std::string Usage() {
  // The defaults named in this text repeat the initial values in Options, and the limits of the
  // parsers are not all listed, so a changed default has to be changed here as well.
  return "usage: brevanix_host [--library PATH] info   [--search usb|bluetooth|any] [--serial N]\n"
         "       brevanix_host [--library PATH] record [--search usb|bluetooth|any] [--serial N]\n"
         "                     [--rate HZ] [--seconds S] [--out PREFIX] [--overwrite] [--svg FILE]\n"
         "                     [--svg-seconds S] [--marker-stdin] [--subject CODE] [--subject-sex F|M]\n"
         "                     [--subject-birthdate YYYY-MM-DD] [--subject-name NAME] [--note TEXT] [--quiet]\n"
         "       brevanix_host [--library PATH] view   [the options of record]\n"
         "       brevanix_host repair FILE.bdf\n"
         "       brevanix_host [--library PATH] --version\n"
         "\n"
         "  info     open the amplifier and print its description and channel table\n"
         "  record   record to PREFIX.csv, PREFIX.bdf (BDF+, 24-bit) and PREFIX.events.tsv for S\n"
         "           seconds or until Ctrl-C; the recording ends on a whole BDF data record\n"
         "  view     (Windows) a window with the live traces and a signal check of every channel;\n"
         "           R starts and stops a recording to the files of record (PREFIX, then PREFIX-2,\n"
         "           ...), M or Enter, a text, Enter marks, P saves a picture; --seconds closes it\n"
         "  repair   make a BDF or EDF file cut short (a crash, a power loss) readable: count its\n"
         "           whole records, cut what follows them, write the count into the header\n"
         "\n"
         "  --library PATH   the library to load (default: beside this program)\n"
         "  --search MODE    any: USB, then Bluetooth (default); usb; bluetooth\n"
         "  --serial N       only the amplifier with serial number N (default: any)\n"
         "  --rate HZ        sample rate to ask for (default 512; the amplifier may set another)\n"
         "  --seconds S      duration (default: until Ctrl-C)\n"
         "  --out PREFIX     file name prefix (default: recording)\n"
         "  --overwrite      replace files of an earlier recording (default: refuse to start)\n"
         "  --svg FILE       also draw the first seconds of every channel into FILE\n"
         "  --svg-seconds S  how many seconds the picture shows (default 10)\n"
         "  --marker-stdin   every line on standard input is a marker, also when it is no terminal\n"
         "                   (from a terminal this is the default: type a text and Enter)\n"
         "  --subject CODE   the person's code for the file's patient field; with --subject-sex,\n"
         "                   --subject-birthdate and --subject-name (all optional)\n"
         "  --note TEXT      free text for the file's recording field\n"
         "  --quiet          no progress line\n"
         "  --version        the host's and the library's versions\n"
         "\n"
         "exit codes: 0 done; 1 the library reported a failure; 2 usage, or an output file exists;\n"
         "3 the library could not be loaded; 4 a file could not be created or repaired, frames were\n"
         "lost, or the data stopped; 5 writing a file failed while recording (a full disk): the\n"
         "recording stopped there, the files hold what reached the disk\n";
}

bool ParseOptions(int argc, const char* const* argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the option and moves i past it, which works because i is captured
    // by reference. The next argument is taken whatever it looks like: "--out --quiet" makes
    // "--quiet" the prefix. At the end of the line it sets *error, so callers just return false.
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) {
        *error = a + " needs a value";
        return false;
      }
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "-h" || a == "--help") {
      o->help = true;
    } else if (a == "--quiet") {
      o->quiet = true;
    } else if (a == "--version") {
      o->version = true;
    } else if (a == "--overwrite") {
      o->overwrite = true;
    } else if (a == "--marker-stdin") {
      o->markerStdin = true;
    } else if (a == "--subject" || a == "--subject-name" || a == "--note") {
      if (!value(&v)) return false;
      (a == "--subject" ? o->subject : a == "--note" ? o->note : o->subjectName) = v;
    } else if (a == "--subject-sex") {
      if (!value(&v)) return false;
      if (v != "F" && v != "M") {
        *error = "--subject-sex takes F or M, not '" + v + "'";
        return false;
      }
      o->subjectSex = v;
    } else if (a == "--subject-birthdate") {
      if (!value(&v)) return false;
      // The date is stored in its converted form, DD-MMM-YYYY, not as typed.
      if (!ParseDate(v, &o->subjectBirthdate)) {
        *error = "--subject-birthdate takes a date as YYYY-MM-DD, not '" + v + "'";
        return false;
      }
    } else if (a == "--library") {
      if (!value(&o->library)) return false;
    } else if (a == "--search") {
      if (!value(&v)) return false;
      // searchMode carries the number and searchName the word; both are set together so they
      // agree.
      if (v == "any") o->searchMode = 0;
      else if (v == "bluetooth") o->searchMode = 1;
      else if (v == "usb") o->searchMode = 2;
      else {
        *error = "--search takes usb, bluetooth or any, not '" + v + "'";
        return false;
      }
      o->searchName = v;
    } else if (a == "--serial") {
      if (!value(&v)) return false;
      // Zero is accepted and equals the initial value of serial, so it cannot be told apart from
      // leaving the option out.
      if (!ParseInt64(v, &o->serial)) {
        *error = "--serial takes a serial number (decimal digits), not '" + v + "'";
        return false;
      }
    } else if (a == "--rate") {
      if (!value(&v)) return false;
      // The limit is 4294967295 / 1000, rounded down to 4294967. That many hertz is 4294967000
      // millihertz and still fits in 32 bits, while one hertz more would not. Parsing into 64 bits
      // first lets the range be checked before the value is narrowed.
      int64_t r = 0;
      // The library passes the rate on in millihertz, a 32-bit number.
      if (!ParseInt64(v, &r) || r < 1 || r > static_cast<int64_t>(std::numeric_limits<uint32_t>::max() / 1000)) {
        *error = "--rate takes a whole number of hertz from 1 to 4294967, not '" + v + "'";
        return false;
      }
      o->rate = static_cast<uint32_t>(r);
    } else if (a == "--seconds" || a == "--svg-seconds") {
      if (!value(&v)) return false;
      double s = 0;
      // Both options share the limits of ParseSeconds, so the negative initial value of seconds,
      // which means no time limit, cannot be given on the command line.
      if (!ParseSeconds(v, &s)) {
        *error = a + " takes a positive number of seconds, not '" + v + "'";
        return false;
      }
      (a == "--seconds" ? o->seconds : o->svgSeconds) = s;
    } else if (a == "--out") {
      if (!value(&o->out)) return false;
      if (o->out.empty()) {
        *error = "--out needs a file name prefix";
        return false;
      }
    } else if (a == "--svg") {
      if (!value(&o->svg)) return false;
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option " + a;
      return false;
    } else if (o->command == "repair" && o->file.empty()) {
      // Only repair takes a second plain argument, and only one. A name that starts with '-' is
      // caught earlier as an unknown option; "./-a.bdf" gets through.
      o->file = a;
    } else if (o->command.empty()) {
      // The first plain argument is the command, and options may stand before or after it.
      if (a != "info" && a != "record" && a != "view" && a != "repair") {
        *error = "unknown command " + a;
        return false;
      }
      o->command = a;
    } else {
      *error = "unexpected argument " + a;
      return false;
    }
  }
  // Help and version requests are valid without a command.
  if (o->command.empty() && !o->help && !o->version) {
    *error = "no command given";
    return false;
  }
  // Has to wait until the loop is done, since options may stand between the command and the file
  // name.
  if (o->command == "repair" && o->file.empty()) {
    *error = "repair needs the file to repair";
    return false;
  }
  return true;
}

}  // namespace brx::host
