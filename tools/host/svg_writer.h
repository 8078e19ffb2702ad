// A picture of the first seconds of a recording: one trace per channel.
// Channels of one physical unit share one vertical scale, shown by a scale
// bar; a channel whose range does not fit that scale, and every channel
// without a unit, is scaled to its own range, so each trace stays inside
// its lane. A grid line marks every second, a labelled vertical line every
// marker. The title's texts are laid out from their estimated widths so
// that none overlaps another, whatever their lengths.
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

// A text as laid out: its baseline's start, font size, and the box it
// takes (estimated from the font size; generous, so boxes apart mean
// texts apart).
struct SvgTextBox {
  std::string text;  // as shown, cut with "..." where it would not fit
  double x, baseline, size;
  double left, top, right, bottom;
  bool bold;
  double anchor = 0;  // a marker's label: the x of its line
};

class SvgWriter {
public:
  SvgWriter(std::vector<SvgChannel> channels, uint32_t rate, double seconds, SvgTitle title);
  // Keeps frames until the window is full; the rest is ignored.
  void Add(const float* frames, size_t frameCount);
  // A marker at a frame; drawn when the frame is in the window.
  void Mark(uint64_t frame, const std::string& text);
  bool Save(const std::string& path, std::string* error) const;
  std::string Render() const;

  // The longest 1, 2 or 5 times a power of ten that is at most `limit`.
  static double NiceStep(double limit);
  // The title's texts (model and serial, then the start and the window),
  // as Render places them, and the marker labels.
  std::vector<SvgTextBox> TitleLayout() const;
  std::vector<SvgTextBox> MarkerLayout() const;
  // The estimated width of a text (no wider than it will be drawn).
  static double TextWidth(const std::string& text, double size, bool bold);
  // A number as people write it: whole numbers in full (10240), others
  // with four significant digits and no exponent where it can be avoided.
  static std::string Readable(double value);

private:
  std::vector<SvgChannel> channels_;
  uint32_t rate_;
  size_t limit_;
  SvgTitle title_;
  std::vector<float> data_;  // frame-major
  struct Marker {
    uint64_t frame;
    std::string text;
  };
  std::vector<Marker> markers_;
  double PlotTop() const;  // below the title and the marker labels
};

std::string XmlEscape(const std::string& text);
// "uV" as the micro sign; other units as they are.
std::string DisplayUnit(const std::string& unit);

}  // namespace brx::host
