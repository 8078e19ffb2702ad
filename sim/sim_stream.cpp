#include "sim_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>

namespace sim {
namespace {

std::atomic<ClockFunction> g_clock{nullptr};

uint64_t RealClock() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

constexpr int32_t kMissing = INT32_MIN;

}  // namespace

uint64_t NowMicroseconds() {
  ClockFunction f = g_clock.load();
  return f ? f() : RealClock();
}

void SetClock(ClockFunction clock) { g_clock.store(clock); }

void Stream::Start(const DeviceSetup& device, uint32_t rate, uint32_t bufferFrames, uint64_t now) {
  device_ = &device;
  rate_ = rate;
  bufferFrames_ = bufferFrames;
  start_ = now;
  next_ = 0;
  running_ = true;
  faults_.clear();
  if (sines_.Period() != rate) sines_ = SineTable(rate);
  constant_.assign(device.channels.size(), 0);
  varying_.clear();
  for (size_t i = 0; i < device.channels.size(); ++i) {
    const Channel& c = device.channels[i];
    if (c.signal.kind == SignalKind::Raw) {
      constant_[i] = c.signal.raw;
      continue;
    }
    Varying v{static_cast<uint32_t>(i), c.signal.kind, 0, 0, 0, 0, 0};
    if (c.signal.kind == SignalKind::Sine) {
      v.gain = SineGain(c);
      if (rate == 0 || v.gain == 0) {
        continue;  // reads 0, as the copy of constant_ leaves it
      }
      uint64_t advance = c.signal.frequencyMilliHz % rate;
      v.advanceHi = advance / sines_.Step();
      v.advanceLo = advance % sines_.Step();
    }
    varying_.push_back(v);
  }
  for (const SampleFault& f : device.sampleFaults) {
    uint64_t frame = f.at.inSeconds ? static_cast<uint64_t>(f.at.seconds * rate / 1000.0) : f.at.frame;
    faults_.push_back({&f, frame, f.count, false});
  }
}

uint64_t Stream::Produced(uint64_t now) const {
  if (!running_ || now < start_) return running_ ? 1 : 0;
  // floor(elapsed µs × rate mHz / 10^9) + 1, split so nothing overflows.
  uint64_t elapsed = now - start_;
  uint64_t whole = elapsed / 1000000000ull, rest = elapsed % 1000000000ull;
  return whole * rate_ + rest * rate_ / 1000000000ull + 1;
}

uint64_t Stream::MicrosAtFrame(uint64_t frame) const {
  if (rate_ == 0) return start_;
  uint64_t whole = frame / rate_, rest = frame % rate_;
  return start_ + whole * 1000000000ull + rest * 1000000000ull / rate_;
}

void Stream::WriteFrames(int32_t* buffer, uint64_t first, uint32_t count) {
  const size_t n = constant_.size();
  const uint64_t step = sines_.Step();
  const uint64_t rateHi = rate_ / step, rateLo = rate_ % step;
  // A sine's phase advances by its frequency each frame: additions per sample
  // instead of a product, three divisions and a std::sin. The same integers
  // as SampleValue's, the same table entries as the sine table's own lookup.
  for (Varying& v : varying_) {
    if (v.kind != SignalKind::Sine) continue;
    uint64_t phase = (v.advanceHi * step + v.advanceLo) * (first % rate_) % rate_;
    v.phaseHi = phase / step;
    v.phaseLo = phase % step;
  }
  for (uint32_t j = 0; j < count; ++j) {
    const uint64_t k = first + j;
    int32_t* frame = buffer + j * n;
    if (n) std::memcpy(frame, constant_.data(), n * 4);
    for (Varying& v : varying_) {
      switch (v.kind) {
        case SignalKind::Counter:
          frame[v.channel] = static_cast<int32_t>(k % kCounterModulo);
          break;
        case SignalKind::Sine:
          frame[v.channel] = SineRaw(v.gain, sines_.At(v.phaseHi, v.phaseLo));
          v.phaseLo += v.advanceLo;
          v.phaseHi += v.advanceHi;
          {  // the carry without a branch: it comes at no steady rhythm
            const uint64_t carry = v.phaseLo >= step;
            v.phaseLo -= carry * step;
            v.phaseHi += carry;
          }
          // Below rate_ again: at most one turn to take off.
          if (v.phaseHi > rateHi || (v.phaseHi == rateHi && v.phaseLo >= rateLo)) {
            if (v.phaseLo < rateLo) {
              v.phaseLo += step;
              --v.phaseHi;
            }
            v.phaseLo -= rateLo;
            v.phaseHi -= rateHi;
          }
          break;
        default:
          frame[v.channel] = SampleValue(device_->channels[v.channel], k, rate_);
          break;
      }
    }
    for (const Active& a : faults_) {
      const SampleFault& f = *a.fault;
      if (f.kind == SampleFaultKind::Missing && k >= a.frame && (k - a.frame) % f.every == 0)
        frame[f.channel] = kMissing;
    }
  }
}

ReadResult Stream::Read(int32_t* buffer, uint32_t bytes, uint64_t now) {
  ReadResult r;
  if (!running_ || !device_) return r;
  const size_t channels = device_->channels.size();
  if (channels == 0) return r;  // nothing to deliver
  const uint64_t frameBytes = 4 * channels;
  const uint64_t produced = Produced(now);
  uint64_t limit = produced;
  uint64_t bound = bufferFrames_;

  for (const Active& a : faults_) {
    const SampleFault& f = *a.fault;
    if (f.kind != SampleFaultKind::Burst) continue;
    if (f.burstHold) {
      // From its frame on, frames are released only in whole bursts.
      if (limit > a.frame) limit = a.frame + (limit - a.frame) / f.burstFrames * f.burstFrames;
    } else if (produced > a.frame) {
      // Once its frame is due, that many more arrive at once; the stream
      // stays ahead of the clock by them from then on.
      limit += f.burstFrames;
    }
    bound = std::max<uint64_t>(bound, f.burstFrames);
  }
  for (Active& a : faults_) {
    const SampleFault& f = *a.fault;
    switch (f.kind) {
      case SampleFaultKind::Unplug:
        if (next_ >= a.frame) {
          r.result = f.result;
          r.error = true;
          r.code = f.code;
          r.text = f.text;
          r.unplugged = true;
          return r;
        }
        limit = std::min(limit, a.frame);
        break;
      case SampleFaultKind::Stall: {
        bool over = f.forSeconds >= 0 && now >= MicrosAtFrame(a.frame) + static_cast<uint64_t>(f.forSeconds * 1e6);
        if (over) break;
        if (next_ >= a.frame) return r;  // no data while it lasts
        limit = std::min(limit, a.frame);
        break;
      }
      case SampleFaultKind::Negative:
        // Reads stop at its frame, so the failures come right after it.
        if (!a.spent && next_ < a.frame) limit = std::min(limit, a.frame);
        break;
      default:
        break;
    }
  }
  for (Active& a : faults_) {
    const SampleFault& f = *a.fault;
    if (f.kind != SampleFaultKind::Negative || a.spent || next_ < a.frame) continue;
    if (a.remaining && --a.remaining == 0) a.spent = true;
    r.result = f.result;
    r.error = true;
    r.code = f.code;
    r.text = f.text;
    return r;
  }

  // The device's buffer holds `bound` frames; older ones are overwritten.
  if (limit > next_ + bound) {
    r.dropped = limit - bound - next_;
    next_ = limit - bound;
  }
  if (limit <= next_) return r;
  uint64_t capacity = std::min<uint64_t>(bytes, INT32_MAX) / frameBytes;
  if (capacity == 0) {
    r.result = -1;
    r.error = true;
    r.code = 8;
    r.text = "Buffer too small for one sample frame";
    return r;
  }
  uint32_t m = static_cast<uint32_t>(std::min(limit - next_, capacity));

  Active* garbage = nullptr;
  for (Active& a : faults_) {
    SampleFaultKind k = a.fault->kind;
    if ((k == SampleFaultKind::Oversize || k == SampleFaultKind::Partial) && !a.spent && next_ >= a.frame) {
      garbage = &a;
      break;
    }
  }
  r.first = next_;
  if (garbage) {
    if (garbage->remaining && --garbage->remaining == 0) garbage->spent = true;
    if (garbage->fault->kind == SampleFaultKind::Partial) {
      // Whole frames and the first two bytes of the next; that one comes again.
      uint32_t whole = m - 1;
      WriteFrames(buffer, next_, whole);
      int32_t partial[256];
      WriteFrames(partial, next_ + whole, 1);
      std::memcpy(reinterpret_cast<unsigned char*>(buffer) + whole * frameBytes, partial, 2);
      next_ += whole;
      r.frames = whole;
      r.result = static_cast<int32_t>(whole * frameBytes + 2);
      return r;
    }
    // Oversize: a count one frame beyond what the buffer holds.
    WriteFrames(buffer, next_, m);
    next_ += m;
    r.frames = m;
    r.result = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(bytes) + frameBytes, INT32_MAX));
    return r;
  }
  WriteFrames(buffer, next_, m);
  next_ += m;
  r.frames = m;
  r.result = static_cast<int32_t>(m * frameBytes);
  return r;
}

}  // namespace sim
