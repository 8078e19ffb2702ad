// brevanix_host: the reference host. Loads BrevanixDLL by name, as a host
// application does, describes the amplifier and records from it.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
// The Windows C runtime spells these two with a leading underscore; the macros let Record make the
// same terminal tests on both platforms.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

#include "BrevanixDLL.h"
#include "arrival.h"
#include "channel_units.h"
#include "contract.h"
#include "library.h"
#include "markers.h"
#include "options.h"
#include "outputs.h"
#include "recorder.h"
#include "status_text.h"
#include "view_window.h"

using namespace brx::host;

namespace {

// The process's exit codes. Some cover more than one case: kExitUsage is also returned when an
// output file already exists, kExitLoad when the interface version does not match, and kExitData
// when outputs cannot be claimed or opened or a repair fails.
enum Exit { kExitOk = 0, kExitLibraryFailure = 1, kExitUsage = 2, kExitLoad = 3, kExitData = 4, kExitWrite = 5 };

// Deliveries and markers are both stamped through this function, which is what makes their times
// comparable. The steady clock does not jump when the system's time of day is set.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The callback's only state: where frames go, and what cannot be stored.
std::atomic<FrameQueue*> g_queue{nullptr};
// Counts refused calls, one each, whatever number of frames the call announced.
std::atomic<uint64_t> g_badCalls{0};
// Set from a signal handler or the console's control thread and polled by Record's loop, hence
// atomic.
std::atomic<bool> g_interrupted{false};
ArrivalClock g_arrival;
// Never destroyed: the marker thread may still wait for a line while the
// program ends.
MarkerInbox& g_inbox = *new MarkerInbox;

// Runs on the library's worker thread: copy and return.
void BRX_CALL OnData(int32_t frameCount, int32_t channelCount, float* values) {
  // The acquire pairs with the release store in Record, so the queue is fully built when seen
  // here. Null means nobody is recording: `info` starts the amplifier that way, and its frames are
  // ignored.
  FrameQueue* q = g_queue.load(std::memory_order_acquire);
  if (!q) return;
  // Push copies by the queue's own channel count, so a delivery of another width would be read
  // past its end or split into wrong frames. It is refused before the pointer is used.
  if (values == nullptr || frameCount < 1 || channelCount < 0 || static_cast<size_t>(channelCount) != q->channels()) {
    g_badCalls.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // One clock read per delivery: the queue carries it to the writer, which
  // fits the stamps against the frames.
  const int64_t now = SteadyNs();
  q->Push(values, static_cast<size_t>(frameCount), now);
  g_arrival.Arrived(static_cast<uint64_t>(frameCount), now);
}

#if defined(_WIN32)
// Windows calls this on a thread of its own. TRUE marks the event as handled, which keeps the
// default handler from ending the process before the files are finished; other events, such as
// closing the console, go on to the next handler.
BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    g_interrupted = true;
    return TRUE;
  }
  return FALSE;
}
void CatchInterrupt() { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }
#else
// Does no more than set the flag, because little else is allowed inside a signal handler; Record's
// loop does the actual stopping.
void OnSignal(int) { g_interrupted = true; }
void CatchInterrupt() {
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
}
#endif

// The length is bounded by the field's size, so a text that fills its field without a terminating
// zero is still read correctly.
std::string Text(const char* field) { return std::string(field, strnlen(field, BRX_TEXT_SIZE)); }

const char* kLogHint = "The library's trace is in LogFile_Dbg.txt in the working directory.";

struct Described {
  DeviceInfo device;
  std::vector<RecordChannel> channels;
};

// Init, then the description, printed.
int OpenAndDescribe(const BrevanixApi& api, const Options& o, Described* d) {
  // OnData is registered here, before there is a recorder. Until Record publishes a queue in
  // g_queue, the callback returns without touching the data.
  int32_t rc = api.InitGenericDevice(OnData, o.searchMode, o.serial);
  if (rc != BRX_STATUS_OK) {
    std::fprintf(stderr, "%s\n", StatusSentence(Operation::Init, rc).c_str());
    std::fprintf(stderr, "Searched: %s%s.\n", o.searchName.c_str(),
                 o.serial ? (", serial number " + std::to_string(o.serial)).c_str() : ", any serial number");
    std::fprintf(stderr, "%s\n", kLogHint);
    return kExitLibraryFailure;
  }
  // Cleared first because the call's result is not looked at: whatever it leaves unwritten then
  // prints as an empty text or 0.
  std::memset(&d->device, 0, sizeof d->device);
  api.GetDeviceInfo(&d->device);
  const DeviceInfo& di = d->device;
  std::printf("Device       %s\n", Text(di.name).c_str());
  std::printf("Serial       %s\n", Text(di.serialNumber).c_str());
  std::printf("Description  %s\n", Text(di.description).c_str());
  std::printf("Connection   %s\n", Text(di.connection).c_str());
  std::printf("Front end    %" PRId32 "\n", di.frontEndType);
  std::printf("Channels     %" PRIu32 "\n", di.channelCount);
  // From here on n, not di.channelCount, bounds the loop, so d->channels holds at most
  // BRX_MAX_CHANNELS entries, in the amplifier's order.
  uint32_t n = di.channelCount;
  if (n > BRX_MAX_CHANNELS) {
    std::fprintf(stderr, "The amplifier reports %" PRIu32 " channels; only the first %d are described.\n", n,
                 BRX_MAX_CHANNELS);
    n = BRX_MAX_CHANNELS;
  }
  std::printf("\n  #  Name                                     Type\n");
  for (uint32_t i = 0; i < n; ++i) {
    ChannelInfo ci;
    std::memset(&ci, 0, sizeof ci);
    if (!api.GetChannelInfo(static_cast<int32_t>(i), &ci)) {
      std::fprintf(stderr, "GetChannelInfo(%" PRIu32 ") failed.\n", i);
      return kExitLibraryFailure;
    }
    const ChannelUnit& u = UnitForType(ci.type);
    // The unit only where the kind does not already say it ("3 mV", "1 ExG (uV)").
    std::string kind = std::to_string(ci.type) + " " + u.kind;
    if (*u.dimension && std::strcmp(u.kind, u.dimension) != 0) kind += std::string(" (") + u.dimension + ")";
    std::printf("%3" PRIu32 "  %-40s %s\n", i, Text(ci.name).c_str(), kind.c_str());
    d->channels.push_back(RecordChannel{Text(ci.name), ci.type});
  }
  return kExitOk;
}

// The rates on offer cannot be asked for: the library learns the maximum
// inside StartGenericDevice, and the amplifier snaps a request to what its
// clock gives. So info starts twice for a moment, at the highest rate there
// is (the library caps it at the maximum) and at three quarters of that
// (a clock divider answers half the maximum, a free clock the rate itself),
// and stops again each time.
void PrintRates(const BrevanixApi& api) {
  // The rate goes in and out through the pointer: after a successful start max holds what was
  // really set. A start that reports 0 Hz is treated like a failed one, as nothing can be derived
  // from it.
  uint32_t max = 4294967;
  if (api.StartGenericDevice(&max) != BRX_STATUS_OK || max == 0) {
    api.StopGenericDevice();
    std::printf("\nSample rates  not known: the amplifier did not start (the rate is set when recording starts)\n");
    return;
  }
  api.StopGenericDevice();
  // For a maximum of 16384 Hz the probe is 12288. An answer of 8192 points to a divider, an answer
  // of 12288 to a free clock, and anything else is printed as it came.
  uint32_t probe = max / 4 * 3, got = probe;
  bool started = probe > 0 && api.StartGenericDevice(&got) == BRX_STATUS_OK;
  api.StopGenericDevice();
  std::printf("\nSample rates  up to %" PRIu32 " Hz; a higher --rate is capped there", max);
  // The remainder test makes sure that all eight shifts divide exactly: 16384 gives 16384, 8192
  // and so on down to 128. With a remainder the listed rates would be rounded down.
  if (started && got == max / 2 && max % 128 == 0) {
    std::string list;
    for (int n = 0; n < 8; ++n) list += (n ? ", " : "") + std::to_string(max >> n);
    std::printf(".\n              The amplifier's clock divides %" PRIu32 " Hz by 1, 2, 4 ... 128: %s Hz.\n"
                "              --rate takes the highest of them at or below the rate asked (%" PRIu32
                " Hz below them all).\n",
                max, list.c_str(), max >> 7);
  } else if (started && got == probe) {
    std::printf("; any whole rate up to it is set as asked.\n");
  } else {
    std::printf("; the amplifier sets a rate of its own choosing below it (%" PRIu32 " Hz asked, %" PRIu32
                " Hz set).\n",
                probe, started ? got : 0);
  }
}

// %g drops trailing zeros: 60 becomes "60 s" and 0.5 becomes "0.5 s".
std::string SecondsText(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%g s", s);
  return b;
}

BdfStart LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
#if defined(_WIN32)
  localtime_s(&t, &now);
#else
  localtime_r(&now, &t);
#endif
  // The C library counts years from 1900 and months from 0, so both are shifted to calendar
  // numbers.
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

// Lines on standard input become markers, on a thread of their own. It
// reads the handle directly, never the C library's stdin stream, so that a
// read still waiting when the program ends holds no lock the exit needs.
void ReadMarkers() {
  // Lives across reads, since one line may arrive in several pieces and one read may bring several
  // lines.
  std::string line;
  char buffer[512];
  for (;;) {
#if defined(_WIN32)
    DWORD n = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) || n == 0) break;
#else
    ssize_t n = read(0, buffer, sizeof buffer);
    // A signal that interrupts the read is not the end of the input; without this test it would
    // end the markers for the rest of the recording.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
#endif
    // The moment of the marker: when its line was read.
    const int64_t stamp = SteadyNs();
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (buffer[i] != '\n') {
        // Caps the memory a line without an end can take: characters beyond 4096 are dropped until
        // the newline comes, and the start of the line still becomes a marker.
        if (line.size() < 4096) line += buffer[i];
        continue;
      }
      std::string text = MarkerText(line, BdfWriter::kMaxMarkerBytes);
      // Lines that leave no text, such as a bare Enter, make no marker. All lines completed by one
      // read share its stamp.
      if (!text.empty()) g_inbox.PutStamped(stamp, std::move(text));
      line.clear();
    }
  }
  // Input that ends without a newline still yields its last line, stamped when the end was
  // noticed.
  std::string text = MarkerText(line, BdfWriter::kMaxMarkerBytes);
  if (!text.empty()) g_inbox.PutStamped(SteadyNs(), std::move(text));
}

// Rounds up to a multiple of perRecord, which must not be 0. With 500 frames per record, 1001
// becomes 1500, while 1000 and 0 stay as they are.
uint64_t WholeRecords(uint64_t frames, uint32_t perRecord) { return (frames + perRecord - 1) / perRecord * perRecord; }

const char* kProgram = "brevanix_host";

// Runs one recording from claiming the outputs to the summary and returns the exit code. Frames
// reach the recorder's queue from the library's thread through OnData; this thread polls the
// counters, passes markers on and decides when to stop. Each early return after the claim first
// releases the outputs, and once the recorder exists also discards what it began.
int Record(const BrevanixApi& api, const Options& o) {
  RecorderFiles files;
  files.csv = o.out + ".csv";
  files.bdf = o.out + ".bdf";
  files.events = o.out + ".events.tsv";
  files.svg = o.svg;
  files.svgSeconds = o.svgSeconds;
  files.identity.subject = {o.subject, o.subjectSex, o.subjectBirthdate, o.subjectName};
  files.identity.note = o.note;

  // Every output is claimed before the amplifier is opened.
  Outputs outputs;
  std::vector<std::string> paths = {files.csv, files.bdf, files.events};
  if (!files.svg.empty()) paths.push_back(files.svg);
  std::string error;
  // An existing file is answered as a usage error, because other arguments (another name, or
  // overwriting) settle it; any other failure counts as a data error.
  switch (outputs.Claim(paths, o.overwrite, &error)) {
    case Outputs::Result::Ok: break;
    case Outputs::Result::Exists:
      std::fprintf(stderr, "%s: %s.\n", kProgram, error.c_str());
      return kExitUsage;
    case Outputs::Result::Failed:
      std::fprintf(stderr, "%s: %s.\n", kProgram, error.c_str());
      return kExitData;
  }

  Described d;
  if (int rc = OpenAndDescribe(api, o, &d); rc != kExitOk) {
    outputs.Release();
    return rc;
  }
  if (d.channels.empty()) {
    std::fprintf(stderr, "The amplifier reports no channels: nothing to record.\n");
    outputs.Release();
    return kExitLibraryFailure;
  }
  files.model = Text(d.device.name);
  files.serial = Text(d.device.serialNumber);
  files.identity.equipment = files.model + (files.serial.empty() ? "" : " SN" + files.serial);
  Recorder recorder(d.channels, files);
  if (!recorder.Open(&error)) {
    std::fprintf(stderr, "%s: %s.\n", kProgram, error.c_str());
    recorder.Discard();
    outputs.Release();
    return kExitData;
  }
  // For failures once the recorder is open. The queue belongs to the recorder, a local of this
  // function, so g_queue must not keep pointing to it after the return.
  auto fail = [&](int code) {
    g_queue.store(nullptr);
    recorder.Discard();
    outputs.Release();
    return code;
  };

  CatchInterrupt();
  // Published before the start, since the worker may deliver before StartGenericDevice returns;
  // those first frames would otherwise be ignored. The release makes the finished queue visible to
  // OnData's acquire.
  g_queue.store(&recorder.queue(), std::memory_order_release);
  uint32_t rate = o.rate;
  // Taken just before the start, so that the time of day given to the files does not include the
  // time the start itself takes.
  BdfStart started = LocalNow();
  int32_t rc = api.StartGenericDevice(&rate);
  auto t0 = std::chrono::steady_clock::now();
  if (rc != BRX_STATUS_OK) {
    std::fprintf(stderr, "%s\n%s\n", StatusSentence(Operation::Start, rc).c_str(), kLogHint);
    return fail(kExitLibraryFailure);
  }
  int result = kExitOk;
  // The rate set, not the one asked for, counts from here on. Zero has to end here, because the
  // durations below are divided by it.
  if (rate == 0) {
    std::fprintf(stderr, "The amplifier set a sample rate of 0 Hz: nothing can be recorded.\n");
    api.StopGenericDevice();
    return fail(kExitLibraryFailure);
  }
  // The recording ends on a whole data record of the BDF file, so that the
  // file holds exactly the frames that came and nothing is padded.
  uint32_t perRecord = 0;
  uint64_t recordTicks = 0;
  BdfWriter::RecordLength(rate, &perRecord, &recordTicks);
  // The small amount taken off keeps rounding noise from adding a frame: a product of
  // 1000.0000000001 gives 1000, not 1001, while 1000.5 still gives 1001.
  const uint64_t asked = o.seconds > 0 ? static_cast<uint64_t>(std::ceil(o.seconds * rate - 1e-6)) : 0;
  uint64_t limit = o.seconds > 0 ? WholeRecords(asked, perRecord) : Recorder::kNoLimit;
  // On failure the amplifier is stopped before fail discards the recorder, so that no callback is
  // still pushing into its queue.
  if (!recorder.Begin(rate, started, limit, &error)) {
    api.StopGenericDevice();
    std::fprintf(stderr, "%s: %s.\n", kProgram, error.c_str());
    return fail(kExitData);
  }
  if (rate != o.rate) {
    // Said before the recording line: the files are at this rate.
    if (rate < o.rate)
      std::printf("\nThe amplifier offers no %" PRIu32 " Hz: it set %" PRIu32
                  " Hz, the highest rate it offers at or below that (its maximum, if %" PRIu32
                  " Hz is above it). `info` lists the rates offered.\n",
                  o.rate, rate, o.rate);
    else
      std::printf("\nThe amplifier offers no %" PRIu32 " Hz: that is below its lowest rate, which it set: %" PRIu32
                  " Hz. `info` lists the rates offered.\n",
                  o.rate, rate);
  }
  // Input that is neither a terminal nor asked for with the option is left unread, so a script's
  // piped input is not swallowed as markers.
  const bool markers = o.markerStdin || isatty(fileno(stdin)) != 0;
#if !defined(_WIN32)
  // A recording sent to the background must not be stopped for reading its
  // terminal: the read fails instead, and markers end there.
  if (markers) std::signal(SIGTTIN, SIG_IGN);
#endif
  // Detached because its read can block for good, and joining it would hold up the end of the
  // program. It therefore uses no locals of this function, just g_inbox, which outlives
  // everything.
  if (markers) std::thread(ReadMarkers).detach();
  std::printf("\nRecording at %" PRIu32 " Hz (asked for %" PRIu32 " Hz) %s into %s, %s, %s%s%s\n", rate, o.rate,
              o.seconds > 0 ? ("for " + SecondsText(o.seconds)).c_str() : "until Ctrl-C (press it to stop)",
              files.csv.c_str(), files.bdf.c_str(), files.events.c_str(), o.svg.empty() ? "" : ", ", o.svg.c_str());
  if (markers) std::printf("Markers: type a text and press Enter to mark that moment.\n");
  std::fflush(stdout);

  // Decides how progress is shown: on a terminal one line is rewritten in place, while in a log
  // file each report gets its own line and they come less often.
  const bool tty = isatty(fileno(stderr)) != 0;
  FrameQueue& q = recorder.queue();
  auto lastProgress = t0;
  // Starting at t0 lets the time limit below also catch an amplifier that starts but never
  // delivers a frame.
  auto lastData = t0;
  uint64_t lastFrames = 0;
  bool dataStopped = false, interrupted = false, writeFailed = false;
  // Empties the inbox into the recorder. A marker with a host time is placed by that time, one
  // without by its frame number.
  auto takeMarkers = [&] {
    for (auto& m : g_inbox.Take()) {
      if (m.hostNs == Marker::kNoStamp) recorder.AddMarker(m.frame, m.text);
      else recorder.AddMarkerAt(m.hostNs, m.text);
    }
  };
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    takeMarkers();
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - t0).count();
    // Counts frames copied into the queue, not frames written to disk. Dropped frames are not in
    // it, so a timed recording runs on until enough frames have been stored.
    uint64_t frames = q.pushed();
    if (frames != lastFrames) {
      lastFrames = frames;
      lastData = now;
    }
    // The local flag lets this happen once. g_interrupted stays set, and a limit computed anew on
    // each pass would move ahead with the arriving frames.
    if (g_interrupted && !interrupted) {
      // Ctrl-C: on to the end of the data record under way (at most one).
      interrupted = true;
      // If 1001 frames have come and a record holds 500, recording goes on to frame 1500.
      recorder.SetLimit(WholeRecords(frames, perRecord));
    }
    if (recorder.failed()) {
      // Said at once, not after the recording's planned end.
      writeFailed = true;
      std::fprintf(stderr, "%s%s: %s; recording stopped.\n", tty && !o.quiet ? "\n" : "", kProgram,
                   recorder.failure().c_str());
      std::fflush(stderr);
      break;
    }
    // Polled every 20 ms, so the amplifier may have delivered more than the limit by now; the
    // summary reports such frames as not kept.
    if (frames >= recorder.limit()) break;
    // The library's worker gives up after its watchdog's time without data;
    // wait a second longer.
    if (now - lastData > std::chrono::milliseconds(brx::contract::kWatchdogMs + 1000)) {
      dataStopped = true;
      break;
    }
    if (!o.quiet && now - lastProgress >= std::chrono::milliseconds(tty ? 250 : 1000)) {
      lastProgress = now;
      // Asked anew for each report, because Ctrl-C gives an open-ended recording a limit while it
      // runs.
      std::string of = recorder.limit() == Recorder::kNoLimit ? "" : " of " + std::to_string(recorder.limit());
      std::fprintf(stderr, "%selapsed %.1f s | frames %" PRIu64 "%s | %.1f Hz | markers %" PRIu64 " | missing %" PRIu64
                           " | counter gaps %" PRIu64 " | dropped %" PRIu64 "%s",
                   tty ? "\r" : "", elapsed, frames, of.c_str(), g_arrival.span().rate(), recorder.markers(),
                   recorder.missing(), recorder.gaps(), q.dropped() + g_badCalls.load(), tty ? "   " : "\n");
      std::fflush(stderr);
    }
  }
  if (tty && !o.quiet) std::fprintf(stderr, "\n");
  int32_t stopRc = api.StopGenericDevice();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Stop has ended the worker: no callback runs any more.
  g_queue.store(nullptr, std::memory_order_release);
  // Collects the lines typed since the loop's last pass; they must reach the recorder before End.
  takeMarkers();
  // A failed stop is remembered but does not return: the frames already recorded still have to be
  // finished and reported.
  if (stopRc != BRX_STATUS_OK) {
    std::fprintf(stderr, "%s\n", StatusSentence(Operation::Stop, stopRc).c_str());
    result = kExitLibraryFailure;
  }
  bool written = recorder.End(&error);

  // Read after End, when the recorder has had its chance to deal with what was still queued.
  const uint64_t kept = recorder.written(), expected = recorder.limit();
  const uint64_t lost = q.dropped() + g_badCalls.load();
  const ArrivalClock::Span span = g_arrival.span();
  std::printf("\nSummary\n");
  std::string why;
  // Example of the second text: 1.3 s at 500 Hz asks for 650 frames, and records of 500 raise that
  // to 1000, so 350 / 500 = 0.7 s more are reported. It is left out if fewer frames than planned
  // were kept.
  if (interrupted) why = " (stopped by Ctrl-C, then on to the end of the data record)";
  else if (o.seconds > 0 && expected > asked && kept == expected)
    why = " (" + SecondsText(static_cast<double>(expected - asked) / rate) + " more than asked, to end on a whole data record)";
  std::printf("  Duration         %.3f s%s; %.2f s from start to stop\n", static_cast<double>(kept) / rate, why.c_str(),
              wall);
  std::string expectedText = expected == Recorder::kNoLimit ? "" : " of " + std::to_string(expected) + " expected";
  std::string beyond =
      recorder.beyondEnd() ? "; " + std::to_string(recorder.beyondEnd()) + " more came after the end, not kept" : "";
  // After a write error the two files may hold different amounts, so each is counted by itself:
  // the CSV in rows, the BDF in whole records times their frames. This replaces the note on
  // surplus frames.
  if (writeFailed || !written)
    beyond = "; on disk: " + std::to_string(recorder.csvRows()) + " in the CSV, " +
             std::to_string(recorder.bdfRecords() * recorder.framesPerRecord()) + " in the BDF";
  std::printf("  Frames           %" PRIu64 "%s%s\n", kept, expectedText.c_str(), beyond.c_str());
  // A rate above 0 is the sign that it could be measured; otherwise the line says so instead of
  // printing 0 Hz.
  double effective = span.rate();
  if (effective > 0)
    std::printf("  Sample rate      %" PRIu32 " Hz set, %.2f Hz effective (over the %.3f s the frames span)\n", rate,
                effective, span.seconds);
  else
    std::printf("  Sample rate      %" PRIu32 " Hz set, effective rate not measurable (too few frames)\n", rate);
  // Without a valid counter the counts prove nothing, and printing them as 0 would look like a
  // complete recording.
  if (recorder.counterValid()) {
    std::printf("  Missing samples  %" PRIu64 "\n", recorder.missing());
    std::printf("  Counter gaps     %" PRIu64 " (%" PRIu64 " frames skipped)\n", recorder.gaps(), recorder.skipped());
  } else {
    std::printf("  Missing samples  unknown (the last channel is no sample counter)\n");
    std::printf("  Counter gaps     unknown\n");
  }
  const ClockFit& fit = recorder.clockFit();
  // One point gives no slope: the fit would then fall back on the rate set, and the drift printed
  // would be a comparison of that rate with itself.
  if (recorder.hasOrigin() && fit.points() >= 2) {
    const ClockFit::Jitter j = fit.jitter();
    std::printf("  Host clock       frame 0 at %.6f s on the steady clock; fit over %zu reads: jitter %.3f ms median,"
                " %.3f ms largest\n",
                static_cast<double>(recorder.originNs()) * 1e-9, j.points, j.medianMs, j.largestMs);
    // The drift is relative: 500.005 Hz measured for 500 Hz set is 10 ppm.
    std::printf("  Clock drift      %.3f Hz on the host clock for %" PRIu32 " Hz set (%+.1f ppm)\n", fit.measuredRate(),
                rate, fit.driftPpm());
  } else {
    std::printf("  Host clock       not measurable (too few reads)\n");
  }
  std::printf("  Dropped frames   %" PRIu64 "\n", lost);
  std::printf("  Clipped values   %" PRIu64 "\n", recorder.clipped());
  std::string late = recorder.markersLate() ? " (" + std::to_string(recorder.markersLate()) + " after the end, not kept)" : "";
  std::printf("  Markers          %" PRIu64 "%s\n", recorder.markers(), markers ? late.c_str() : " (none read: standard input is no terminal; see --marker-stdin)");
  std::printf("  CSV              %s\n", files.csv.c_str());
  std::string tail;
  // A write failure takes precedence, since the note on an incomplete last record describes a file
  // that was written to its end.
  if (writeFailed || !written)
    tail = "; what reached the disk";
  else if (recorder.bdfUnwritten())
    tail = "; the last " + std::to_string(recorder.bdfUnwritten()) +
           " frames are only in the CSV: the data ended inside a record";
  std::printf("  BDF              %s (%" PRIu64 " records of %s%s)\n", files.bdf.c_str(), recorder.bdfRecords(),
              SecondsText(recorder.bdfRecordSeconds()).c_str(), tail.c_str());
  std::printf("  Events           %s\n", files.events.c_str());
  if (!o.svg.empty()) std::printf("  SVG              %s\n", o.svg.c_str());

  // Just a notice: the markers are in the events file, so the exit code stays as it is.
  if (recorder.bdfMarkersLeft())
    std::fprintf(stderr, "%" PRIu64 " markers are only in %s: there was no room for them in the BDF's last record.\n",
                 recorder.bdfMarkersLeft(), files.events.c_str());
  // From here to the return the last condition that holds decides the exit code: a write failure
  // replaces a failed stop, and lost frames or an amplifier that fell silent replace both. Each
  // message is printed all the same.
  if (writeFailed) {
    // Said when it happened; the files were settled on what reached the disk.
    std::fprintf(stderr, "%s: %s; the recording stopped there, the files hold what reached the disk.\n", kProgram,
                 recorder.failure().c_str());
    result = kExitWrite;
  } else if (!written) {
    std::fprintf(stderr, "%s: %s.\n", kProgram, error.c_str());
    result = kExitWrite;
  }
  if (lost) {
    std::fprintf(stderr, "%" PRIu64 " frames could not be stored (out of memory or malformed callbacks).\n", lost);
    result = kExitData;
  }
  if (dataStopped) {
    std::fprintf(stderr, "The amplifier delivered no data for 6 s; the library stopped acquiring. %s\n", kLogHint);
    result = kExitData;
  }
  return result;
}

}  // namespace

// Handles the requests from the least to the most demanding: help and repair need no library, the
// version needs it loaded, and the rest also need a matching interface and the amplifier.
int main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!ParseOptions(argc, argv, &o, &error)) {
    std::fprintf(stderr, "%s: %s\n%s", kProgram, error.c_str(), UsageLine().c_str());
    return kExitUsage;
  }
  if (o.help) {
    std::printf("%s", Usage().c_str());
    return kExitOk;
  }
  // Works on a file alone, so it comes before the library is loaded and runs on a machine that has
  // none.
  if (o.command == "repair") {
    uint64_t records = 0;
    if (!BdfWriter::Repair(o.file, &records, &error)) {
      std::fprintf(stderr, "%s: %s.\n", kProgram, error.c_str());
      return kExitData;
    }
    std::printf("%s: %" PRIu64 " whole records; the header says so now.\n", o.file.c_str(), records);
    return kExitOk;
  }
  // Printed before loading, so that the host's own version is shown even if the library cannot be
  // loaded.
  if (o.version) std::printf("%s %s\n", kProgram, BRX_HOST_VERSION);
  // Must outlive each call made through api, which refers into it; its destructor unloads the
  // library when main returns.
  Library library;
  if (!(o.library.empty() ? library.LoadBeside(&error) : library.Load(o.library, &error))) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitLoad;
  }
  const std::string& path = library.path();
  const BrevanixApi& api = library.api();
  int32_t version = api.GetInterfaceVersion();
  if (o.version) {
    std::string file = library.FileVersion();
    std::printf("BrevanixDLL %s%sinterface %" PRId32 ", %s\n", file.c_str(), file.empty() ? "" : ", ", version,
                path.c_str());
    // A mismatch shows in the exit code here, with the version already printed, so a script can
    // test for it.
    return version == BRX_INTERFACE_VERSION ? kExitOk : kExitLoad;
  }
  std::printf("Library      %s (interface %" PRId32 ")\n", path.c_str(), version);
  // Checked before any further call, because the structures and functions used below are those of
  // BRX_INTERFACE_VERSION.
  if (version != BRX_INTERFACE_VERSION) {
    std::fprintf(stderr, "The library speaks interface version %" PRId32 "; this host needs %d.\n", version,
                 BRX_INTERFACE_VERSION);
    return kExitLoad;
  }
  if (o.command == "info") {
    Described d;
    int rc = OpenAndDescribe(api, o, &d);
    // Starts the amplifier briefly, so it runs only once the description has succeeded.
    if (rc == kExitOk) PrintRates(api);
    return rc;
  }
  if (o.command == "view") return RunView(api, o);
  // Recording is the fallback for whatever command none of the tests above has taken.
  return Record(api, o);
}
