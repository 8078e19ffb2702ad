// The helper process's life cycle against a fake system, natively: a start
// refused at each step, a helper that dies or greets too late, a job
// refused, an end on a deadline and the start of the next helper.
#include "helper_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "log/DebugLog.h"

namespace brx::bridge {
namespace {

// The log of the test, in a file of its own.
struct CapturedLog {
  // The name is made from the running test's own info, so this type can only be built inside a
  // test: outside one, current_test_info() is null.
  std::string path = (std::filesystem::temp_directory_path() /
                      ("brx_helper_process_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                       "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt"))
                         .string();
  // Declared after path because it is built from it; members are initialised in the order they are
  // declared.
  DebugLog log{path};
  // Taken before the constructor's body replaces the global log, so the destructor can put it
  // back.
  DebugLog* before = debugLog;
  CapturedLog() {
    log.Write("begin", "Test", true);
    debugLog = &log;
  }
  // The global goes back first: log is destroyed right after this body, and a pointer to it would
  // then dangle.
  ~CapturedLog() {
    debugLog = before;
    std::filesystem::remove(path);
  }
  // Reads the file anew at each call, so it gives what has reached the file by then.
  std::string Text() const {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
};

// Chooses what the fake's wait for the greeting returns: signalled, ended or timeout. No real time
// passes.
enum class Greeting { kInTime, kDies, kTooLate };

// Handles are numbers; every one made is remembered until it is closed.
struct FakeSystem {
  // What fails, with error code 5.
  bool copyFails = false;
  // Unlike the other switches this one sets no error code; the copies are made, but their values
  // need more than 32 bits.
  bool copyTooWide = false;  // a value a 32-bit helper cannot hold
  bool selfFails = false;
  bool createFails = false;
  bool jobRefused = false;
  Greeting greeting = Greeting::kInTime;
  // The code of a helper that ends by itself. Terminate overwrites it with 1, so a test can tell
  // the two ends apart.
  uint32_t exitCode = 3;

  // Starts well above the 1 to 4 that the tests pass as channel handles, so a copy cannot be
  // mistaken for an original.
  uintptr_t next = 0x100;
  // Make adds to it; the close and resume calls take out. What is left here after a failure is a
  // leak.
  std::set<uintptr_t> open;
  std::vector<std::string> calls;  // the order of the life cycle's steps
  std::wstring commandLine;
  std::vector<uintptr_t> inherited;
  uintptr_t self = 0;
  uintptr_t process = 0;
  uint32_t nextPid = 40;
  // Set by a death, by terminate or by a test directly, and cleared by the next create. The
  // process waits and the exit code both read it.
  bool ended = false;
  std::vector<uint32_t> terminateWaits;  // the waits after each terminate
  uint32_t lastError = 0;

  // Numbers are handed out in sequence and not used again, so closing a handle twice finds nothing
  // to erase and fails the test.
  void* Make() {
    uintptr_t h = next++;
    open.insert(h);
    return reinterpret_cast<void*>(h);
  }
  static FakeSystem& Of(void* context) { return *static_cast<FakeSystem*>(context); }

  // The functions capture nothing and find their state through the context pointer, the last
  // field. The system must therefore stay at its address as long as the calls are in use.
  HelperOsCalls Calls() {
    return HelperOsCalls{
        [](void* c, void*) -> void* {
          FakeSystem& s = Of(c);
          // The comma expression records the error and yields null in one statement.
          if (s.copyFails) return s.lastError = 5, nullptr;
          // Setting bit 32 turns 0x100 into 0x100000100, and the handles made after it stay as
          // wide.
          if (s.copyTooWide) s.next |= uintptr_t{1} << 32;
          return s.Make();
        },
        [](void* c) -> void* {
          FakeSystem& s = Of(c);
          if (s.selfFails) return s.lastError = 5, nullptr;
          void* h = s.Make();
          s.self = reinterpret_cast<uintptr_t>(h);
          return h;
        },
        [](void* c, void* h) {
          FakeSystem& s = Of(c);
          EXPECT_EQ(s.open.erase(reinterpret_cast<uintptr_t>(h)), 1u) << "closed twice or never made";
        },
        [](void* c, const std::wstring&, std::wstring* command, const std::wstring&, void* const* handles, size_t n,
           void** process, void** thread, uint32_t* pid) {
          FakeSystem& s = Of(c);
          s.calls.push_back("create");
          // Create fails with 2 instead of 5, so the logged code shows that it came from this
          // step.
          if (s.createFails) return s.lastError = 2, false;
          s.commandLine = *command;
          s.inherited.clear();
          for (size_t i = 0; i < n; ++i) {
            // The copies have to be open at this moment; closing them before the process is
            // created would fail here.
            EXPECT_TRUE(s.open.count(reinterpret_cast<uintptr_t>(handles[i]))) << "an inherited handle is not open";
            s.inherited.push_back(reinterpret_cast<uintptr_t>(handles[i]));
          }
          *process = s.Make();
          *thread = s.Make();
          // Process, thread and job are made one after another. With process at p, the thread is p
          // + 1 and the job p + 2, which the first test relies on.
          s.process = reinterpret_cast<uintptr_t>(*process);
          *pid = s.nextPid++;
          s.ended = false;
          return true;
        },
        [](void* c, void*) -> void* {
          FakeSystem& s = Of(c);
          s.calls.push_back("job");
          if (s.jobRefused) return s.lastError = 5, nullptr;
          return s.Make();
        },
        [](void* c, void* thread) {
          FakeSystem& s = Of(c);
          s.calls.push_back("resume");
          // Resuming also gives up the thread handle. A later close of it would count as a second
          // one and fail.
          s.open.erase(reinterpret_cast<uintptr_t>(thread));
        },
        [](void* c, void*, void*, uint32_t) {
          FakeSystem& s = Of(c);
          if (s.greeting == Greeting::kDies) {
            s.ended = true;
            return HelperOsCalls::Wait::kEnded;
          }
          // A greeting that comes after the deadline is no greeting.
          return s.greeting == Greeting::kInTime ? HelperOsCalls::Wait::kSignalled : HelperOsCalls::Wait::kTimeout;
        },
        [](void* c, void* process, uint32_t ms) {
          FakeSystem& s = Of(c);
          // Terminate leaves a 0 as a mark, and the first wait after it writes its own length
          // there. A mark still 0 means that the end was not waited for.
          if (!s.terminateWaits.empty() && s.terminateWaits.back() == 0) s.terminateWaits.back() = ms;
          // Only the latest process can be seen to end; a handle kept from an earlier helper reads
          // as still running.
          return reinterpret_cast<uintptr_t>(process) == s.process && s.ended;
        },
        [](void* c, void*, uint32_t* code) {
          FakeSystem& s = Of(c);
          if (!s.ended) return false;
          *code = s.exitCode;
          return true;
        },
        [](void* c, void*, uint32_t) {
          FakeSystem& s = Of(c);
          s.ended = true;
          s.exitCode = 1;
          s.terminateWaits.push_back(0);
        },
        [](void* c) { return Of(c).lastError; },
        this};
  }
};

void* Handle(uintptr_t value) { return reinterpret_cast<void*>(value); }

// The helper holds a pointer to the system through its calls. Members are destroyed in reverse
// order, so the system outlives the helper.
struct Started {
  FakeSystem system;
  HelperProcess helper{system.Calls()};
  CapturedLog log;
  void* channel[4] = {Handle(1), Handle(2), Handle(3), Handle(4)};
  bool Start() { return helper.Start(L"C:\\app\\helper.exe", "C:\\app\\helper.exe", L"C:\\work", channel, 4); }
};

TEST(HelperProcess, StartsSuspendedWithExactlyTheHandedCopiesAndRunsOnlyInTheJob) {
  Started s;
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(s.system.calls, (std::vector<std::string>{"create", "job", "resume"}));
  // Four copies of the channel's handles and one handle of this process.
  ASSERT_EQ(s.system.inherited.size(), 5u);
  // Copies, not the channel's own handles; the last one is this process.
  for (size_t i = 0; i < 4; ++i) EXPECT_GT(s.system.inherited[i], 4u);
  EXPECT_EQ(s.system.inherited[4], s.system.self);
  // The path is quoted and the handles follow in decimal, in the order in which they are
  // inherited.
  std::wstring expected = L"\"C:\\app\\helper.exe\"";
  for (uintptr_t h : s.system.inherited) expected += L" " + std::to_wstring(h);
  EXPECT_EQ(s.system.commandLine, expected);
  // Our copies are gone once it has its own; the process and the job stay.
  EXPECT_EQ(s.system.open, (std::set<uintptr_t>{s.system.process, s.system.process + 2}));
  EXPECT_TRUE(s.helper.InJob());
  EXPECT_EQ(s.helper.Id(), 40u);
}

TEST(HelperProcess, AStartRefusedAtAnyStepIsLoggedAndLeavesNothing) {
  struct Case {
    const char* what;
    // A pointer to the member that makes the step fail, so one loop body serves every step.
    bool FakeSystem::*fails;
    const char* error;
  };
  for (Case c : {Case{"copy", &FakeSystem::copyFails, "5"}, Case{"self", &FakeSystem::selfFails, "5"},
                 Case{"create", &FakeSystem::createFails, "2"}, Case{"too wide", &FakeSystem::copyTooWide, ""}}) {
    Started s;
    s.system.*c.fails = true;
    EXPECT_FALSE(s.Start()) << c.what;
    EXPECT_FALSE(s.helper.Running()) << c.what;
    EXPECT_TRUE(s.system.open.empty()) << c.what << ": a handle is left open";
    EXPECT_EQ(std::count(s.system.calls.begin(), s.system.calls.end(), "resume"), 0) << c.what;
    // The log doubles backslashes, so the text looked for has two where the path has one. The too
    // wide case names no code, since no system call failed.
    EXPECT_NE(s.log.Text().find("Can not start the helper C:\\\\app\\\\helper.exe, windows errorcode = " +
                                std::string(c.error)),
              std::string::npos)
        << c.what << "\n"
        << s.log.Text();
  }
}

TEST(HelperProcess, AJobRefusedIsLoggedAndTheHelperStillWatchesThisProcess) {
  Started s;
  s.system.jobRefused = true;
  ASSERT_TRUE(s.Start());
  EXPECT_FALSE(s.helper.InJob());
  EXPECT_EQ(s.system.calls, (std::vector<std::string>{"create", "job", "resume"}));
  // Without a job this inherited handle is what lets the helper notice that its host has ended.
  EXPECT_EQ(s.system.inherited.back(), s.system.self);
  EXPECT_NE(
      s.log.Text().find("The helper can not be put into a job, windows errorcode = 5; it watches the host instead"),
      std::string::npos)
      << s.log.Text();
  EXPECT_TRUE(s.helper.Running());
}

TEST(HelperProcess, AHelperThatDiesOrGreetsLateIsEndedAndTheNextStartIsANewOne) {
  struct Case {
    Greeting greeting;
    bool greeted;
    const char* line;
  };
  for (Case c : {Case{Greeting::kInTime, true, nullptr},
                 Case{Greeting::kDies, false, "The helper ended while starting, exit code 3"},
                 Case{Greeting::kTooLate, false, "The helper did not answer within 30000 ms; it is ended"}}) {
    Started s;
    s.system.greeting = c.greeting;
    ASSERT_TRUE(s.Start());
    // The fake ignores the event handed in; the result comes from the greeting chosen above.
    EXPECT_EQ(s.helper.AwaitGreeting(Handle(3), 30000), c.greeted);
    EXPECT_EQ(s.helper.Running(), c.greeted);
    if (c.greeted) {
      EXPECT_EQ(s.log.Text().find("The helper"), std::string::npos) << s.log.Text();
      EXPECT_TRUE(s.system.terminateWaits.empty());
      continue;
    }
    // The line for a death shows 3, so the code has to be read before the helper is terminated,
    // which would make it 1.
    EXPECT_NE(s.log.Text().find(c.line), std::string::npos) << c.line << "\n" << s.log.Text();
    // Ended, waited for, and nothing of it left open (the job's end included).
    EXPECT_EQ(s.system.terminateWaits, std::vector<uint32_t>{HelperProcess::kEndWaitMs});
    EXPECT_TRUE(s.system.open.empty());
    s.system.greeting = Greeting::kInTime;
    ASSERT_TRUE(s.Start());
    // The first helper had 40. A new number proves that a second process was created.
    EXPECT_EQ(s.helper.Id(), 41u);
    EXPECT_TRUE(s.helper.AwaitGreeting(Handle(3), 30000));
  }
}

TEST(HelperProcess, EndedOnADeadlineItIsGoneAndTheNextStartIsANewOne) {
  Started s;
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.helper.AwaitGreeting(Handle(3), 30000));
  uint32_t code = 0;
  EXPECT_TRUE(s.helper.Alive());
  EXPECT_FALSE(s.helper.Ended(&code));
  // Kept to compare with the next helper's handle, as create overwrites the system's field.
  uintptr_t first = s.system.process;

  s.helper.End();
  EXPECT_EQ(s.system.terminateWaits, std::vector<uint32_t>{HelperProcess::kEndWaitMs});
  // Its handle stays for the other waits until it is closed.
  EXPECT_FALSE(s.helper.Alive());
  // End has terminated the process but not closed it, so the exit code, 1 from terminate, can
  // still be read.
  EXPECT_TRUE(s.helper.Ended(&code));
  EXPECT_EQ(code, 1u);
  s.helper.Close();
  EXPECT_TRUE(s.system.open.empty());
  EXPECT_FALSE(s.helper.Alive());

  ASSERT_TRUE(s.Start());
  EXPECT_NE(s.system.process, first);
  EXPECT_EQ(s.helper.Id(), 41u);
  EXPECT_TRUE(s.helper.Alive());
}

TEST(HelperProcess, AHelperThatEndedByItselfGivesItsExitCode) {
  Started s;
  ASSERT_TRUE(s.Start());
  // Set without terminate, so the exit code stays at 3.
  s.system.ended = true;
  uint32_t code = 0;
  EXPECT_FALSE(s.helper.Alive());
  ASSERT_TRUE(s.helper.Ended(&code));
  EXPECT_EQ(code, 3u);
  // A wait of 0 ms only asks; it succeeds because the process has already ended.
  EXPECT_TRUE(s.helper.WaitEnd(0));
}

}  // namespace
}  // namespace brx::bridge
