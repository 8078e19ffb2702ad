#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace brx::host {

namespace {
bool ParseInt64(const std::string& text, int64_t* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = v;
  return true;
}

bool ParseSeconds(const std::string& text, double* out) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(v) || v <= 0 || v > 7 * 24 * 3600.0) return false;
  *out = v;
  return true;
}
}  // namespace

std::string Usage() {
  return "usage: brevanix_host [--library PATH] info   [--search usb|bluetooth|any] [--serial N]\n"
         "       brevanix_host [--library PATH] record [--search usb|bluetooth|any] [--serial N]\n"
         "                     [--rate HZ] [--seconds S] [--out PREFIX] [--svg FILE] [--svg-seconds S] [--quiet]\n"
         "\n"
         "  info     open the amplifier and print its description and channel table\n"
         "  record   record to PREFIX.csv and PREFIX.bdf (BDF+, 24-bit) for S seconds or until Ctrl-C\n"
         "\n"
         "  --library PATH   the library to load (default: beside this program)\n"
         "  --search MODE    any: USB, then Bluetooth (default); usb; bluetooth\n"
         "  --serial N       only the amplifier with serial number N (default: any)\n"
         "  --rate HZ        sample rate to ask for (default 512; the amplifier may set another)\n"
         "  --seconds S      duration (default: until Ctrl-C)\n"
         "  --out PREFIX     file name prefix (default: recording)\n"
         "  --svg FILE       also draw the first seconds of every channel into FILE\n"
         "  --svg-seconds S  how many seconds the picture shows (default 10)\n"
         "  --quiet          no progress line\n"
         "\n"
         "exit codes: 0 done; 1 the library reported a failure; 2 usage; 3 the library could not be\n"
         "loaded; 4 a file could not be written, frames were lost, or the data stopped\n";
}

bool ParseOptions(int argc, const char* const* argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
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
    } else if (a == "--library") {
      if (!value(&o->library)) return false;
    } else if (a == "--search") {
      if (!value(&v)) return false;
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
      if (!ParseInt64(v, &o->serial)) {
        *error = "--serial takes a serial number (decimal digits), not '" + v + "'";
        return false;
      }
    } else if (a == "--rate") {
      if (!value(&v)) return false;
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
    } else if (o->command.empty()) {
      if (a != "info" && a != "record") {
        *error = "unknown command " + a;
        return false;
      }
      o->command = a;
    } else {
      *error = "unexpected argument " + a;
      return false;
    }
  }
  if (o->command.empty() && !o->help) {
    *error = "no command given";
    return false;
  }
  return true;
}

}  // namespace brx::host
