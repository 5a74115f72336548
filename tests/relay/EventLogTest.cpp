#include "relay/EventLog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/MessageBox.h"
#include "tests/relay/RelayTestSupport.h"

namespace stationhub::relay::testing {
namespace {

std::tm fixedTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(EventLogTest, LineHasSlashSeparatedDateAndTimeThenMessage) {
  TempDir dir;
  const std::string path = dir.file("Stationhub.log");
  EventLog log(path, [] { return fixedTime(2006, 1, 3, 7, 5, 9); });
  log.write("+Program Execute!!");
  log.writef("+----------Link to Station %d", 2);
  EXPECT_EQ(readFile(path),
            "2006/01/03 07/05/09 +Program Execute!!\n"
            "2006/01/03 07/05/09 +----------Link to Station 2\n");
}

TEST(EventLogTest, AppendsToAnExistingFile) {
  TempDir dir;
  const std::string path = dir.file("Stationhub.log");
  {
    std::ofstream out(path);
    out << "earlier line\n";
  }
  EventLog log(path, [] { return fixedTime(2024, 12, 31, 23, 59, 58); });
  log.write("x");
  EXPECT_EQ(readFile(path), "earlier line\n2024/12/31 23/59/58 x\n");
}

TEST(EventLogTest, MirrorGetsTheSameLinesAsTheFileEvenWhenTheFileCannotBeOpened) {
  TempDir dir;
  const std::string path = dir.file("Stationhub.log");
  const std::string mirrorPath = dir.file("mirror.txt");
  std::FILE* mirror = std::fopen(mirrorPath.c_str(), "w");
  ASSERT_NE(mirror, nullptr);
  {
    EventLog log(path, [] { return fixedTime(2006, 1, 3, 7, 5, 9); });
    log.setMirror(mirror);
    log.write("+Program Execute!!");
    log.writef("+Cannot bind UDP port %d: %s", 25500, "Address already in use");
  }
  {
    platform::ScopedMessageCapture capture;
    EventLog lost(dir.file("missing-folder/Stationhub.log"),
                  [] { return fixedTime(2006, 1, 3, 7, 5, 10); });
    lost.setMirror(mirror);
    lost.write("still shown");
  }
  std::fclose(mirror);
  EXPECT_EQ(readFile(path),
            "2006/01/03 07/05/09 +Program Execute!!\n"
            "2006/01/03 07/05/09 +Cannot bind UDP port 25500: Address already in use\n");
  EXPECT_EQ(readFile(mirrorPath), readFile(path) + "2006/01/03 07/05/10 still shown\n");
}

TEST(EventLogTest, UnopenableFileShowsMessageForEveryLostLine) {
  TempDir dir;
  platform::ScopedMessageCapture capture;
  EventLog log(dir.file("missing-folder/Stationhub.log"));
  log.write("one");
  log.write("two");
  ASSERT_EQ(capture.count(), 2u);
  EXPECT_EQ(capture.messages()[0], "Can NOT open log file");
}

TEST(EventLogTest, LinesFromManyThreadsNeverMix) {
  TempDir dir;
  const std::string path = dir.file("Stationhub.log");
  EventLog log(path, [] { return fixedTime(2006, 1, 3, 7, 5, 9); });
  const std::string body(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) log.writef("T%d %s", t, body.c_str());
    });
  for (auto& t : threads) t.join();
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), 20u + 3u + body.size()) << line;
    EXPECT_EQ(line.substr(0, 21), "2006/01/03 07/05/09 T");
  }
}

in_addr ip(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a;
}

// Request lines beyond the bound within one second from one address become
// one summary line once the second is over; other addresses and other kinds
// of line keep their own count, and a later line or the relay's tick writes
// the summary.
TEST(EventLogTest, RequestLinesBeyondTheBoundInOneSecondAreSummarisedPerSourceAndKind) {
  TempDir dir;
  const std::string path = dir.file("Stationhub.log");
  int second = 9;
  EventLog log(path, [&] { return fixedTime(2006, 1, 3, 7, 5, second); });
  const int bound = EventLog::kSourceLinesPerSecond;
  for (int i = 0; i < bound + 10; ++i)
    log.writeFrom(RequestLine::kLogin, ip("127.0.0.9"), "L%d", i);
  for (int i = 0; i < 2; ++i) log.countIgnored(RequestLine::kLogin, ip("127.0.0.9"));
  for (int i = 0; i < bound; ++i) log.writeFrom(RequestLine::kLogout, ip("127.0.0.9"), "O%d", i);
  for (int i = 0; i < 3; ++i) log.writeFrom(RequestLine::kLogin, ip("127.0.0.1"), "H%d", i);
  log.flushSummaries();  // still the same second: nothing to say yet
  EXPECT_EQ(readLines(path).size(), static_cast<size_t>(2 * bound + 3));

  second = 10;
  log.writeFrom(RequestLine::kLogin, ip("127.0.0.9"), "next second");
  log.flushSummaries();
  const auto lines = readLines(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(2 * bound + 5));
  EXPECT_EQ(lines[static_cast<size_t>(bound - 1)], "2006/01/03 07/05/09 L19");
  EXPECT_EQ(lines[static_cast<size_t>(bound)], "2006/01/03 07/05/09 O0");
  EXPECT_EQ(lines[static_cast<size_t>(2 * bound + 2)], "2006/01/03 07/05/09 H2");
  EXPECT_EQ(lines[static_cast<size_t>(2 * bound + 3)],
            "2006/01/03 07/05/10 +---------------... and 12 more LOGIN lines from 127.0.0.9 (2 of "
            "them ignored)");
  EXPECT_EQ(lines.back(), "2006/01/03 07/05/10 next second");

  // The following second starts a fresh count; a summary comes only once.
  second = 11;
  log.flushSummaries();
  EXPECT_EQ(readLines(path).size(), lines.size());
}

// Beyond the tracked addresses, further sources share one count, so that a
// flood from many addresses is bounded all the same.
TEST(EventLogTest, SourcesBeyondTheTrackedOnesShareOneBound) {
  TempDir dir;
  const std::string path = dir.file("Stationhub.log");
  int second = 0;
  EventLog log(path, [&] { return fixedTime(2024, 5, 6, 7, 8, second); });
  for (int s = 0; s < EventLog::kTrackedSources + 3; ++s) {
    char text[16];
    std::snprintf(text, sizeof(text), "10.0.%d.%d", s / 250, 1 + s % 250);
    for (int i = 0; i < 10; ++i) log.writeFrom(RequestLine::kAudioOut, ip(text), "A");
  }
  second = 1;
  log.flushSummaries();
  const auto lines = readLines(path);
  const size_t written = EventLog::kTrackedSources * 10 + EventLog::kSourceLinesPerSecond;
  ASSERT_EQ(lines.size(), written + 1);
  EXPECT_EQ(lines.back(),
            "2024/05/06 07/08/01 +---------------... and 10 more AudioOut lines from other "
            "addresses");
}

// The package's logrotate rule, tried by logrotate itself on a log in a
// temporary folder: the file is moved away and the next line, with the file
// opened for every line, starts a new one; nothing is lost or written into
// the rotated file.
TEST(EventLogTest, ThePackagesLogrotateRuleRotatesALogOpenedPerLine) {
  if (std::system("command -v logrotate >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "logrotate is not installed (scripts/install-deps.sh installs it)";
  TempDir dir;
  const std::string path = dir.file("Stationhub.log");
  std::string rule = readFile(STATIONHUB_LOGROTATE_RULE);
  ASSERT_NE(rule.find("/var/log/stationhub/Stationhub.log {"), std::string::npos);
  rule.replace(rule.find("/var/log/stationhub/Stationhub.log"),
               std::string("/var/log/stationhub/Stationhub.log").size(), path);
  // The service's user does not exist here; the test's own user rotates.
  const size_t su = rule.find("\tsu stationhub stationhub\n");
  ASSERT_NE(su, std::string::npos);
  rule.erase(su, std::string("\tsu stationhub stationhub\n").size());
  {
    std::ofstream out(dir.file("rule"));
    out << rule;
  }
  EventLog log(path, [] { return fixedTime(2006, 1, 3, 7, 5, 9); });
  log.write("before");
  const std::string command = "logrotate --force --state " + dir.file("state") + " " +
                              dir.file("rule") + " 2>" + dir.file("logrotate.err");
  ASSERT_EQ(std::system(command.c_str()), 0) << readFile(dir.file("logrotate.err"));
  // delaycompress: the first rotation stays plain text.
  EXPECT_EQ(readFile(path + ".1"), "2006/01/03 07/05/09 before\n");
  EXPECT_FALSE(std::filesystem::exists(path)) << "nocreate: the relay makes the new file";
  log.write("after");
  EXPECT_EQ(readFile(path), "2006/01/03 07/05/09 after\n");
  EXPECT_EQ(readFile(path + ".1"), "2006/01/03 07/05/09 before\n");
}

}  // namespace
}  // namespace stationhub::relay::testing
