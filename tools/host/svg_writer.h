// A picture of the first seconds of a recording: one trace per channel.
// Channels of one physical unit share one vertical scale, shown by a scale
// bar; channels without a unit are each scaled to their own range. A grid
// line marks every second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bdf_writer.h"

namespace brx::host {

struct SvgChannel {
  std::string name;
  std::string unit;  // the file's dimension: "uV", "mV" or ""
};

struct SvgTitle {
  std::string model, serial;
  BdfStart start;
};

class SvgWriter {
public:
  SvgWriter(std::vector<SvgChannel> channels, uint32_t rate, double seconds, SvgTitle title);
  // Keeps frames until the window is full; the rest is ignored.
  void Add(const float* frames, size_t frameCount);
  bool Save(const std::string& path, std::string* error) const;
  std::string Render() const;

  // The longest 1, 2 or 5 times a power of ten that is at most `limit`.
  static double NiceStep(double limit);

private:
  std::vector<SvgChannel> channels_;
  uint32_t rate_;
  size_t limit_;
  SvgTitle title_;
  std::vector<float> data_;  // frame-major
};

std::string XmlEscape(const std::string& text);
// "uV" as the micro sign; other units as they are.
std::string DisplayUnit(const std::string& unit);

}  // namespace brx::host
