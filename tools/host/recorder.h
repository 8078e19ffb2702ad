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
#include "clock_fit.h"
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
  // A marker at a frame of the recording (main thread). One after the end
  // of the recording is not kept.
  void AddMarker(uint64_t frame, const std::string& text);
  // A marker stamped on the steady clock (ns) when its line was read: the
  // writer places it on the sample timeline from the callbacks' stamps once
  // a delivery after it has come (or at the end).
  void AddMarkerAt(int64_t hostNs, const std::string& text);
  // After the library has stopped delivering: writes what is left, closes
  // the files. False on any write error.
  bool End(std::string* error);
  // A file could not be written (a full disk): set by the writer thread at
  // the failed write; nothing more is written after it, and the files keep
  // what reached the disk. failure() names the file and the reason.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::string failure() const;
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
  uint64_t markersLate() const { return late_.load(std::memory_order_relaxed); }
  // After End:
  uint64_t clipped() const { return bdf_.clipped(); }
  uint64_t bdfRecords() const { return bdf_.records(); }
  uint64_t bdfUnwritten() const { return bdf_.unwrittenFrames(); }
  uint64_t bdfMarkersLeft() const { return bdf_.markersLeft(); }
  double bdfRecordSeconds() const { return static_cast<double>(bdf_.recordTicks()) / 1e7; }
  uint64_t csvRows() const { return csv_.rowsOnDisk(); }
  // The callbacks' stamps against the frames (exact after End), and frame
  // 0's time on the steady clock in ns (the CSV's host time is measured
  // from it); hasOrigin() false when no delivery was stamped.
  const ClockFit& clockFit() const { return fit_; }
  bool hasOrigin() const { return originKnown_; }
  int64_t originNs() const { return originNs_; }

private:
  void Run();
  // Writer thread, or after it has ended: places the markers whose moment
  // the stamps cover (all of them at the end).
  void PlaceMarkers(bool end);
  void Place(uint64_t frame, const std::string& text);
  void TakeStamps(const Chunk& chunk);
  void CheckFailure();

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
  std::vector<Marker> inbox_;    // under markerLock_
  std::vector<Marker> waiting_;  // writer thread: stamped after the last delivery seen
  ClockFit fit_;                 // writer thread
  uint64_t stampedFrames_ = 0;   // writer thread: frames taken from the queue
  int64_t originNs_ = 0;
  bool originKnown_ = false;
  std::vector<double> hostSeconds_;
  mutable std::mutex failureLock_;
  std::string failure_;
  std::atomic<bool> failed_{false};
  std::atomic<uint64_t> late_{0};
  std::atomic<uint64_t> limit_{kNoLimit};
  std::atomic<uint64_t> written_{0}, beyond_{0}, gaps_{0}, skipped_{0}, missing_{0}, markers_{0};
  std::atomic<bool> counterValid_{true};
};

}  // namespace brx::host
