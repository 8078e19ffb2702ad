/*
 * Takes one helper process from creation to end, through a table of system calls whose Windows
 * version stands at the bottom. Start makes inheritable handles, writes their values on the
 * command line, creates the process suspended, puts it into a job and only then lets it run.
 * AwaitGreeting follows a successful Start and, without a greeting, ends the helper and closes its
 * handles. These calls share process_, job_ and processId_; a null process_ means there is no
 * helper to wait for or to end.
 */
#include "helper_process.h"

#include "log/DebugLog.h"

#if defined(_WIN32)
#include <windows.h>

#include <vector>
#endif

namespace brx::bridge {

namespace {
constexpr const char* kLogHelper = "Bridge::Helper";
// Start's array has one slot more, for the handle of this process that goes last.
constexpr size_t kMostHanded = 8;
}  // namespace

// The caller keeps its own handles; only copies are inherited. Two copies with values 420 and 432
// and an own-process handle 448 give the command line "path" 420 432 448.
bool HelperProcess::Start(const std::wstring& path, const std::string& name, const std::wstring& workingDirectory,
                          void* const* handed, size_t count) {
  // Restarting would overwrite the old handles, so they go first; a previous helper in a job ends
  // here.
  Close();
  // All null at first, so the closing loop can run after a failure at any point.
  void* copies[kMostHanded + 1] = {};
  const size_t total = count + 1;
  uint32_t error = 0;
  // Checked before the first copy, which keeps the writes inside the array: 8 handles and our own
  // fill its 9 slots, 9 handles copy nothing.
  bool ready = count <= kMostHanded;
  for (size_t i = 0; ready && i < count; ++i) {
    copies[i] = os_.inheritableCopy(os_.context, handed[i]);
    ready = copies[i] != nullptr;
  }
  if (ready) {
    copies[count] = os_.inheritableSelf(os_.context);
    ready = copies[count] != nullptr;
  }
  std::wstring command = L"\"" + path + L"\"";
  for (size_t i = 0; ready && i < total; ++i) {
    // The helper is 32-bit: a value it cannot hold would name another handle.
    uint64_t value = reinterpret_cast<uintptr_t>(copies[i]);
    // 420 >> 32 is 0 and passes; 0x100000000 >> 32 is 1 and stops the start.
    ready = (value >> 32) == 0;
    command += L" " + std::to_wstring(value);
  }
  void* thread = nullptr;
  bool started = ready && os_.createSuspended(os_.context, path, &command, workingDirectory, copies, total, &process_,
                                              &thread, &processId_);
  // Read before the copies are closed, as a later system call may replace the thread's error code.
  if (!started) error = os_.lastError(os_.context);
  // The helper has its own copies now; ours go.
  for (void* copy : copies)
    if (copy != nullptr) os_.closeHandle(os_.context, copy);
  if (!started) {
    process_ = nullptr;
    processId_ = 0;
    LogF(kLogHelper, "Can not start the helper %s, windows errorcode = %lu", name.c_str(),
         static_cast<unsigned long>(error));
    return false;
  }
  // The helper ends with this process, however it ends.
  job_ = os_.enterKillOnCloseJob(os_.context, process_);
  if (job_ == nullptr) {
    // A host in a job that allows no other (before Windows 8): the helper
    // still ends within a second of the host's end, by its handle.
    LogF(kLogHelper, "The helper can not be put into a job, windows errorcode = %lu; it watches the host instead",
         static_cast<unsigned long>(os_.lastError(os_.context)));
  }
  // Last, so that no code of the helper runs outside the job when there is one. This also closes
  // the thread handle.
  os_.resume(os_.context, thread);
  return true;
}

// Needs a successful Start. On false the object is back to its state before Start and can be
// started again.
bool HelperProcess::AwaitGreeting(void* greetingEvent, uint32_t deadlineMs) {
  if (process_ == nullptr) return false;
  HelperOsCalls::Wait w = os_.waitEventOrEnd(os_.context, greetingEvent, process_, deadlineMs);
  if (w == HelperOsCalls::Wait::kSignalled) return true;
  uint32_t code = 0;
  if (w == HelperOsCalls::Wait::kEnded && os_.exitCode(os_.context, process_, &code))
    LogF(kLogHelper, "The helper ended while starting, exit code %lu", static_cast<unsigned long>(code));
  else
    LogF(kLogHelper, "The helper did not answer within %lu ms; it is ended", static_cast<unsigned long>(deadlineMs));
  // End needs process_, which Close sets to null.
  End();
  Close();
  return false;
}

// The look at the process comes first because Windows also reports an exit code, STILL_ACTIVE, for
// one that is running.
bool HelperProcess::Ended(uint32_t* code) const {
  return process_ != nullptr && os_.waitEnd(os_.context, process_, 0) && os_.exitCode(os_.context, process_, code);
}

// Windows terminates asynchronously, hence the wait; it returns after kEndWaitMs even if the
// process is still there.
void HelperProcess::End() {
  if (process_ == nullptr) return;
  os_.terminate(os_.context, process_, 1);
  os_.waitEnd(os_.context, process_, kEndWaitMs);
}

// Can be called repeatedly, as the fields are null afterwards. No other thread may still be
// waiting on the process handle.
void HelperProcess::Close() {
  if (process_ != nullptr) os_.closeHandle(os_.context, process_);
  // Kill on close: nothing of that helper outlives this.
  if (job_ != nullptr) os_.closeHandle(os_.context, job_);
  process_ = nullptr;
  job_ = nullptr;
  processId_ = 0;
}

#if defined(_WIN32)

HelperOsCalls Win32HelperOsCalls() {
  // Filled by position, so the order must match the struct: closeHandle and resume have the same
  // signature, and swapping them would still compile.
  return HelperOsCalls{
      [](void*, void* handle) -> void* {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
          return nullptr;
        return copy;
      },
      [](void*) -> void* {
        HANDLE self = nullptr;
        // GetCurrentProcess gives a pseudo handle that means the caller in whichever process uses
        // it, so the child needs a real one. SYNCHRONIZE lets it wait and nothing more.
        if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, SYNCHRONIZE, TRUE,
                             0))
          return nullptr;
        return self;
      },
      [](void*, void* handle) { CloseHandle(handle); },
      [](void*, const std::wstring& path, std::wstring* commandLine, const std::wstring& workingDirectory,
         void* const* inherited, size_t count, void** process, void** thread, uint32_t* processId) {
        SIZE_T size = 0;
        // With a null list this call only reports the size needed, so its failure is expected.
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<unsigned char> storage(size);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        if (size == 0 || !InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return false;
        // The list must stay as it is until the process is created.
        std::vector<HANDLE> handles(inherited, inherited + count);
        // Without this list, TRUE for inheritance below would pass on every inheritable handle of
        // the host.
        bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                                handles.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.lpAttributeList = attributes;
        PROCESS_INFORMATION info{};
        // By its full path, never by search; suspended until it is in the job.
        bool started = listed && CreateProcessW(path.c_str(), commandLine->data(), nullptr, nullptr, TRUE,
                                                CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                                workingDirectory.empty() ? nullptr : workingDirectory.c_str(),
                                                &startup.StartupInfo, &info);
        // Kept across the cleanup, so that Start logs the reason for the failure.
        DWORD error = GetLastError();
        DeleteProcThreadAttributeList(attributes);
        SetLastError(error);
        if (!started) return false;
        *process = info.hProcess;
        *thread = info.hThread;
        *processId = info.dwProcessId;
        return true;
      },
      [](void*, void* process) -> void* {
        // Unnamed and not inheritable: the helper gets no handle that would keep its own job open.
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        if (job == nullptr) return nullptr;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
            !AssignProcessToJobObject(job, process)) {
          DWORD error = GetLastError();
          CloseHandle(job);
          SetLastError(error);
          return nullptr;
        }
        return job;
      },
      [](void*, void* thread) {
        ResumeThread(thread);
        CloseHandle(thread);
      },
      [](void*, void* event, void* process, uint32_t ms) {
        HANDLE waits[2] = {event, process};
        // If both are signalled the lower index wins, so a helper that greeted and then ended
        // still counts as kSignalled.
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, ms);
        return w == WAIT_OBJECT_0       ? HelperOsCalls::Wait::kSignalled
               : w == WAIT_OBJECT_0 + 1 ? HelperOsCalls::Wait::kEnded
               : w == WAIT_TIMEOUT      ? HelperOsCalls::Wait::kTimeout
                                        : HelperOsCalls::Wait::kFailed;
      },
      [](void*, void* process, uint32_t ms) { return WaitForSingleObject(process, ms) == WAIT_OBJECT_0; },
      [](void*, void* process, uint32_t* code) {
        DWORD value = 0;
        if (!GetExitCodeProcess(process, &value)) return false;
        *code = value;
        return true;
      },
      [](void*, void* process, uint32_t code) { TerminateProcess(process, code); },
      [](void*) { return static_cast<uint32_t>(GetLastError()); },
      nullptr};
}

#endif

}  // namespace brx::bridge
