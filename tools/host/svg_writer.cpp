#include "svg_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace brx::host {

namespace {
constexpr int kWidth = 1200, kLeft = 190, kRight = 10, kTop = 30, kRow = 44, kBottom = 30;

std::string Num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}
std::string Val(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.4g", v);
  return b;
}
}  // namespace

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

SvgWriter::SvgWriter(std::vector<SvgChannel> channels, uint32_t rate, double seconds)
    : channels_(std::move(channels)), rate_(rate),
      limit_(static_cast<size_t>(std::max(0.0, seconds) * rate)) {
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
  const int height = kTop + static_cast<int>(nc) * kRow + kBottom;
  std::string s;
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(kWidth) + "\" height=\"" +
       std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(kWidth) + " " + std::to_string(height) +
       "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  double seconds = rate_ ? static_cast<double>(n) / rate_ : 0;
  s += "<text x=\"" + std::to_string(kLeft) + "\" y=\"18\">First " + Val(seconds) + " s, " + std::to_string(n) +
       " frames at " + std::to_string(rate_) + " Hz</text>\n";
  for (size_t c = 0; c < nc; ++c) {
    double top = kTop + static_cast<double>(c) * kRow, mid = top + kRow / 2.0;
    float lo = 0, hi = 0;
    for (size_t f = 0; f < n; ++f) {
      float v = data_[f * nc + c];
      if (f == 0 || v < lo) lo = v;
      if (f == 0 || v > hi) hi = v;
    }
    std::string unit = channels_[c].unit.empty() ? "" : " " + channels_[c].unit;
    s += "<text x=\"4\" y=\"" + Num(mid - 2) + "\">" + XmlEscape(channels_[c].name) + "</text>\n";
    s += "<text x=\"4\" y=\"" + Num(mid + 11) + "\" fill=\"#666\">" + XmlEscape(Val(lo) + " .. " + Val(hi) + unit) +
         "</text>\n";
    s += "<line x1=\"" + std::to_string(kLeft) + "\" y1=\"" + Num(top + kRow) + "\" x2=\"" +
         std::to_string(kWidth - kRight) + "\" y2=\"" + Num(top + kRow) + "\" stroke=\"#eee\"/>\n";
    if (n == 0) continue;
    double span = hi > lo ? hi - lo : 1.0;
    auto y = [&](float v) { return hi > lo ? top + kRow - 4 - (v - lo) / span * (kRow - 8) : mid; };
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
    s += "<polyline fill=\"none\" stroke=\"#1f4e9a\" stroke-width=\"0.8\" points=\"" + points + "\"/>\n";
  }
  // Time axis, one tick per second.
  double axis = kTop + static_cast<double>(nc) * kRow + 14;
  for (int t = 0; seconds > 0 && t <= static_cast<int>(seconds); ++t) {
    double px = kLeft + t / seconds * plot;
    s += "<text x=\"" + Num(px) + "\" y=\"" + Num(axis) + "\" text-anchor=\"middle\">" + std::to_string(t) +
         " s</text>\n";
  }
  s += "</svg>\n";
  return s;
}

bool SvgWriter::Save(const std::string& path, std::string* error) const {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    *error = "cannot create " + path;
    return false;
  }
  std::string text = Render();
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) *error = "writing " + path + " failed";
  return ok;
}

}  // namespace brx::host
