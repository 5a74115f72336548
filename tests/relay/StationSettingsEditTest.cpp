// Station settings as the command line edits and shows them: every value the
// window offers is taken, anything else is refused with the reason and leaves
// the station as it was.
#include "relay/StationSettingsEdit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace stationhub::relay {
namespace {

// One assignment as the command line passes it, with the station it must produce or a word its
// refusal must contain.
struct EditCase {
  const char* assignment;
  // The station after the edit, from the defaults; unused when refused.
  StationSettings expected;
  // Empty when taken; else a word the reason must hold.
  const char* refusedFor;
};

// Builds a default station and applies one change, so each case names only what differs from the
// defaults. The captureless lambdas convert to this function pointer.
StationSettings with(void (*change)(StationSettings&)) {
  StationSettings s;
  change(s);
  return s;
}

// Each case starts from a fresh default station. A 29-character address is taken and a
// 30-character one is refused with "29". A case with {} and an empty refusedFor is a value the
// defaults already hold. Examples are used=0 and rate=30, and also mode=NTSC, which shows that the
// mode word is read regardless of case.
TEST(StationSettingsEditTest, TakesTheWindowsValuesAndRefusesOthersUnchanged) {
  const EditCase cases[] = {
      {"address=192.168.1.20",
       with([](StationSettings& s) { std::strcpy(s.address, "192.168.1.20"); }), ""},
      {"address=cam-one.example",
       with([](StationSettings& s) { std::strcpy(s.address, "cam-one.example"); }), ""},
      {"address=abcdefghijklmnopqrstuvwxyz123",  // 29 characters
       with([](StationSettings& s) { std::strcpy(s.address, "abcdefghijklmnopqrstuvwxyz123"); }),
       ""},
      {"address=abcdefghijklmnopqrstuvwxyz1234", {}, "29"},
      {"address=", {}, "address"},
      {"address=a b", {}, "address"},
      {"address=-rf", {}, "address"},
      {"used=1", with([](StationSettings& s) { s.used = 1; }), ""},
      {"used=0", {}, ""},
      {"used=yes", {}, "1 or 0"},
      {"mode=pal", with([](StationSettings& s) { s.videoMode = 1; }), ""},
      {"mode=NTSC", {}, ""},
      {"mode=secam", {}, "ntsc or pal"},
      {"rate=30", {}, ""},
      {"rate=12.5", with([](StationSettings& s) { s.frameRatePosition = 1; }), ""},
      {"rate=3.75", with([](StationSettings& s) { s.frameRatePosition = 3; }), ""},
      {"rate=0.78125", with([](StationSettings& s) { s.frameRatePosition = 5; }), ""},
      {"rate=24", {}, "frames a second"},
      {"rate=-30", {}, "frames a second"},
      {"quant=4", with([](StationSettings& s) { s.quantizationPosition = 0; }), ""},
      {"quant=29", with([](StationSettings& s) { s.quantizationPosition = 25; }), ""},
      {"quant=3", {}, "4 to 29"},
      {"quant=30", {}, "4 to 29"},
      {"quant=1e1", {}, "4 to 29"},
      {"iframe=8", with([](StationSettings& s) { s.iFramePosition = 0; }), ""},
      {"iframe=256", with([](StationSettings& s) { s.iFramePosition = 5; }), ""},
      {"iframe=100", {}, "8 16 32"},
      {"channels=0,1",
       with([](StationSettings& s) { s.channelEnable[0] = s.channelEnable[1] = 1; }), ""},
      {"channels=3", with([](StationSettings& s) { s.channelEnable[3] = 1; }), ""},
      {"channels=none", {}, ""},
      {"channels=0,4", {}, "0 to 3"},
      {"channels=0,,1", {}, "0 to 3"},
      {"channels=", {}, "0 to 3"},
      {"colour=red", {}, "unknown key"},
      {"used", {}, "KEY=VALUE"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.assignment);
    StationSettings s;
    const auto problem = applyStationSetting(s, c.assignment);
    // An empty refusedFor means the assignment must be taken. *problem is streamed only when the
    // assertion fails, which is when an unexpected refusal came.
    if (c.refusedFor[0] == '\0') {
      EXPECT_FALSE(problem.has_value()) << *problem;
      EXPECT_EQ(s, c.expected);
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_NE(problem->find(c.refusedFor), std::string::npos) << *problem;
      // A refused edit must leave no part of itself behind: the station still equals the defaults.
      EXPECT_EQ(s, StationSettings{});
    }
  }
  // A station edited from other values: channels replace the old set.
  StationSettings s;
  // Channel 2 starts enabled, and "channels=0" must leave exactly one channel on, so the list
  // replaces the enabled set instead of adding to it.
  s.channelEnable[2] = 1;
  ASSERT_FALSE(applyStationSetting(s, "channels=0").has_value());
  EXPECT_EQ(s.channelEnable[0] + s.channelEnable[1] + s.channelEnable[2] + s.channelEnable[3], 1);
}

TEST(StationSettingsEditTest, TableShowsTheFourStationsInTheWindowsTerms) {
  SettingsRecords records{};
  std::strcpy(records[0].address, "192.168.1.20");
  records[0].used = 1;
  records[0].channelEnable[0] = records[0].channelEnable[1] = 1;
  records[1].videoMode = 1;
  records[1].frameRatePosition = 2;
  records[1].quantizationPosition = 25;
  records[1].iFramePosition = 5;
  // Position 9 is outside the window's list, so the table must show it as "position 9" instead of
  // a value.
  records[2].frameRatePosition = 9;  // a file's value outside the list
  // Station 4 is outside the window's four stations; the anyStationUsed check below must ignore
  // it.
  records[4].used = 1;               // not one of the window's stations
  const std::string table = formatStationTable(records);
  // Five line ends for four stations: the table holds one line beyond the station rows.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 5) << table;
  // Station 0 in the window's terms, in fixed-width columns. The default quantization position 3
  // shows as 7 and I-frame position 2 shows as 32. Station 1 below shows frame-rate position 2 in
  // PAL as 6.25, quantization position 25 as 29, and I-frame position 5 as 256.
  EXPECT_NE(table.find("0        yes   192.168.1.20                   ntsc  30       7      32     "
                       " 0,1\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("1        no    0.0.0.0                        pal   6.25     29     256    "
                       " none\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("position 9"), std::string::npos) << table;
  EXPECT_TRUE(anyStationUsed(records));
  records[0].used = 0;
  EXPECT_FALSE(anyStationUsed(records)) << "only stations 0 to 3 count";
}

}  // namespace
}  // namespace stationhub::relay
