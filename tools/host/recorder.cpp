#include "recorder.h"

#include <algorithm>
#include <cstdio>

namespace brx::host {

// Chunks of 128 frames: the writer sees data several times a second at
// usual rates; 64 of them are ready before the first callback.
Recorder::Recorder(std::vector<RecordChannel> channels, RecorderFiles files)
    : channels_(std::move(channels)), files_(std::move(files)),
      queue_(std::make_unique<FrameQueue>(channels_.size(), 128, 64)) {
  fileChannels_ = FileChannels(channels_, files_.model);
}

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
  return csv_.Open(files_.csv, columns, error) && events_.Open(files_.events, error);
}

bool Recorder::Begin(uint32_t rate, const BdfStart& start, uint64_t limit, std::string* error) {
  rate_ = rate;
  limit_.store(limit);
  csv_.SetRate(rate);
  if (!bdf_.Open(files_.bdf, fileChannels_, rate, start, files_.identity, error)) return false;
  perRecord_ = bdf_.framesPerRecord();
  if (!files_.svg.empty()) {
    std::vector<SvgChannel> sc;
    for (const auto& c : channels_) sc.push_back({c.name, UnitForType(c.type).dimension});
    SvgTitle title{files_.model, files_.serial, start};
    svg_ = std::make_unique<SvgWriter>(std::move(sc), rate, files_.svgSeconds, title);
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void Recorder::SetLimit(uint64_t frames) {
  if (frames < limit_.load()) limit_.store(frames);
}

void Recorder::AddMarker(uint64_t frame, const std::string& text) {
  if (frame > limit_.load() || rate_ == 0) {
    ++late_;
    return;
  }
  events_.Write(BdfWriter::Seconds(BdfWriter::FrameTicks(frame, rate_)), text);
  {
    std::lock_guard<std::mutex> hold(markerLock_);
    pendingMarkers_.push_back({frame, text});
  }
  markers_.fetch_add(1, std::memory_order_relaxed);
}

void Recorder::HandMarkersToBdf() {
  std::vector<Marker> m;
  {
    std::lock_guard<std::mutex> hold(markerLock_);
    m.swap(pendingMarkers_);
  }
  for (auto& k : m) bdf_.Annotate(k.frame, k.text);
}

void Recorder::Run() {
  const size_t nc = channels_.size();
  for (;;) {
    auto chunk = queue_->Pop(std::chrono::milliseconds(200));
    HandMarkersToBdf();
    if (!chunk) {
      if (queue_->Finished()) break;
      continue;
    }
    // Frames after the end of the recording go nowhere.
    uint64_t done = written_.load(std::memory_order_relaxed), limit = limit_.load();
    size_t take = static_cast<size_t>(std::min<uint64_t>(chunk->frames, limit > done ? limit - done : 0));
    if (take < chunk->frames) beyond_.fetch_add(chunk->frames - take, std::memory_order_relaxed);
    const float* v = chunk->values.data();
    csv_.Write(v, take);
    bdf_.Write(v, take);
    if (svg_) svg_->Add(v, take);
    for (size_t f = 0; f < take; ++f) counter_.Feed(v[f * nc + nc - 1]);
    gaps_.store(counter_.gaps(), std::memory_order_relaxed);
    skipped_.store(counter_.skipped(), std::memory_order_relaxed);
    missing_.store(counter_.missing(), std::memory_order_relaxed);
    counterValid_.store(counter_.valid(), std::memory_order_relaxed);
    written_.fetch_add(take, std::memory_order_relaxed);
    queue_->Recycle(std::move(chunk));
  }
}

void Recorder::Discard() {
  std::string ignored;
  End(&ignored);
  for (const auto* p : {&files_.csv, &files_.bdf, &files_.events}) std::remove(p->c_str());
}

bool Recorder::End(std::string* error) {
  queue_->Flush();
  queue_->Close();
  if (thread_.joinable()) thread_.join();
  HandMarkersToBdf();
  std::string e;
  bool ok = true;
  auto note = [&](bool good) {
    if (good) return;
    ok = false;
    *error += (error->empty() ? "" : "; ") + e;
    e.clear();
  };
  note(csv_.Close(&e));
  note(bdf_.Close(&e));
  note(events_.Close(&e));
  if (svg_) note(svg_->Save(files_.svg, &e));
  return ok;
}

}  // namespace brx::host
