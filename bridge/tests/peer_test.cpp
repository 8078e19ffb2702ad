// The 64-bit side's control channel and delivery loop against a fake helper,
// natively: a helper that answers, freezes, dies mid-call, answers late or
// writes what it likes into the reply and the ring.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "channel.h"
#include "contract.h"
#include "control.h"
#include "delivery.h"

namespace brx::bridge {
namespace {

using Clock = std::chrono::steady_clock;

// An auto-reset event, and a flag for the helper's end.
struct FakeEvent {
  // Guards set, and in the helper below also the data that goes with the event.
  std::mutex lock;
  std::condition_variable changed;
  bool set = false;
  void Set() {
    std::lock_guard<std::mutex> hold(lock);
    // Stays set until a waiter clears it, so a signal given before the wait begins is not lost.
    set = true;
    changed.notify_all();
  }
};

// ---- the control channel ----

enum class Peer { kAnswers, kFreezes, kDies, kLate, kWrongSequence, kWrongOp, kUnknownStatus };

// Plays the helper on a thread of its own. A call goes from block.request through the signal
// function into pending, Serve makes the answer according to behaviour, and it returns through
// block.reply and the reply event.
struct FakeHelper {
  ControlBlock block{};
  FakeEvent request, reply;
  std::atomic<bool> ended{false};
  std::atomic<Peer> behaviour{Peer::kAnswers};
  // The request as it was when it was signalled: the fake's own copy, as a
  // helper in another process takes one.
  Request pending{};
  // The request that kLate has not answered yet; empty until the first one arrives.
  std::optional<Request> previous;
  std::thread thread;
  std::atomic<bool> quit{false};

  void Serve() {
    while (!quit) {
      {
        std::unique_lock<std::mutex> hold(request.lock);
        // Wakes every 20 ms even without a request, so that quit is noticed and the destructor's
        // join can finish.
        if (!request.changed.wait_for(hold, std::chrono::milliseconds(20), [&] { return request.set; })) continue;
        request.set = false;
      }
      Request r;
      {
        std::lock_guard<std::mutex> hold(request.lock);
        // Taken from the copy and not from block, which the calling side may fill for its next
        // call while this thread is still at work.
        r = pending;
      }
      Reply answer{};
      answer.sequence = r.sequence;
      answer.op = r.op;
      // A start is answered with -4, a status that is not zero, so the test sees that the helper's
      // own status comes through.
      answer.status = r.op == kOpStart ? -4 : 0;
      switch (behaviour.load()) {
        case Peer::kFreezes:
          // The request is consumed and nothing is signalled; the caller has only its deadline.
          continue;
        case Peer::kDies:
          // The flag is set before the notification, since the waiter's condition reads it. No
          // reply is written, and the thread ends here.
          ended = true;
          reply.changed.notify_all();
          return;
        case Peer::kLate:
          // Each answer comes only with the next request, too late for its own.
          if (!previous.has_value()) {
            previous = r;
            continue;
          }
          // From the second request on the answer carries the sequence and call of the one before.
          // Requests 1 and 2 give no answer and then the answer to 1.
          answer.sequence = previous->sequence;
          answer.op = previous->op;
          previous = r;
          break;
        case Peer::kWrongSequence:
          answer.sequence = r.sequence - 1;
          break;
        case Peer::kWrongOp:
          // The tests send a start, so a reply that names the stop does not match although its
          // sequence is right.
          answer.op = kOpStop;
          break;
        case Peer::kUnknownStatus:
          answer.status = -3;  // Start never returns it
          break;
        case Peer::kAnswers:
          break;
      }
      {
        // The reply is complete before the event is set; the other way round the caller could read
        // a half-written one.
        std::lock_guard<std::mutex> hold(reply.lock);
        block.reply = answer;
      }
      reply.Set();
    }
  }
  void Begin(Peer peer) {
    behaviour = peer;
    thread = std::thread([this] { Serve(); });
  }
  ~FakeHelper() {
    // Set before the join, or Serve would go on looping and the join would not return.
    quit = true;
    if (thread.joinable()) thread.join();
  }
  ControlCalls Calls() {
    return ControlCalls{[](void* self) {
                          auto* h = static_cast<FakeHelper*>(self);
                          {
                            std::lock_guard<std::mutex> hold(h->request.lock);
                            // Copied under the lock before the event is set, so Serve finds the
                            // request that belongs to the signal.
                            h->pending = h->block.request;
                          }
                          h->request.Set();
                        },
                        [](void* self, int32_t, uint32_t deadlineMs) {
                          auto* h = static_cast<FakeHelper*>(self);
                          std::unique_lock<std::mutex> hold(h->reply.lock);
                          // The condition also holds once the helper has ended, so a death is seen
                          // without waiting out the deadline.
                          bool woke = h->reply.changed.wait_for(hold, std::chrono::milliseconds(deadlineMs),
                                                                [&] { return h->reply.set || h->ended.load(); });
                          // The reply is looked at first: an answer given before the helper ended
                          // still counts as a reply.
                          if (h->reply.set) {
                            h->reply.set = false;
                            return ControlCalls::Wait::kReply;
                          }
                          return woke ? ControlCalls::Wait::kPeerEnded : ControlCalls::Wait::kTimeout;
                        },
                        this};
  }
};

// 200 ms for each call keeps the cases that run into the deadline short.
Deadlines Short() {
  Deadlines d;
  d.initMs = d.startMs = d.stopMs = d.infoMs = 200;
  return d;
}

TEST(ControlChannel, EveryCallEndsByItsDeadlineWithWhatTheHelperDid) {
  struct Case {
    Peer peer;
    ControlChannel::Result result;
  };
  for (Case c : {Case{Peer::kAnswers, ControlChannel::Result::kReply},
                 Case{Peer::kFreezes, ControlChannel::Result::kTimeout},
                 Case{Peer::kDies, ControlChannel::Result::kPeerEnded},
                 Case{Peer::kLate, ControlChannel::Result::kTimeout},
                 Case{Peer::kWrongSequence, ControlChannel::Result::kInvalid},
                 Case{Peer::kWrongOp, ControlChannel::Result::kInvalid},
                 Case{Peer::kUnknownStatus, ControlChannel::Result::kInvalid}}) {
    // Each case gets a new helper and channel, because a dead or late peer would carry its state
    // into the next case.
    FakeHelper helper;
    helper.Begin(c.peer);
    ControlChannel channel(&helper.block, Short());
    Request start{};
    start.op = kOpStart;
    Reply reply{};
    auto began = Clock::now();
    EXPECT_EQ(channel.Call(start, &reply, helper.Calls()), c.result) << static_cast<int>(c.peer);
    // Does not hang: the deadline is 200 ms.
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(5)) << static_cast<int>(c.peer);
    if (c.result == ControlChannel::Result::kReply) {
      // Only a valid reply is checked for its status, the -4 that Serve gives to a start.
      EXPECT_EQ(reply.status, -4);
    }
  }
}

TEST(ControlChannel, ALateReplyIsNeverTakenForTheNextCall) {
  FakeHelper helper;
  helper.Begin(Peer::kLate);
  ControlChannel channel(&helper.block, Short());
  Request start{};
  start.op = kOpStart;
  Reply reply{};
  // The late peer only remembers the first request, so this call runs into its deadline.
  ASSERT_EQ(channel.Call(start, &reply, helper.Calls()), ControlChannel::Result::kTimeout);
  // The same call again: the answer that comes now is the first one's.
  EXPECT_EQ(channel.Call(start, &reply, helper.Calls()), ControlChannel::Result::kInvalid);
  // With the first call numbered n, the second is n + 1 and the reply still carries n. The channel
  // turns it down for its sequence, although the call is the same one.
  EXPECT_EQ(reply.sequence + 1, channel.LastSequence());
}

TEST(ControlChannel, TheDocumentedDeadlines) {
  Deadlines d;
  EXPECT_EQ(d.For(kOpInit), 60000u);
  EXPECT_EQ(d.For(kOpStart), 15000u);
  EXPECT_EQ(d.For(kOpStop), 15000u);
  EXPECT_EQ(d.For(kOpDeviceInfo), 5000u);
  EXPECT_EQ(d.For(kOpChannelInfo), 5000u);
  EXPECT_STREQ(CallName(kOpStop), "StopGenericDevice");
}

// ---- the delivery loop ----

struct Host {
  // The tests put a counter there and -1 in frames that must not arrive, so the list shows order,
  // loss and intruders at once.
  std::vector<float> lastValues;  // the last value of each frame delivered
  int32_t otherChannelCounts = 0;
  // Counts callbacks from 1; with 3 the third one throws. The default of -1 matches no size, so
  // nothing is thrown.
  int throwAt = -1;
  std::atomic<int> frames{0};  // for a test thread that waits for them
};
// The callback has no context argument, so it finds its host here. Each test sets it before the
// delivery runs.
Host* g_host = nullptr;

void BRX_CALL OnFrame(int32_t, int32_t channels, float* values) {
  if (channels != 16) ++g_host->otherChannelCounts;
  g_host->lastValues.push_back(values[channels - 1]);
  // Raised after the value is stored, so a thread that sees a count of 10 knows that ten values
  // were recorded.
  ++g_host->frames;
  // The value is recorded before the throw, so the frame that throws is in lastValues too.
  if (static_cast<int>(g_host->lastValues.size()) == g_host->throwAt) throw std::runtime_error("host");
}

struct FakeRing {
  std::unique_ptr<RingShared> ring{new RingShared};
  // With all bytes zero the read and write positions are equal, which is an empty ring.
  FakeRing() { std::memset(ring.get(), 0, sizeof(RingShared)); }
};

// The delivery's side of the system: the data event, the stop and the
// helper's end, as flags.
struct FakeSystem {
  FakeEvent data;
  std::atomic<bool> stop{false}, ended{false}, peerKilled{false};
  DeliveryCalls Calls() {
    return DeliveryCalls{[](void* self) {
                           auto* s = static_cast<FakeSystem*>(self);
                           std::unique_lock<std::mutex> hold(s->data.lock);
                           // Ends after 10 ms without an event too, so flags set without a signal
                           // are noticed.
                           s->data.changed.wait_for(hold, std::chrono::milliseconds(10), [&] { return s->data.set; });
                           s->data.set = false;
                           // The stop is asked before the helper's end and wins when both are set.
                           // A timeout with neither counts as data, and the loop just looks at the
                           // ring again.
                           if (s->stop) return DeliveryCalls::Wake::kStop;
                           if (s->ended) return DeliveryCalls::Wake::kPeerEnded;
                           return DeliveryCalls::Wake::kData;
                         },
                         [](void* self) { return static_cast<FakeSystem*>(self)->stop.load(); },
                         [](void* self) { static_cast<FakeSystem*>(self)->peerKilled = true; },
                         [](void*) {}, this};
  }
};

void WriteFrame(RingWriter& writer, int32_t channels, float last, uint32_t acquisition, int64_t stamp) {
  float values[kRingChannels] = {};
  // The clamp keeps the index inside the array: 0 becomes 1 and 1000 becomes 80. The writer below
  // still gets the count as it was passed.
  values[(channels < 1 ? 1 : channels > 80 ? 80 : channels) - 1] = last;
  // Set for each frame, so one writer can mix frames of different acquisitions.
  writer.SetAcquisition(acquisition);
  writer.Write(channels, values, stamp);
}

TEST(Delivery, OnlyTheAcquisitionsOwnFramesReachTheHost) {
  FakeRing fake;
  RingWriter writer(*fake.ring);
  const int64_t now = MonotonicUs();
  // Good frames 0..99 between hostile ones: other channel counts (also
  // impossible ones), an earlier acquisition's, hostile stamps.
  for (int i = 0; i < 100; ++i) {
    // Runs through the counts 1 to 80 but replaces 16 with 17, so all 100 of these are wrong for
    // this acquisition.
    WriteFrame(writer, (i % 80) + 1 == 16 ? 17 : (i % 80) + 1, -1.0f, 5, now);
    // Ten frames: 1000 channels at 0, 20, 40 and so on, 0 channels at 10, 30, 50 and so on.
    if (i % 10 == 0) WriteFrame(writer, i % 20 ? 0 : 1000, -1.0f, 5, now);
    // The right channel count but acquisition 4 instead of 5: 25 frames that only their number
    // gives away.
    if (i % 4 == 0) WriteFrame(writer, 16, -1.0f, 4, now);
    // A strange stamp does not make a frame invalid: these frames have to be delivered like the
    // others and only affect the measured delay.
    int64_t stamp = i == 0 ? INT64_MIN : i == 1 ? INT64_MAX : i == 2 ? now - 8000000 : now;
    WriteFrame(writer, 16, static_cast<float>(i), 5, stamp);
  }
  Host host;
  g_host = &host;
  FakeSystem system;
  system.stop = true;  // one pass takes what the ring holds
  Delivery delivery;
  // Acquisition 5 with 16 channels; the last argument is the number of earlier frames already
  // found at the start.
  delivery.Begin(fake.ring.get(), OnFrame, 5, 16, 3);
  delivery.Run(system.Calls());
  ASSERT_EQ(host.lastValues.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(host.lastValues[i], static_cast<float>(i));
  EXPECT_EQ(host.otherChannelCounts, 0);
  EXPECT_EQ(delivery.delivered, 100u);
  // The 100 frames with a wrong count and the 10 with an impossible one.
  EXPECT_EQ(delivery.malformed, 110u);
  EXPECT_EQ(delivery.earlier, 3u + 25u);  // those found at Start, and those seen
  // The stamp from the most negative time is the largest delay, whole.
  EXPECT_EQ(delivery.delays.LargestUs(), INT64_MAX);
  EXPECT_FALSE(system.peerKilled);
}

TEST(Delivery, AfterStopAtMost512CallbacksAndTheRestCounted) {
  struct Case {
    uint32_t inRing;
    uint64_t delivered, counted;
  };
  // Below, at and above the limit, and a full ring. Of 3000 frames 512 are delivered and 3000 -
  // 512 = 2488 counted.
  for (Case c : {Case{100, 100, 0}, Case{512, 512, 0}, Case{3000, 512, 2488}, Case{kRingSlots, 512, kRingSlots - 512}}) {
    FakeRing fake;
    RingWriter writer(*fake.ring);
    for (uint32_t i = 0; i < c.inRing; ++i) WriteFrame(writer, 16, static_cast<float>(i % 16384), 1, 0);
    Host host;
    g_host = &host;
    FakeSystem system;
    system.stop = true;
    Delivery delivery;
    delivery.Begin(fake.ring.get(), OnFrame, 1, 16, 0);
    // Set before the loop runs, so every callback here falls under the limit for the time after a
    // stop.
    delivery.stopCalled = true;
    delivery.Run(system.Calls());
    EXPECT_EQ(delivery.delivered, c.delivered) << c.inRing;
    EXPECT_EQ(delivery.notDelivered, c.counted) << c.inRing;
    EXPECT_EQ(host.lastValues.size(), c.delivered);
    // The frames over the limit are taken out as well and not left for the next acquisition.
    EXPECT_EQ(fake.ring->read, fake.ring->write) << "the ring is left empty";
  }
}

TEST(Delivery, AFloodingPeerCannotHoldTheStop) {
  FakeRing fake;
  Host host;
  g_host = &host;
  FakeSystem system;
  Delivery delivery;
  delivery.Begin(fake.ring.get(), OnFrame, 1, 16, 0);
  std::atomic<bool> flooding{true};
  std::thread producer([&] {
    RingWriter writer(*fake.ring);
    for (uint32_t i = 0; flooding; ++i) {
      // Writes without a pause and does not care whether the ring has room, so the loop may never
      // find it empty.
      WriteFrame(writer, 16, static_cast<float>(i % 16384), 1, 0);
      system.data.Set();
    }
  });
  std::thread consumer([&] { delivery.Run(system.Calls()); });
  // Gives the loop time to deliver something before the stop, which the check of before needs.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  size_t before = 0;
  // Set before the stop flag, so the limit already applies when the loop sees the stop.
  delivery.stopCalled = true;
  auto stopped = Clock::now();
  system.stop = true;
  system.data.Set();
  consumer.join();
  auto took = Clock::now() - stopped;
  // Only cleared once the consumer has ended: the loop has to finish while the flood is still
  // going on.
  flooding = false;
  producer.join();
  // Read after the join, as the consumer's thread writes this list without a lock.
  before = host.lastValues.size();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_GT(before, 0u);
  // What the flood had too much shows up in one of two counts, depending on whether the ring or
  // the stop turned it away.
  EXPECT_GT(delivery.notDelivered + delivery.dropped, 0u);
}

TEST(Delivery, CorruptPositionsEndTheHelperAndTheLoop) {
  FakeRing fake;
  RingWriter writer(*fake.ring);
  for (int i = 0; i < 10; ++i) WriteFrame(writer, 16, static_cast<float>(i), 1, 0);
  Host host;
  g_host = &host;
  FakeSystem system;
  Delivery delivery;
  delivery.Begin(fake.ring.get(), OnFrame, 1, 16, 0);
  // Runs beside the test, which waits for the ten good frames before it spoils the ring; otherwise
  // they might not be delivered.
  std::thread consumer([&] { delivery.Run(system.Calls()); });
  while (host.frames < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // One more than the ring's slots ahead of the reader, the smallest distance that no honest
  // writer can reach.
  std::atomic_ref<uint32_t>(fake.ring->write).store(fake.ring->read + kRingSlots + 1);
  system.data.Set();
  consumer.join();  // ends without a stop
  EXPECT_TRUE(system.peerKilled);
  // The good frames were delivered, and nothing was read from the impossible range.
  EXPECT_EQ(delivery.delivered, 10u);
}

TEST(Delivery, AThrowingCallbackEndsTheCallbacksAndTheRestIsCounted) {
  FakeRing fake;
  RingWriter writer(*fake.ring);
  for (int i = 0; i < 50; ++i) WriteFrame(writer, 16, static_cast<float>(i), 1, 0);
  Host host;
  // The third of 50 frames throws, so most of them are still in the ring at that moment.
  host.throwAt = 3;
  g_host = &host;
  FakeSystem system;
  system.stop = true;
  Delivery delivery;
  delivery.Begin(fake.ring.get(), OnFrame, 1, 16, 0);
  delivery.Run(system.Calls());
  EXPECT_TRUE(delivery.callbackFailed);
  EXPECT_EQ(host.lastValues.size(), 3u);
  // Only the sum is checked, so it does not matter on which side the throwing frame is counted;
  // none may be missing.
  EXPECT_EQ(delivery.delivered + delivery.notDelivered, 50u);
}

TEST(Delivery, TheHelpersEndStopsTheLoopAfterWhatTheRingHolds) {
  FakeRing fake;
  RingWriter writer(*fake.ring);
  Host host;
  g_host = &host;
  FakeSystem system;
  Delivery delivery;
  delivery.Begin(fake.ring.get(), OnFrame, 1, 16, 0);
  std::thread consumer([&] { delivery.Run(system.Calls()); });
  // Longer than the fake's wait of 10 ms, so the loop has normally gone round on an empty ring
  // before the frames come.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  for (int i = 0; i < 20; ++i) WriteFrame(writer, 16, static_cast<float>(i), 1, 0);
  // Set after the last frame is written, so a loop that sees the end can still find all 20 in the
  // ring.
  system.ended = true;
  system.data.Set();
  consumer.join();
  EXPECT_EQ(host.lastValues.size(), 20u);
  // A helper that ended by itself left valid positions behind, so the loop has no reason to end
  // it.
  EXPECT_FALSE(system.peerKilled);
}

}  // namespace
}  // namespace brx::bridge
