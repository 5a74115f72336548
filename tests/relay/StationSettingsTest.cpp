/*
 * Tests the settings file of sixteen stations: two lines per station plus a final empty line, the
 * default each field takes, and how reading reports damage field by field in one-line findings and
 * keeps a copy of a damaged file. Writing must replace the file through a temporary file renamed
 * over it, keep its mode and symlinks, and leave the old file when the disk or the folder refuses.
 * The RelayServer tests check what is logged and said on standard error at start, when the file is
 * written at exit, and that an unreadable or non-regular file is never written over. Some tests
 * fork and drop to user nobody so permission checks hold under root.
 */
#include "relay/StationSettings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/ManualEventLoop.h"
#include "platform/MessageBox.h"
#include "relay/RelayServer.h"
#include "tests/relay/RelayTestSupport.h"

namespace stationhub::relay::testing {
namespace {

// Ends the test binary should a read or write ever block, so that a FIFO or a
// device under test fails the test instead of hanging it.
class Watchdog {
 public:
  // alarm sends SIGALRM after the given seconds, and its default action ends the process. The
  // destructor cancels the alarm so a later test is not ended by it.
  explicit Watchdog(unsigned seconds) { ::alarm(seconds); }
  ~Watchdog() { ::alarm(0); }
};

// Sixteen stations whose every field differs from its default and whose
// address and quantization differ from every other station's, so a value that
// lands in the wrong field or station shows.
SettingsRecords distinctRecords() {
  // No field takes its default. I-frame positions cycle 5, 4, 3 and never reach 2. Quantization
  // runs 10 to 25 and is unique per station. Frame-rate positions cycle 1 to 5 and never reach 0.
  SettingsRecords records;
  for (int s = 0; s < 16; ++s) {
    StationSettings& r = records[s];
    std::snprintf(r.address, sizeof(r.address), "10.1.0.%d", s + 1);
    r.used = 1;
    r.iFramePosition = 5 - s % 3;
    r.quantizationPosition = 10 + s;
    r.frameRatePosition = 1 + s % 5;
    r.videoMode = 1;
    // Channel s % 4 is off and the other three are on. For station 9 that is channel 1, so its
    // number line reads "1 5 19 5 1 1 0 1 1".
    for (int c = 0; c < 4; ++c) r.channelEnable[c] = c == s % 4 ? 0 : 1;
  }
  return records;
}

// Binary mode, so the bytes go out as given, NUL bytes and carriage returns included.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A substring match, since each finding carries the path prefix and further text around the part
// tested.
bool anyContains(const std::vector<std::string>& findings, const std::string& part) {
  return std::any_of(findings.begin(), findings.end(),
                     [&](const std::string& f) { return f.find(part) != std::string::npos; });
}

// Sorted names, so a test can compare the whole folder with a list and catch leftover temporary or
// copied files.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Station 3's used is set to 9 before the read. The defaults checked below prove that
// readSettingsFile resets every station even when the file is missing and it returns false.
TEST(StationSettingsTest, MissingFileGivesDefaultsAndWritesThirtyThreeLines) {
  TempDir dir;
  const std::string path = dir.file("Stationhub.cfg");
  SettingsRecords records;
  records[3].used = 9;
  EXPECT_FALSE(readSettingsFile(path, records));
  for (const StationSettings& s : records) {
    EXPECT_STREQ(s.address, "0.0.0.0");
    EXPECT_EQ(s.used, 0);
    EXPECT_EQ(s.iFramePosition, 2);        // shown as 32
    EXPECT_EQ(s.quantizationPosition, 3);  // shown as 7
    EXPECT_EQ(s.frameRatePosition, 0);
    EXPECT_EQ(s.videoMode, 0);
    for (int e : s.channelEnable) EXPECT_EQ(e, 0);
  }
  // loadSettingsFile reports where the records came from; a missing file gives kMissing and no
  // findings.
  const SettingsReadReport report = loadSettingsFile(path, records);
  EXPECT_EQ(report.source, SettingsReadReport::Source::kMissing);
  EXPECT_TRUE(report.findings.empty()) << "a missing file is not damage";
  ASSERT_TRUE(writeSettingsFile(path, records));
  std::string expected;
  // Each default station writes its address line and "0 2 3 0 0 0 0 0 0": 32 lines, then the final
  // empty line makes 33.
  for (int i = 0; i < 16; ++i) expected += "0.0.0.0\n0 2 3 0 0 0 0 0 0\n";
  expected += "\n";
  EXPECT_EQ(readFile(path), expected);
  EXPECT_EQ(readLines(path).size(), 33u);
}

TEST(StationSettingsTest, WrittenFileReadsBackByteForByteWithoutFindings) {
  TempDir dir;
  const std::string path = dir.file("Stationhub.cfg");
  SettingsRecords records = distinctRecords();
  std::snprintf(records[0].address, sizeof(records[0].address), "127.0.0.2");
  std::snprintf(records[1].address, sizeof(records[1].address), "%s",
                "camera-yard-29-characters.lo");  // 28 characters
  std::snprintf(records[2].address, sizeof(records[2].address), "%s",
                "camera-yard-29-characters.loc");                          // the longest, 29
  std::snprintf(records[3].address, sizeof(records[3].address), "12345");  // digits only
  // Out-of-range values must round-trip unchanged: position 9, used -1 and the largest int are
  // taken as read.
  records[4].frameRatePosition = 9;  // out of range: taken as read
  records[5].used = -1;
  records[6].quantizationPosition = 2147483647;
  ASSERT_TRUE(writeSettingsFile(path, records));
  const std::string written = readFile(path);
  EXPECT_EQ(readLines(path)[1], "1 5 10 1 1 0 1 1 1");
  EXPECT_EQ(readLines(path).size(), 33u);

  SettingsRecords back;
  const SettingsReadReport report = loadSettingsFile(path, back);
  EXPECT_EQ(report.source, SettingsReadReport::Source::kFile);
  EXPECT_TRUE(report.findings.empty()) << report.findings.front();
  // A clean read keeps no damaged copy.
  EXPECT_FALSE(std::filesystem::exists(damagedSettingsPath(path)));
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(back[i] == records[i]) << "station " << i;
  ASSERT_TRUE(writeSettingsFile(path, back));
  // Writing what was read reproduces the same bytes, so formatting and parsing agree for these
  // records.
  EXPECT_EQ(readFile(path), written);
}

TEST(StationSettingsTest, DamagedFileTakesDefaultsFieldByField) {
  TempDir dir;
  const std::string path = dir.file("Stationhub.cfg");
  // Station 0: an address of 36 characters, a damaged I-frame field, an
  // out-of-range frame rate (taken as read). Station 1: the file ends early.
  writeText(path, "abcdefghijklmnopqrstuvwxyz0123456789\n1 x 7 9 1 1 0 1 0\n10.0.0.7\n1 4");
  SettingsRecords records;
  // Station 0's number line "1 x 7 9 1 1 0 1 0" gives used 1, the default I-frame 2 for "x",
  // quantization 7, frame rate 9, video mode 1 and channels 1 0 1 0. Station 1's "1 4", without a
  // line end, gives used 1 and I-frame 4, and everything after them takes its default.
  ASSERT_TRUE(readSettingsFile(path, records));
  EXPECT_STREQ(records[0].address, "abcdefghijklmnopqrstuvwxyz012");
  EXPECT_EQ(records[0].used, 1);
  EXPECT_EQ(records[0].iFramePosition, 2) << "damaged field keeps its default";
  EXPECT_EQ(records[0].quantizationPosition, 7);
  EXPECT_EQ(records[0].frameRatePosition, 9);
  EXPECT_EQ(records[0].videoMode, 1);
  EXPECT_EQ(records[0].channelEnable[0], 1);
  EXPECT_EQ(records[0].channelEnable[2], 1);
  EXPECT_STREQ(records[1].address, "10.0.0.7");
  EXPECT_EQ(records[1].used, 1);
  EXPECT_EQ(records[1].iFramePosition, 4);
  EXPECT_EQ(records[1].quantizationPosition, 3);
  for (int i = 2; i < 16; ++i) EXPECT_TRUE(records[i] == StationSettings{}) << i;
  // readSettingsFile never keeps a .damaged copy; in the tests below loadSettingsFile does.
  EXPECT_FALSE(std::filesystem::exists(damagedSettingsPath(path)))
      << "the plain reading keeps no copy";

  // parseSettingsText gives the findings without the path prefix, with lines counted from 1. Each
  // missing field is named with the default used in its place.
  const std::vector<std::string> findings = parseSettingsText(readFile(path), records);
  const std::vector<std::string> expected = {
      "line 1 (station 0 address): longer than 29 characters; cut to "
      "\"abcdefghijklmnopqrstuvwxyz012\"",
      "line 2 (station 0 numbers): I-frame position \"x\" unreadable, 2 used",
      "line 4 (station 1 numbers): quantization position missing, 3 used, frame-rate position "
      "missing, 0 used, video mode missing, 0 used, channel enable 0 missing, 0 used, channel "
      "enable 1 missing, 0 used, channel enable 2 missing, 0 used, channel enable 3 missing, 0 "
      "used",
      "the file ends at line 4; stations 2 to 15 use the defaults"};
  EXPECT_EQ(findings, expected);
}

// The program's file as its 33 lines, to damage one of them.
struct FileLines {
  std::vector<std::string> lines;
  bool finalNewline = true;

  // With finalNewline false the last line gets no line end, modelling a file cut off mid-line.
  // From the 33 lines of readLines it rebuilds the written text exactly.
  std::string text() const {
    std::string t;
    for (size_t i = 0; i < lines.size(); ++i) {
      t += lines[i];
      if (i + 1 < lines.size() || finalNewline) t += '\n';
    }
    return t;
  }
};

struct DamageCase {
  const char* name;
  // Lines are counted from 0 here; station 9 has lines 18 (address) and 19 (numbers).
  std::function<void(FileLines&)> damage;
  // Turns the written records into what reading the damaged file must give.
  std::function<void(SettingsRecords&)> expect;
  // A part of one finding; empty when the file must read without findings.
  std::string finding;
};

// The station's address with the defaults of every number.
void defaultNumbers(StationSettings& s) {
  // Keeps only the address and gives every number field its default, which is what a station whose
  // number line is lost must read as.
  StationSettings defaults;
  std::memcpy(defaults.address, s.address, sizeof(s.address));
  s = defaults;
}

TEST(StationSettingsTest, DamagedLineCostsOnlyItsOwnStation) {
  const std::vector<DamageCase> cases = {
      {"blank address line", [](FileLines& f) { f.lines[18] = ""; },
       [](SettingsRecords& r) { std::snprintf(r[9].address, 30, "0.0.0.0"); },
       "line 19 (station 9 address): empty; \"0.0.0.0\" used"},
      {"address line of blanks", [](FileLines& f) { f.lines[18] = " \t "; },
       [](SettingsRecords& r) { std::snprintf(r[9].address, 30, "0.0.0.0"); },
       "line 19 (station 9 address): empty"},
      {"eight numbers", [](FileLines& f) { f.lines[19].erase(f.lines[19].rfind(' ')); },
       [](SettingsRecords& r) { r[9].channelEnable[3] = 0; },
       "line 20 (station 9 numbers): channel enable 3 missing, 0 used"},
      {"ten numbers", [](FileLines& f) { f.lines[19] += " 7"; }, [](SettingsRecords&) {},
       "line 20 (station 9 numbers): 1 extra word ignored"},
      {"NUL byte in a number",
       [](FileLines& f) {
         // Station 9's quantization is 19 (10 + 9), so " 19 " occurs on its number line. It
         // becomes "1", NUL, "9", an unreadable field that falls back to 3. The five-character
         // std::string constructor keeps the NUL, which a C string would end at.
         f.lines[19].replace(f.lines[19].find(" 19 "), 4, std::string(" 1\0009 ", 5));
       },
       [](SettingsRecords& r) { r[9].quantizationPosition = 3; },
       "line 20 (station 9 numbers): quantization position \"1\\x009\" unreadable, 3 used"},
      {"NUL byte in the address", [](FileLines& f) { f.lines[18].insert(4, 1, '\0'); },
       [](SettingsRecords& r) { std::snprintf(r[9].address, 30, "0.0.0.0"); },
       "line 19 (station 9 address): \"10.1\\x00.0.10\" holds control characters"},
      {"NUL byte in place of a line end",
       [](FileLines& f) {
         // Station 9's address and numbers are joined by a NUL instead of a line end, so one line
         // stands where two were. Reading must give station 9 the default address and used 0, keep
         // its other numbers as written, and report a missing address line.
         f.lines[18] += '\0' + f.lines[19];
         f.lines.erase(f.lines.begin() + 19);
       },
       [](SettingsRecords& r) {
         std::snprintf(r[9].address, 30, "0.0.0.0");
         r[9].used = 0;
       },
       "line 19 (station 9): address line missing"},
      {"address line missing", [](FileLines& f) { f.lines.erase(f.lines.begin() + 18); },
       [](SettingsRecords& r) { std::snprintf(r[9].address, 30, "0.0.0.0"); },
       "line 19 (station 9): address line missing"},
      {"number line missing", [](FileLines& f) { f.lines.erase(f.lines.begin() + 19); },
       [](SettingsRecords& r) { defaultNumbers(r[9]); },
       "line 20 (station 9 numbers): missing; defaults used"},
      {"blank number line", [](FileLines& f) { f.lines[19] = ""; },
       [](SettingsRecords& r) { defaultNumbers(r[9]); },
       "line 20 (station 9 numbers): empty; defaults used"},
      {"garbled number line", [](FileLines& f) { f.lines[19] = "#!?"; },
       [](SettingsRecords& r) { defaultNumbers(r[9]); },
       "line 20 (station 9 numbers): used \"#!?\" unreadable, 0 used, I-frame position missing"},
      {"words after the address", [](FileLines& f) { f.lines[18] += " camera 9"; },
       [](SettingsRecords&) {}, "line 19 (station 9 address): text after the address ignored"},
      {"empty line between stations",
       [](FileLines& f) { f.lines.insert(f.lines.begin() + 20, ""); }, [](SettingsRecords&) {},
       "line 21: empty, skipped"},
      {"empty lines between address and numbers",
       [](FileLines& f) { f.lines.insert(f.lines.begin() + 19, 2, ""); }, [](SettingsRecords&) {},
       "lines 20 to 21: empty, skipped"},
      {"empty lines before the first station",
       [](FileLines& f) { f.lines.insert(f.lines.begin(), 3, ""); }, [](SettingsRecords&) {},
       "lines 1 to 3: empty, skipped"},
      {"text after the last station", [](FileLines& f) { f.lines.push_back("10.9.9.9"); },
       [](SettingsRecords&) {}, "line 34: text after station 15 ignored"},
      {"truncated file",
       [](FileLines& f) {
         f.lines.resize(20);
         f.lines[19] = "1 5";
         f.finalNewline = false;
       },
       [](SettingsRecords& r) {
         defaultNumbers(r[9]);
         r[9].used = 1;
         r[9].iFramePosition = 5;
         for (int s = 10; s < 16; ++s) r[s] = StationSettings{};
       },
       "the file ends at line 20; stations 10 to 15 use the defaults"},
      {"missing trailing empty line", [](FileLines& f) { f.lines.pop_back(); },
       [](SettingsRecords&) {}, ""},
      {"missing trailing line ends",
       [](FileLines& f) {
         f.lines.pop_back();
         f.finalNewline = false;
       },
       [](SettingsRecords&) {}, ""},
      {"more empty lines at the end", [](FileLines& f) { f.lines.insert(f.lines.end(), 3, ""); },
       [](SettingsRecords&) {}, ""},
      {"line ends with carriage returns",
       [](FileLines& f) {
         // Carriage returns before every line end must read without findings.
         for (std::string& line : f.lines) line += '\r';
       },
       [](SettingsRecords&) {}, ""},
  };
  // Each case writes the distinct records, damages their 33 lines, writes that text back and reads
  // it with loadSettingsFile.
  const SettingsRecords written = distinctRecords();
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("Stationhub.cfg");
    ASSERT_TRUE(writeSettingsFile(path, written));
    FileLines file;
    file.lines = readLines(path);
    ASSERT_EQ(file.lines.size(), 33u);
    c.damage(file);
    const std::string damaged = file.text();
    writeText(path, damaged);

    // The expected records are the written ones with the case's loss applied.
    SettingsRecords expected = written;
    c.expect(expected);
    SettingsRecords records;
    const SettingsReadReport report = loadSettingsFile(path, records);
    for (int s = 0; s < 16; ++s) EXPECT_TRUE(records[s] == expected[s]) << "station " << s;
    // No finding means no kept copy. Any finding means the damaged text is kept byte for byte at
    // damagedSettingsPath.
    if (c.finding.empty()) {
      EXPECT_TRUE(report.findings.empty()) << report.findings.front();
      EXPECT_FALSE(std::filesystem::exists(damagedSettingsPath(path)));
    } else {
      EXPECT_TRUE(anyContains(report.findings, "Settings file " + path + ": " + c.finding))
          << ::testing::PrintToString(report.findings);
      EXPECT_EQ(report.keptAs, damagedSettingsPath(path));
      EXPECT_EQ(readFile(damagedSettingsPath(path)), damaged);
    }
    // No control character may appear in a finding, which is why a NUL in the file shows escaped
    // as \x00 in the cases above. A negative char, a byte of 0x80 or above where char is signed,
    // passes this check.
    for (const std::string& f : report.findings)
      EXPECT_TRUE(std::none_of(f.begin(), f.end(), [](char ch) { return ch >= 0 && ch < 0x20; }))
          << "a finding goes into the log as one line";

    // What was recovered is written as a clean file.
    ASSERT_TRUE(writeSettingsFile(path, records));
    // The recovered records, written and read again, give no findings, so whatever reading
    // recovers can be saved as a valid file.
    SettingsRecords again;
    EXPECT_TRUE(loadSettingsFile(path, again).findings.empty());
    for (int s = 0; s < 16; ++s) EXPECT_TRUE(again[s] == records[s]) << "station " << s;
  }
}

// Each damaged read keeps its own copy: .damaged, then .damaged.1 and .damaged.2.
// damagedSettingsPath(path, n) names copy n, and n = 0 carries no number.
TEST(StationSettingsTest, EveryDamagedFileIsKeptAndNoEarlierCopyIsOverwritten) {
  TempDir dir;
  const std::string path = dir.file("Stationhub.cfg");
  // Three damaged texts: station 0 with too few numbers and nothing after it, only empty lines,
  // and a single word.
  const std::vector<std::string> damaged = {"10.0.0.1\n1 2 3\n", "\n\n\n", "x\n"};
  for (size_t run = 0; run < damaged.size(); ++run) {
    writeText(path, damaged[run]);
    SettingsRecords records;
    const SettingsReadReport report = loadSettingsFile(path, records);
    ASSERT_TRUE(report.damaged());
    const std::string copy = damagedSettingsPath(path, static_cast<int>(run));
    EXPECT_EQ(report.keptAs, copy);
    EXPECT_EQ(report.findings.back(),
              "Settings file " + path + ": the file as it was is kept as " + copy);
  }
  EXPECT_EQ(damagedSettingsPath(path, 0), path + ".damaged");
  EXPECT_EQ(damagedSettingsPath(path, 2), path + ".damaged.2");
  for (size_t run = 0; run < damaged.size(); ++run)
    EXPECT_EQ(readFile(damagedSettingsPath(path, static_cast<int>(run))), damaged[run]);
  // The original and all three copies remain; no copy replaced an earlier one.
  EXPECT_EQ(filesIn(dir.file("")),
            (std::vector<std::string>{"Stationhub.cfg", "Stationhub.cfg.damaged",
                                      "Stationhub.cfg.damaged.1", "Stationhub.cfg.damaged.2"}));
}

TEST(StationSettingsTest, NonRegularAndOversizedPathsAreRefusedAtOnceAndNotWritten) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.cfg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string folder = dir.file("folder.cfg");
  std::filesystem::create_directory(folder);
  const std::string big = dir.file("big.cfg");
  // The valid text padded with kMaxSettingsFileSize newlines, cut to one byte over the limit. The
  // same text cut to exactly the limit must later read with no findings. The case reasons below
  // name the limit as 65536.
  const std::string bigText =
      formatSettingsText(distinctRecords()) + std::string(kMaxSettingsFileSize, '\n');
  writeText(big, bigText.substr(0, kMaxSettingsFileSize + 1));
  struct Case {
    std::string path;
    const char* why;
    bool tryWrite;  // devices are never handed to the writer here
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "not a regular file", false},
      {fifo, "not a regular file", true},
      {folder, "not a regular file", true},
      {big, "larger than 65536 bytes", true},
  };
  // Opening the FIFO or reading /dev/zero could block or run on; the watchdog ends the binary
  // after 20 seconds instead of letting it hang.
  Watchdog watchdog(20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SettingsRecords records = distinctRecords();
    const SettingsReadReport report = loadSettingsFile(c.path, records);
    EXPECT_EQ(report.source, SettingsReadReport::Source::kRefused);
    ASSERT_EQ(report.findings.size(), 1u);
    EXPECT_NE(report.findings[0].find("Settings file " + c.path + ": " + c.why), std::string::npos)
        << report.findings[0];
    // A refused file is not damaged, so no copy is kept.
    EXPECT_FALSE(report.damaged()) << "nothing read, nothing to keep";
    // The records are reset to defaults even though the file was refused.
    for (const StationSettings& s : records) EXPECT_TRUE(s == StationSettings{});
    EXPECT_FALSE(readSettingsFile(c.path, records));
    if (!c.tryWrite) continue;
    std::string error;
    // The writer refuses the same paths and gives the same reason in its error. For the oversized
    // file it adds ", so not a settings file".
    EXPECT_FALSE(writeSettingsFile(c.path, records, &error));
    EXPECT_EQ(error, "Settings file " + c.path + ": " + c.why +
                         (c.path == big ? ", so not a settings file" : "") + "; not written");
  }
  // Nothing was replaced: the FIFO is still a FIFO, the folder a folder, the big file unchanged,
  // and no copy or temporary file was left.
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(readFile(big), bigText.substr(0, kMaxSettingsFileSize + 1));
  EXPECT_EQ(filesIn(dir.file("")), (std::vector<std::string>{"big.cfg", "fifo.cfg", "folder.cfg"}));

  // The largest file still read: the program's text padded with empty lines.
  writeText(big, bigText.substr(0, kMaxSettingsFileSize));
  SettingsRecords records;
  const SettingsReadReport report = loadSettingsFile(big, records);
  EXPECT_EQ(report.source, SettingsReadReport::Source::kFile);
  EXPECT_TRUE(report.findings.empty());
  EXPECT_TRUE(records[15] == distinctRecords()[15]);
}

TEST(StationSettingsTest, WriteReplacesTheFileWholeKeepingModeAndLink) {
  TempDir dir;
  const std::string path = dir.file("Stationhub.cfg");
  writeText(path, "old\n");
  // Mode 0640 is set before the write and must survive the replacement.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const SettingsRecords records = distinctRecords();
  ASSERT_TRUE(writeSettingsFile(path, records));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // A new inode shows a new file was renamed over the path, not the old file rewritten in place.
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed over the old one";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(path), formatSettingsText(records));
  EXPECT_EQ(filesIn(dir.file("")), std::vector<std::string>{"Stationhub.cfg"}) << "no leftovers";

  // A link to the file stays a link; the file it names is replaced.
  std::filesystem::create_directory(dir.file("real"));
  const std::string real = dir.file("real/Stationhub.cfg");
  writeText(real, "old\n");
  const std::string link = dir.file("link.cfg");
  std::filesystem::create_symlink(real, link);
  ASSERT_TRUE(writeSettingsFile(link, records));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // The write goes through the link to the file it names, leaving the link itself in place.
  EXPECT_EQ(readFile(real), formatSettingsText(records));
}

TEST(StationSettingsTest, WriteThatCannotFinishLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("Stationhub.cfg");
  const std::string old = formatSettingsText(distinctRecords());
  writeText(path, old);
  // A full disk, as the writer sees it: no write may go past 64 bytes.
  rlimit saved{};
  // With RLIMIT_FSIZE at 64 bytes, a write past that fails with EFBIG. SIGXFSZ is ignored so the
  // signal does not kill the process and the write fails with an error instead. Both are restored
  // right after the write, before any assertion could return early.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  const bool wrote = writeSettingsFile(path, SettingsRecords{}, &error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_FALSE(wrote);
  // The error names the temporary file, path + ".tmp-" followed by further characters, and the
  // system's "File too large" text.
  EXPECT_NE(error.find("Settings file " + path + ": writing " + path + ".tmp-"), std::string::npos)
      << error;
  EXPECT_NE(error.find("(File too large); not written"), std::string::npos) << error;
  EXPECT_EQ(readFile(path), old);
  // The failed write left no temporary file behind.
  EXPECT_EQ(filesIn(dir.file("")), std::vector<std::string>{"Stationhub.cfg"});
}

TEST(StationSettingsTest, WriteInAFolderNotWritableLeavesTheOldFile) {
  TempDir dir;
  const std::string folder = dir.file("settings");
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/Stationhub.cfg";
  const std::string old = formatSettingsText(distinctRecords());
  writeText(path, old);
  // The file itself stays writable: writing it in place would succeed.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.file("").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  // Root writes into any folder, so the write runs as an ordinary user then.
  // Whatever the death-test style, the child judges the outcome itself.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        std::string error;
        const bool wrote = writeSettingsFile(path, SettingsRecords{}, &error);
        const bool kept = readFile(path) == old;
        const bool named = error.find("cannot create a new file in " + folder) != std::string::npos;
        std::_Exit(!wrote && kept && named ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The parent confirms as well, after the child has ended, that the file was not changed.
  EXPECT_EQ(readFile(path), old);
  ::chmod(folder.c_str(), 0700);
}

// The interval follows each station's video mode and frame-rate position: 33 for the default, 80
// for PAL at position 1, and 1056 for position 5. setAll replaces every station, so station 2 goes
// back to 33.
TEST(StationSettingsTest, TableFollowsPacingOfEachStation) {
  SettingsTable table;
  StationSettings pal;
  pal.videoMode = 1;
  pal.frameRatePosition = 1;
  table.set(2, pal);
  EXPECT_EQ(table.pacingInterval(2), 80);
  EXPECT_EQ(table.pacingInterval(0), 33);
  SettingsRecords all;
  all[0].frameRatePosition = 5;
  table.setAll(all);
  EXPECT_EQ(table.pacingInterval(0), 1056);
  EXPECT_EQ(table.pacingInterval(2), 33);
}

// Keeps the config and log in the temporary folder and binds to a loopback address, with relay and
// uplink base ports of 0.
RelayOptions settingsRelayOptions(const TempDir& dir, const std::string& config) {
  RelayOptions options;
  options.configPath = config;
  options.logPath = dir.file("Stationhub.log");
  options.bindAddress = "127.1.0.6";
  options.relayPort = 0;
  options.uplinkBasePort = 0;
  return options;
}

TEST(RelayServerSettingsTest, DamagedFileIsLoggedKeptAndWrittenCleanAtExit) {
  TempDir dir;
  const RelayOptions options = settingsRelayOptions(dir, dir.file("Stationhub.cfg"));
  const SettingsRecords written = distinctRecords();
  ASSERT_TRUE(writeSettingsFile(options.configPath, written));
  std::vector<std::string> lines = readLines(options.configPath);
  lines[6] = "";  // station 3's address
  std::string damaged;
  for (const std::string& line : lines) damaged += line + "\n";
  writeText(options.configPath, damaged);

  platform::ManualEventLoop loop;
  RelayServer relay(loop, options);
  ::testing::internal::CaptureStderr();
  // At start the finding goes to standard error behind "stationhub: " and to the log behind " +",
  // and the log also names the kept copy.
  ASSERT_TRUE(relay.start(/*pressRun=*/false));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_STREQ(relay.settings().get(3).address, "0.0.0.0");
  EXPECT_TRUE(relay.settings().get(4) == written[4]);
  const std::string finding = "Settings file " + options.configPath +
                              ": line 7 (station 3 address): empty; \"0.0.0.0\" used";
  EXPECT_NE(err.find("stationhub: " + finding + "\n"), std::string::npos) << err;
  const std::vector<std::string> log = readLines(options.logPath);
  EXPECT_TRUE(anyContains(log, " +" + finding));
  EXPECT_TRUE(anyContains(log, "kept as " + damagedSettingsPath(options.configPath)));

  // A damaged file is a reason to write at exit. The written file reads clean, station 3 has the
  // default address, the other stations are as first written, and the copy still holds the damaged
  // text.
  relay.exit();
  SettingsRecords back;
  EXPECT_TRUE(loadSettingsFile(options.configPath, back).findings.empty());
  EXPECT_STREQ(back[3].address, "0.0.0.0");
  for (int s = 0; s < 16; ++s)
    if (s != 3) {
      EXPECT_TRUE(back[s] == written[s]) << "station " << s;
    }
  EXPECT_EQ(readFile(damagedSettingsPath(options.configPath)), damaged);
}

TEST(RelayServerSettingsTest, FifoAsSettingsFileIsNeitherReadNorWritten) {
  TempDir dir;
  const std::string fifo = dir.file("Stationhub.cfg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const RelayOptions options = settingsRelayOptions(dir, fifo);
  Watchdog watchdog(20);
  platform::ManualEventLoop loop;
  RelayServer relay(loop, options);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(relay.start(/*pressRun=*/false));
  // Captures the message box that exit raises when it will not write the settings file.
  platform::ScopedMessageCapture capture;
  relay.exit();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(capture.contains("Can NOT write settings file"));
  EXPECT_NE(err.find("Settings file " + fifo + ": not a regular file; not read"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Settings file " + fifo + ": not read at start, so not written"),
            std::string::npos)
      << err;
  EXPECT_TRUE(anyContains(readLines(options.logPath), "not read at start, so not written"));
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  // The FIFO is still a FIFO: it was never replaced by a written file.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Runs a relay with `options` in a child process, unprivileged when asked (as
// nobody when the test runs as root, since root passes every permission and
// every system cap), with its standard error in `errPath`: start, `during`
// with the relay, exit. Returns the child's exit code: 0, or 10 no user
// change, 11 no standard error file, 12 no start, or what `during` returned.
template <typename During>
int runRelayInChild(TempDir& dir, const RelayOptions& options, bool unprivileged,
                    const std::string& errPath, During during) {
  // User and group 65534, taken as nobody in this test.
  const uid_t nobody = 65534;
  // The child writes its log and temporary files into the folder.
  if (unprivileged && ::geteuid() == 0 && ::chown(dir.file("").c_str(), nobody, nobody) != 0)
    return 10;
  const pid_t child = ::fork();
  if (child < 0) return 10;
  if (child == 0) {
    // The group is set first; after setuid drops root, setgid would be refused.
    if (unprivileged && ::geteuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0))
      ::_exit(10);
    // The child's standard error goes into errPath, so the parent can read what the relay said.
    if (std::freopen(errPath.c_str(), "w", stderr) == nullptr) ::_exit(11);
    platform::ManualEventLoop loop;
    RelayServer relay(loop, options);
    if (!relay.start(/*pressRun=*/false)) ::_exit(12);
    const int code = during(relay);
    // _exit skips stdio flushing, so standard error is flushed by hand first.
    std::fflush(stderr);
    ::_exit(code);
  }
  int status = 0;
  // -1 when waitpid fails or the child did not exit normally, for example when a signal killed it.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A settings file the relay may not read (mode 000 for a user who is not its
// owner) must survive a run: at exit it is neither replaced by the defaults nor
// by this run's settings, and the operator is told at start and at exit. Root
// reads any file, so as root the relay runs in a child process as nobody.
TEST(RelayServerSettingsTest, UnreadableFileIsNeverWrittenOver) {
  TempDir dir;
  const RelayOptions options = settingsRelayOptions(dir, dir.file("Stationhub.cfg"));
  const SettingsRecords written = distinctRecords();
  ASSERT_TRUE(writeSettingsFile(options.configPath, written));
  const std::string before = readFile(options.configPath);
  // Mode 000: with the child running as nobody, opening the file for reading fails with a
  // permission error.
  ASSERT_EQ(::chmod(options.configPath.c_str(), 0), 0);
  const std::string errPath = dir.file("stderr.txt");
  Watchdog watchdog(20);
  const int code =
      runRelayInChild(dir, options, /*unprivileged=*/true, errPath, [&](RelayServer& relay) {
        // A change of this run, which would otherwise make exit write the file.
        relay.settings().set(0, written[1]);  // a change of this run
        platform::ScopedMessageCapture capture;
        relay.exit();
        // The child returns 13 when exit raised no box about the settings file.
        return capture.contains("Can NOT write settings file") ? 0 : 13;
      });
  EXPECT_EQ(code, 0) << "10/11: no user change, 12: no start, 13: no box";

  // Restores read permission only to compare the contents with the text written before the run.
  ASSERT_EQ(::chmod(options.configPath.c_str(), 0600), 0);
  EXPECT_EQ(readFile(options.configPath), before);
  const std::string err = readFile(errPath);
  EXPECT_NE(err.find("Settings file " + options.configPath +
                     ": cannot be opened (Permission denied); all stations use the defaults, "
                     "and it is not written at exit"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("not read at start, so not written; the settings of this run are not kept"),
            std::string::npos)
      << err;
  // An unreadable file is not damage, so no copy is kept.
  EXPECT_FALSE(std::filesystem::exists(damagedSettingsPath(options.configPath)));
}

// A relay writes its settings file only with something to keep: settings this
// run changed, a file that is missing or was damaged. A file set while it ran
// ("stationhub config set" beside a running service) is then kept for the
// next start instead of being written over at exit.
TEST(RelayServerSettingsTest, FileChangedDuringARunThatChangedNothingIsKeptAtExit) {
  TempDir dir;
  const RelayOptions options = settingsRelayOptions(dir, dir.file("Stationhub.cfg"));
  SettingsRecords written = distinctRecords();
  ASSERT_TRUE(writeSettingsFile(options.configPath, written));
  platform::ManualEventLoop loop;
  {
    RelayServer relay(loop, options);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(relay.start(/*pressRun=*/false));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Every distinct station is used, so the no-station hint must not appear.
    EXPECT_EQ(err.find("No station is used"), std::string::npos) << err;
    SettingsRecords setMeanwhile = written;
    std::strcpy(setMeanwhile[2].address, "127.1.0.99");
    // Another writer changes station 2's address while the relay runs; this run itself changes
    // nothing.
    ASSERT_TRUE(writeSettingsFile(options.configPath, setMeanwhile));
    relay.exit();
    SettingsRecords back;
    ASSERT_TRUE(readSettingsFile(options.configPath, back));
    // The run changed nothing, so exit left the file written meanwhile as it was.
    EXPECT_STREQ(back[2].address, "127.1.0.99");
  }
  // A run that changed a station writes the file at exit, as before.
  {
    RelayServer relay(loop, options);
    ASSERT_TRUE(relay.start(/*pressRun=*/false));
    written = relay.settings().all();
    // 1 - used turns 1 into 0 and 0 into 1, so station 1 surely differs from what was read.
    written[1].used = 1 - written[1].used;
    relay.settings().set(1, written[1]);
    relay.exit();
    SettingsRecords back;
    ASSERT_TRUE(readSettingsFile(options.configPath, back));
    EXPECT_EQ(back, written);
  }
}

// A relay with no station used (the package's default file) says once on
// standard error how to add one, naming its own settings file.
TEST(RelayServerSettingsTest, NoStationUsedIsSaidOnceWithHowToAddOne) {
  TempDir dir;
  const RelayOptions options = settingsRelayOptions(dir, dir.file("Stationhub.cfg"));
  // All defaults, so no station is used.
  ASSERT_TRUE(writeSettingsFile(options.configPath, SettingsRecords{}));
  platform::ManualEventLoop loop;
  RelayServer relay(loop, options);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(relay.start(/*pressRun=*/false));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string hint =
      "No station is used: add one in the window or with \"stationhub config "
      "--config " +
      options.configPath + " set 0 address=ADDRESS used=1 channels=0,1\"";
  EXPECT_NE(err.find(hint), std::string::npos) << err;
  // find and rfind meeting at one position means the phrase appears exactly once.
  EXPECT_EQ(err.find("No station"), err.rfind("No station")) << "once";
  relay.exit();
}

// The stream sockets' buffer as the system grants it: a relay that may not pass
// net.core.rmem_max (any user but root) and asks for more than the cap says
// once at start what it got and how to raise it; one that gets what it asks
// for says nothing.
TEST(RelayServerStartTest, ReceiveBufferCappedByTheSystemIsSaidOnceAtStart) {
  std::ifstream ceilingFile("/proc/sys/net/core/rmem_max");
  long ceiling = 0;
  ASSERT_TRUE(ceilingFile >> ceiling);
  struct Case {
    const char* name;
    bool unprivileged;
    int wanted;
    bool said;
  };
  // Twice the system ceiling, capped at 2^29 so the value fits in an int.
  const int overCeiling = static_cast<int>(std::min<long>(2 * ceiling, 1L << 29));
  // The first case asks for 65536, within the cap, as the current user, and must be silent. The
  // second asks for more than the cap as an unprivileged user and must be said once.
  for (const Case& c : {Case{"under the cap", false, 65536, false},
                        Case{"over the cap, unprivileged", true, overCeiling, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    RelayOptions options = settingsRelayOptions(dir, dir.file("Stationhub.cfg"));
    options.streamReceiveBuffer = c.wanted;
    const std::string errPath = dir.file("stderr.txt");
    Watchdog watchdog(20);
    ASSERT_EQ(runRelayInChild(dir, options, c.unprivileged, errPath,
                              [](RelayServer& relay) {
                                relay.exit();
                                return 0;
                              }),
              0);
    // The message names the granted size, the ceiling read from rmem_max, and the size asked for.
    const std::string said = "Stream receive buffers get " + std::to_string(ceiling) +
                             " bytes, not the " + std::to_string(c.wanted) + " asked for";
    int lines = 0;
    // Counts log lines with the phrase, so a repeat of the message shows.
    for (const std::string& line : readLines(options.logPath))
      lines += line.find("Stream receive buffers get") != std::string::npos;
    EXPECT_EQ(lines, c.said ? 1 : 0);
    if (c.said) {
      EXPECT_TRUE(anyContains(readLines(options.logPath), said));
      const std::string err = readFile(errPath);
      EXPECT_NE(err.find(said), std::string::npos) << err;
      EXPECT_NE(err.find("sysctl -w net.core.rmem_max="), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace stationhub::relay::testing
