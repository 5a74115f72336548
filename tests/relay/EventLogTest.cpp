#include "relay/EventLog.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace stationhub::relay::testing
