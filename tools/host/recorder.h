// The writing side of a recording: a thread that takes chunks from the
// frame queue and writes them to CSV, BDF and (optionally) SVG, the markers
// into the BDF and the events file, and the counts the progress line and
// the summary show.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bdf_writer.h"
#include "channel_units.h"
#include "counter.h"
#include "csv_writer.h"
#include "frame_queue.h"
#include "markers.h"
#include "svg_writer.h"

namespace brx::host {

struct RecorderFiles {
  std::string csv, bdf, svg, events;  // svg empty: none
  double svgSeconds = 10;
  BdfIdentity identity;
  std::string model, serial;  // of the amplifier
};

class Recorder {
public:
  static constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

  Recorder(std::vector<RecordChannel> channels, RecorderFiles files);
  ~Recorder();

  // Before the start: creates the CSV (its header is written now) and the
  // events file.
  bool Open(std::string* error);
  // After the start, with the rate set, the time of the start and the
  // number of frames the recording keeps: writes the BDF header and starts
  // the writer thread.
  bool Begin(uint32_t rate, const BdfStart& start, uint64_t limit, std::string* error);
  // Lowers the number of frames kept (an interrupted recording); frames
  // after it are counted in beyondEnd and written nowhere.
  void SetLimit(uint64_t frames);
  uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
  // The producer's side, called by the data callback.
  FrameQueue& queue() { return *queue_; }
  // A marker that arrived when `frame` frames had been delivered (main
  // thread). One after the end of the recording is not kept.
  void AddMarker(uint64_t frame, const std::string& text);
  // After the library has stopped delivering: writes what is left, closes
  // the files. False on any write error.
  bool End(std::string* error);
  // Nothing was recorded (the start failed): closes and removes the files,
  // so no empty recording is left behind.
  void Discard();

  uint32_t framesPerRecord() const { return perRecord_; }
  uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  uint64_t beyondEnd() const { return beyond_.load(std::memory_order_relaxed); }
  uint64_t gaps() const { return gaps_.load(std::memory_order_relaxed); }
  uint64_t skipped() const { return skipped_.load(std::memory_order_relaxed); }
  uint64_t missing() const { return missing_.load(std::memory_order_relaxed); }
  bool counterValid() const { return counterValid_.load(std::memory_order_relaxed); }
  uint64_t markers() const { return markers_.load(std::memory_order_relaxed); }
  uint64_t markersLate() const { return late_; }
  // After End:
  uint64_t clipped() const { return bdf_.clipped(); }
  uint64_t bdfRecords() const { return bdf_.records(); }
  uint64_t bdfUnwritten() const { return bdf_.unwrittenFrames(); }
  uint64_t bdfMarkersLeft() const { return bdf_.markersLeft(); }
  double bdfRecordSeconds() const { return static_cast<double>(bdf_.recordTicks()) / 1e7; }

private:
  void Run();
  void HandMarkersToBdf();  // writer thread, or after it has ended

  std::vector<RecordChannel> channels_;
  std::vector<FileChannel> fileChannels_;
  RecorderFiles files_;
  std::unique_ptr<FrameQueue> queue_;
  CsvWriter csv_;
  BdfWriter bdf_;
  EventsWriter events_;
  std::unique_ptr<SvgWriter> svg_;
  CounterCheck counter_;
  uint32_t rate_ = 0, perRecord_ = 0;
  std::thread thread_;
  std::mutex markerLock_;
  std::vector<Marker> pendingMarkers_;  // for the BDF
  uint64_t late_ = 0;                   // main thread
  std::atomic<uint64_t> limit_{kNoLimit};
  std::atomic<uint64_t> written_{0}, beyond_{0}, gaps_{0}, skipped_{0}, missing_{0}, markers_{0};
  std::atomic<bool> counterValid_{true};
};

}  // namespace brx::host
