// The one rule for an export called on a thread that may already be inside
// the library: a message handler that a modal loop (the selection dialog) or
// a pumping wait runs on the host's thread while an export is under way, or
// the host's data callback on the library's worker thread.
//
//   - control exports (Init, Start, Stop) run only on a thread that is inside
//     no export and not inside the callback; anywhere else they are refused at
//     once: the lock they would take is held by this very thread (a
//     non-recursive lock locked twice never returns), or the operation would
//     wait for the thread that asks;
//   - the info exports answer everywhere: under the lock on a thread outside
//     every export, without it where this thread already holds it (nested) or
//     where the lock's holder may be waiting for this thread (callback).
//
// Header-only and free of the device's types, so that every module with the
// six exports (the library, the 64-bit bridge) applies the same rule. The
// depth is per thread and per module.
#pragma once

#include <mutex>

namespace brx {

// Where the calling thread stands when an export begins.
enum class ExportEntry {
  Outermost,       // a host thread inside no export of this module
  Nested,          // a host thread already inside an export of this module
  InsideCallback,  // the thread that runs the host's data callback
};

class ExportGate {
public:
  // Marks the calling thread as inside an export while it lives.
  class Scope {
  public:
    Scope() noexcept { ++depth_; }
    ~Scope() { --depth_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  static bool InsideExport() noexcept { return depth_ > 0; }

  // The callback's thread is the module's own knowledge (a thread-local mark
  // of its worker, or the bridge's delivery thread).
  static ExportEntry Classify(bool onCallbackThread) noexcept {
    if (onCallbackThread) return ExportEntry::InsideCallback;
    return InsideExport() ? ExportEntry::Nested : ExportEntry::Outermost;
  }

  // The log line of a refused control call.
  static const char* RefusalReason(ExportEntry entry) noexcept {
    switch (entry) {
      case ExportEntry::InsideCallback:
        return "Called from inside the data callback (the acquisition's worker thread): refused";
      case ExportEntry::Nested:
        return "Called on a thread that is already inside a call of the library (a message handler run while "
               "that call waits, e.g. in the selection dialog): refused";
      case ExportEntry::Outermost:
        break;
    }
    return "";
  }

  // A control export: `body` under `lock` on an outermost thread; elsewhere
  // `refuse(reason)` and `refused`, without waiting for anything.
  template <typename R, typename Mutex, typename Refuse, typename Body>
  static R Control(Mutex& lock, bool onCallbackThread, R refused, Refuse&& refuse, Body&& body) {
    const ExportEntry entry = Classify(onCallbackThread);
    if (entry != ExportEntry::Outermost) {
      refuse(RefusalReason(entry));
      return refused;
    }
    Scope inside;
    std::lock_guard<Mutex> hold(lock);
    return body();
  }

  // An info export: `body` under `lock` on an outermost thread; nested or in
  // the callback without it, from the records as they stand.
  template <typename Mutex, typename Body>
  static auto Query(Mutex& lock, bool onCallbackThread, Body&& body) -> decltype(body()) {
    const ExportEntry entry = Classify(onCallbackThread);
    Scope inside;
    if (entry != ExportEntry::Outermost) return body();
    std::lock_guard<Mutex> hold(lock);
    return body();
  }

private:
  static inline thread_local int depth_ = 0;
};

}  // namespace brx
