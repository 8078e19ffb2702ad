#include "svg_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace brx::host {

namespace {
constexpr int kWidth = 1200, kLeft = 190, kRight = 30, kRow = 44, kBottom = 30;
constexpr double kTitleSize = 13, kTextSize = 11, kMarkerSize = 10, kMargin = 4, kGap = 16;
constexpr double kMarkerPitch = kMarkerSize * 1.3;  // rows of labels whose boxes do not touch
constexpr int kMarkerRows = 3;  // label rows above the lanes before labels may overlap

std::string Num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}
std::string Val(double v) { return SvgWriter::Readable(v); }

// A box around a text drawn from (x, baseline): an ascent of a font size and
// a descent of a quarter of it.
SvgTextBox Box(const std::string& text, double x, double baseline, double size, bool bold) {
  double w = SvgWriter::TextWidth(text, size, bold);
  return {text, x, baseline, size, x, baseline - size, x + w, baseline + size * 0.25, bold};
}

// The text cut with "..." so that it is at most `width` wide.
std::string Fit(const std::string& text, double size, bool bold, double width) {
  if (SvgWriter::TextWidth(text, size, bold) <= width) return text;
  std::string t = text;
  while (!t.empty() && SvgWriter::TextWidth(t + "...", size, bold) > width) t.pop_back();
  return t + "...";
}
}  // namespace

double SvgWriter::TextWidth(const std::string& text, double size, bool bold) {
  // Each byte is one character once escaped (XmlEscape shows others as '?').
  // Per character at least what sans-serif fonts take, bold or not: the
  // widest letters a full em, other capitals 0.8 em, the rest 0.62 (0.66
  // bold), so that boxes apart on paper are apart on screen.
  double em = 0;
  for (unsigned char ch : text) {
    if (ch == 'M' || ch == 'W' || ch == 'm' || ch == 'w' || ch == '@' || ch == '%') em += 1.0;
    else if (ch >= 'A' && ch <= 'Z') em += 0.8;
    else em += bold ? 0.66 : 0.62;
  }
  return em * size;
}

std::string SvgWriter::Readable(double v) {
  if (!std::isfinite(v)) return v > 0 ? "inf" : v < 0 ? "-inf" : "nan";
  if (v == std::nearbyint(v) && std::fabs(v) < 1e15) {
    char b[32];
    std::snprintf(b, sizeof b, "%.0f", v == 0 ? 0.0 : v);
    return b;
  }
  double a = std::fabs(v);
  if (a < 1e-4 || a >= 1e15) {
    char b[32];
    std::snprintf(b, sizeof b, "%.4g", v);
    return b;
  }
  // Four significant digits, written out: 0.001234, 12.35, 1235.
  int decimals = std::max(0, 3 - static_cast<int>(std::floor(std::log10(a))));
  char b[48];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  std::string s = b;
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

std::vector<SvgTextBox> SvgWriter::TitleLayout() const {
  const size_t nc = channels_.size();
  const size_t n = nc ? data_.size() / nc : 0;
  const double seconds = rate_ ? static_cast<double>(n) / rate_ : 0;
  const BdfStart& t = title_.start;
  char started[64];
  std::snprintf(started, sizeof started, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  const std::string name = title_.model + (title_.serial.empty() ? "" : ", serial " + title_.serial);
  const std::string when = "Started " + std::string(started) + "; first " + Val(seconds) + " s, " +
                           std::to_string(n) + " frames at " + std::to_string(rate_) + " Hz";
  const double room = kWidth - 2 * kMargin;
  std::vector<SvgTextBox> boxes;
  double baseline = kMargin + kTitleSize;
  boxes.push_back(Box(Fit(XmlEscape(name), kTitleSize, true, room), kMargin, baseline, kTitleSize, true));
  // The start beside the name where both fit on the line, else below it.
  std::string w = XmlEscape(when);
  double x = boxes.back().right + kGap;
  if (x + TextWidth(w, kTextSize, false) > kWidth - kMargin) {
    x = kMargin;
    baseline = boxes.back().bottom + kTextSize + 3;
  }
  boxes.push_back(Box(Fit(w, kTextSize, false, kWidth - kMargin - x), x, baseline, kTextSize, false));
  return boxes;
}

double SvgWriter::PlotTop() const {
  double bottom = 0;
  for (const auto& b : TitleLayout()) bottom = std::max(bottom, b.bottom);
  size_t rows = 0;
  for (const auto& b : MarkerLayout())
    rows = std::max(rows, static_cast<size_t>(std::lround((b.baseline - bottom) / kMarkerPitch)));
  return std::ceil(bottom + 6 + static_cast<double>(rows) * kMarkerPitch);
}

std::vector<SvgTextBox> SvgWriter::MarkerLayout() const {
  const size_t nc = channels_.size();
  const size_t n = nc ? data_.size() / nc : 0;
  std::vector<SvgTextBox> boxes;
  if (n == 0) return boxes;
  double titleBottom = 0;
  for (const auto& b : TitleLayout()) titleBottom = std::max(titleBottom, b.bottom);
  const int plot = kWidth - kLeft - kRight;
  std::vector<double> rowEnd(kMarkerRows, -1e9);
  std::vector<Marker> sorted;
  for (const auto& m : markers_)
    if (m.frame < n) sorted.push_back(m);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Marker& a, const Marker& b) { return a.frame < b.frame; });
  for (const auto& m : sorted) {
    double px = kLeft + static_cast<double>(m.frame) * plot / static_cast<double>(n);
    // The first row where the label clears the one before it; the last row
    // when none does. Labels near the right edge end at their line.
    std::string text = Fit(XmlEscape(m.text), kMarkerSize, false, 160);
    double w = TextWidth(text, kMarkerSize, false);
    double x = px + 2 + w > kWidth - kMargin ? px - 2 - w : px + 2;
    int row = 0;
    while (row < kMarkerRows - 1 && x < rowEnd[row] + 4) ++row;
    rowEnd[row] = std::max(rowEnd[row], x + w);
    double baseline = titleBottom + kMarkerPitch * (row + 1);
    boxes.push_back(Box(text, x, baseline, kMarkerSize, false));
    boxes.back().anchor = px;
  }
  return boxes;
}

void SvgWriter::Mark(uint64_t frame, const std::string& text) { markers_.push_back({frame, text}); }

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += (c < 32 || c > 126) ? '?' : static_cast<char>(c);
    }
  }
  return out;
}

std::string DisplayUnit(const std::string& unit) { return unit == "uV" ? "\xC2\xB5V" : unit; }

double SvgWriter::NiceStep(double limit) {
  if (!(limit > 0) || !std::isfinite(limit)) return 0;
  double p = std::pow(10.0, std::floor(std::log10(limit)));
  for (double m : {5.0, 2.0, 1.0})
    if (m * p <= limit * (1 + 1e-9)) return m * p;
  return p / 2;
}

SvgWriter::SvgWriter(std::vector<SvgChannel> channels, uint32_t rate, double seconds, SvgTitle title)
    : channels_(std::move(channels)), rate_(rate), limit_(static_cast<size_t>(std::max(0.0, seconds) * rate)),
      title_(std::move(title)) {
  data_.reserve(std::min<size_t>(limit_, 1u << 20) * channels_.size());
}

void SvgWriter::Add(const float* frames, size_t frameCount) {
  const size_t nc = channels_.size();
  size_t have = nc ? data_.size() / nc : 0;
  size_t take = std::min(frameCount, limit_ > have ? limit_ - have : 0);
  data_.insert(data_.end(), frames, frames + take * nc);
}

std::string SvgWriter::Render() const {
  const size_t nc = channels_.size();
  const size_t n = nc ? data_.size() / nc : 0;
  const int plot = kWidth - kLeft - kRight;
  const int height = static_cast<int>(PlotTop()) + static_cast<int>(nc) * kRow + kBottom;
  const double traceHeight = kRow - 8;
  std::string s;
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
       std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(height) +
       "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  double seconds = rate_ ? static_cast<double>(n) / rate_ : 0;
  for (const auto& b : TitleLayout())
    s += "<text x=\"" + Num(b.x) + "\" y=\"" + Num(b.baseline) + "\" font-size=\"" + Num(b.size) + "\"" +
         (b.bold ? " font-weight=\"bold\"" : "") + ">" + b.text + "</text>\n";
  const double kTop = PlotTop();

  // Each channel's range; one scale per unit: the median of its channels'
  // ranges, so one railing electrode does not flatten the others. A channel
  // whose range is wider than that takes its own scale (and bar), so that
  // its trace stays in its lane.
  std::vector<float> lo(nc, 0), hi(nc, 0);
  for (size_t c = 0; c < nc; ++c)
    for (size_t f = 0; f < n; ++f) {
      float v = data_[f * nc + c];
      if (f == 0 || v < lo[c]) lo[c] = v;
      if (f == 0 || v > hi[c]) hi[c] = v;
    }
  std::map<std::string, double> unitSpan;
  std::map<std::string, size_t> firstRow;  // the first row on the unit's common scale
  {
    std::map<std::string, std::vector<double>> spans;
    for (size_t c = 0; c < nc; ++c)
      if (!channels_[c].unit.empty()) spans[channels_[c].unit].push_back(static_cast<double>(hi[c]) - lo[c]);
    for (auto& [unit, v] : spans) {
      std::sort(v.begin(), v.end());
      unitSpan[unit] = v[v.size() / 2] > 0 ? v[v.size() / 2] : 1.0;
    }
    for (size_t c = 0; c < nc; ++c)
      if (!channels_[c].unit.empty() && static_cast<double>(hi[c]) - lo[c] <= unitSpan[channels_[c].unit])
        firstRow.emplace(channels_[c].unit, c);
  }

  // Grid: a line per second, labelled where there is room for it.
  const double pxPerSecond = seconds > 0 ? plot / seconds : 0;
  const double axis = kTop + static_cast<double>(nc) * kRow + 14;
  static const int kLabelSteps[] = {1, 2, 5, 10, 20, 30, 60, 120, 300, 600, 1200, 3600};
  int labelStep = kLabelSteps[0];
  for (int step : kLabelSteps) {
    labelStep = step;
    if (step * pxPerSecond >= 40) break;
  }
  const int gridStep = pxPerSecond >= 4 ? 1 : labelStep;
  for (int sec = 0; seconds > 0 && sec <= static_cast<int>(seconds); sec += gridStep) {
    double px = kLeft + sec * pxPerSecond;
    s += "<line x1=\"" + Num(px) + "\" y1=\"" + Num(kTop) + "\" x2=\"" + Num(px) + "\" y2=\"" +
         Num(kTop + static_cast<double>(nc) * kRow) + "\" stroke=\"#e4e4e4\"/>\n";
    if (sec % labelStep) continue;
    // The label at the right edge ends there rather than being cut.
    const char* anchor = px + 14 > kWidth ? "end" : "middle";
    s += "<text x=\"" + Num(px) + "\" y=\"" + Num(axis) + "\" text-anchor=\"" + anchor + "\">" + std::to_string(sec) +
         " s</text>\n";
  }

  for (size_t c = 0; c < nc; ++c) {
    const std::string& unit = channels_[c].unit;
    double top = kTop + static_cast<double>(c) * kRow, mid = top + kRow / 2.0;
    std::string shown = unit.empty() ? "" : " " + DisplayUnit(unit);
    s += "<text x=\"4\" y=\"" + Num(mid - 2) + "\">" + XmlEscape(channels_[c].name) + "</text>\n";
    s += "<text x=\"4\" y=\"" + Num(mid + 11) + "\" fill=\"#666\">" + XmlEscape(Val(lo[c]) + " .. " + Val(hi[c])) +
         shown + "</text>\n";
    s += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + Num(top + kRow) + "\" x2=\"" +
         std::to_string(kWidth - kRight) + "\" y2=\"" + Num(top + kRow) + "\" stroke=\"#eee\"/>\n";
    // Own range without a unit or beyond the unit's scale, the unit's
    // common scale otherwise.
    const double own = hi[c] > lo[c] ? static_cast<double>(hi[c]) - lo[c] : 1.0;
    const bool common = !unit.empty() && own <= unitSpan[unit];
    double span = common ? unitSpan[unit] : own;
    double perUnit = traceHeight / span;
    if (!unit.empty() && (!common || firstRow[unit] == c)) {
      double bar = NiceStep(span * 0.6);
      double x = kLeft - 8, y1 = mid + bar * perUnit / 2, y0 = mid - bar * perUnit / 2;
      s += "<line x1=\"" + Num(x) + "\" y1=\"" + Num(y0) + "\" x2=\"" + Num(x) + "\" y2=\"" + Num(y1) +
           "\" stroke=\"black\" stroke-width=\"2\"/>\n";
      s += "<text x=\"" + Num(x - 4) + "\" y=\"" + Num(mid + 4) + "\" text-anchor=\"end\">" + XmlEscape(Val(bar)) +
           " " + DisplayUnit(unit) + "</text>\n";
    }
    if (n == 0) continue;
    const double centre = (static_cast<double>(hi[c]) + lo[c]) / 2;
    auto y = [&](float v) { return mid - (v - centre) * perUnit; };
    s += "<clipPath id=\"row" + std::to_string(c) + "\"><rect x=\"" + std::to_string(kLeft) + "\" y=\"" + Num(top) +
         "\" width=\"" + std::to_string(plot) + "\" height=\"" + std::to_string(kRow) + "\"/></clipPath>\n";
    // One pixel column holds the minimum and maximum of its frames, so
    // spikes survive the reduction.
    std::string points;
    size_t columns = std::min<size_t>(n, static_cast<size_t>(plot));
    for (size_t x = 0; x < columns; ++x) {
      size_t a = x * n / columns, b = std::max(a + 1, (x + 1) * n / columns);
      float mn = data_[a * nc + c], mx = mn;
      for (size_t f = a; f < b; ++f) {
        mn = std::min(mn, data_[f * nc + c]);
        mx = std::max(mx, data_[f * nc + c]);
      }
      double px = kLeft + (columns > 1 ? static_cast<double>(x) * plot / (columns - 1) : 0);
      points += Num(px) + "," + Num(y(mn)) + " ";
      if (mx != mn) points += Num(px) + "," + Num(y(mx)) + " ";
    }
    s += "<polyline clip-path=\"url(#row" + std::to_string(c) +
         ")\" fill=\"none\" stroke=\"#1f4e9a\" stroke-width=\"0.8\" points=\"" + points + "\"/>\n";
  }
  // Markers over the traces: a line through every lane, its label above.
  for (const auto& b : MarkerLayout()) {
    const double px = b.anchor;
    s += "<line class=\"marker\" x1=\"" + Num(px) + "\" y1=\"" + Num(b.top) + "\" x2=\"" + Num(px) + "\" y2=\"" +
         Num(kTop + static_cast<double>(nc) * kRow) + "\" stroke=\"#c0392b\" stroke-width=\"1\"/>\n";
    s += "<text x=\"" + Num(b.x) + "\" y=\"" + Num(b.baseline) + "\" font-size=\"" + Num(b.size) +
         "\" fill=\"#c0392b\">" + b.text + "</text>\n";
  }
  s += "</svg>\n";
  return s;
}

bool SvgWriter::Save(const std::string& path, std::string* error) const {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text = Render();
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (!ok) *error = "cannot write " + path + ": " + std::strerror(errno);
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    *error = "cannot write " + path + ": " + std::strerror(errno);
  }
  return ok;
}

}  // namespace brx::host
