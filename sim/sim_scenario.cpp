/*
 * Turns the scenario text into a Scenario, one line at a time, and stops at the first mistake.
 * ParseScenario cuts the text into lines, Tokenize cuts a line into tokens, and Parser::Handle
 * separates words from options and picks the method for the leading keyword. A device line opens a
 * block; the lines after it change that device until the next device line or the end of the text,
 * where EndDevice runs the checks and defaults that need the whole block. Errors leave any depth
 * of the parser through Fail and come out as one message with source and line number.
 */
#include "sim_scenario.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

namespace sim {
namespace {

// One word of a line with its quotes and escapes already resolved. The quoted flag is kept because
// the text alone no longer shows it, and Split and Handle treat a quoted token differently from a
// bare one.
struct Token {
  std::string text;
  bool quoted = false;
};

// Thrown inside the parser only; ParseScenario turns it into a message.
struct Problem {
  // Only the complaint itself; ParseScenario puts the source and the line number in front.
  std::string what;
};

// Being noreturn lets a function such as Connection end in a Fail call without a return statement
// after it.
[[noreturn]] void Fail(const std::string& what) { throw Problem{what}; }

// Splits at spaces and tabs. A # starts a comment only where a token could begin: it stays an
// ordinary character inside quotes and inside a bare word, so a#b is one token. A blank or comment
// line gives an empty vector.
std::vector<Token> Tokenize(std::string_view line) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '#') break;
    Token t;
    if (c == '"') {
      t.quoted = true;
      ++i;
      // Tells a closing quote from the end of the line, since both end the loop. A backslash as
      // the last character also leaves this false, so the text counts as unclosed.
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d == '\\') {
          if (i >= line.size()) break;
          char e = line[i++];
          // Control characters for texts that carry them (a device string
          // with a line break): \t, \r, \n and \xHH.
          if (e == 't' || e == 'r' || e == 'n') {
            d = e == 't' ? '\t' : e == 'r' ? '\r' : '\n';
          } else if (e == 'x' && i + 2 <= line.size() && std::isxdigit(static_cast<unsigned char>(line[i])) &&
                     std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
            // Exactly two digits are taken, so \x414 gives the character A followed by a plain 4.
            // Values from 80 up become single bytes: \xC3\xA9 is one two-byte UTF-8 character,
            // which ChannelName can then convert.
            d = static_cast<char>(std::stoi(std::string(line.substr(i, 2)), nullptr, 16));
            i += 2;
          } else if (e == '"' || e == '\\') {
            d = e;
          } else {
            // A \x without two hex digits after it ends up here too.
            Fail(std::string("unknown escape \\") + e + " in a quoted text");
          }
        }
        t.text.push_back(d);
      }
      if (!closed) Fail("quoted text without its closing \"");
    } else {
      // A bare token may carry a quoted value: key="a b".
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
        if (line[i] == '"') Fail("a quote inside a bare word; quote the whole text");
        t.text.push_back(line[i++]);
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Reads a whole number, decimal or with a 0x prefix, that must fill the entire text and lie within
// lo to hi, both included. "0x10" gives 16; "12a", "+5" and an empty text are refused. The what
// argument names the value in the message.
template <typename T>
T Integer(const std::string& s, T lo, T hi, const char* what) {
  std::string_view v = s;
  int base = 10;
  bool negative = !v.empty() && v[0] == '-';
  // The size test leaves a lone "0x" in base 10, where reading stops at the x and the text is
  // refused as no number.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  }
  long long value = 0;
  // from_chars ignores the locale, skips no blanks and reports overflow through ec, so a number
  // too large for long long is refused here and not wrapped.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, base);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || (negative && base == 16))
    Fail(std::string(what) + ": '" + s + "' is not a whole number");
  // The comparison is made in long long before narrowing to T, so -1 for an unsigned field is
  // reported as out of range and does not become a huge value. Both bounds must therefore fit in
  // long long themselves.
  if (value < static_cast<long long>(lo) || value > static_cast<long long>(hi))
    Fail(std::string(what) + ": " + s + " is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
  return static_cast<T>(value);
}

// Follows the same rule as Integer: the whole text must be the number. The isfinite test is needed
// because from_chars also accepts "inf" and "nan".
double Real(const std::string& s, const char* what) {
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value))
    Fail(std::string(what) + ": '" + s + "' is not a number");
  return value;
}

int32_t Connection(const Token& t) {
  if (t.text == "usb") return kConnectionUsb;
  if (t.text == "bluetooth") return kConnectionBluetooth;
  Fail("unknown connection type '" + t.text + "' (usb or bluetooth)");
}

// Indexed by the value of Op, so there must be one keyword for each operation before Op::Count, in
// the order of the enum. FailLine searches this table and OpKeyword reads it.
const char* const kOpKeywords[] = {"open",         "frontend-info", "signal-format", "ref-calculation",
                                   "buffer-query", "buffer-set",    "start",         "stop"};

// Positional words and key=value options of one line.
struct Line {
  std::vector<Token> words;
  std::map<std::string, std::string> options;
};

// Expects the tokens after the keyword. A bare token with an equals sign is an option, split at
// the first one, so key=a=b has the value a=b. A quoted token is a word even if it holds an equals
// sign, which lets device strings and names contain one.
Line Split(const std::vector<Token>& tokens) {
  Line l;
  for (const Token& t : tokens) {
    size_t eq = t.quoted ? std::string::npos : t.text.find('=');
    if (eq == std::string::npos) {
      // Keeping options last means a word's position alone decides its meaning.
      if (!l.options.empty()) Fail("'" + t.text + "' after options; options come last");
      l.words.push_back(t);
      continue;
    }
    std::string key = t.text.substr(0, eq);
    if (key.empty()) Fail("option without a name: '" + t.text + "'");
    if (!l.options.emplace(key, t.text.substr(eq + 1)).second) Fail("option '" + key + "' given twice");
  }
  return l;
}

// Each keyword lists the options it takes, so a misspelt or misplaced one is an error and is not
// silently ignored.
void AllowOptions(const Line& l, std::initializer_list<const char*> allowed) {
  for (const auto& [key, value] : l.options) {
    bool ok = false;
    for (const char* a : allowed) ok = ok || key == a;
    if (!ok) Fail("unknown option '" + key + "' here");
  }
}

void ArgCount(const Line& l, size_t lo, size_t hi, const char* usage) {
  if (l.words.size() < lo || l.words.size() > hi) Fail(std::string("usage: ") + usage);
}

// Null means the option was not given. The pointer leads into the Line and is valid only as long
// as that Line is.
const std::string* Option(const Line& l, const char* key) {
  auto it = l.options.find(key);
  return it == l.options.end() ? nullptr : &it->second;
}

// Without either option the trigger stays at frame 0, so the fault begins with Start.
Trigger ReadTrigger(const Line& l) {
  Trigger t;
  const std::string* frame = Option(l, "at-frame");
  const std::string* second = Option(l, "at-second");
  if (frame && second) Fail("at-frame and at-second together; give one");
  if (frame) t.frame = Integer<uint64_t>(*frame, 0, 1ull << 40, "at-frame");
  if (second) {
    t.inSeconds = true;
    t.seconds = Real(*second, "at-second");
    if (t.seconds < 0 || t.seconds > 1e6) Fail("at-second: out of range (0 to 1000000)");
  }
  return t;
}

// Returns 0 when the option is absent, which SampleFault reads as all reads. An explicit count=0
// is refused, so that meaning comes only from leaving the option out.
uint32_t ReadCount(const Line& l) {
  const std::string* c = Option(l, "count");
  return c ? Integer<uint32_t>(*c, 1, UINT32_MAX, "count") : 0;
}

// The limit counts UTF-16 units after conversion, not bytes: a character outside the basic plane
// takes two of the 40.
std::u16string ChannelName(const std::string& utf8) {
  std::u16string name;
  if (!Utf8ToUtf16(utf8, &name)) Fail("channel name is not valid UTF-8");
  if (name.size() > 40) Fail("channel name longer than 40 UTF-16 characters");
  return name;
}

// Holds the state that lasts from line to line: the open device block and what has been given in
// it so far. It writes straight into the caller's Scenario, so after a Problem that object is half
// filled and the caller has to discard it.
class Parser {
 public:
  explicit Parser(Scenario& s) : s_(s) {}

  // Needs at least one token. The first three keywords are tested before the check for an open
  // block, so library-init and device-list-error may stand anywhere, even inside a device block,
  // without ending it.
  void Handle(const std::vector<Token>& tokens) {
    if (tokens[0].quoted) Fail("a line starts with a keyword, not a quoted text");
    const std::string& key = tokens[0].text;
    Line l = Split({tokens.begin() + 1, tokens.end()});
    if (key == "library-init") return LibraryInit(l);
    if (key == "device-list-error") return DeviceListError(l);
    if (key == "device") return Device(l);
    if (!dev_) {
      // Serves only to give a clearer message than "unknown keyword". A new device keyword belongs
      // both here and in the chain of tests below.
      static const char* const kDeviceKeywords[] = {"serial",   "string",     "hw-version", "sw-version",
                                                    "max-rate", "max-buffer", "rates",      "channels",
                                                    "channel",  "fail",       "samples",    "unplug"};
      for (const char* k : kDeviceKeywords)
        if (key == k) Fail("'" + key + "' outside a device block (begin one with 'device')");
      Fail("unknown keyword '" + key + "'");
    }
    if (key == "serial") {
      // The bounds carry the exact type of the field because OneNumber deduces T from all three
      // arguments; a plain 0 here would not compile.
      OneNumber(l, "serial <number>", dev_->serial, 0u, UINT32_MAX, "serial");
      serialSet_ = true;
      return;
    }
    if (key == "string") {
      ArgCount(l, 1, 1, "string \"<device string>\"");
      NoOptions(l);
      dev_->deviceString = l.words[0].text;
      stringSet_ = true;
      return;
    }
    if (key == "hw-version")
      return OneNumber(l, "hw-version <number>", dev_->hwVersion, uint16_t{0}, uint16_t{0xFFFF}, "hw-version");
    if (key == "sw-version")
      return OneNumber(l, "sw-version <number>", dev_->swVersion, uint16_t{0}, uint16_t{0xFFFF}, "sw-version");
    if (key == "max-rate")
      return OneNumber(l, "max-rate <millihertz>", dev_->maxRateMilliHz, 1u, 100000000u, "max-rate (millihertz)");
    if (key == "max-buffer")
      return OneNumber(l, "max-buffer <frames>", dev_->maxBufferFrames, 1u, 0xFFFFFFFEu, "max-buffer (frames)");
    if (key == "rates") return Rates(l);
    if (key == "channels") return Channels(l);
    if (key == "channel") return ChannelLine(l);
    if (key == "fail") return FailLine(l);
    if (key == "samples") return Samples(l);
    if (key == "unplug") return Unplug(l);
    Fail("unknown keyword '" + key + "'");
  }

  // Closes the open block, if there is one. Device calls it before starting the next block and
  // ParseScenario calls it once after the last line. The checks wait until now because the lines
  // of a block may come in almost any order.
  void EndDevice() {
    if (!dev_) return;
    // The test looks at the lines given, not at the number of channels, so a custom device with
    // "channels 0" is accepted.
    if (dev_->modelName == "custom" && !channelsGiven_ && !channelLines_)
      Fail("custom device (line " + std::to_string(deviceLine_) + ") needs 'channels' or 'channel' lines");
    // A samples line may come before the lines that set the channels, so its index can be checked
    // only here. Indices start at 0: with 8 channels, 7 is the last one accepted.
    for (const SampleFault& f : dev_->sampleFaults)
      if (f.kind == SampleFaultKind::Missing && f.channel >= dev_->channels.size())
        Fail("samples missing: channel " + std::to_string(f.channel) + " but the device (line " +
             std::to_string(deviceLine_) + ") has " + std::to_string(dev_->channels.size()) + " channels");
    // Built at the end so that it shows a serial number set anywhere in the block. Serial
    // 999000101 on a custom device gives "Custom 0999000101".
    if (!stringSet_) {
      char tail[16];
      std::snprintf(tail, sizeof tail, " %010u", static_cast<unsigned>(dev_->serial));
      dev_->deviceString = (dev_->modelName == "custom" ? std::string("Custom") : dev_->modelName) + tail;
    }
    dev_ = nullptr;
  }

  // Number of the current line, from 1. ParseScenario raises it before handling each line, and
  // Device copies it into deviceLine_.
  int line = 0;

 private:
  static void NoOptions(const Line& l) { AllowOptions(l, {}); }
  // A keyword that takes exactly one number within [lo, hi] and no options.
  template <typename T>
  static void OneNumber(const Line& l, const char* usage, T& field, T lo, T hi, const char* what) {
    ArgCount(l, 1, 1, usage);
    NoOptions(l);
    field = Integer<T>(l.words[0].text, lo, hi, what);
  }

  // "<keyword> <usb|bluetooth> <code> [\"text\"]": one connection type's step fails.
  static InitFault& ConnectionFault(const Line& l, const char* usage, InitFault& usb, InitFault& bluetooth,
                                    const char* defaultText) {
    // The text is the third word, so it can be given only after a code. A later line for the same
    // connection type replaces the earlier one.
    ArgCount(l, 2, 3, usage);
    NoOptions(l);
    InitFault& f = Connection(l.words[0]) == kConnectionUsb ? usb : bluetooth;
    f.active = true;
    f.code = Integer<int32_t>(l.words[1].text, INT32_MIN, INT32_MAX, "code");
    f.text = l.words.size() > 2 ? l.words[2].text : defaultText;
    return f;
  }

  void LibraryInit(const Line& l) {
    const InitFault& f = ConnectionFault(l, "library-init <usb|bluetooth> <code> [\"text\"]", s_.usbInit,
                                         s_.bluetoothInit, "Simulated library initialisation failure");
    // Checked here and not in ConnectionFault because device-list-error may use code 0.
    if (f.code == 0) Fail("library-init: code 0 would report success; give a code that is not 0");
  }

  void DeviceListError(const Line& l) {
    ConnectionFault(l, "device-list-error <usb|bluetooth> <code> [\"text\"]", s_.usbList, s_.bluetoothList,
                    "Simulated device list failure");
  }

  // Begins a block with the model's values, which the following lines then override one by one.
  // The previous block is closed first, so an error in it is reported under this line's number;
  // that is why those messages also name deviceLine_.
  void Device(const Line& l) {
    EndDevice();
    ArgCount(l, 2, 2, "device <usb|bluetooth> <model name, front-end type or custom>");
    NoOptions(l);
    DeviceSetup d;
    d.connection = Connection(l.words[0]);
    const std::string& which = l.words[1].text;
    uint32_t type;
    if (which == "custom") {
      d.modelName = "custom";
      // Serves only the numbering below: custom devices count together under 999, so the first
      // gets serial 999000101. Their channel list starts empty.
      type = 999;
      d.hwVersion = d.swVersion = 0x0100;
      d.maxRateMilliHz = 1000000;
      d.maxBufferFrames = 4096;
    } else {
      const Model* m = FindModel(which);
      if (!m) Fail("unknown model '" + which + "' (see the models table; or custom)");
      d.modelName = m->name;
      type = m->frontEndType;
      d.hwVersion = m->hwVersion;
      d.swVersion = m->swVersion;
      d.maxRateMilliHz = m->maxRateMilliHz;
      d.maxBufferFrames = m->maxBufferFrames;
      d.channels = ModelChannels(*m);
    }
    // The n-th device of a type gets type × 10^6 + 100 + n.
    uint32_t n = ++perType_[type];
    // Counted per type over both connection types, so the second type 208 device gets 208000102
    // whichever way it is connected. A serial line in the block replaces the number but the device
    // still counts.
    d.serial = type * 1000000u + 100 + n;
    s_.devices.push_back(std::move(d));
    // Taken again after each push_back, since it points into the vector.
    dev_ = &s_.devices.back();
    deviceLine_ = line;
    // These describe the current block only; perType_ is left alone because it counts over the
    // whole scenario.
    serialSet_ = stringSet_ = channelsGiven_ = false;
    channelLines_ = 0;
  }

  void Rates(const Line& l) {
    ArgCount(l, 1, 1, "rates <any|halving>");
    NoOptions(l);
    if (l.words[0].text == "any")
      dev_->anyRate = true;
    else if (l.words[0].text == "halving")
      dev_->anyRate = false;
    else
      Fail("rates: 'any' or 'halving'");
  }

  // Replaces the model's whole layout with a generic one. It cannot be combined with channel lines
  // in either order, because each would discard or mix with the other's channels.
  void Channels(const Line& l) {
    ArgCount(l, 1, 1, "channels <count>");
    NoOptions(l);
    if (channelLines_) Fail("'channels' and 'channel' lines in one device; use one of them");
    if (channelsGiven_) Fail("'channels' given twice");
    channelsGiven_ = true;
    dev_->channels = GenericChannels(Integer<uint32_t>(l.words[0].text, 0, 256, "channels"));
  }

  // Adds one channel to the device's own layout. Here the first four words are checked for
  // presence only; the upper limit depends on the signal kind and is enforced through extra below.
  void ChannelLine(const Line& l) {
    const char* usage =
        "channel <type> <base factor> <exponent> \"<name>\" [sine <Hz> <amplitude> | raw <value> | counter | digital]";
    if (l.words.size() < 4) Fail(std::string("usage: ") + usage);
    NoOptions(l);
    if (channelsGiven_) Fail("'channels' and 'channel' lines in one device; use one of them");
    if (channelLines_ == 0) dev_->channels.clear();  // the first line replaces the model's layout
    if (++channelLines_ > 256) Fail("more than 256 channel lines");
    Channel c;
    c.type = Integer<uint32_t>(l.words[0].text, 0, UINT32_MAX, "type");
    double base = Real(l.words[1].text, "base factor");
    // The limit lies just under the largest float, because converting a double beyond the float
    // range is undefined.
    if (std::fabs(base) > 3.0e38) Fail("base factor: out of the single-precision range");
    c.baseFactor = static_cast<float>(base);
    c.exponent = Integer<int32_t>(l.words[2].text, -30, 30, "exponent");
    c.name = ChannelName(l.words[3].text);
    c.signal.kind = SignalKind::Raw;
    // Default signal: a constant that tells the channels apart, 1000 for the first, 2000 for the
    // second and so on. The size is read before this channel is added, hence the + 1.
    c.signal.raw = 1000 * static_cast<int32_t>(dev_->channels.size() + 1);
    if (l.words.size() > 4) {
      const std::string& kind = l.words[4].text;
      // Number of words after the kind. Each branch asks for its exact count, so a missing or
      // surplus value ends in the usage message.
      size_t extra = l.words.size() - 5;
      if (kind == "sine" && extra == 2) {
        double hz = Real(l.words[5].text, "sine frequency (Hz)");
        if (hz < 0 || hz > 100000) Fail("sine frequency: out of range (0 to 100000 Hz)");
        c.signal.kind = SignalKind::Sine;
        // Stored in whole millihertz, so 0.5 Hz becomes 500 and finer steps are rounded to the
        // nearest.
        c.signal.frequencyMilliHz = static_cast<uint64_t>(std::llround(hz * 1000));
        c.signal.amplitude = Real(l.words[6].text, "sine amplitude");
      } else if (kind == "raw" && extra == 1) {
        c.signal.raw = Integer<int32_t>(l.words[5].text, INT32_MIN, INT32_MAX, "raw value");
      } else if (kind == "counter" && extra == 0) {
        c.signal.kind = SignalKind::Counter;
      } else if (kind == "digital" && extra == 0) {
        c.signal.kind = SignalKind::Digital;
      } else {
        Fail(std::string("usage: ") + usage);
      }
    }
    dev_->channels.push_back(std::move(c));
  }

  // Appends one scripted failure. Without an option, nth stays 0 and from stays 1, so every call
  // of the operation is meant; nth=3 selects the third call alone, from=3 the third and all later
  // ones.
  void FailLine(const Line& l) {
    ArgCount(l, 2, 3, "fail <operation> <code> [\"text\"] [nth=N | from=N]");
    AllowOptions(l, {"nth", "from"});
    OpFault f;
    bool known = false;
    for (int i = 0; i < static_cast<int>(Op::Count); ++i)
      if (l.words[0].text == kOpKeywords[i]) {
        f.op = static_cast<Op>(i);
        known = true;
      }
    if (!known) {
      std::string list;
      for (const char* k : kOpKeywords) list += std::string(list.empty() ? "" : ", ") + k;
      Fail("fail: unknown operation '" + l.words[0].text + "' (" + list + ")");
    }
    f.code = Integer<int32_t>(l.words[1].text, INT32_MIN, INT32_MAX, "code");
    f.text = l.words.size() > 2 ? l.words[2].text
                                : std::string("Simulated failure of ") + kOpKeywords[static_cast<int>(f.op)];
    const std::string* nth = Option(l, "nth");
    const std::string* from = Option(l, "from");
    // OpFault looks at from only while nth is 0, so with both given one would have no effect.
    if (nth && from) Fail("nth and from together; give one");
    if (nth) f.nth = Integer<uint32_t>(*nth, 1, UINT32_MAX, "nth");
    if (from) f.from = Integer<uint32_t>(*from, 1, UINT32_MAX, "from");
    dev_->opFaults.push_back(std::move(f));
  }

  // Each kind checks its own words and options and fills only its own fields; the trigger is
  // common to all and read at the end. The fault is stored last, after everything on the line has
  // been accepted.
  void Samples(const Line& l) {
    if (l.words.empty()) Fail("usage: samples <negative|stall|burst|missing|oversize|partial> ...");
    const std::string& kind = l.words[0].text;
    SampleFault f;
    if (kind == "negative") {
      ArgCount(l, 2, 4, "samples negative <result> [<code> [\"text\"]] [at-frame=N | at-second=S] [count=N]");
      AllowOptions(l, {"at-frame", "at-second", "count"});
      f.kind = SampleFaultKind::Negative;
      // The upper bound of -1 keeps zero and positive results out of this kind.
      f.result = Integer<int32_t>(l.words[1].text, INT32_MIN, -1, "result (negative)");
      f.code = l.words.size() > 2 ? Integer<int32_t>(l.words[2].text, INT32_MIN, INT32_MAX, "code") : 9;
      f.text = l.words.size() > 3 ? l.words[3].text : "Simulated read failure";
      f.count = ReadCount(l);
    } else if (kind == "stall") {
      ArgCount(l, 1, 1, "samples stall [at-frame=N | at-second=S] [for=S]");
      AllowOptions(l, {"at-frame", "at-second", "for"});
      f.kind = SampleFaultKind::Stall;
      // Without the option, forSeconds keeps its negative default, which means until Stop. An
      // explicit value must not be negative, so it cannot be mistaken for that.
      if (const std::string* s = Option(l, "for")) {
        f.forSeconds = Real(*s, "for (seconds)");
        if (f.forSeconds < 0 || f.forSeconds > 1e6) Fail("for: out of range (0 to 1000000 seconds)");
      }
    } else if (kind == "burst") {
      ArgCount(l, 2, 3, "samples burst <frames> [hold] [at-frame=N | at-second=S]");
      AllowOptions(l, {"at-frame", "at-second"});
      f.kind = SampleFaultKind::Burst;
      f.burstFrames = Integer<uint32_t>(l.words[1].text, 1, 1u << 20, "burst frames");
      if (l.words.size() > 2) {
        if (l.words[2].text != "hold") Fail("samples burst: '" + l.words[2].text + "' is not 'hold'");
        f.burstHold = true;
      }
    } else if (kind == "missing") {
      ArgCount(l, 2, 2, "samples missing <channel> [every=N] [at-frame=N | at-second=S]");
      AllowOptions(l, {"at-frame", "at-second", "every"});
      f.kind = SampleFaultKind::Missing;
      // 255 is the highest index any layout given in the text can have, as both channels and
      // channel stop at 256. The device's real count is checked in EndDevice.
      f.channel = Integer<uint32_t>(l.words[1].text, 0, 255, "channel");
      if (const std::string* e = Option(l, "every")) f.every = Integer<uint32_t>(*e, 1, UINT32_MAX, "every");
    } else if (kind == "oversize" || kind == "partial") {
      ArgCount(l, 1, 1, "samples oversize|partial [at-frame=N | at-second=S] [count=N]");
      AllowOptions(l, {"at-frame", "at-second", "count"});
      f.kind = kind == "oversize" ? SampleFaultKind::Oversize : SampleFaultKind::Partial;
      f.count = ReadCount(l);
    } else {
      Fail("samples: unknown kind '" + kind + "' (negative, stall, burst, missing, oversize, partial)");
    }
    f.at = ReadTrigger(l);
    dev_->sampleFaults.push_back(std::move(f));
  }

  // Stored as a sample fault of its own kind, with the same trigger options. Code and text are
  // optional words, the text only after a code; the result stays -1 unless result= gives another
  // negative value.
  void Unplug(const Line& l) {
    ArgCount(l, 0, 2, "unplug [<code> [\"text\"]] [at-frame=N | at-second=S] [result=N]");
    AllowOptions(l, {"at-frame", "at-second", "result"});
    SampleFault f;
    f.kind = SampleFaultKind::Unplug;
    f.code = l.words.size() > 0 ? Integer<int32_t>(l.words[0].text, INT32_MIN, INT32_MAX, "code") : 7;
    f.text = l.words.size() > 1 ? l.words[1].text : "Device disconnected";
    if (const std::string* r = Option(l, "result")) f.result = Integer<int32_t>(*r, INT32_MIN, -1, "result (negative)");
    f.at = ReadTrigger(l);
    dev_->sampleFaults.push_back(std::move(f));
  }

  Scenario& s_;
  // The open block, or null outside one. Handle relies on this to refuse device keywords, so the
  // methods that it calls after that test use the pointer unchecked.
  DeviceSetup* dev_ = nullptr;
  int deviceLine_ = 0;
  bool serialSet_ = false, stringSet_ = false, channelsGiven_ = false;
  // Number of channel lines in this block. Zero means the layout is still the model's or comes
  // from a channels line, which is what lets the first channel line clear it.
  uint32_t channelLines_ = 0;
  std::map<uint32_t, uint32_t> perType_;
};

}  // namespace

// The operation must be a real one; Op::Count is only the end mark and has no keyword.
const char* OpKeyword(Op op) { return kOpKeywords[static_cast<int>(op)]; }

// Either the whole text is accepted or nothing is: on a mistake ok stays false, problem holds the
// message and the scenario is empty. Only Problem is caught, so other exceptions, such as running
// out of memory, pass to the caller.
ParseResult ParseScenario(std::string_view text, const std::string& source) {
  ParseResult r;
  r.scenario.devices.reserve(64);
  Parser p(r.scenario);
  // A UTF-8 byte order mark would otherwise become part of the first keyword.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  try {
    size_t pos = 0;
    // With <= the piece after the last newline is handled too, even when it is empty. A problem
    // found by the final EndDevice therefore carries the number of that last piece.
    while (pos <= text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++p.line;
      // Refuses a raw NUL only; a quoted text can still carry one written as \x00.
      if (line.find('\0') != std::string_view::npos) Fail("a NUL byte in the line");
      std::vector<Token> tokens = Tokenize(line);
      if (!tokens.empty()) {
        // Checked before Handle, so a 65th device is never added and the room reserved above is
        // enough.
        if (r.scenario.devices.size() >= 64 && tokens[0].text == "device" && !tokens[0].quoted)
          Fail("more than 64 devices");
        p.Handle(tokens);
      }
      pos = end + 1;
    }
    p.EndDevice();
  } catch (const Problem& e) {
    r.problem = source + ":" + std::to_string(p.line) + ": " + e.what;
    // Drops the devices and faults read before the mistake, so a caller that ignores ok does not
    // get half a scenario.
    r.scenario = Scenario();
    return r;
  }
  r.ok = true;
  return r;
}

// Goes through the parser so that the device gets the same serial number, device string and
// channels as one written in a scenario text.
Scenario DefaultScenario() {
  ParseResult r = ParseScenario("device usb \"Telvar-10 MKII\"\n", "default");
  return r.scenario;
}

}  // namespace sim
