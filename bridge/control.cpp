#include "control.h"

namespace brx::bridge {

uint32_t Deadlines::For(int32_t op) const {
  switch (op) {
    case kOpInit: return initMs;
    case kOpStart: return startMs;
    case kOpStop: return stopMs;
    default: return infoMs;
  }
}

const char* CallName(int32_t op) {
  switch (op) {
    case kOpInit: return "InitGenericDevice";
    case kOpStart: return "StartGenericDevice";
    case kOpStop: return "StopGenericDevice";
    case kOpDeviceInfo: return "GetDeviceInfo";
    case kOpChannelInfo: return "GetChannelInfo";
    default: return "a call";
  }
}

ControlChannel::Result ControlChannel::Call(Request request, Reply* reply, const ControlCalls& calls) {
  request.sequence = ++sequence_;
  block_->request = request;
  calls.signalRequest(calls.context);
  switch (calls.waitReply(calls.context, request.op, deadlines_.For(request.op))) {
    case ControlCalls::Wait::kReply:
      break;
    case ControlCalls::Wait::kPeerEnded:
      return Result::kPeerEnded;
    case ControlCalls::Wait::kTimeout:
      return Result::kTimeout;
    case ControlCalls::Wait::kFailed:
      return Result::kFailed;
  }
  // A copy, checked before use: the block is shared memory.
  *reply = block_->reply;
  if (reply->sequence != request.sequence || reply->op != request.op || !KnownStatus(request.op, reply->status))
    return Result::kInvalid;
  return Result::kReply;
}

}  // namespace brx::bridge
