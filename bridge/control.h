// The 64-bit side of the control block: one request at a time, its reply
// awaited up to the call's deadline and checked before it is used. Portable:
// the signal and the wait come from a small table of calls, so that it runs
// natively against a fake helper (frozen, dead, late, hostile) in the tests.
#pragma once

#include <cstdint>

#include "channel.h"

namespace brx::bridge {

// How long each call waits for the helper's reply (bridge/README.md gives
// them). Init searches USB and Bluetooth and may take long; while the
// selection dialog is up it waits for the user (the wait starts again when
// the dialog goes). Start and Stop are well beyond what the library itself
// may take (its worker gives up after 5 s without data).
struct Deadlines {
  uint32_t initMs = 60000;
  uint32_t startMs = 15000;
  uint32_t stopMs = 15000;
  uint32_t infoMs = 5000;
  uint32_t For(int32_t op) const;
};

// The name of the export behind a request, for the log.
const char* CallName(int32_t op);

struct ControlCalls {
  enum class Wait { kReply, kPeerEnded, kTimeout, kFailed };
  // Wakes the helper: a request is in the block.
  void (*signalRequest)(void* context);
  // Waits for the reply, the helper's end, or deadlineMs without a reply
  // (for Init: without a reply while the dialog is down).
  Wait (*waitReply)(void* context, int32_t op, uint32_t deadlineMs);
  void* context;
};

class ControlChannel {
public:
  enum class Result {
    kReply,      // *reply holds the helper's checked answer
    kPeerEnded,  // the helper ended before it answered
    kTimeout,    // no answer within the call's deadline
    kInvalid,    // an answer that cannot be trusted (sequence, op, status)
    kFailed,     // the wait itself failed
  };
  ControlChannel(ControlBlock* block, const Deadlines& deadlines) : block_(block), deadlines_(deadlines) {}
  Result Call(Request request, Reply* reply, const ControlCalls& calls);
  uint32_t Deadline(int32_t op) const { return deadlines_.For(op); }
  uint32_t LastSequence() const { return sequence_; }

private:
  ControlBlock* block_;
  Deadlines deadlines_;
  uint32_t sequence_ = 0;
};

}  // namespace brx::bridge
