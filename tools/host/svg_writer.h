// A picture of the first seconds of a recording: one trace per channel,
// each scaled to its own range, labelled with name, unit and range.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brx::host {

struct SvgChannel {
  std::string name;
  std::string unit;
};

class SvgWriter {
public:
  SvgWriter(std::vector<SvgChannel> channels, uint32_t rate, double seconds);
  // Keeps frames until the window is full; the rest is ignored.
  void Add(const float* frames, size_t frameCount);
  bool Save(const std::string& path, std::string* error) const;
  std::string Render() const;

private:
  std::vector<SvgChannel> channels_;
  uint32_t rate_;
  size_t limit_;
  std::vector<float> data_;  // frame-major
};

std::string XmlEscape(const std::string& text);

}  // namespace brx::host
