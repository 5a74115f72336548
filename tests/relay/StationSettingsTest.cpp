#include "relay/StationSettings.h"

#include <gtest/gtest.h>

#include "tests/relay/RelayTestSupport.h"

namespace stationhub::relay::testing {
namespace {

TEST(StationSettingsTest, MissingFileGivesDefaultsAndWritesThirtyThreeLines) {
  TempDir dir;
  const std::string path = dir.file("Stationhub.cfg");
  SettingsRecords records;
  records[3].used = 9;
  EXPECT_FALSE(ReadSettingsFile(path, records));
  for (const StationSettings& s : records) {
    EXPECT_STREQ(s.address, "0.0.0.0");
    EXPECT_EQ(s.used, 0);
    EXPECT_EQ(s.iFramePosition, 2);        // shown as 32
    EXPECT_EQ(s.quantizationPosition, 3);  // shown as 7
    EXPECT_EQ(s.frameRatePosition, 0);
    EXPECT_EQ(s.videoMode, 0);
    for (int e : s.channelEnable) EXPECT_EQ(e, 0);
  }
  ASSERT_TRUE(WriteSettingsFile(path, records));
  std::string expected;
  for (int i = 0; i < 16; ++i) expected += "0.0.0.0\n0 2 3 0 0 0 0 0 0\n";
  expected += "\n";
  EXPECT_EQ(readFile(path), expected);
  EXPECT_EQ(readLines(path).size(), 33u);
}

TEST(StationSettingsTest, WrittenFileReadsBackIntoTheSameValues) {
  TempDir dir;
  const std::string path = dir.file("Stationhub.cfg");
  SettingsRecords records;
  std::snprintf(records[0].address, sizeof(records[0].address), "127.0.0.2");
  records[0].used = 1;
  records[0].videoMode = 1;
  records[0].channelEnable[0] = records[0].channelEnable[1] = 1;
  std::snprintf(records[15].address, sizeof(records[15].address), "camera-yard.local");
  records[15].iFramePosition = 5;
  records[15].quantizationPosition = 25;
  records[15].frameRatePosition = 4;
  records[15].channelEnable[3] = 1;
  ASSERT_TRUE(WriteSettingsFile(path, records));
  EXPECT_EQ(readLines(path)[1], "1 2 3 0 1 1 1 0 0");
  SettingsRecords back;
  ASSERT_TRUE(ReadSettingsFile(path, back));
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(back[i] == records[i]) << "station " << i;
}

TEST(StationSettingsTest, DamagedFileTakesDefaultsFieldByField) {
  TempDir dir;
  const std::string path = dir.file("Stationhub.cfg");
  {
    std::ofstream out(path);
    // Station 0: an address of 35 characters, a damaged I-frame field, an
    // out-of-range frame rate (taken as read). Station 1: the file ends early.
    out << "abcdefghijklmnopqrstuvwxyz0123456789\n1 x 7 9 1 1 0 1 0\n10.0.0.7\n1 4";
  }
  SettingsRecords records;
  ASSERT_TRUE(ReadSettingsFile(path, records));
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
}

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

}  // namespace
}  // namespace stationhub::relay::testing
