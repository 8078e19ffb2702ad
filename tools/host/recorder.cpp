/*
 * Drains the frame queue on one background thread and hands each chunk to the file writers. The
 * order is Open, Begin, then End or Discard. While the thread runs it alone uses the writers and
 * the clock fit; End joins it before touching them. Other threads reach it through atomics, the
 * queue and a locked marker inbox. Stamped markers are held until the fit can turn their time into
 * a frame.
 */
#include "recorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace brx::host {

// Chunks of 128 frames: the writer sees data several times a second at
// usual rates; 64 of them are ready before the first callback.
Recorder::Recorder(std::vector<RecordChannel> channels, RecorderFiles files)
    : channels_(std::move(channels)), files_(std::move(files)),
      queue_(std::make_unique<FrameQueue>(channels_.size(), 128, 64)) {
  // Reads the members, since the parameters have been moved from.
  fileChannels_ = FileChannels(channels_, files_.model);
}

Recorder::~Recorder() {
  // Destroying a joinable std::thread would end the program; closing the queue lets Run leave its
  // loop.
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
  fit_.SetRate(rate);
  if (!bdf_.Open(files_.bdf, fileChannels_, rate, start, files_.identity, error)) return false;
  perRecord_ = bdf_.framesPerRecord();
  if (!files_.svg.empty()) {
    std::vector<SvgChannel> sc;
    for (const auto& c : channels_) sc.push_back({c.name, UnitForType(c.type).dimension});
    SvgTitle title{files_.model, files_.serial, start};
    svg_ = std::make_unique<SvgWriter>(std::move(sc), rate, files_.svgSeconds, title);
  }
  // Started last: Run uses the rate, the BDF writer and svg_ without a lock, so they must be
  // complete by now.
  thread_ = std::thread([this] { Run(); });
  return true;
}

void Recorder::SetLimit(uint64_t frames) {
  if (frames < limit_.load()) limit_.store(frames);
}

void Recorder::AddMarker(uint64_t frame, const std::string& text) {
  std::lock_guard<std::mutex> hold(markerLock_);
  inbox_.push_back({frame, text});
}

void Recorder::AddMarkerAt(int64_t hostNs, const std::string& text) {
  std::lock_guard<std::mutex> hold(markerLock_);
  inbox_.push_back({0, text, hostNs});
}

std::string Recorder::failure() const {
  std::lock_guard<std::mutex> hold(failureLock_);
  return failure_;
}

void Recorder::Place(uint64_t frame, const std::string& text) {
  // A marker exactly at the limit is kept: with a limit of 1000, frame 1000 is placed and 1001
  // counts as late. A zero rate gives no way to compute a time.
  if (frame > limit_.load() || rate_ == 0) {
    late_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  events_.Write(BdfWriter::Seconds(BdfWriter::FrameTicks(frame, rate_)), text);
  bdf_.Annotate(frame, text);
  if (svg_) svg_->Mark(frame, text);
  markers_.fetch_add(1, std::memory_order_relaxed);
}

void Recorder::PlaceMarkers(bool end) {
  {
    // The lock covers only the move to waiting_, so threads adding markers do not wait for file
    // output.
    std::lock_guard<std::mutex> hold(markerLock_);
    for (auto& m : inbox_) waiting_.push_back(std::move(m));
    inbox_.clear();
  }
  // A stamped marker waits for a delivery stamped after it, so that its
  // frame comes from the line between stamps rather than from one ahead of
  // them. Markers keep their order.
  size_t placed = 0;
  for (; placed < waiting_.size(); ++placed) {
    const Marker& m = waiting_[placed];
    if (m.hostNs == Marker::kNoStamp) {
      Place(m.frame, m.text);
      continue;
    }
    if (fit_.empty()) {
      if (!end) break;
      late_.fetch_add(1, std::memory_order_relaxed);  // no frame came at all
      continue;
    }
    // Stopping here, not skipping, also holds back the markers behind this one, which keeps their
    // order.
    if (!end && m.hostNs > fit_.lastStamp()) break;
    // Rounds to the nearest frame, 1249.6 to 1250; a moment before the first frame gives a
    // negative value and becomes 0.
    double f = std::nearbyint(fit_.FrameAt(m.hostNs));
    Place(f > 0 ? static_cast<uint64_t>(f) : 0, m.text);
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(placed));
}

void Recorder::TakeStamps(const Chunk& chunk) {
  // Stamps count frames within their chunk. After 256 earlier frames, a lastFrame of 100 enters
  // the fit as 356. Frames that are later dropped count too, so the timeline does not shift.
  for (const auto& s : chunk.stamps) fit_.Add(stampedFrames_ + s.lastFrame, s.ns);
  stampedFrames_ += chunk.frames;
  // The recording's start on the host clock: frame 0 on the line as soon as
  // there is one, and fixed from then on (the CSV's host times count from it).
  if (!originKnown_ && !fit_.empty()) {
    originNs_ = static_cast<int64_t>(std::llround(fit_.TimeAt(0)));
    originKnown_ = true;
  }
}

void Recorder::CheckFailure() {
  if (failed_.load(std::memory_order_relaxed)) return;
  const std::string* e = csv_.failed() ? &csv_.error() : bdf_.failed() ? &bdf_.error() : nullptr;
  if (!e) return;
  {
    std::lock_guard<std::mutex> hold(failureLock_);
    failure_ = *e;
  }
  // Set after the text is stored, so whoever sees failed() true also finds the reason.
  failed_.store(true, std::memory_order_release);
}

void Recorder::Run() {
  const size_t nc = channels_.size();
  for (;;) {
    // The timeout lets waiting markers be looked at even when no frames arrive.
    auto chunk = queue_->Pop(std::chrono::milliseconds(200));
    if (!chunk) {
      PlaceMarkers(false);
      if (queue_->Finished()) break;
      continue;
    }
    TakeStamps(*chunk);
    PlaceMarkers(false);
    // Frames after the end of the recording, or after a failed write, go
    // nowhere.
    uint64_t done = written_.load(std::memory_order_relaxed), limit = limit_.load();
    // With a limit of 1000 and 896 written, a chunk of 128 gives 104 frames to the files and 24 to
    // beyond_. The comparison prevents an unsigned wrap when SetLimit has gone below what is
    // already written.
    size_t take = static_cast<size_t>(std::min<uint64_t>(chunk->frames, limit > done ? limit - done : 0));
    if (failed_.load(std::memory_order_relaxed)) take = 0;
    if (take < chunk->frames) beyond_.fetch_add(chunk->frames - take, std::memory_order_relaxed);
    const float* v = chunk->values.data();
    const double* host = nullptr;
    if (originKnown_ && take > 0) {
      hostSeconds_.resize(take);
      for (size_t f = 0; f < take; ++f)
        hostSeconds_[f] = (fit_.TimeAt(static_cast<double>(done + f)) - static_cast<double>(originNs_)) * 1e-9;
      host = hostSeconds_.data();
    }
    csv_.Write(v, take, host);
    bdf_.Write(v, take);
    if (svg_) svg_->Add(v, take);
    // The counter is the last channel of each frame: with 9 channels, frame 2 reads index 26.
    for (size_t f = 0; f < take; ++f) counter_.Feed(v[f * nc + nc - 1]);
    gaps_.store(counter_.gaps(), std::memory_order_relaxed);
    skipped_.store(counter_.skipped(), std::memory_order_relaxed);
    missing_.store(counter_.missing(), std::memory_order_relaxed);
    counterValid_.store(counter_.valid(), std::memory_order_relaxed);
    written_.fetch_add(take, std::memory_order_relaxed);
    // Only now, because v points into the chunk.
    queue_->Recycle(std::move(chunk));
    CheckFailure();
  }
}

void Recorder::Discard() {
  std::string ignored;
  // Closes the files before removing them, as Windows refuses to delete a file that is open
  // without delete sharing.
  End(&ignored);
  for (const auto* p : {&files_.csv, &files_.bdf, &files_.events}) std::remove(p->c_str());
}

bool Recorder::End(std::string* error) {
  queue_->Flush();
  queue_->Close();
  if (thread_.joinable()) thread_.join();
  fit_.Finish();
  // The thread has ended and the fit is finished, so the remaining markers can be placed here,
  // before the writers close.
  PlaceMarkers(true);
  std::string e;
  bool ok = true;
  // Collects errors instead of stopping at the first, so each file still gets closed; messages are
  // joined with "; ".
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
