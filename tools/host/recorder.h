// The writing side of a recording: a thread that takes chunks from the
// frame queue and writes them to CSV, BDF and (optionally) SVG, and keeps
// the counts the progress line and the summary show.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bdf_writer.h"
#include "counter.h"
#include "csv_writer.h"
#include "frame_queue.h"
#include "svg_writer.h"

namespace brx::host {

struct RecordChannel {
  std::string name;
  int32_t type = 0;
};

struct RecorderFiles {
  std::string csv, bdf, svg;  // svg empty: none
  double svgSeconds = 10;
  std::string equipment;      // device name, for the BDF header
};

class Recorder {
public:
  Recorder(std::vector<RecordChannel> channels, RecorderFiles files);
  ~Recorder();

  // Before the start: creates the files (the CSV header is written now).
  bool Open(std::string* error);
  // After the start, with the rate set and the time of the start: writes
  // the BDF header and starts the writer thread.
  bool Begin(uint32_t rate, const BdfStart& start, std::string* error);
  // The producer's side, called by the data callback.
  FrameQueue& queue() { return *queue_; }
  // After the library has stopped delivering: writes what is left, closes
  // the files. False on any write error.
  bool End(std::string* error);
  // Nothing was recorded (the start failed): closes and removes the files,
  // so no empty recording is left behind.
  void Discard();

  uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  uint64_t gaps() const { return gaps_.load(std::memory_order_relaxed); }
  uint64_t skipped() const { return skipped_.load(std::memory_order_relaxed); }
  uint64_t missing() const { return missing_.load(std::memory_order_relaxed); }
  bool counterValid() const { return counterValid_.load(std::memory_order_relaxed); }
  uint64_t clipped() const { return bdf_.clipped(); }
  uint64_t bdfRecords() const { return bdf_.records(); }
  uint64_t bdfPadded() const { return bdf_.paddedFrames(); }
  double bdfRecordSeconds() const { return static_cast<double>(bdf_.recordTicks()) / 1e7; }

private:
  void Run();

  std::vector<RecordChannel> channels_;
  RecorderFiles files_;
  std::unique_ptr<FrameQueue> queue_;
  CsvWriter csv_;
  BdfWriter bdf_;
  std::unique_ptr<SvgWriter> svg_;
  CounterCheck counter_;
  std::string bdfError_;
  std::thread thread_;
  std::atomic<uint64_t> written_{0}, gaps_{0}, skipped_{0}, missing_{0};
  std::atomic<bool> counterValid_{true};
};

}  // namespace brx::host
