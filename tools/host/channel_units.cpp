/*
 * Maps the library's channel types to fixed file units, labels and input descriptions.
 * FileChannels walks the channels once, takes the unit from UnitForType, lets the name choose an
 * ExG prefix or the trigger, and cuts the label last. The result has one entry per channel in the
 * same order, so column positions in the frames still match.
 */
#include "channel_units.h"

#include <cctype>
#include <cmath>

namespace brx::host {

namespace {
// 24-bit samples: digital minimum -2^23; digital maximum physicalMax / step,
// so that (physicalMax - physicalMin) / (digitalMax - digitalMin) is the step
// exactly and the file's offset is 0.
constexpr ChannelUnit kMicrovolt{"uV", "ExG", -5, -262144, 262143, -8388608, 262143 * 32};   // 1/32 uV, +-262 mV
// The maximum is 4095, not 4096, because 4096 * 2048 = 8388608 is one above the largest 24-bit
// value.
constexpr ChannelUnit kMillivolt{"mV", "mV", -11, -4096, 4095, -8388608, 4095 * 2048};       // 1/2048 mV, +-4 V
constexpr ChannelUnit kOther{"", "other", -8, -32768, 32767, -8388608, 32767 * 256};        // 1/256, +-32768
constexpr ChannelUnit kUnknown{"", "unknown", -8, -32768, 32767, -8388608, 32767 * 256};
constexpr ChannelUnit kTrigger{"", "other", 0, -8388608, 8388607, -8388608, 8388607};      // 1, whole numbers

std::string Upper(const std::string& s) {
  std::string u;
  // The loop variable is an unsigned char because toupper is undefined for negative values other
  // than EOF.
  for (unsigned char c : s) u += static_cast<char>(std::toupper(c));
  return u;
}

// With position 0, rfind tests only the start and does not search the rest of the text.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The ExG kind a channel's name states; EEG when it states none.
const char* ExgPrefix(const std::string& name) {
  std::string u = Upper(name);
  if (StartsWith(u, "ECG") || StartsWith(u, "EKG")) return "ECG";
  if (StartsWith(u, "EOG")) return "EOG";
  if (StartsWith(u, "EMG")) return "EMG";
  return "EEG";
}

bool IsDigitalInput(const std::string& name) {
  std::string u = Upper(name);
  return StartsWith(u, "DIGITAL") || StartsWith(u, "TRIG") || StartsWith(u, "STATUS");
}

// Printable ASCII, cut to the 16 characters of the label field.
std::string LabelText(const std::string& text) {
  std::string s = text.substr(0, 16);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '_';
  return s;
}
}  // namespace

double ChannelUnit::step() const { return std::ldexp(1.0, stepLog2); }

const ChannelUnit& UnitForType(int32_t type) {
  switch (type) {
    case 1:
    case 2:
      return kMicrovolt;
    case 3:
      return kMillivolt;
    case 4:
      return kOther;
    default:
      return kUnknown;
  }
}

const ChannelUnit& TriggerUnit() { return kTrigger; }

std::vector<FileChannel> FileChannels(const std::vector<RecordChannel>& channels, const std::string& model) {
  std::vector<FileChannel> out;
  bool trigger = false;
  for (size_t i = 0; i < channels.size(); ++i) {
    const RecordChannel& c = channels[i];
    FileChannel f{"", UnitForType(c.type), ""};
    const char* input = "input of unknown kind";
    if (c.type == 1 || c.type == 2) {
      f.label = std::string(ExgPrefix(c.name)) + " " + c.name;
      input = c.type == 1 ? "ExG input" : "bipolar ExG input";
    } else if (c.type == 4 && !trigger && IsDigitalInput(c.name)) {
      // Only the first match becomes the trigger; a second digital input falls to the last branch
      // as MISC and keeps the kOther unit.
      trigger = true;
      f.label = "Trigger";
      f.unit = kTrigger;
      input = "digital input";
    } else {
      f.label = "MISC " + c.name;
      if (c.type == 3) input = "auxiliary voltage input";
      else if (c.type == 4) input = "sensor or digital input";
      else if (i + 1 == channels.size()) input = "sample counter";
    }
    // The prefix counts towards the 16 characters: "EEG " leaves 12 for the name and "MISC "
    // leaves 11.
    f.label = LabelText(f.label);
    f.transducer = model.empty() ? input : model + " " + input;
    out.push_back(f);
  }
  return out;
}

}  // namespace brx::host
