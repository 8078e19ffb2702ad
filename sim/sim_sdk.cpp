/*
 * Implements a simulated acquisition SDK whose devices, faults and samples come from a scenario
 * instead of hardware. One State object holds the devices, sessions, handed-out memory and last
 * error, and one mutex guards it. The exported operations run through Guarded, which loads the
 * scenario on first use, then resolve the handle to a session and its opened device, check for an
 * unplugged device or a scripted fault, act, and append a trace line. A host calls LibraryInit,
 * Open, optionally SetSignalBuffer, then Start, GetSamples and Stop; the sample data itself comes
 * from the session's Stream. Installing another scenario ends the existing sessions but leaves
 * handed-out blocks releasable.
 */
#include "sim_sdk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim_scenario.h"
#include "sim_stream.h"

namespace sim {
namespace {

constexpr const char* kScenarioVariable = "TELVAR_SIM_SCENARIO";
constexpr const char* kTraceVariable = "TELVAR_SIM_TRACE";
// In SetSignalBuffer, all-ones in both fields asks for the maxima; in one field alone it selects
// the maximum for that field.
constexpr uint32_t kQuery = 0xFFFFFFFFu;
// Distance in bytes between channel records in the GetSignalFormat block. A record's fields have
// to stay inside it: the unit text at 120 takes 40 * 2 bytes and so ends at 200.
constexpr size_t kRecord = 208;
constexpr uint32_t kMinBufferFrames = 256;

// A scenario's device plus what has happened to it since Install. It is shared by the sessions
// that open it, so call counts and an unplug seen through one handle affect the others too.
struct DeviceRuntime {
  DeviceSetup setup;
  // Indexed by Op and counted from the installation of the scenario; Open does not reset them, so
  // a fault's call number spans reopenings.
  uint32_t calls[static_cast<int>(Op::Count)] = {};
  bool unplugged = false;
  // What GetSamples returns on calls after the unplug; copied, like the code and text below, from
  // the read that reported it.
  int32_t unplugResult = -1;
  int32_t unplugCode = 0;
  std::string unplugText;
};

// One LibraryInit handle. Install only marks a session dead and never removes it, so an old handle
// cannot come to mean a newer session.
struct Session {
  bool alive = true;
  int32_t connection = 0;
  int device = -1;  // index into State::devices; -1 = nothing open
  uint32_t rate = 0;
  uint32_t frames = 0;
  bool refCalculation = false;
  Stream stream;
  int32_t lastCode = 0;
  // Points to a literal or an interned text, so it needs no owner here and cannot dangle.
  const char* lastText = "";
};

// Kept with each block so that Free refuses a device list and FreeDeviceList refuses a signal
// format.
enum class BlockKind { DeviceList, SignalFormat };
struct Block {
  BlockKind kind;
  // Number of names in a device list, checked by FreeDeviceList; 0 for a signal format.
  int32_t count;
};

struct State {
  std::mutex mutex;
  bool loaded = false;
  bool invalid = false;
  std::string invalidText;
  // A started Stream keeps the address of a DeviceSetup in here, so the vector may change only
  // after the streams are stopped, as Install does.
  std::vector<DeviceRuntime> devices;
  InitFault usbInit, bluetoothInit, usbList, bluetoothList;
  // Handle n is element n - 1, so elements must not be erased or reordered.
  std::vector<std::unique_ptr<Session>> sessions;
  int32_t lastCode = 0;
  const char* lastText = "";
  // Keys are the bitwise complement of the addresses, so that this table does
  // not keep a block reachable: a leak checker still reports what the caller
  // never released.
  std::map<uintptr_t, Block> blocks;
  std::set<std::string> texts;  // every text handed out stays valid
  // The trace file, as the variable named it at the latest call other than
  // GetSamples; empty: no trace.
  std::string tracePath;
  uint64_t lastStart = 0;  // the clock at the latest successful Start
};

// Never destroyed: a host that exits while its worker thread still reads
// samples must not find the lock gone.
State& S() {
  static State* state = new State;
  return *state;
}

// Equal texts share one entry, and std::set never moves its nodes, so the pointer holds for the
// life of the process even as more texts arrive.
const char* Intern(const std::string& text) { return S().texts.insert(text).first->c_str(); }

// Null for a code the simulator does not define, such as one made up by a scenario; callers supply
// their own fallback.
const char* BuiltinText(int32_t code) {
  switch (code) {
    case 0:
      return "No error";
    case kErrInvalidHandle:
      return "Invalid handle";
    case kErrInvalidArgument:
      return "Invalid argument";
    case kErrNoDevice:
      return "No device found";
    case kErrNotOpen:
      return "Device not open";
    case kErrRunning:
      return "Acquisition running";
    case kErrUnsupported:
      return "Function not supported";
    case kErrDisconnected:
      return "Device disconnected";
    case kErrBufferTooSmall:
      return "Buffer too small for one sample frame";
    case kErrReadFailed:
      return "Simulated read failure";
    case kErrScenarioInvalid:
      return "Scenario invalid";
  }
  return nullptr;
}

// --- trace -----------------------------------------------------------------

std::string Quote(const char* s) {
  if (!s) return "null";
  std::string out = "\"";
  for (; *s; ++s) {
    // Where char is signed, bytes from 0x80 up would be negative and fall into the control
    // character branch below.
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Quote(const std::string& s) { return Quote(s.c_str()); }

std::string Handle(SdkHandle h) { return std::to_string(reinterpret_cast<uintptr_t>(h)); }

// Every call but GetSamples looks the variable up again. GetSamples, which a
// host's worker makes a hundred times a second, looks nothing up and builds no
// line unless tracing is on; the Start of a run comes before its reads, so
// they go where the run's other calls go.
void LookUpTrace(State& s) {
  const char* path = std::getenv(kTraceVariable);
  if (!path || !*path)
    s.tracePath.clear();
  else if (s.tracePath != path)
    s.tracePath = path;
}

// Opens and closes the file for each line, so a line has left the process's buffers once the call
// returns, even if the host then crashes. A file that cannot be opened is ignored: tracing must
// not change a call's result. Reads State, so the lock has to be held.
void Trace(const std::string& line) {
  const std::string& path = S().tracePath;
  if (path.empty()) return;
  if (FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fputs(line.c_str(), f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

// --- scenario --------------------------------------------------------------

void Install(State& s, const ParseResult& parsed) {
  // Streams point into s.devices, so they are stopped before the clear below.
  for (auto& session : s.sessions) {
    session->alive = false;
    session->stream.Stop();
  }
  s.devices.clear();
  // Reset before the early return, so that an invalid scenario does not inherit the faults of the
  // previous one.
  s.usbInit = s.bluetoothInit = s.usbList = s.bluetoothList = InitFault();
  // Set for an invalid scenario too; otherwise each later call would read the file and print the
  // problem again.
  s.loaded = true;
  s.invalid = !parsed.ok;
  s.invalidText.clear();
  if (!parsed.ok) {
    s.invalidText = "Scenario invalid: " + parsed.problem;
    std::fprintf(stderr, "Corvanta_SDK simulator: scenario error: %s\n", parsed.problem.c_str());
    std::fflush(stderr);
    return;
  }
  for (const DeviceSetup& d : parsed.scenario.devices) {
    DeviceRuntime r;
    r.setup = d;
    s.devices.push_back(std::move(r));
  }
  s.usbInit = parsed.scenario.usbInit;
  s.bluetoothInit = parsed.scenario.bluetoothInit;
  s.usbList = parsed.scenario.usbList;
  s.bluetoothList = parsed.scenario.bluetoothList;
}

// On a failure here only the problem is filled in and ok keeps its default; Install turns that
// into an invalid scenario.
ParseResult ReadScenarioFile(const char* path) {
  ParseResult parsed;
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    parsed.problem = std::string(path) + ": cannot open the file";
    return parsed;
  }
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() <= (4u << 20)) text.append(chunk, n);
  std::fclose(f);
  // The loop stops appending once the text is past 4 MiB, so at most one chunk beyond the limit is
  // held in memory and a huge file is not read to its end.
  if (text.size() > (4u << 20)) {
    parsed.problem = std::string(path) + ": file larger than 4 MB";
    return parsed;
  }
  return ParseScenario(text, path);
}

// Runs at the first guarded call, so the host can set the variable until then. If SetScenario or
// LoadScenarioFile came earlier, loaded is already true and the variable is not consulted.
void EnsureLoaded(State& s) {
  if (s.loaded) return;
  const char* path = std::getenv(kScenarioVariable);
  if (path && *path) {
    Install(s, ReadScenarioFile(path));
  } else {
    ParseResult parsed;
    parsed.ok = true;
    parsed.scenario = DefaultScenario();
    Install(s, parsed);
  }
}

// --- sessions and errors ---------------------------------------------------

void SetError(State& s, Session* session, int32_t code, const std::string& text) {
  const char* t = Intern(text);
  if (session) {
    session->lastCode = code;
    session->lastText = t;
  }
  s.lastCode = code;
  s.lastText = t;
}

void SetError(State& s, Session* session, int32_t code) {
  const char* t = BuiltinText(code);
  SetError(s, session, code, t ? t : "");
}

// Maps a handle to its live session: 1 is the first element, 0 is invalid. A failure replaces the
// global last error, so functions that report errors must not use this lookup.
Session* Find(State& s, SdkHandle h) {
  uintptr_t id = reinterpret_cast<uintptr_t>(h);
  if (id == 0 || id > s.sessions.size() || !s.sessions[id - 1]->alive) {
    SetError(s, nullptr, kErrInvalidHandle);
    return nullptr;
  }
  return s.sessions[id - 1].get();
}

// The session's opened device, or null with the error set.
DeviceRuntime* Opened(State& s, Session* session) {
  // Find has already set the error.
  if (!session) return nullptr;
  if (session->device < 0) {
    SetError(s, session, kErrNotOpen);
    return nullptr;
  }
  return &s.devices[session->device];
}

// Counts the call and answers whether the scenario makes it fail (error set).
bool Scripted(State& s, Session* session, DeviceRuntime& d, Op op) {
  uint32_t n = ++d.calls[static_cast<int>(op)];
  for (const OpFault& f : d.setup.opFaults) {
    if (f.op != op) continue;
    // A non-zero nth hits a single call, otherwise from hits that call and all later ones: nth 3
    // fails only the third, from 3 fails the third, fourth and so on.
    if (f.nth ? n == f.nth : n >= f.from) {
      SetError(s, session, f.code, f.text);
      return true;
    }
  }
  return false;
}

// Repeats the error recorded when GetSamples met the unplug, so later calls on the device fail
// with the same code and text.
bool Unplugged(State& s, Session* session, DeviceRuntime& d) {
  if (!d.unplugged) return false;
  SetError(s, session, d.unplugCode, d.unplugText);
  return true;
}

// Allocates a zeroed block that belongs to the caller until Release. Callers rely on the zeros for
// unwritten fields and text endings. Returns null without setting an error; the caller does that.
void* Hand(State& s, size_t bytes, BlockKind kind, int32_t count) {
  void* p = std::calloc(1, bytes);
  if (!p) return nullptr;
  s.blocks[~reinterpret_cast<uintptr_t>(p)] = {kind, count};
  return p;
}

// Releases a block of the given kind; false when it is not one of ours.
bool Release(State& s, void* p, BlockKind kind, int32_t* count) {
  auto it = s.blocks.find(~reinterpret_cast<uintptr_t>(p));
  // The address is only looked up, not dereferenced, so a foreign pointer or a second release of
  // the same block ends here without touching memory.
  if (!p || it == s.blocks.end() || it->second.kind != kind) return false;
  if (count) *count = it->second.count;
  s.blocks.erase(it);
  std::free(p);
  return true;
}

// memcpy because the record is raw bytes of unknown alignment; values are stored in the host's
// byte order.
void Put32(unsigned char* at, uint32_t v) { std::memcpy(at, &v, 4); }
void Put16(unsigned char* at, uint16_t v) { std::memcpy(at, &v, 2); }

// Cuts the text at chars units and writes no terminator. A shorter text ends at the block's zeros;
// one of full length has no zero after it within its field.
void PutName(unsigned char* at, const std::u16string& text, size_t chars) {
  for (size_t i = 0; i < text.size() && i < chars; ++i) Put16(at + 2 * i, static_cast<uint16_t>(text[i]));
}

// The first unit is the micro sign in UTF-8 followed by V; GetSignalFormat converts it to UTF-16.
// Other types have no unit.
const char* UnitName(uint32_t type) { return type == 1 || type == 2 ? "\xC2\xB5V" : type == 3 ? "mV" : ""; }

// Rounds a request down to a rate the device offers. With a maximum of 1024000 mHz, a request of
// 500000 gives 256000, as 512000 is too high; 5000 lies below the lowest step and gives 8000. With
// anyRate a request is only capped, and 0 means 1000 mHz or the maximum if that is lower.
uint32_t SnapRate(const DeviceSetup& d, uint32_t request) {
  if (d.anyRate) return request == 0 ? std::min<uint32_t>(1000, d.maxRateMilliHz) : std::min(request, d.maxRateMilliHz);
  // The family divides its clock by powers of two: max, max/2, ... max/128.
  uint32_t chosen = 0, smallest = d.maxRateMilliHz;
  for (int n = 0; n < 8; ++n) {
    uint32_t r = d.maxRateMilliHz >> n;
    // A maximum below 128 shifts down to 0 before the eighth step; stopping here keeps smallest at
    // the last usable rate.
    if (r == 0) break;
    smallest = r;
    // Rates fall as n grows, so the first one that fits is the highest; the loop goes on only to
    // find the smallest.
    if (r <= request && chosen == 0) chosen = r;
  }
  return chosen ? chosen : smallest;
}

// Every operation: the one lock, the scenario loaded, and no exception
// crossing the boundary.
enum class TraceLookUp { Yes, No };
// Runs body under the lock and returns failure if anything throws. The mutex is not recursive, so
// a body must not call another exported operation; it works through the helpers above, which
// expect the lock to be held.
template <typename Result, typename Body>
Result Guarded(Result failure, Body&& body, TraceLookUp lookUp = TraceLookUp::Yes) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  try {
    EnsureLoaded(s);
    if (lookUp == TraceLookUp::Yes) LookUpTrace(s);
    return body(s);
  } catch (...) {
    // Storing the error text allocates and may throw again; then the last error simply stays as it
    // was.
    try {
      SetError(s, nullptr, kErrInvalidArgument, "Out of memory");
    } catch (...) {
    }
    return failure;
  }
}

}  // namespace

// Checks the scenario first, then the connection type, then a scripted fault for that type. The
// optional errorCode is written on these paths, with 0 for success, since a failure has no handle
// to ask with.
SdkHandle LibraryInit(int32_t connection, int32_t* errorCode) {
  return Guarded<SdkHandle>(nullptr, [&](State& s) {
    auto done = [&](int32_t code, SdkHandle h) {
      if (errorCode) *errorCode = code;
      Trace("LibraryInit connection=" + std::to_string(connection) + " -> error=" + std::to_string(code) +
            " handle=" + Handle(h));
      return h;
    };
    if (s.invalid) {
      SetError(s, nullptr, kErrScenarioInvalid, s.invalidText);
      return done(kErrScenarioInvalid, nullptr);
    }
    if (connection != kConnectionUsb && connection != kConnectionBluetooth) {
      SetError(s, nullptr, kErrInvalidArgument, "Unsupported connection type");
      return done(kErrInvalidArgument, nullptr);
    }
    const InitFault& f = connection == kConnectionUsb ? s.usbInit : s.bluetoothInit;
    if (f.active) {
      SetError(s, nullptr, f.code, f.text);
      return done(f.code, nullptr);
    }
    auto session = std::make_unique<Session>();
    session->connection = connection;
    s.sessions.push_back(std::move(session));
    // The size after the push is the new element's index plus one, so a valid handle is never
    // null.
    return done(0, reinterpret_cast<SdkHandle>(static_cast<uintptr_t>(s.sessions.size())));
  });
}

// Lists the plugged-in devices of the session's connection type. The result is one block, released
// as a whole with FreeDeviceList and the same count. An empty result is a null pointer with an
// error set.
char** GetDeviceList(SdkHandle h, int32_t* count) {
  return Guarded<char**>(nullptr, [&](State& s) {
    Session* session = Find(s, h);
    std::vector<const std::string*> names;
    // Null only without a session; the conditions below test session before they dereference it.
    const InitFault* listFault =
        session ? (session->connection == kConnectionUsb ? &s.usbList : &s.bluetoothList) : nullptr;
    if (session && count && listFault->active) {
      SetError(s, session, listFault->code, listFault->text);
    } else if (session && count) {
      for (const DeviceRuntime& d : s.devices)
        if (d.setup.connection == session->connection && !d.unplugged) names.push_back(&d.setup.deviceString);
    }
    char** list = nullptr;
    if (session && !count) SetError(s, session, kErrInvalidArgument);
    if (session && count && names.empty() && !listFault->active) SetError(s, session, kErrNoDevice);
    if (!names.empty()) {
      // One block: the array of addresses, then the texts.
      size_t bytes = names.size() * sizeof(char*);
      // With 8-byte pointers, names of 5 and 7 characters need 16 + 6 + 8 = 30 bytes, terminators
      // included.
      for (const std::string* n : names) bytes += n->size() + 1;
      list = static_cast<char**>(Hand(s, bytes, BlockKind::DeviceList, static_cast<int32_t>(names.size())));
      if (list) {
        // The pointer arithmetic counts in char*, so this is the first byte after the address
        // array.
        char* text = reinterpret_cast<char*>(list + names.size());
        for (size_t i = 0; i < names.size(); ++i) {
          list[i] = text;
          std::memcpy(text, names[i]->c_str(), names[i]->size() + 1);
          text += names[i]->size() + 1;
        }
      } else {
        SetError(s, session, kErrInvalidArgument, "Out of memory");
        // Makes the count reported below 0, in step with the null list.
        names.clear();
      }
    }
    // Written on failure as well, so a caller that looks only at the count sees 0.
    if (count) *count = static_cast<int32_t>(names.size());
    std::string line = "GetDeviceList handle=" + Handle(h) + " -> count=" + std::to_string(names.size());
    for (const std::string* n : names) line += " " + Quote(*n);
    Trace(line);
    return list;
  });
}

// The handle is only traced, not checked, so a list can still be released after a new scenario has
// ended its session.
SdkBool FreeDeviceList(SdkHandle h, int32_t count, char** list) {
  return Guarded<SdkBool>(0, [&](State& s) {
    int32_t held = 0;
    bool released = Release(s, list, BlockKind::DeviceList, &held);
    // Released whatever count was given; success only when it was the right one.
    bool ok = released && held == count;
    if (!ok) SetError(s, nullptr, kErrInvalidArgument);
    Trace("FreeDeviceList handle=" + Handle(h) + " count=" + std::to_string(count) + " -> ok=" + std::to_string(ok) +
          " released=" + std::to_string(released));
    return ok;
  });
}

// Looks the session up without Find, which would overwrite the very error being asked for. Reading
// does not clear the code, and neither does a later successful call.
int32_t GetErrorCode(SdkHandle h) {
  return Guarded<int32_t>(0, [&](State& s) {
    uintptr_t id = reinterpret_cast<uintptr_t>(h);
    int32_t code =
        id && id <= s.sessions.size() && s.sessions[id - 1]->alive ? s.sessions[id - 1]->lastCode : s.lastCode;
    Trace("GetErrorCode handle=" + Handle(h) + " -> code=" + std::to_string(code));
    return code;
  });
}

// The returned text is a literal or interned, so the caller must not free it and may keep it.
const char* GetErrorCodeMessage(SdkHandle h, int32_t code) {
  return Guarded<const char*>("", [&](State& s) {
    uintptr_t id = reinterpret_cast<uintptr_t>(h);
    Session* session = id && id <= s.sessions.size() && s.sessions[id - 1]->alive ? s.sessions[id - 1].get() : nullptr;
    const char* text;
    // Recorded texts come before the built-in ones because one code can carry different texts:
    // kErrInvalidArgument may stand for "Out of memory". An empty recorded text falls through to
    // the next source.
    if (session && session->lastCode == code && *session->lastText)
      text = session->lastText;
    else if (s.lastCode == code && *s.lastText)
      text = s.lastText;
    else if (const char* b = BuiltinText(code))
      text = b;
    else
      text = Intern("Unknown error code " + std::to_string(code));
    Trace("GetErrorCodeMessage handle=" + Handle(h) + " code=" + std::to_string(code) + " -> " + Quote(text));
    return text;
  });
}

// The first plugged-in device with the same connection type and exact device string is taken. On
// failure the session keeps its previous device, settings and running stream.
SdkBool Open(SdkHandle h, const char* deviceString) {
  return Guarded<SdkBool>(0, [&](State& s) {
    Session* session = Find(s, h);
    bool ok = false;
    if (session && !deviceString) {
      SetError(s, session, kErrInvalidArgument);
    } else if (session) {
      int found = -1;
      for (size_t i = 0; i < s.devices.size() && found < 0; ++i) {
        const DeviceRuntime& d = s.devices[i];
        if (d.setup.connection == session->connection && !d.unplugged && d.setup.deviceString == deviceString)
          found = static_cast<int>(i);
      }
      if (found < 0) {
        SetError(s, session, kErrNoDevice);
      } else if (!Scripted(s, session, s.devices[found], Op::Open)) {
        // The old stream belongs to the device opened before and must not go on under the new one.
        session->stream.Stop();
        session->device = found;
        // Rate and buffer start at the device's maxima, so Start works without a SetSignalBuffer
        // before it.
        session->rate = s.devices[found].setup.maxRateMilliHz;
        session->frames = s.devices[found].setup.maxBufferFrames;
        session->refCalculation = false;
        ok = true;
      }
    }
    Trace("Open handle=" + Handle(h) + " device=" + Quote(deviceString) + " -> ok=" + std::to_string(ok));
    return ok;
  });
}

SdkBool GetFrontEndInfo(SdkHandle h, void* record) {
  return Guarded<SdkBool>(0, [&](State& s) {
    Session* session = Find(s, h);
    DeviceRuntime* d = Opened(s, session);
    bool ok = false;
    if (d && !record)
      SetError(s, session, kErrInvalidArgument);
    else if (d && !Unplugged(s, session, *d) && !Scripted(s, session, *d, Op::FrontEndInfo)) {
      const DeviceSetup& setup = d->setup;
      unsigned char* r = static_cast<unsigned char*>(record);
      // The caller's record must have room for kSize bytes; clearing it gives fields not set below
      // a defined 0.
      std::memset(r, 0, frontend_info::kSize);
      // The millions of the serial number: 12345678 gives 12.
      Put32(r + 0, setup.serial / 1000000u);  // front-end type
      Put32(r + 4, static_cast<uint32_t>(setup.channels.size()));
      Put32(r + frontend_info::kSerial, setup.serial);
      Put32(r + 12, setup.maxRateMilliHz);
      Put16(r + frontend_info::kHwVersion, setup.hwVersion);
      Put16(r + frontend_info::kSwVersion, setup.swVersion);
      Put32(r + 20, setup.maxBufferFrames);
      ok = true;
    }
    std::string line = "GetFrontEndInfo handle=" + Handle(h) + " -> ok=" + std::to_string(ok);
    if (ok) line += " serial=" + std::to_string(d->setup.serial);
    Trace(line);
    return ok;
  });
}

// Returns a block of kRecord-sized channel records, which the caller releases with Free. Null
// means failure, with the error set.
void* GetSignalFormat(SdkHandle h, void* /*scratch: never touched*/) {
  return Guarded<void*>(nullptr, [&](State& s) {
    Session* session = Find(s, h);
    DeviceRuntime* d = Opened(s, session);
    unsigned char* block = nullptr;
    if (d && !Unplugged(s, session, *d) && !Scripted(s, session, *d, Op::SignalFormat)) {
      const std::vector<Channel>& channels = d->setup.channels;
      // Count and serial are written even for a device without channels, so there is at least one
      // record to hold them.
      size_t records = channels.empty() ? 1 : channels.size();
      block = static_cast<unsigned char*>(Hand(s, records * kRecord, BlockKind::SignalFormat, 0));
      if (!block) {
        SetError(s, session, kErrInvalidArgument, "Out of memory");
      } else {
        // These two are written once, relative to the block's start, not repeated per channel.
        Put32(block + signal_format::kChannelCount, static_cast<uint32_t>(channels.size()));
        Put32(block + signal_format::kSerial, d->setup.serial);
        for (size_t i = 0; i < channels.size(); ++i) {
          unsigned char* r = block + i * kRecord;
          const Channel& c = channels[i];
          Put32(r + 0, static_cast<uint32_t>(i));
          Put32(r + signal_format::kType, c.type);
          Put32(r + 16, 4);  // bytes per sample: signed 32-bit
          std::memcpy(r + signal_format::kBaseFactor, &c.baseFactor, 4);
          // The cast keeps the bits, so a negative exponent reads back correctly as a signed
          // 32-bit value.
          Put32(r + signal_format::kExponent, static_cast<uint32_t>(c.exponent));
          PutName(r + signal_format::kName, c.name, signal_format::kNameChars);
          std::u16string unit;
          Utf8ToUtf16(UnitName(c.type), &unit);
          PutName(r + 120, unit, 40);  // unit text, 40 UTF-16 characters
        }
      }
    }
    std::string line = "GetSignalFormat handle=" + Handle(h) + " -> ok=" + std::to_string(block != nullptr);
    if (block) line += " channels=" + std::to_string(d->setup.channels.size());
    Trace(line);
    return block;
  });
}

// Takes only blocks from GetSignalFormat, and needs no handle, so it also works after the session
// has ended.
SdkBool Free(void* memory) {
  return Guarded<SdkBool>(0, [&](State& s) {
    bool ok = Release(s, memory, BlockKind::SignalFormat, nullptr);
    if (!ok) SetError(s, nullptr, kErrInvalidArgument);
    Trace(std::string("Free -> ok=") + (ok ? "1" : "0"));
    return ok;
  });
}

SdkBool SetRefCalculation(SdkHandle h, int32_t on) {
  return Guarded<SdkBool>(0, [&](State& s) {
    Session* session = Find(s, h);
    DeviceRuntime* d = Opened(s, session);
    bool ok = false;
    // A bad value is refused before Scripted and therefore does not count as a call of this
    // operation.
    if (d && on != 0 && on != 1)
      SetError(s, session, kErrInvalidArgument);
    else if (d && !Unplugged(s, session, *d) && !Scripted(s, session, *d, Op::RefCalculation)) {
      session->refCalculation = on != 0;
      ok = true;
    }
    Trace("SetRefCalculation handle=" + Handle(h) + " on=" + std::to_string(on) + " -> ok=" + std::to_string(ok));
    return ok;
  });
}

// Both parameters go in as wishes and come back as the values in effect. A refused call leaves
// them untouched.
SdkBool SetSignalBuffer(SdkHandle h, uint32_t* rate, uint32_t* frames) {
  return Guarded<SdkBool>(0, [&](State& s) {
    Session* session = Find(s, h);
    DeviceRuntime* d = Opened(s, session);
    // Built before anything is changed, because the request is overwritten with the result below.
    std::string line = "SetSignalBuffer handle=" + Handle(h) + " rate=" + (rate ? std::to_string(*rate) : "null") +
                       " frames=" + (frames ? std::to_string(*frames) : "null");
    bool ok = false;
    if (d && (!rate || !frames)) {
      SetError(s, session, kErrInvalidArgument);
    } else if (d && !Unplugged(s, session, *d)) {
      const DeviceSetup& setup = d->setup;
      // Tested before Running, so the maxima can be asked for during acquisition. Queries and
      // settings are counted as separate operations for scripted faults.
      if (*rate == kQuery && *frames == kQuery) {
        // Both all-ones: a question for the maxima, which changes nothing.
        if (!Scripted(s, session, *d, Op::BufferQuery)) {
          *rate = setup.maxRateMilliHz;
          *frames = setup.maxBufferFrames;
          ok = true;
        }
      } else if (session->stream.Running()) {
        SetError(s, session, kErrRunning);
      } else if (!Scripted(s, session, *d, Op::BufferSet)) {
        uint32_t r = *rate == kQuery ? setup.maxRateMilliHz : SnapRate(setup, *rate);
        // The floor of 256 gives way to a smaller device maximum. With a maximum of 4096 a request
        // of 10 gives 256 and 9999 gives 4096; with a maximum of 100 both give 100.
        uint32_t lo = std::min(kMinBufferFrames, setup.maxBufferFrames);
        uint32_t f = *frames == kQuery ? setup.maxBufferFrames : std::max(lo, std::min(*frames, setup.maxBufferFrames));
        session->rate = *rate = r;
        session->frames = *frames = f;
        ok = true;
      }
    }
    line += " -> ok=" + std::to_string(ok);
    if (ok) line += " rate=" + std::to_string(*rate) + " frames=" + std::to_string(*frames);
    Trace(line);
    return ok;
  });
}

// Start and Stop: the session of a handle and the device it opened (null
// when it opened none), behind the guard.
template <typename F>
SdkBool OnOpenedDevice(SdkHandle h, F&& operation) {
  return Guarded<SdkBool>(0, [&](State& s) {
    Session* session = Find(s, h);
    return operation(s, session, Opened(s, session));
  });
}

SdkBool Start(SdkHandle h) {
  return OnOpenedDevice(h, [&](State& s, Session* session, DeviceRuntime* d) {
    bool ok = false;
    if (d && !Unplugged(s, session, *d)) {
      if (session->stream.Running()) {
        SetError(s, session, kErrRunning);
      } else if (!Scripted(s, session, *d, Op::Start)) {
        // One clock reading serves both, so the value LastStartMicroseconds reports is exactly the
        // stream's time zero.
        s.lastStart = NowMicroseconds();
        // The stream keeps the address of this setup; it stays valid until Install, which stops
        // the stream first.
        session->stream.Start(d->setup, session->rate, session->frames, s.lastStart);
        ok = true;
      }
    }
    std::string line = "Start handle=" + Handle(h) + " -> ok=" + std::to_string(ok);
    if (ok) line += " rate=" + std::to_string(session->rate) + " frames=" + std::to_string(session->frames);
    Trace(line);
    return ok;
  });
}

// Succeeds as well when no stream is running, since only the device and the script are checked.
SdkBool Stop(SdkHandle h) {
  return OnOpenedDevice(h, [&](State& s, Session* session, DeviceRuntime* d) {
    // Nothing comes from a device that is gone; a scripted refusal leaves the
    // device running, as a real refusal would.
    bool unplugged = d && Unplugged(s, session, *d);
    bool ok = d && !unplugged && !Scripted(s, session, *d, Op::Stop);
    if (unplugged || ok) session->stream.Stop();
    Trace("Stop handle=" + Handle(h) + " -> ok=" + std::to_string(ok));
    return ok;
  });
}

// Returns a byte count, 0 when nothing is due, or the scenario's result for a failure; -1 for
// errors found here. A scripted fault may also return a count that does not match the frames
// written.
int32_t GetSamples(SdkHandle h, int32_t* buffer, uint32_t bytes) {
  return Guarded<int32_t>(-1, [&](State& s) {
    Session* session = Find(s, h);
    DeviceRuntime* d = Opened(s, session);
    ReadResult r;
    if (!d) {
      r.result = -1;
    } else if (Unplugged(s, session, *d)) {
      r.result = d->unplugResult;
    } else if (!buffer && bytes > 0) {
      SetError(s, session, kErrInvalidArgument);
      r.result = -1;
    } else {
      // A null buffer gets here only with bytes 0, which leaves no room for a frame: the read
      // gives 0 if none is due and an error otherwise.
      r = session->stream.Read(buffer, buffer ? bytes : 0, NowMicroseconds());
      // Recorded on the device, not the session, so other handles to it fail from now on and
      // GetDeviceList and Open no longer find it.
      if (r.unplugged) {
        d->unplugged = true;
        d->unplugResult = r.result;
        d->unplugCode = r.code;
        d->unplugText = r.text;
        session->stream.Stop();
      }
      if (r.error) SetError(s, session, r.code, r.text);
    }
    // Checked before the line is built, to keep untraced reads free of string work.
    if (!s.tracePath.empty()) {
      std::string line = "GetSamples handle=" + Handle(h) + " bytes=" + std::to_string(bytes) +
                         " -> result=" + std::to_string(r.result);
      if (r.frames) line += " frames=" + std::to_string(r.frames) + " first=" + std::to_string(r.first);
      if (r.dropped) line += " dropped=" + std::to_string(r.dropped);
      if (r.unplugged) line += " unplugged";
      Trace(line);
    }
    return r.result;
  }, TraceLookUp::No);
}

// Does not use Find, so a bad handle still yields kErrUnsupported, recorded globally, rather than
// kErrInvalidHandle.
SdkBool Unsupported(const char* name, SdkHandle h) {
  return Guarded<SdkBool>(0, [&](State& s) {
    uintptr_t id = reinterpret_cast<uintptr_t>(h);
    Session* session = id && id <= s.sessions.size() && s.sessions[id - 1]->alive ? s.sessions[id - 1].get() : nullptr;
    SetError(s, session, kErrUnsupported);
    Trace(std::string(name) + " handle=" + Handle(h) + " -> ok=0");
    return 0;
  });
}

// Takes the lock itself instead of using Guarded, which would first load the variable's scenario
// only for it to be replaced here.
bool SetScenario(const char* text) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  try {
    ParseResult parsed;
    if (text) {
      parsed = ParseScenario(text, "SimSetScenario");
    } else {
      parsed.ok = true;
      parsed.scenario = DefaultScenario();
    }
    Install(s, parsed);
    // Outside Guarded nothing else refreshes the trace path before the line below.
    LookUpTrace(s);
    Trace(std::string("SimSetScenario -> ok=") + (parsed.ok ? "1" : "0"));
    return parsed.ok;
  } catch (...) {
    return false;
  }
}

// A file that cannot be read is installed as an invalid scenario: existing handles die all the
// same, and LibraryInit fails until a valid one is set. Writes no trace line.
bool LoadScenarioFile(const char* path) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  try {
    ParseResult parsed = ReadScenarioFile(path ? path : "");
    Install(s, parsed);
    return parsed.ok;
  } catch (...) {
    return false;
  }
}

uint64_t LastStartMicroseconds() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.lastStart;
}

// Install leaves the table alone, so blocks from before a scenario change still count until they
// are released.
int32_t OutstandingBlocks() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int32_t>(s.blocks.size());
}

}  // namespace sim
