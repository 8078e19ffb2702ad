// Hands frames from the library's worker thread (one producer, inside the
// data callback) to the host's writer thread (one consumer) in chunks.
//
// The producer copies a frame into its current chunk and takes the lock only
// when a chunk is full, to hand it over and take an empty one. Empty chunks
// come from a free list filled in advance and grow on demand, so a slow disk
// costs memory, not frames; only if memory runs out are frames dropped, and
// then they are counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace brx::host {

// A delivery's stamp: the index in the chunk of the delivery's last frame,
// and the host time it arrived (ns on the steady clock).
struct ChunkStamp {
  size_t lastFrame;
  int64_t ns;
};

struct Chunk {
  std::vector<float> values;  // frames * channels, frame-major
  size_t frames = 0;
  std::vector<ChunkStamp> stamps;  // of the deliveries that end in this chunk
};

class FrameQueue {
public:
  FrameQueue(size_t channels, size_t framesPerChunk, size_t preallocated);

  static constexpr int64_t kNoStamp = INT64_MIN;
  // Producer. values holds frameCount frames of channels() floats, which
  // arrived at stampNs (steady clock); the chunk that takes the last of
  // them carries the stamp.
  void Push(const float* values, size_t frameCount, int64_t stampNs = kNoStamp);
  // Producer side, once the producer has stopped: hands over the partial chunk.
  void Flush();
  // Consumer: the next chunk in order, or null after the timeout, or null at
  // once when closed and empty.
  std::unique_ptr<Chunk> Pop(std::chrono::milliseconds timeout);
  void Recycle(std::unique_ptr<Chunk> chunk);
  void Close();  // no more chunks will come
  bool Finished() const;  // closed, and every chunk taken

  size_t channels() const { return channels_; }
  uint64_t pushed() const { return pushed_.load(std::memory_order_relaxed); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  size_t chunksAllocated() const;

private:
  std::unique_ptr<Chunk> NewChunk();  // under lock_

  const size_t channels_, framesPerChunk_;
  std::unique_ptr<Chunk> current_;  // producer's own
  mutable std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Chunk>> full_, free_;
  size_t allocated_ = 0;
  bool closed_ = false;
  std::atomic<uint64_t> pushed_{0}, dropped_{0};
};

}  // namespace brx::host
