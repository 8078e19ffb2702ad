#include "recorder.h"

#include <cstdio>

#include "channel_units.h"

namespace brx::host {

namespace {
std::vector<BdfSignal> Signals(const std::vector<RecordChannel>& channels) {
  std::vector<BdfSignal> s;
  for (const auto& c : channels) s.push_back({c.name, UnitForType(c.type)});
  return s;
}
}  // namespace

// Chunks of 128 frames: the writer sees data several times a second at
// usual rates; 64 of them are ready before the first callback.
Recorder::Recorder(std::vector<RecordChannel> channels, RecorderFiles files)
    : channels_(std::move(channels)), files_(std::move(files)),
      queue_(std::make_unique<FrameQueue>(channels_.size(), 128, 64)) {}

Recorder::~Recorder() {
  if (thread_.joinable()) {
    queue_->Close();
    thread_.join();
  }
}

bool Recorder::Open(std::string* error) {
  std::vector<std::string> columns;
  for (const auto& c : channels_) {
    const char* dim = UnitForType(c.type).dimension;
    columns.push_back(*dim ? c.name + " [" + dim + "]" : c.name);
  }
  if (!csv_.Open(files_.csv, columns, error)) return false;
  // Create the BDF now too, so a bad path fails before the amplifier starts.
  std::FILE* probe = std::fopen(files_.bdf.c_str(), "wb");
  if (!probe) {
    *error = "cannot create " + files_.bdf;
    return false;
  }
  std::fclose(probe);
  return true;
}

bool Recorder::Begin(uint32_t rate, const BdfStart& start, std::string* error) {
  csv_.SetRate(rate);
  if (!bdf_.Open(files_.bdf, Signals(channels_), rate, start, files_.equipment, error)) return false;
  if (!files_.svg.empty()) {
    std::vector<SvgChannel> sc;
    for (const auto& c : channels_) sc.push_back({c.name, UnitForType(c.type).dimension});
    svg_ = std::make_unique<SvgWriter>(std::move(sc), rate, files_.svgSeconds);
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void Recorder::Run() {
  const size_t nc = channels_.size();
  for (;;) {
    auto chunk = queue_->Pop(std::chrono::milliseconds(200));
    if (!chunk) {
      if (queue_->Finished()) break;
      continue;
    }
    const float* v = chunk->values.data();
    csv_.Write(v, chunk->frames);
    bdf_.Write(v, chunk->frames);
    if (svg_) svg_->Add(v, chunk->frames);
    for (size_t f = 0; f < chunk->frames; ++f) counter_.Feed(v[f * nc + nc - 1]);
    gaps_.store(counter_.gaps(), std::memory_order_relaxed);
    skipped_.store(counter_.skipped(), std::memory_order_relaxed);
    missing_.store(counter_.missing(), std::memory_order_relaxed);
    counterValid_.store(counter_.valid(), std::memory_order_relaxed);
    written_.fetch_add(chunk->frames, std::memory_order_relaxed);
    queue_->Recycle(std::move(chunk));
  }
}

void Recorder::Discard() {
  std::string ignored;
  End(&ignored);
  std::remove(files_.csv.c_str());
  std::remove(files_.bdf.c_str());
}

bool Recorder::End(std::string* error) {
  queue_->Flush();
  queue_->Close();
  if (thread_.joinable()) thread_.join();
  std::string e;
  bool ok = true;
  if (!csv_.Close(&e)) {
    ok = false;
    *error += e;
  }
  if (!bdf_.Close(&e)) {
    ok = false;
    *error += (error->empty() ? "" : "; ") + e;
  }
  if (svg_ && !svg_->Save(files_.svg, &e)) {
    ok = false;
    *error += (error->empty() ? "" : "; ") + e;
  }
  return ok;
}

}  // namespace brx::host
