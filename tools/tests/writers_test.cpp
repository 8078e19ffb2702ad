// The reference host's own parts: the BDF+ header and sample encoding, the
// CSV text, the frame queue between the callback and the writer, the
// sample-counter check and the command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arrival.h"
#include "bdf_writer.h"
#include "channel_units.h"
#include "counter.h"
#include "csv_writer.h"
#include "frame_queue.h"
#include "markers.h"
#include "options.h"
#include "outputs.h"
#include "recorder.h"
#include "status_text.h"
#include "svg_writer.h"

namespace fs = std::filesystem;
using namespace brx::host;

namespace {

// Reads in binary mode, so byte offsets and line ends are compared exactly as they lie on disk. A
// file that can't be opened gives an empty string, so a missing output shows up as a failed
// comparison and not as an exception.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One folder per run, removed at the end.
struct TempRoot {
  fs::path dir = fs::temp_directory_path() /
                 ("brx_host_tests_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  TempRoot() { fs::create_directories(dir); }
  // The error_code overload reports a file system failure without throwing. An exception leaving
  // this destructor, which runs at program exit, would terminate the test program after its tests
  // have passed.
  ~TempRoot() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};
// Built before main and destroyed after it, so the folder exists for every test that asks for a
// path.
TempRoot g_temp;

// Each call makes a new numbered subfolder, so tests may reuse a file name without meeting each
// other's output. Only the folder is created, not the file. The recorder and output tests take
// parent_path() of the result to get an empty folder for several files.
fs::path TempFile(const std::string& name) {
  static int n = 0;
  fs::path dir = g_temp.dir / std::to_string(++n);
  fs::create_directories(dir);
  return dir / name;
}

// For a field of nothing but spaces find_last_not_of returns npos, and npos + 1 wraps to 0, which
// gives the empty string the header tables expect.
std::string Trim(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

// Puts three little-endian bytes together. The casts to unsigned char matter: where char is
// signed, a byte of 0x80 or more would otherwise smear its sign over the higher bits.
int32_t Get24(const std::string& b, size_t at) {
  uint32_t u = static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
               static_cast<unsigned char>(b[at + 2]) << 16;
  // Extends the sign from bit 23. The first sample of the header test is -3 uV, stored as -96 in
  // the bytes A0 FF FF: they read as 0x00FFFFA0, become 0xFFFFFFA0 here, and so -96.
  if (u & 0x800000) u |= 0xFF000000u;
  return static_cast<int32_t>(u);
}

// One EDF+ annotation entry without duration.
std::string TalText(const std::string& onset, const std::string& text) {
  // The byte 0x14 ends the onset and again the text, and a zero byte closes the entry. The zero is
  // added as a char because a string literal would end at it. With an empty text this is the entry
  // that carries a record's start time, five bytes for "+0".
  std::string t = onset + '\x14' + text + '\x14';
  t += '\0';
  return t;
}

// Header field i of signal s among ns signals, in the per-signal block that
// starts at 256 with the given widths before it.
std::string SignalField(const std::string& b, size_t ns, size_t before, size_t width, size_t s) {
  // The header holds one field for all signals before the next field begins, so the widths before
  // it count ns times. The physical minimum has 16 + 80 + 8 = 104 characters before it; for signal
  // 2 of 4 it starts at 256 + 4 * 104 + 2 * 8 = 688.
  return Trim(b.substr(256 + ns * before + s * width, width));
}

// Writes one short recording and checks it byte by byte: the counts the writer reports, the file's
// size, the fixed header, the fields of each signal, the samples and the annotation entries. The
// offsets are worked out here, apart from the annotation size, so a change of layout in the writer
// shows up as a mismatch.
TEST(BdfWriter, HeaderWholeRecordsAndAnnotations) {
  fs::path path = TempFile("two.bdf");
  BdfWriter w;
  std::string error;
  std::vector<FileChannel> signals =
      FileChannels({{"Fp1", 1}, {"Digital", 4}, {"Counter", 0}}, "Telvar-10 MKII");
  // The spaces and the tab in these texts are deliberate: spaces separate the subfields of the
  // header's identification lines, so inside a subfield they have to come out as underscores.
  BdfIdentity id{{"S 01", "F", "17-MAY-1980", "Jo Doe"}, "Telvar-10 MKII SN938000101", "eyes\tclosed"};
  ASSERT_TRUE(w.Open(path.string(), signals, 40, {2026, 12, 18, 10, 52, 21}, id, &error)) << error;
  // Eleven frames at 40 Hz in records of 0.1 s (4 frames): two records, and
  // three frames that make no whole record and stay out of the file.
  std::vector<float> frames;
  // The three channels differ so that a swap shows: a ramp with negative values, small bit
  // patterns, and a counter that starts at 16382 and wraps to 0 at frame 2, in the middle of the
  // first record.
  for (int f = 0; f < 11; ++f) {
    frames.push_back(static_cast<float>(f) * 1.5f - 3.0f);  // uV
    frames.push_back(static_cast<float>(f % 3));              // digital bits
    frames.push_back(static_cast<float>((16382 + f) % 16384));
  }
  // Markers carry a frame number and are handed over before any data here; the writer keeps them
  // until the record that holds their frame is written. Frame 1 at 40 Hz is 0.025 s.
  w.Annotate(1, "first");      // in record 0, at 0.025 s
  w.Annotate(2, "second");     // also in record 0
  w.Annotate(6, "third");      // record 1
  w.Annotate(9, "past the end");
  w.Write(frames.data(), 11);
  ASSERT_TRUE(w.Close(&error)) << error;
  EXPECT_EQ(w.records(), 2u);
  EXPECT_EQ(w.unwrittenFrames(), 3u);
  EXPECT_EQ(w.markersWritten(), 3u);
  // Frame 9 belongs to a third record, frames 8 to 11, of which only three frames arrived. That
  // record is not written, so its marker has no place in the file and is counted as left.
  EXPECT_EQ(w.markersLeft(), 1u);

  std::string b = ReadFile(path);
  // The three channels and the annotation signal that the writer adds.
  const size_t ns = 4;
  // Bytes in a record: three signals of 4 samples and the annotation samples, at 3 bytes each.
  // With the 48 annotation samples listed below that is 180 bytes, and the file is 1280 + 2 * 180
  // = 1640 bytes long.
  const size_t record = (3 * 4 + BdfWriter::kAnnotationSamples) * 3;
  ASSERT_EQ(b.size(), 256 * (ns + 1) + 2 * record);  // nothing padded
  // The literal is split because B is a hex digit: written as one string, the escape would take it
  // in.
  EXPECT_EQ(b.substr(0, 8), std::string("\xFF" "BIOSEMI"));
  EXPECT_EQ(Trim(b.substr(8, 80)), "S_01 F 17-MAY-1980 Jo_Doe");
  EXPECT_EQ(Trim(b.substr(88, 80)), "Startdate 18-DEC-2026 X X Telvar-10_MKII_SN938000101 eyes_closed");
  EXPECT_EQ(b.substr(168, 8), "18.12.26");
  EXPECT_EQ(b.substr(176, 8), "10.52.21");
  EXPECT_EQ(Trim(b.substr(184, 8)), "1280");
  EXPECT_EQ(Trim(b.substr(192, 44)), "BDF+C");
  EXPECT_EQ(Trim(b.substr(236, 8)), "2");
  EXPECT_EQ(Trim(b.substr(244, 8)), "0.1");
  EXPECT_EQ(Trim(b.substr(252, 4)), "4");
  // The first byte, 0xFF, is skipped; everything after it in the header must be printable ASCII.
  for (unsigned char c : b.substr(0, 256 * (ns + 1)).substr(1)) ASSERT_TRUE(c >= 32 && c <= 126) << int(c);

  // Rows are header fields, columns are signals. The digital limits are chosen with the physical
  // ones so that the step is exact: 262143 uV * 32 = 8388576, and 32767 * 256 = 8388352 for the
  // counter. The trigger has equal physical and digital limits, so its step is 1.
  const std::vector<std::vector<std::string>> expected = {
      {"EEG Fp1", "Trigger", "MISC Counter", "BDF Annotations"},                   // label 16
      {"Telvar-10 MKII ExG input", "Telvar-10 MKII digital input", "Telvar-10 MKII sample counter", ""},  // transducer 80
      {"uV", "", "", ""},                                                          // dimension 8
      {"-262144", "-8388608", "-32768", "-1"},                                     // physical minimum
      {"262143", "8388607", "32767", "1"},                                         // physical maximum
      {"-8388608", "-8388608", "-8388608", "-8388608"},                            // digital minimum
      {"8388576", "8388607", "8388352", "8388607"},                                // digital maximum
      {"", "", "", ""},                                                            // prefiltering 80
      {"4", "4", "4", "48"},                                                       // samples per record
  };
  const size_t widths[] = {16, 80, 8, 8, 8, 8, 8, 80, 8};
  size_t before = 0;
  for (size_t f = 0; f < 9; ++f) {
    for (size_t s = 0; s < ns; ++s) EXPECT_EQ(SignalField(b, ns, before, widths[f], s), expected[f][s]) << f << "/" << s;
    before += widths[f];
  }

  // Samples: value / step, signal-major within a record, 24-bit little-endian;
  // the trigger's samples are the bits themselves.
  size_t r0 = 256 * (ns + 1), r1 = r0 + record;
  for (int f = 0; f < 4; ++f) {
    // Signal 0 has 32 digital steps per uV, so the four samples are -96, -48, 0 and 48. The next
    // two signals follow 4 and 8 samples further on.
    EXPECT_EQ(Get24(b, r0 + f * 3), static_cast<int32_t>((f * 1.5 - 3.0) * 32)) << f;
    EXPECT_EQ(Get24(b, r0 + (4 + f) * 3), f % 3) << f;
    EXPECT_EQ(Get24(b, r0 + (8 + f) * 3), (16382 + f) % 16384 * 256) << f;
    EXPECT_EQ(Get24(b, r1 + (8 + f) * 3), (16386 + f) % 16384 * 256) << f;  // continuous to the last sample
  }
  std::string tal0 = b.substr(r0 + 12 * 3, BdfWriter::kAnnotationSamples * 3);
  std::string tal1 = b.substr(r1 + 12 * 3, BdfWriter::kAnnotationSamples * 3);
  // The record's own start time comes first, then its markers in order of time; frame 2 is 0.05 s.
  // The rest of the annotation signal must be zero bytes.
  std::string want0 = TalText("+0", "") + TalText("+0.025", "first") + TalText("+0.05", "second");
  EXPECT_EQ(tal0, want0 + std::string(tal0.size() - want0.size(), '\0'));
  // Onsets count from the start of the file, not of the record: frame 6 is 0.15 s although record
  // 1 begins at 0.1 s.
  std::string want1 = TalText("+0.1", "") + TalText("+0.15", "third");
  EXPECT_EQ(tal1, want1 + std::string(tal1.size() - want1.size(), '\0'));
}

// Before Close, every half second of data is on disk whole: the BDF's
// records under a header that counts them, the CSV's rows; a kill at any
// moment keeps that much.
TEST(BdfWriter, HalfSecondsReachTheDiskWholeBeforeClose) {
  fs::path bdfPath = TempFile("live.bdf"), csvPath = TempFile("live.csv");
  BdfWriter bdf;
  CsvWriter csv;
  std::string error;
  std::vector<FileChannel> signals = FileChannels({{"Counter", 0}}, "Telvar-4");
  ASSERT_TRUE(bdf.Open(bdfPath.string(), signals, 40, {2026, 1, 2, 3, 4, 5}, {}, &error)) << error;
  ASSERT_TRUE(csv.Open(csvPath.string(), {"Counter"}, &error)) << error;
  csv.SetRate(40);
  // Three header blocks: the file's, the counter's and the annotation signal's.
  const size_t header = 256 * 3, record = (4 + BdfWriter::kAnnotationSamples) * 3;  // 0.1 s records of 4 frames
  const struct {
    size_t frames, bdfRecords, csvRows;  // after that many frames in all
  } steps[] = {{19, 0, 0}, {1, 5, 20}, {27, 10, 40}, {13, 15, 60}};
  // Half a second at 40 Hz is 20 frames or 5 records. The running totals are 19, 20, 47 and 60
  // frames, so the steps stop just short of a boundary, on it, 7 frames past one and on one again;
  // the expected counts are those of the last full half second.
  size_t total = 0;
  for (const auto& s : steps) {
    for (size_t f = 0; f < s.frames; ++f, ++total) {
      float v = static_cast<float>(total);
      // Frames go in one at a time, so a flush must depend on the total so far and not on the size
      // of a call.
      bdf.Write(&v, 1);
      csv.Write(&v, 1);
    }
    std::string b = ReadFile(bdfPath);
    EXPECT_EQ(b.size(), header + s.bdfRecords * record) << total;
    // A count of -1 is the format's way to say that the number of records is not yet known. It
    // stands until the first half second is on disk.
    EXPECT_EQ(Trim(b.substr(236, 8)), s.bdfRecords ? std::to_string(s.bdfRecords) : "-1") << total;
    std::string rows = ReadFile(csvPath);
    EXPECT_EQ(static_cast<size_t>(std::count(rows.begin(), rows.end(), '\n')), s.csvRows + 1) << total;
    // The file ends in a line break, so the last row on disk is a whole one. The extra line in the
    // count above is the column header.
    EXPECT_EQ(rows.back(), '\n');
  }
  ASSERT_TRUE(bdf.Close(&error)) << error;
  ASSERT_TRUE(csv.Close(&error)) << error;
  EXPECT_EQ(Trim(ReadFile(bdfPath).substr(236, 8)), "15");
  EXPECT_EQ(csv.rowsOnDisk(), 60u);
}

// Two markers of the greatest length share frame 0, but an annotation signal has room for one
// beside the start time. The second moves to the next record and must keep its own onset, "+0",
// even though that record starts at 0.1 s.
TEST(BdfWriter, MarkersWithoutRoomWaitForTheNextRecord) {
  fs::path path = TempFile("full.bdf");
  BdfWriter w;
  std::string error;
  ASSERT_TRUE(w.Open(path.string(), FileChannels({{"Counter", 0}}, ""), 10, {2026, 1, 1, 0, 0, 0}, {}, &error));
  // Longest texts: one per record fits beside the time-keeping entry, even
  // with a ten-digit onset.
  std::string longest(BdfWriter::kMaxMarkerBytes, 'x');
  w.Annotate(0, longest);
  // The three extra characters go past kMaxMarkerBytes and must be dropped.
  w.Annotate(0, longest + "cut");
  const float f[3] = {0, 1, 2};
  w.Write(f, 3);  // three records of one frame
  ASSERT_TRUE(w.Close(&error));
  EXPECT_EQ(w.markersWritten(), 2u);
  std::string b = ReadFile(path);
  const size_t r0 = 256 * 3, record = (1 + BdfWriter::kAnnotationSamples) * 3;
  std::string m = std::string("+0\x14") + longest + "\x14";
  // 3 bytes for the one counter sample, then 5 for the start time entry "+0", 0x14, 0x14 and zero.
  EXPECT_EQ(b.substr(r0 + 3 + 5, m.size()), m);
  EXPECT_EQ(b.substr(r0 + record + 3 + 7, m.size()), m);  // after "+0.1\x14\x14\0", cut to the longest
  // A zero right after the text's end mark shows that nothing of "cut" was stored.
  EXPECT_EQ(b[r0 + record + 3 + 7 + m.size()], '\0');
}

// An empty subfield becomes X, because readers find the subfields by position. Bytes outside ASCII
// become one underscore each, so a two-byte UTF-8 letter gives two. The whole line is cut at 80
// characters: a code of 100 characters fills it and leaves no room for the subfields after it.
TEST(BdfWriter, IdentificationFieldsAreEdfSafe) {
  const struct {
    BdfSubject subject;
    std::string patient;
  } cases[] = {
      {{}, "X X X X"},
      {{"P-7", "", "", ""}, "P-7 X X X"},
      {{"a b", "M", "01-JAN-1990", "M\xC3\xBCller Jos\xC3\xA9"}, "a_b M 01-JAN-1990 M__ller_Jos__"},
      {{std::string(100, 'c'), "F", "", ""}, std::string(80, 'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(PatientField(c.subject), c.patient);
  EXPECT_EQ(RecordingField({2026, 3, 9, 0, 0, 0}, "Telvar-4 SN934000101", ""), "Startdate 09-MAR-2026 X X Telvar-4_SN934000101");
  std::string r = RecordingField({2026, 3, 9, 0, 0, 0}, "", std::string(90, 'n'));
  // The fixed words up to the note take 28 characters, so 52 of the 90 remain.
  EXPECT_EQ(r.size(), 80u);
  EXPECT_EQ(r.substr(0, 30), "Startdate 09-MAR-2026 X X X nn");
}

TEST(BdfWriter, EncodeRoundsClipsAndReadsBackExactly) {
  const ChannelUnit& uv = UnitForType(1);
  const struct {
    float value;
    int32_t digital;
    bool clipped;
  } cases[] = {
      {0.0f, 0, false},          {1.0f, 32, false},         {-1.0f, -32, false},
      {0.03125f, 1, false},      {0.047f, 2, false},        {-0.047f, -2, false},
      {262143.0f, 8388576, false}, {262143.5f, 8388576, true}, {-262144.0f, -8388608, false},
      {-300000.0f, -8388608, true}, {std::nanf(""), 0, true},  {INFINITY, 8388576, true},
  };
  for (const auto& c : cases) {
    bool clipped = false;
    EXPECT_EQ(BdfWriter::Encode(c.value, uv, &clipped), c.digital) << c.value;
    EXPECT_EQ(clipped, c.clipped) << c.value;
  }
  // A reader computes phys = physMin + (d - digMin) * gain: for every type
  // the gain is the step exactly and the offset 0.
  for (int type = 0; type <= 5; ++type) {
    const ChannelUnit& u = UnitForType(type);
    // For uV this is 524287 / 16777184, which is 1/32 exactly, so the comparison below needs no
    // tolerance. Changing one limit of a unit without its partner would break it.
    double gain = (static_cast<double>(u.physicalMax) - u.physicalMin) / (static_cast<double>(u.digitalMax) - u.digitalMin);
    EXPECT_EQ(gain, u.step()) << type;
    // Digital 0 has to read back as physical 0. For uV: -262144 + 8388608 / 32 = 0.
    EXPECT_EQ(u.physicalMin + (0.0 - u.digitalMin) * gain, 0.0) << type;
    EXPECT_GE(u.digitalMin, -8388608);
    EXPECT_LE(u.digitalMax, 8388607);
  }
  bool clipped;
  EXPECT_EQ(BdfWriter::Encode(16383.0f, UnitForType(4), &clipped), 16383 * 256);  // counters stay whole
  // 2048 steps per mV: 1.5 * 2048 = 3072.
  EXPECT_EQ(BdfWriter::Encode(1.5f, UnitForType(3), &clipped), 3072);
}

// A record must hold a whole number of frames, and its length is given in ticks of 100 ns. 500 Hz
// fits 50 frames into 0.1 s; 512 Hz does not divide by ten and takes 64 frames in 0.125 s. 333 Hz
// has no shorter length that works and gets a full second.
TEST(BdfWriter, ShortRecordsWhereTheRateAllows) {
  const struct {
    uint32_t rate, frames;
    uint64_t ticks;
  } cases[] = {{512, 64, 1250000}, {500, 50, 1000000}, {256, 32, 1250000}, {4096, 512, 1250000},
               {250, 25, 1000000}, {2, 1, 5000000}, {4, 1, 2500000}, {333, 333, 10000000}, {1, 1, 10000000}};
  for (const auto& c : cases) {
    uint32_t frames = 0;
    uint64_t ticks = 0;
    BdfWriter::RecordLength(c.rate, &frames, &ticks);
    EXPECT_EQ(frames, c.frames) << c.rate;
    EXPECT_EQ(ticks, c.ticks) << c.rate;
    // Cross-multiplied in integers, so no rounding can hide a mismatch: 64 * 10000000 = 1250000 *
    // 512.
    EXPECT_EQ(frames * 10000000ull, ticks * c.rate) << c.rate;  // whole frames, exactly
  }
}

TEST(CsvWriter, HeaderQuotingAndValuesThatReadBack) {
  fs::path path = TempFile("a.csv");
  CsvWriter w;
  std::string error;
  ASSERT_TRUE(w.Open(path.string(), {"Fp1 [uV]", "a,b", "say \"hi\""}, &error));
  w.SetRate(250);
  // Two frames of three channels, one frame after the other. The values need different numbers of
  // digits, and 1e-7 would vanish in a fixed format with few decimals.
  const float frames[] = {0.1f, -12345.678f, 1e-7f, 3.0f, 0.0f, -0.5f};
  // The first host time rounds to zero from below, where a plain format would print a minus sign;
  // the second, 0.0040126, must round up to 0.004013.
  const double host[] = {-0.0000001, 0.0040126};
  w.Write(frames, 2, host);
  ASSERT_TRUE(w.Close(&error));
  std::istringstream in(ReadFile(path));
  std::string line;
  std::getline(in, line);
  // A name with a comma or a quote is put in quotes, and a quote inside it is doubled.
  EXPECT_EQ(line, "frame,time_s,host_time_s,Fp1 [uV],\"a,b\",\"say \"\"hi\"\"\"");
  for (int f = 0; f < 2; ++f) {
    ASSERT_TRUE(std::getline(in, line));
    std::istringstream row(line);
    std::string cell;
    // Splitting at commas works for the data rows because their cells are plain numbers; the
    // header row is compared whole for that reason.
    std::getline(row, cell, ',');
    EXPECT_EQ(cell, std::to_string(f));
    std::getline(row, cell, ',');
    EXPECT_EQ(cell, f == 0 ? "0.000000" : "0.004000");
    std::getline(row, cell, ',');
    EXPECT_EQ(cell, f == 0 ? "0.000000" : "0.004013");  // whole microseconds, no "-0"
    for (int c = 0; c < 3; ++c) {
      ASSERT_TRUE(std::getline(row, cell, ','));
      // Compared exactly: the text must carry enough digits to give back the same float.
      EXPECT_EQ(std::strtof(cell.c_str(), nullptr), frames[f * 3 + c]) << cell;
    }
  }
  EXPECT_FALSE(std::getline(in, line));
}

// One thread pushes single frames while another takes whole chunks. The queue starts small, with
// chunks of 64 frames, so that over 20000 frames chunks must be reused or added. Every value
// equals its position in the stream, which makes a lost, doubled or swapped frame visible.
TEST(FrameQueue, KeepsOrderAcrossThreadsAndGrowsInsteadOfDropping) {
  const size_t nc = 3, total = 20000;
  FrameQueue q(nc, 64, 2);
  std::vector<float> seen;
  std::thread consumer([&] {
    for (;;) {
      auto c = q.Pop(std::chrono::milliseconds(50));
      if (!c) {
        // An empty result can mean a timeout or the end of the data. Finished tells them apart;
        // leaving on the first empty result could lose frames still to come.
        if (q.Finished()) break;
        continue;
      }
      // The last chunk is partly filled, so the number of valid values comes from its frame count
      // and not from the size of its buffer.
      seen.insert(seen.end(), c->values.begin(), c->values.begin() + c->frames * nc);
      // The values are copied out first, because this hands the chunk back for reuse.
      q.Recycle(std::move(c));
    }
  });
  float frame[nc];
  for (size_t f = 0; f < total; ++f) {
    // The largest value is 59999, far below 2^24, so each one is exact as a float.
    for (size_t c = 0; c < nc; ++c) frame[c] = static_cast<float>(f * nc + c);
    q.Push(frame, 1);
  }
  // 312 full chunks hold 19968 frames; the last 32 sit in a chunk that is not full, and the flush
  // passes them on before the queue closes.
  q.Flush();  // 20000 is no multiple of 64: the last chunk is partial
  q.Close();
  consumer.join();
  ASSERT_EQ(seen.size(), total * nc);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<float>(i)) << i;
  EXPECT_EQ(q.pushed(), total);
  EXPECT_EQ(q.dropped(), 0u);

  // A writer that does not keep up: the queue grows past what was allocated.
  FrameQueue slow(1, 4, 1);
  for (int f = 0; f < 100; ++f) {
    float v = static_cast<float>(f);
    slow.Push(&v, 1);
  }
  // Nothing has been popped yet, so no chunk came back for reuse: 100 frames in chunks of 4 need
  // 25.
  EXPECT_EQ(slow.chunksAllocated(), 25u);
  slow.Close();
  size_t frames = 0;
  while (auto c = slow.Pop(std::chrono::milliseconds(0))) frames += c->frames;
  // Closing does not discard what is queued. Pop still returns each chunk and then an empty
  // result, which ends the loop.
  EXPECT_EQ(frames, 100u);
}

// The counter runs from 0 to 16383. A gap's size is the value minus the expected one, modulo
// 16384: after 5 comes 6, so an 8 skips 2, and a second 5 skips 16383. A 0 out of turn is a
// missing sample and still moves the expectation on: in 5, 0, 0, 12 the zeros stand for 6 and 7,
// and 12 instead of 8 skips 4.
TEST(CounterCheck, WrapIsContinuousZerosAreMissingOtherStepsAreGaps) {
  const struct {
    std::vector<float> values;
    bool valid;
    uint64_t gaps, skipped, missing;
  } cases[] = {
      {{16381, 16382, 16383, 0, 1, 2}, true, 0, 0, 0},
      {{0, 1, 2}, true, 0, 0, 0},
      {{5, 8, 9}, true, 1, 2, 0},
      {{16383, 2}, true, 1, 2, 0},
      {{5, 5, 6}, true, 1, 16383, 0},   // a repeat: the counter went round
      {{7, 3}, true, 1, 16379, 0},
      {{5, 0, 7, 8}, true, 0, 0, 1},    // one sample marked missing
      {{5, 0, 0, 0, 9}, true, 0, 0, 3},
      {{5, 0, 0, 12}, true, 1, 4, 2},   // missing, then a gap
      {{16383, 0, 1}, true, 0, 0, 0},   // a real 0 at the wrap
      {{1, 2, 2.5f, 9}, false, 0, 0, 0},
      {{1, 16384}, false, 0, 0, 0},
      {{-1}, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    CounterCheck k;
    for (float v : c.values) k.Feed(v);
    std::string what;
    for (float v : c.values) what += std::to_string(static_cast<int>(v)) + " ";
    EXPECT_EQ(k.valid(), c.valid) << what;
    // A value that is not whole or lies outside the range makes the channel no counter at all;
    // those rows expect all counts to stay 0.
    EXPECT_EQ(k.gaps(), c.gaps) << what;
    EXPECT_EQ(k.skipped(), c.skipped) << what;
    EXPECT_EQ(k.missing(), c.missing) << what;
  }
}

TEST(Options, CommandLines) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
  };
  // The refused lines cover a missing or unknown command, two commands, an unknown option, an
  // option without its value, and numbers that are zero, negative, too large or followed by
  // letters. For the dates, 2000 was a leap year and 1900 was not, so February 29 passes in one
  // and fails in the other.
  const Case cases[] = {
      {{"info"}, true},
      {{"record", "--rate", "250", "--seconds", "2.5", "--out", "x", "--svg", "x.svg"}, true},
      {{"--library", "lib.dll", "info", "--search", "bluetooth", "--serial", "938000123"}, true},
      {{}, false},
      {{"list"}, false},
      {{"info", "--search", "com"}, false},
      {{"info", "--serial", "-5"}, false},
      {{"info", "--serial", "12ab"}, false},
      {{"info", "--serial", "99999999999999999999"}, false},
      {{"record", "--rate", "0"}, false},
      {{"record", "--rate", "4294968"}, false},
      {{"record", "--seconds", "0"}, false},
      {{"record", "--seconds"}, false},
      {{"record", "--out", ""}, false},
      {{"info", "record"}, false},
      {{"info", "--bogus"}, false},
      {{"--version"}, true},
      {{"record", "--overwrite", "--marker-stdin", "--subject", "S01", "--subject-sex", "F",
        "--subject-birthdate", "2000-02-29", "--subject-name", "Jo", "--note", "rest"}, true},
      {{"record", "--subject-sex", "x"}, false},
      {{"record", "--subject-birthdate", "1900-02-29"}, false},
      {{"record", "--subject-birthdate", "17.05.1980"}, false},
      {{"record", "--subject-birthdate", "1980-13-01"}, false},
      {{"record", "--note"}, false},
  };
  for (const auto& c : cases) {
    // The parser expects the program's name first, as main receives it.
    std::vector<const char*> argv = {"brevanix_host"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Options o;
    std::string error;
    EXPECT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error), c.ok)
        << (c.args.empty() ? "(none)" : c.args[0]) << " " << error;
    // An error text is present exactly when parsing fails, so a caller can print it without a
    // further check.
    EXPECT_EQ(error.empty(), c.ok) << error;
  }
  Options o;
  std::string error;
  const char* argv[] = {"h", "record", "--search", "usb", "--serial", "938000123", "--rate", "1000", "--seconds", "3"};
  ASSERT_TRUE(ParseOptions(10, argv, &o, &error));
  EXPECT_EQ(o.searchMode, 2);
  EXPECT_EQ(o.serial, 938000123);
  EXPECT_EQ(o.rate, 1000u);
  EXPECT_EQ(o.seconds, 3.0);
  Options d;
  const char* dated[] = {"h", "record", "--subject-birthdate", "1980-05-17"};
  ASSERT_TRUE(ParseOptions(4, dated, &d, &error));
  // The command line takes the date as year-month-day, and the parser turns it into the form that
  // the BDF patient line uses.
  EXPECT_EQ(d.subjectBirthdate, "17-MAY-1980");
  EXPECT_FALSE(d.overwrite);
  Options b;
  const char* bt[] = {"h", "info", "--search", "bluetooth"};
  ASSERT_TRUE(ParseOptions(4, bt, &b, &error));
  EXPECT_EQ(b.searchMode, 1);
  EXPECT_EQ(b.rate, 512u);
  EXPECT_LT(b.seconds, 0);  // until Ctrl-C
}

// Each operation has its own list of known codes. A listed code gets a sentence that names the
// number and differs from the others of the same operation; -6 is in none of the lists and must
// fall through to the sentence for unexpected codes.
TEST(StatusSentence, EveryDocumentedCodeHasItsOwnSentence) {
  const struct {
    Operation op;
    std::vector<int32_t> codes;
  } table[] = {
      {Operation::Init, {0, -1, -3, -7}},
      {Operation::Start, {0, -1, -2, -4, -5, -7}},
      {Operation::Stop, {0, -1, -7}},
  };
  for (const auto& t : table) {
    std::vector<std::string> seen;
    for (int32_t code : t.codes) {
      std::string s = StatusSentence(t.op, code);
      EXPECT_EQ(s.find("unexpected"), std::string::npos) << s;
      EXPECT_NE(s.find("returned " + std::to_string(code) + ":"), std::string::npos) << s;
      // Only the part from the colon on is compared. The part before it contains the code, so
      // whole sentences would differ even if the explanations were the same.
      for (const auto& other : seen) EXPECT_NE(s.substr(s.find(':')), other.substr(other.find(':')));
      seen.push_back(s);
    }
    EXPECT_NE(StatusSentence(t.op, -6).find("unexpected"), std::string::npos);
  }
}

// Counts matches that do not overlap, since the search goes on behind each one. The text to look
// for must not be empty: the position would then not move and the loop would not end.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// The window is 2.5 s at 100 Hz, so 250 of the 300 frames are drawn. The counter channel is a
// ramp, which lets its printed range, 0 to 249, show where the drawing stopped.
TEST(SvgWriter, TitleScaleBarsGridAndTheWindow) {
  SvgWriter svg({{"Fp1 <L>", "uV"}, {"Fp2", "uV"}, {"AUX1", "mV"}, {"Counter", ""}}, 100, 2.5,
                {"Telvar-10 MKII", "938000101", {2026, 12, 18, 9, 5, 7}});
  std::vector<float> frames;
  for (int f = 0; f < 300; ++f) {
    frames.push_back(std::sin(f * 0.1f) * 50);
    frames.push_back(std::sin(f * 0.2f) * 50);
    frames.push_back(std::sin(f * 0.05f) * 200);
    frames.push_back(static_cast<float>(f));
  }
  svg.Add(frames.data(), 300);
  std::string text = svg.Render();
  EXPECT_NE(text.find("Fp1 &lt;L&gt;"), std::string::npos);
  EXPECT_NE(text.find("Telvar-10 MKII, serial 938000101"), std::string::npos);
  EXPECT_NE(text.find("Started 2026-12-18 09:05:07; first 2.5 s, 250 frames at 100 Hz"), std::string::npos);
  EXPECT_NE(text.find("0 .. 249"), std::string::npos);  // the window, not all 300 frames
  EXPECT_EQ(Count(text, "<polyline"), 4u);
  // One scale bar per unit, the micro sign spelt out.
  EXPECT_EQ(Count(text, "stroke-width=\"2\""), 2u);
  EXPECT_NE(text.find(">50 \xC2\xB5V</text>"), std::string::npos);
  EXPECT_NE(text.find(">200 mV</text>"), std::string::npos);
  EXPECT_EQ(text.find("uV"), std::string::npos);
  // A grid line per second, 0 to 2; the labels stay inside the picture.
  EXPECT_EQ(Count(text, "stroke=\"#e4e4e4\""), 3u);
  for (const char* label : {">0 s<", ">1 s<", ">2 s<"}) EXPECT_NE(text.find(label), std::string::npos) << label;

  // Here the window is a whole number of seconds, so the last grid line and its label fall on the
  // right edge, where centred text could stick out.
  SvgWriter full({{"C", ""}}, 10, 10, {"M", "", {2026, 1, 1, 0, 0, 0}});
  std::vector<float> ramp(100);
  for (int f = 0; f < 100; ++f) ramp[f] = static_cast<float>(f);
  full.Add(ramp.data(), 100);
  std::string t = full.Render();
  size_t last = t.find(">10 s<");
  ASSERT_NE(last, std::string::npos);
  // Goes back from the label to the start of its own text element; the 9 is the length of the
  // searched piece, which leaves the position on the number.
  size_t x = t.rfind("<text x=\"", last) + 9;
  // Centred, "10 s" reaches about 12 px right of its x: within the picture.
  EXPECT_LE(std::stod(t.substr(x)) + 12, 1200.0) << t.substr(x, 40);
}

// The numbers after `key="` in the text, in order.
std::vector<double> Attributes(const std::string& text, const std::string& key) {
  std::vector<double> out;
  // The key may be a longer piece of markup, which picks out certain elements: with a rect's fixed
  // x in front, only the y values of those rects are collected. The + 2 steps over the equals sign
  // and the quote.
  for (size_t at = text.find(key + "=\""); at != std::string::npos; at = text.find(key + "=\"", at + 1))
    out.push_back(std::stod(text.substr(at + key.size() + 2)));
  return out;
}

// Runs the same drawing with titles from empty to far too long for the picture. The layout's boxes
// are checked against the edges and each other, and then against the text that was really drawn,
// so a layout that is right but not used would fail too.
TEST(SvgWriter, TitleTextsNeverOverlapMarkersAreDrawnTracesStayInTheirLanes) {
  const std::string longModel(70, 'M'), longSerial(40, '9');
  const struct {
    std::string model, serial;
  } titles[] = {{"Telvar-10 MKII", "938000101"}, {longModel, "938000101"}, {"Telvar-10 MKII", longSerial},
                {longModel + longModel, longSerial}, {"", ""}};
  for (const auto& t : titles) {
    SvgWriter svg({{"Fp1", "uV"}, {"Fp2", "uV"}, {"AUX1", "mV"}, {"AUX2", "mV"}, {"AUX4", "mV"}, {"Counter", ""}}, 100,
                  4, {t.model, t.serial, {2026, 12, 18, 9, 5, 7}});
    std::vector<float> frames;
    for (int f = 0; f < 400; ++f) {
      const float s = std::sin(f * 0.3f);
      for (float peak : {50.f, 40.f, 100.f, 100.f, 400.f}) frames.push_back(s * peak);  // AUX4: 4x the others
      frames.push_back(static_cast<float>(f * 26));                                     // 0 .. 10374
    }
    svg.Add(frames.data(), 400);
    // The first three markers are 0.02 s apart and crowd their labels. 399 is the last frame of
    // the 4 s window and 400 the first one outside it.
    for (uint64_t m : {10u, 12u, 14u, 200u, 399u, 400u}) svg.Mark(m, "marker " + std::to_string(m));
    std::string text = svg.Render();
    SCOPED_TRACE(t.model + " / " + t.serial);

    auto boxes = svg.TitleLayout();
    ASSERT_EQ(boxes.size(), 2u);
    auto labels = svg.MarkerLayout();
    EXPECT_EQ(labels.size(), 5u);  // frame 400 is past the window
    // Titles and marker labels go into one list so that they are also tested against each other.
    boxes.insert(boxes.end(), labels.begin(), labels.end());
    for (size_t a = 0; a < boxes.size(); ++a) {
      EXPECT_GE(boxes[a].left, 0) << boxes[a].text;
      EXPECT_LE(boxes[a].right, 1200) << boxes[a].text;
      // Drawn where the layout put it.
      char at[64];
      // One decimal, as in the picture; with another format the search would not find the element.
      std::snprintf(at, sizeof at, "<text x=\"%.1f\" y=\"%.1f\"", boxes[a].x, boxes[a].baseline);
      size_t drawn = text.find(at);
      ASSERT_NE(drawn, std::string::npos) << at;
      // The closing tag, 7 characters, is compared as well, so a text that was cut or runs on does
      // not match.
      EXPECT_EQ(text.substr(text.find('>', drawn) + 1, boxes[a].text.size() + 7), boxes[a].text + "</text>");
      for (size_t b = a + 1; b < boxes.size(); ++b) {
        // Two boxes are apart if they clear each other on either axis; edges may touch.
        bool apart = boxes[a].right <= boxes[b].left || boxes[b].right <= boxes[a].left ||
                     boxes[a].bottom <= boxes[b].top || boxes[b].bottom <= boxes[a].top;
        // Three markers 0.02 s apart share the label rows; beyond them only.
        EXPECT_TRUE(apart) << boxes[a].text << " / " << boxes[b].text;
      }
    }
    EXPECT_NE(boxes[1].text.find("Started 2026-12-18 09:05:07"), std::string::npos);
    EXPECT_EQ(Count(text, "class=\"marker\""), 5u);
    EXPECT_NE(text.find("0 .. 10374"), std::string::npos);

    // Every trace inside its lane (the clip rectangle of its row).
    std::vector<double> laneTop = Attributes(text, "<rect x=\"190\" y");
    ASSERT_EQ(laneTop.size(), 6u);
    size_t at = 0;
    for (size_t lane = 0; lane < 6; ++lane) {
      // The search continues from the previous lane's position, so each pass reads the next
      // polyline, in the order of the lanes.
      at = text.find("points=\"", at) + 8;
      std::istringstream points(text.substr(at, text.find('"', at) - at));
      for (std::string pt; points >> pt;) {
        double y = std::stod(pt.substr(pt.find(',') + 1));
        EXPECT_GE(y, laneTop[lane]) << lane;
        EXPECT_LE(y, laneTop[lane] + 44) << lane;
      }
    }
  }
}

// Four significant digits, except that larger whole numbers keep all of theirs: 1234.56 becomes
// 1235, but 10240 stays 10240. Negative zero loses its sign, and very small or large values use an
// exponent.
TEST(SvgWriter, NumbersAsPeopleWriteThem) {
  const struct {
    double value;
    const char* text;
  } cases[] = {{10240, "10240"}, {-0.0, "0"}, {99.987, "99.99"}, {-0.0012346, "-0.001235"}, {1234.56, "1235"},
               {0.5, "0.5"},     {1e-6, "1e-06"}, {2.5e15, "2.5e+15"}};
  for (const auto& c : cases) EXPECT_EQ(SvgWriter::Readable(c.value), c.text) << c.value;
}

// The result is the largest 1, 2 or 5 times a power of ten that is not above the limit: 99 gives
// 50, 49.9 gives 20. A limit of 0 gives 0. The tolerance is there because steps such as 0.2 have
// no exact binary form.
TEST(SvgWriter, NiceScaleSteps) {
  const struct {
    double limit, step;
  } cases[] = {{100, 100}, {99, 50}, {49.9, 20}, {19, 10}, {0.3, 0.2}, {7.5, 5}, {1, 1}, {0, 0}};
  for (const auto& c : cases) EXPECT_NEAR(SvgWriter::NiceStep(c.limit), c.step, 1e-12) << c.limit;
}

// Takes one recording through Open, Begin, pushed frames and End, with all four outputs switched
// on, and checks that the counters and the files agree. The limit of 1235 frames is 247 records of
// 5, so the BDF file has no remainder to leave out.
TEST(Recorder, KeepsTheFramesUpToItsLimitInEveryFileAndTheMarkers) {
  fs::path dir = TempFile("x").parent_path();
  RecorderFiles files;
  files.csv = (dir / "r.csv").string();
  files.bdf = (dir / "r.bdf").string();
  files.svg = (dir / "r.svg").string();
  files.events = (dir / "r.events.tsv").string();
  files.svgSeconds = 1.0;
  files.model = "Telvar-4";
  Recorder rec({{"EEG 1", 1}, {"Counter", 0}}, files);
  std::string error;
  ASSERT_TRUE(rec.Open(&error)) << error;
  // 50 Hz: records of 5 frames; the recording keeps 1235 frames.
  ASSERT_TRUE(rec.Begin(50, {2026, 1, 2, 3, 4, 5}, 1235, &error)) << error;
  rec.AddMarker(25, "a\ttab");  // texts come cleaned by MarkerText; kept as given
  // A marker exactly at the limit, 24.7 s, is still accepted; one frame later it counts as late.
  rec.AddMarker(1235, "at the end");
  rec.AddMarker(1236, "too late");
  for (int f = 0; f < 1300; ++f) {
    // The counter starts at 16000 and wraps at f = 384, which must not be taken for a gap.
    float frame[2] = {static_cast<float>(f % 7), static_cast<float>((f + 16000) % 16384)};
    // Skips the push but lets the counter run on, so the recorder sees one gap of one sample.
    if (f == 600) continue;  // one lost sample
    rec.queue().Push(frame, 1);
  }
  ASSERT_TRUE(rec.End(&error)) << error;
  EXPECT_EQ(rec.written(), 1235u);
  // 1299 frames were pushed and 1235 kept, which leaves 64 beyond the end.
  EXPECT_EQ(rec.beyondEnd(), 1299u - 1235u);
  EXPECT_EQ(rec.gaps(), 1u);
  EXPECT_EQ(rec.skipped(), 1u);
  EXPECT_EQ(rec.markers(), 2u);
  EXPECT_EQ(rec.markersLate(), 1u);
  EXPECT_EQ(rec.bdfRecords(), 247u);
  EXPECT_EQ(rec.bdfUnwritten(), 0u);
  EXPECT_EQ(rec.bdfMarkersLeft(), 1u);  // at 24.7 s, the end: in no record
  std::istringstream csv(ReadFile(files.csv));
  std::string line;
  size_t rows = 0;
  std::getline(csv, line);
  EXPECT_EQ(line, "frame,time_s,host_time_s,EEG 1 [uV],Counter");
  while (std::getline(csv, line)) ++rows;
  EXPECT_EQ(rows, 1235u);
  // Four header blocks (file, two channels, annotations), then 247 records of 5 samples per
  // channel and the annotation samples, 3 bytes each.
  EXPECT_EQ(ReadFile(files.bdf).size(), 256u * 4 + 247u * (5 * 2 + BdfWriter::kAnnotationSamples) * 3);
  // The events file also holds the marker at the very end, for which the BDF file has no record:
  // 1235 / 50 = 24.7 s.
  EXPECT_EQ(ReadFile(files.events), "onset\tduration\ttext\n0.5\t0\ta\ttab\n24.7\t0\tat the end\n");
  EXPECT_NE(ReadFile(files.svg).find("50 frames at 50 Hz"), std::string::npos);
}

// Starts without a limit and sets one while frames are coming in, as an interrupt would. At 40 Hz
// a record has 4 frames, so 12 is the first record end after the 10 frames already pushed, and the
// last 8 frames must be left out.
TEST(Recorder, AnInterruptedRecordingEndsOnTheRecordUnderWay) {
  fs::path dir = TempFile("y").parent_path();
  RecorderFiles files;
  files.csv = (dir / "i.csv").string();
  files.bdf = (dir / "i.bdf").string();
  files.events = (dir / "i.events.tsv").string();
  Recorder rec({{"Counter", 0}}, files);
  std::string error;
  ASSERT_TRUE(rec.Open(&error)) << error;
  ASSERT_TRUE(rec.Begin(40, {2026, 1, 2, 3, 4, 5}, Recorder::kNoLimit, &error)) << error;
  for (int f = 0; f < 10; ++f) {
    float v = static_cast<float>(f);
    rec.queue().Push(&v, 1);
  }
  rec.SetLimit(12);   // Ctrl-C after 10 frames: on to the end of the third record
  rec.SetLimit(400);  // never raised again
  for (int f = 10; f < 20; ++f) {
    float v = static_cast<float>(f);
    rec.queue().Push(&v, 1);
  }
  ASSERT_TRUE(rec.End(&error)) << error;
  EXPECT_EQ(rec.limit(), 12u);
  EXPECT_EQ(rec.written(), 12u);
  EXPECT_EQ(rec.bdfRecords(), 3u);
}

// The limit of 400 is not reached: the data stops after 10 frames, two full records and 2 frames
// more. The BDF file leaves these 2 out and counts them, while the CSV keeps all 10 rows under its
// header.
TEST(Recorder, DataThatEndsInsideARecordStaysInTheCsv) {
  fs::path dir = TempFile("z").parent_path();
  RecorderFiles files;
  files.csv = (dir / "s.csv").string();
  files.bdf = (dir / "s.bdf").string();
  files.events = (dir / "s.events.tsv").string();
  Recorder rec({{"Counter", 0}}, files);
  std::string error;
  ASSERT_TRUE(rec.Open(&error)) << error;
  ASSERT_TRUE(rec.Begin(40, {2026, 1, 2, 3, 4, 5}, 400, &error)) << error;
  for (int f = 0; f < 10; ++f) {
    float v = static_cast<float>(f);
    rec.queue().Push(&v, 1);
  }
  ASSERT_TRUE(rec.End(&error)) << error;
  EXPECT_EQ(rec.written(), 10u);
  EXPECT_EQ(rec.bdfRecords(), 2u);
  EXPECT_EQ(rec.bdfUnwritten(), 2u);
  size_t rows = 0;
  std::istringstream csv(ReadFile(files.csv));
  for (std::string line; std::getline(csv, line);) ++rows;
  EXPECT_EQ(rows, 11u);
}

// The label's prefix comes from the name as well as the type: ECG and EOGh get their own, while
// BIP1 of the same type as ECG becomes EEG. Only the exact name Digital turns into the trigger.
// Labels are cut to 16 characters with the prefix included, and a control character becomes an
// underscore.
TEST(FileChannels, LabelsTypesAndTransducers) {
  std::vector<RecordChannel> in = {{"Fp1", 1},    {"ECG", 2},     {"BIP1", 2},    {"EOGh", 1},     {"AUX1", 3},
                                   {"Digital", 4}, {"Digital2", 4}, {"Light", 4},  {"Weird\x01name", 0},
                                   {"AVeryLongChannelName", 1},     {"Counter", 0}};
  const struct {
    const char* label;
    const char* dimension;
    const char* transducer;
  } want[] = {
      {"EEG Fp1", "uV", "T4 ExG input"},
      {"ECG ECG", "uV", "T4 bipolar ExG input"},
      {"EEG BIP1", "uV", "T4 bipolar ExG input"},
      {"EOG EOGh", "uV", "T4 ExG input"},
      {"MISC AUX1", "mV", "T4 auxiliary voltage input"},
      {"Trigger", "", "T4 digital input"},
      {"MISC Digital2", "", "T4 sensor or digital input"},
      {"MISC Light", "", "T4 sensor or digital input"},
      {"MISC Weird_name", "", "T4 input of unknown kind"},
      {"EEG AVeryLongCha", "uV", "T4 ExG input"},
      {"MISC Counter", "", "T4 sample counter"},
  };
  std::vector<FileChannel> out = FileChannels(in, "T4");
  ASSERT_EQ(out.size(), in.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].label, want[i].label) << i;
    // The dimension is a C string, so its characters are compared and not the pointers.
    EXPECT_STREQ(out[i].unit.dimension, want[i].dimension) << i;
    EXPECT_EQ(out[i].transducer, want[i].transducer) << i;
  }
  // The trigger keeps whole numbers as they are: file sample = bits.
  bool clipped;
  EXPECT_EQ(BdfWriter::Encode(255.0f, out[5].unit, &clipped), 255);
  // Digital2 has the same type but not the trigger's unit: its step is 1/256, like the counter's.
  EXPECT_EQ(BdfWriter::Encode(255.0f, out[6].unit, &clipped), 255 * 256);
}

// The system's words for two of the failures.
#if defined(_WIN32)
#define NOT_A_DIRECTORY_TEXT "No such file or directory"
// These are string literals so that the compiler can join them to the file name in the table
// below.
#define IS_A_DIRECTORY_TEXT "Permission denied"
#else
// Using a plain file as a folder gives an error of its own on POSIX systems, while Windows reports
// that the path does not exist.
#define NOT_A_DIRECTORY_TEXT "Not a directory"
#define IS_A_DIRECTORY_TEXT "Is a directory"
#endif

// Claim has to be all or nothing. Where a case names the new file it comes first, so it can
// already have been created when a later path fails, and it must be gone again afterwards. The
// existing file must keep its content throughout, even when replacing it is allowed.
TEST(Outputs, ClaimedBeforeRecordingNeverOverwrittenUnlessAsked) {
  fs::path dir = TempFile("o").parent_path();
  fs::path old = dir / "old.csv";
  { std::ofstream(old) << "earlier recording"; }
  fs::path fresh = dir / "new.bdf";
  const struct {
    std::vector<std::string> paths;
    bool overwrite;
    Outputs::Result result;
    const char* message;
  } cases[] = {
      {{fresh.string(), old.string()}, false, Outputs::Result::Exists, "old.csv exists (pass --overwrite to replace it)"},
      {{fresh.string(), (dir / "missing" / "x.csv").string()}, false, Outputs::Result::Failed,
       "x.csv: No such file or directory"},
      {{fresh.string(), (old / "x.csv").string()}, false, Outputs::Result::Failed, "x.csv: " NOT_A_DIRECTORY_TEXT},
      {{fresh.string(), fresh.string()}, false, Outputs::Result::Failed, "two outputs are the same file"},
      {{dir.string()}, true, Outputs::Result::Failed, ": " IS_A_DIRECTORY_TEXT},
  };
  for (const auto& c : cases) {
    Outputs o;
    std::string error;
    EXPECT_EQ(o.Claim(c.paths, c.overwrite, &error), c.result) << c.message;
    // Only the end of the message is compared, as the folder's name changes from run to run.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(fresh)) << c.message;  // what it created is gone again
    EXPECT_EQ(ReadFile(old), "earlier recording");
  }
  Outputs o;
  std::string error;
  ASSERT_EQ(o.Claim({fresh.string(), old.string()}, true, &error), Outputs::Result::Ok) << error;
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(ReadFile(old), "earlier recording");  // replaced only once the recording runs
  // Release removes the file that Claim created but leaves the one that was there before.
  o.Release();
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(old));
}

TEST(EffectiveRate, OverTheTimeTheFramesSpan) {
  // 5 s at 512 Hz in reads of 64 frames every 0.125 s: the first read
  // arrives 0.125 s after the start, the last at 5 s.
  ArrivalClock clock;
  const int64_t ms = 1000000;
  // 40 reads of 64 frames. Times are in nanoseconds: reads are 125 ms apart, and the frames of one
  // read follow each other by 1 us.
  for (int r = 0; r < 40; ++r)
    for (int f = 0; f < 64; ++f) clock.Arrived(1, (125 + r * 125) * ms + f * 1000);
  ArrivalClock::Span s = clock.span();
  EXPECT_EQ(s.frames, 2560u);
  EXPECT_EQ(s.firstBurst, 64u);
  // From the first frame at 125 ms to the last at 5000 ms plus 63 us.
  EXPECT_NEAR(s.seconds, 4.875 + 63e-6, 1e-9);
  // The first read's frames were gathered before the span began, so they are left out of the
  // count: (2560 - 64) / 4.875 = 512.
  EXPECT_NEAR(s.rate(), 512.0, 0.01);
  EXPECT_LT(2560 / 5.03, 509.0);  // what frames / (start to stop) would have shown
  const struct {
    uint64_t frames, firstBurst;
    double seconds, rate;
  } cases[] = {{2560, 64, 4.875, 512}, {1000, 1, 1.998, 500}, {64, 64, 0, 0}, {10, 1, 0, 0}, {0, 0, 0, 0}};
  // Without a time span there is no rate, and 0 is returned instead of dividing by zero. With
  // single frames, 1000 over 1.998 s give 999 / 1.998 = 500.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(EffectiveRate(c.frames, c.firstBurst, c.seconds), c.rate) << c.frames;
}

// Control characters become spaces, and spaces at the ends are removed. Each byte that is not
// valid UTF-8 becomes a question mark, so an encoded surrogate gives three. The limit counts
// bytes, and the end is trimmed after the cut: "abc def" cut at 4 leaves "abc " and then "abc".
TEST(MarkerText, CleanedForTheAnnotationsAndTheEventsFile) {
  const struct {
    std::string line;
    size_t max;
    std::string text;
  } cases[] = {
      {"eyes closed\r\n", 100, "eyes closed"},
      {"  \t tab\there \x14\x15 ", 100, "tab here"},
      {"Augen zu \xC3\xBC", 100, "Augen zu \xC3\xBC"},
      {"bad \xFF\xC3 bytes \xED\xA0\x80", 100, "bad ?? bytes ???"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 4, "\xE2\x82\xAC"},  // never half a character
      {"abc def", 4, "abc"},
      {"   \r\n", 100, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MarkerText(c.line, c.max), c.text) << c.line;
}

}  // namespace
