// The helper process's life cycle, as the 64-bit DLL sees it: started
// suspended with exactly the handles it is handed, put into a job that ends
// it with this process, let run; awaited for its greeting up to a deadline;
// watched; ended. Portable: every system call comes from a small table, so
// that the life cycle runs natively against a fake system in the unit tests
// (a start refused, a helper that dies or greets too late, a job refused).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brx::bridge {

// What the life cycle needs of the system. Handles are the system's own
// (HANDLE on Windows), null when there is none.
struct HelperOsCalls {
  enum class Wait { kSignalled, kEnded, kTimeout, kFailed };
  // A copy of one of our handles that a child may inherit; null on failure.
  void* (*inheritableCopy)(void* context, void* handle);
  // A handle of this process that a child may inherit and wait on; null on failure.
  void* (*inheritableSelf)(void* context);
  void (*closeHandle)(void* context, void* handle);
  // Starts the program at its full path, suspended, in workingDirectory
  // (empty: ours), inheriting the given handles and no other. On success
  // *process, *thread and *processId are set.
  bool (*createSuspended)(void* context, const std::wstring& path, std::wstring* commandLine,
                          const std::wstring& workingDirectory, void* const* inherited, size_t count, void** process,
                          void** thread, uint32_t* processId);
  // A job that ends its processes when its last handle closes, with the
  // process in it; null when it cannot be made or the process not put in.
  void* (*enterKillOnCloseJob)(void* context, void* process);
  // Lets the suspended thread run and closes its handle.
  void (*resume)(void* context, void* thread);
  // Waits up to ms for the event, or the process's end.
  Wait (*waitEventOrEnd)(void* context, void* event, void* process, uint32_t ms);
  // Whether the process has ended within ms (0: just looks).
  bool (*waitEnd)(void* context, void* process, uint32_t ms);
  bool (*exitCode)(void* context, void* process, uint32_t* code);
  void (*terminate)(void* context, void* process, uint32_t code);
  // The system's error code of the last call that failed on this thread.
  uint32_t (*lastError)(void* context);
  void* context;
};

// The system's calls themselves, on Windows.
#if defined(_WIN32)
HelperOsCalls Win32HelperOsCalls();
#endif

class HelperProcess {
 public:
  // How long an ended helper is waited for once it is told to go.
  static constexpr uint32_t kEndWaitMs = 2000;

  explicit HelperProcess(const HelperOsCalls& os) : os_(os) {}
  // Leaves the handles to the system: at the process's end the job ends
  // whatever is left of the helper.
  ~HelperProcess() = default;
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Starts the helper by its full path (logged as name) in workingDirectory:
  // it inherits copies of the given handles and a handle of this process,
  // which it watches, and learns their values from its command line, in that
  // order. It is put into the job before it runs; a job refused is logged,
  // and the helper still ends with this process by the handle it watches.
  // False, logged, when it could not start: nothing of it is left then.
  bool Start(const std::wstring& path, const std::string& name, const std::wstring& workingDirectory,
             void* const* handed, size_t count);
  // Waits for the helper's greeting (the event) up to deadlineMs. A helper
  // that ends first or does not answer in time is ended (logged) and closed.
  bool AwaitGreeting(void* greetingEvent, uint32_t deadlineMs);

  bool Running() const { return process_ != nullptr; }
  bool Alive() const { return process_ != nullptr && !os_.waitEnd(os_.context, process_, 0); }
  // True, with its exit code, when the helper has ended by itself.
  bool Ended(uint32_t* code) const;
  // Whether the helper ends within ms by itself.
  bool WaitEnd(uint32_t ms) const { return process_ != nullptr && os_.waitEnd(os_.context, process_, ms); }
  // Ends the helper and waits up to kEndWaitMs for its end; the handles stay
  // (for the waits of other threads) until Close.
  void End();
  // Ends the helper without waiting (from any thread while the handles stay).
  void Kill() const {
    if (process_ != nullptr) os_.terminate(os_.context, process_, 1);
  }
  // Closes the process and the job (which ends whatever is left of it).
  void Close();

  void* Handle() const { return process_; }
  uint32_t Id() const { return processId_; }
  bool InJob() const { return job_ != nullptr; }

 private:
  HelperOsCalls os_;
  void* process_ = nullptr;
  void* job_ = nullptr;
  uint32_t processId_ = 0;
};

}  // namespace brx::bridge
