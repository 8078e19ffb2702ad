/*
 * Moves frames between two threads in chunks that circulate: Push fills current_, full chunks pass
 * through full_ to Pop, and Recycle returns them to free_. lock_ guards both lists, closed_ and
 * allocated_, while current_ is touched by the producer's side alone. Flush must come before
 * Close, or the consumer could find the queue Finished while the partial chunk is still to come.
 */
#include "frame_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace brx::host {

FrameQueue::FrameQueue(size_t channels, size_t framesPerChunk, size_t preallocated)
    : channels_(channels), framesPerChunk_(std::max<size_t>(1, framesPerChunk)) {
  std::lock_guard<std::mutex> hold(lock_);
  for (size_t i = 0; i < preallocated; ++i) {
    auto c = NewChunk();
    if (c) free_.push_back(std::move(c));
  }
}

// Turns a failed allocation into null, so that Push can count the frame as dropped and no
// exception leaves the library's callback.
std::unique_ptr<Chunk> FrameQueue::NewChunk() {
  try {
    auto c = std::make_unique<Chunk>();
    c->values.resize(framesPerChunk_ * channels_);
    c->stamps.reserve(16);
    ++allocated_;
    return c;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void FrameQueue::Push(const float* values, size_t frameCount, int64_t stampNs) {
  for (size_t f = 0; f < frameCount; ++f) {
    if (!current_) {
      std::lock_guard<std::mutex> hold(lock_);
      if (!free_.empty()) {
        current_ = std::move(free_.front());
        free_.pop_front();
      } else {
        current_ = NewChunk();
      }
    }
    // Each further frame tries again for a chunk, so storing resumes once memory or a recycled
    // chunk is there.
    if (!current_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    std::memcpy(&current_->values[current_->frames * channels_], values + f * channels_, channels_ * sizeof(float));
    pushed_.fetch_add(1, std::memory_order_relaxed);
    // Five frames pushed into a chunk with three places left put their stamp on index 1 of the
    // next chunk.
    if (f + 1 == frameCount && stampNs != kNoStamp) {
      // Reserved with the chunk's first stamp; one per delivery after that.
      try {
        current_->stamps.push_back({current_->frames, stampNs});
      } catch (const std::bad_alloc&) {
      }
    }
    if (++current_->frames == framesPerChunk_) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        full_.push_back(std::move(current_));
      }
      ready_.notify_one();
    }
  }
}

void FrameQueue::Flush() {
  if (current_ && current_->frames > 0) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      full_.push_back(std::move(current_));
    }
    ready_.notify_one();
  }
}

void FrameQueue::Close() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::unique_ptr<Chunk> FrameQueue::Pop(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(lock_);
  ready_.wait_for(hold, timeout, [&] { return !full_.empty() || closed_; });
  // Tested apart from closed_: chunks still queued after Close are handed out first.
  if (full_.empty()) return nullptr;
  auto c = std::move(full_.front());
  full_.pop_front();
  return c;
}

void FrameQueue::Recycle(std::unique_ptr<Chunk> chunk) {
  chunk->frames = 0;
  chunk->stamps.clear();
  std::lock_guard<std::mutex> hold(lock_);
  free_.push_back(std::move(chunk));
}

bool FrameQueue::Finished() const {
  std::lock_guard<std::mutex> hold(lock_);
  return closed_ && full_.empty();
}

size_t FrameQueue::chunksAllocated() const {
  std::lock_guard<std::mutex> hold(lock_);
  return allocated_;
}

}  // namespace brx::host
